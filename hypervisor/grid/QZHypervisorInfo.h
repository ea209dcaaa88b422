// One hypervisor of the grid as the table of hypervisors knows it: its link,
// identity, deployment facts, node count, load, probes and monitoring users.
#pragma once

#include <string>
#include <vector>

#include "foundation/ids/QZHypervisorIdentifier.h"
#include "foundation/json/QZJIStream.h"
#include "hypervisor/grid/QZLoadInfo.h"
#include "runtime/channels/QZClient.h"

namespace JSON {
class JOStream;
}

namespace QZ {

class Engine;
class Multiplexer;

// A plain value; the table's mutex guards the entries it holds.
class HypervisorInfo {
 public:
  HypervisorInfo() = default;

  // "hostname", "port", "uuid", "group", "vmInstanceId", "vmInstanceNumber"
  // and "simulController".
  void Serialize(JSON::JOStream& message) const;
  // An entry from those keys: index -1, no valid client.
  static HypervisorInfo UnSerialize(const JSON::JIStream& message);
  // The share of the GPU memory in use once extraMB more is taken (from the
  // "gpu" probe), 0 without an extra demand.
  double GetGpuPercent(int extraMB) const;
  // Sends message through multiplexer to this entry when its link is valid
  // and responding, with "distantId" set to the entry's index.
  static void SendText(const HypervisorInfo& entry, Multiplexer& multiplexer, Engine& engine,
                       JSON::JOStream& message);

  Client client;  // invalid (id -1) until the link is known
  HypervisorIdentifier identifier;
  int index = -1;  // stable while the hypervisor runs; 0 is this hypervisor
  bool responding = true;
  std::string group, vmInstanceId;
  int vmInstanceNumber = -1;
  int nbNodes = 0;
  LoadInfo load;
  JSON::JIStream probes;
  std::vector<std::string> monitoringUsers;  // wildcard patterns
  bool simulController = false;
};

}  // namespace QZ

// A WebSocket requester that selected a graph node and now talks to that
// node directly: what the hypervisor still knows of it until the node
// reports it gone.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/ids/QZNodeUid.h"
#include "hypervisor/graph/QZEstimatedMemory.h"

namespace JSON {
class JOStream;
}

namespace QZ {

class ConnectionInfos;
class HypervisorSettingsImpl;

// Plain value kept in the web-client map of its graph node; compute thread
// only (the monitor fills its own copies).
class DisconnectedNode {
 public:
  DisconnectedNode() : uid_(nullptr) {}
  // CAS user and host come from record when one is given.
  DisconnectedNode(const NodeUid& uid, const std::string& pool, const ConnectionInfos* record,
                   const std::string& hypervisorIdentifier, std::uint32_t start, int count,
                   const EstimatedMemory& estimatedMemory, bool java, bool web);

  int GetNbConnections() const { return count_; }
  const NodeUid& GetUuid() const { return uid_; }
  const std::string& GetPoolName() const { return pool_; }
  const std::string& GetHypervisorIdentifier() const { return hypervisorIdentifier_; }
  const EstimatedMemory& GetEstimatedMemory() const { return estimatedMemory_; }
  const std::string& GetCasUser() const { return casUser_; }
  const std::string& GetHost() const { return host_; }

  void Increment() { ++count_; }
  // true when the count was 1 before.
  bool Decrement() { return count_-- == 1; }
  // Closes the requester's usage session of pool.
  void DelSession(HypervisorSettingsImpl& settings, const std::string& pool) const;
  void Serialize(JSON::JOStream& out) const;

 private:
  std::string pool_;
  std::string casUser_;
  std::string host_;
  std::string hypervisorIdentifier_;  // "<host name>:<hypervisor port>"
  std::uint32_t start_ = 0;           // whole seconds
  int count_ = 0;                     // selections of the owning node the requester holds
  EstimatedMemory estimatedMemory_;
  NodeUid uid_;
  bool java_ = false;
  bool web_ = false;
};

}  // namespace QZ

// The load record of one hypervisor, as hypervisors exchange it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

// A plain value.
class LoadInfo {
 public:
  LoadInfo() = default;
  LoadInfo(double cpuLoad, std::uint32_t availableMemory, std::uint32_t totalMemory, double hypervisorLoad,
           double nodesLoad, std::map<std::string, double> nodesLoadPerPool, bool hasNodes, bool freeze,
           std::string podDefVersion);
  // Missing keys read as 0, false or empty.
  explicit LoadInfo(const JSON::JIStream& json);

  // Adds the load keys to an object the caller writes.
  void Serialize(JSON::JOStream& out) const;
  // The share of the memory in use once extraMB more is taken, in percent;
  // 0 when the total memory is unknown (0).
  double GetRamPercent(std::uint32_t extraMB) const;
  // Whether the memory figures can be used: a total above 0 and no more
  // free than the total.  A record without them says nothing of its memory.
  bool HasMemoryFigures() const { return totalMemory != 0 && availableMemory <= totalMemory; }

  double cpuLoad = 0.0;
  std::uint32_t availableMemory = 0, totalMemory = 0;  // MB
  double hypervisorLoad = 0.0, nodesLoad = 0.0;
  std::map<std::string, double> nodesLoadPerPool;
  bool hasNodes = false, freeze = false;
  std::string podDefVersion;
};

}  // namespace QZ

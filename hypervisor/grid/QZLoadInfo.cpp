/*
 * Carries one hypervisor's load figures to and from JSON and derives a memory share from them. The
 * JSON constructor and Serialize use the same keys, so a key renamed in one must be renamed in the
 * other. The per-pool map travels as an array of objects, one per pool, with the keys "pool" and
 * "nodesLoad".
 */
#include "hypervisor/grid/QZLoadInfo.h"

#include <utility>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"

namespace QZ {

LoadInfo::LoadInfo(double cpuLoad, std::uint32_t availableMemory, std::uint32_t totalMemory, double hypervisorLoad,
                   double nodesLoad, std::map<std::string, double> nodesLoadPerPool, bool hasNodes, bool freeze,
                   std::string podDefVersion)
    : cpuLoad(cpuLoad),
      availableMemory(availableMemory),
      totalMemory(totalMemory),
      hypervisorLoad(hypervisorLoad),
      nodesLoad(nodesLoad),
      nodesLoadPerPool(std::move(nodesLoadPerPool)),
      hasNodes(hasNodes),
      freeze(freeze),
      podDefVersion(std::move(podDefVersion)) {}

LoadInfo::LoadInfo(const JSON::JIStream& json)
    : cpuLoad(json.ReadDouble("cpuLoad")),
      availableMemory(json.ReadUint32("availableMemory")),
      totalMemory(json.ReadUint32("totalMemory")),
      hypervisorLoad(json.ReadDouble("hypervisorLoad")),
      nodesLoad(json.ReadDouble("nodesLoad")),
      hasNodes(json.ReadBoolean("hasNodes")),
      freeze(json.ReadBoolean("freeze")),
      podDefVersion(json.ReadStringView("podDefVersion").ToString()) {
  // Fills the map that the initialiser list leaves empty. A pool listed twice keeps its last load.
  for (const JSON::JIStream& pool : json.ReadObjects("nodesLoadPerPool"))
    nodesLoadPerPool[pool.ReadStringView("pool").ToString()] = pool.ReadDouble("nodesLoad");
}

void LoadInfo::Serialize(JSON::JOStream& out) const {
  out.Add("cpuLoad", cpuLoad);
  out.Add("availableMemory", availableMemory);
  out.Add("totalMemory", totalMemory);
  out.Add("hypervisorLoad", hypervisorLoad);
  out.Add("nodesLoad", nodesLoad);
  out.Add("hasNodes", hasNodes);
  out.Add("freeze", freeze);
  out.Add("podDefVersion", podDefVersion.c_str());
  std::vector<JSON::JOStream> pools;
  for (const auto& [pool, load] : nodesLoadPerPool) {
    JSON::JOStream entry;
    entry.Add("pool", pool.c_str());
    entry.Add("nodesLoad", load);
    pools.push_back(entry);
  }
  out.Add("nodesLoadPerPool", pools);
}

double LoadInfo::GetRamPercent(std::uint32_t extraMB) const {
  // A record without memory figures (a peer that could not read them) has
  // no share to give, rather than a division by zero.
  if (totalMemory == 0) return 0.0;
  // The figures are unsigned, so the subtraction needs this guard: with 100 MB available and 300
  // asked, free becomes 0 and the share 100 percent.
  std::uint32_t free = availableMemory >= extraMB ? availableMemory - extraMB : 0;
  if (free > totalMemory) free = totalMemory;  // an inconsistent record reads as idle, not as a wrapped figure
  // With a total of 8000, 3000 available and 1000 extra, free is 2000 and the result 75. The cast
  // comes first so that the product is computed in double.
  return static_cast<double>(totalMemory - free) * 100.0 / totalMemory;
}

}  // namespace QZ

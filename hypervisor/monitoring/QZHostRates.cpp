/*
 * Reads the network and disk meters, either just to keep them sampled or to write their rates into
 * a JSON answer. Both paths call the same GetUsage methods, so building an answer also reads the
 * meters.
 */
#include "hypervisor/monitoring/QZHostRates.h"

#include <cstdint>
#include <vector>

#include "foundation/json/QZJOStream.h"

namespace QZ {

void HostRates::Sample() {
  // The results are dropped; the calls are made for the sample they take.
  network_.GetUsage();
  std::uint64_t read = 0, written = 0;
  disk_.GetUsage(read, written);
}

void HostRates::Serialize(JSON::JOStream& out, bool network, bool disk) {
  if (network) {
    std::vector<JSON::JOStream> interfaces;
    for (const NetworkStat& stat : network_.GetUsage()) {
      JSON::JOStream entry;
      entry.Add("name", stat.name.c_str());
      entry.Add("download", stat.download);
      entry.Add("upload", stat.upload);
      interfaces.push_back(entry);
    }
    out.Add("network", interfaces);
  }
  std::uint64_t read = 0, written = 0;
  // Without the disk flag the meter is not read, and when it gives no figures both fields are left
  // out rather than sent as 0.
  if (disk && disk_.GetUsage(read, written)) {
    out.Add("bytesReadPerSecond", read);
    out.Add("bytesWrittenPerSecond", written);
  }
}

}  // namespace QZ

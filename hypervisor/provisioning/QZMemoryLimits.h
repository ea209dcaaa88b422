// Memory limits given as a share of the machine's physical memory, turned
// into MB the way the settings define them.
#pragma once

#include <cstdint>

#include "runtime/process/QZMachineFacts.h"

namespace QZ {

// Total physical memory in bytes; 0 when it cannot be read.
inline std::uint64_t physicalMemoryInBytes() {
  std::uint64_t available = 0, total = 0;
  getPhysicalMemory(available, total);
  return total;
}

// A launcher's limit: floor(percent / 100 x physical MB) + 1; 0 for 0 %.
inline std::uint32_t memoryLimitFromPercent(double percent) {
  if (percent == 0.0) return 0;
  const double mb = static_cast<double>(toMB(physicalMemoryInBytes()));
  return static_cast<std::uint32_t>(percent / 100.0 * mb) + 1;
}

// A pool's or the provisioning's limit: the share of the bytes, in whole MB,
// plus 1; 0 for 0 %.
inline std::uint64_t memoryLimitFromPercentOfBytes(double percent) {
  if (percent == 0.0) return 0;
  const auto bytes = static_cast<std::uint64_t>(static_cast<double>(physicalMemoryInBytes()) * percent / 100.0);
  return toMB(bytes) + 1;
}

}  // namespace QZ

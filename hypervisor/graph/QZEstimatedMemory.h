// Memory estimates of a node: memory and GPU memory, in MB.
#pragma once

#include <cstdint>

namespace QZ {

struct EstimatedMemory {
  std::uint32_t memory = 0;     // MB
  std::uint32_t gpuMemory = 0;  // MB

  // Both 0: no estimate.  The 32-bit sum decides, as the estimates are
  // compared everywhere else.
  bool IsSet() const { return static_cast<std::uint32_t>(memory + gpuMemory) != 0; }
  bool operator==(const EstimatedMemory&) const = default;
};

}  // namespace QZ

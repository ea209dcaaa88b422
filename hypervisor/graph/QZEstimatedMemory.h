// Memory estimates of a node: memory and GPU memory, in MB.
#pragma once

#include <cstdint>

namespace QZ {

class Criterion;
class PoolResource;

struct EstimatedMemory {
  std::uint32_t memory = 0;     // MB
  std::uint32_t gpuMemory = 0;  // MB

  // Both 0: no estimate.  The 32-bit sum decides, as the estimates are
  // compared everywhere else.
  bool IsSet() const { return static_cast<std::uint32_t>(memory + gpuMemory) != 0; }
  bool operator==(const EstimatedMemory&) const = default;

  // What one more node of a pool is expected to use: the criterion's
  // estimates where not 0, else the resource's (either may be null).
  static EstimatedMemory From(const PoolResource* resource, const Criterion* criterion);
};

}  // namespace QZ

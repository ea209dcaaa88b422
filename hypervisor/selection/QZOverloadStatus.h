// The verdict of a load check: which resource reached which limit.
#pragma once

#include <cstdint>
#include <string>

namespace QZ {

// A plain value.
struct OverloadStatus {
  enum Kind : std::uint8_t { kNone = 0, kCpu = 1, kRam = 2, kGpu = 3, kNodes = 4 };

  bool IsOverloaded() const { return kind != kNone && value >= threshold; }
  // "OK", or the resource with its value and limit.
  std::string ToString() const;

  std::uint8_t kind = kNone;
  double value = 0.0;  // CPU load, a percentage, or a node count (kNodes)
  double threshold = 100.0;
};

}  // namespace QZ

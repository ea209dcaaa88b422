#include "hypervisor/selection/QZOverloadStatus.h"

#include <fmt/format.h>

namespace QZ {

std::string OverloadStatus::ToString() const {
  if (!IsOverloaded()) return "OK";
  // "{}" writes the shortest text that reads back as the same double.
  if (kind == kNodes) return fmt::format("Number of nodes exceeded limit ({} >= {})", value, threshold);
  const char* resource = kind == kCpu ? "CPU" : kind == kRam ? "RAM" : kind == kGpu ? "GPU" : "None";
  return fmt::format("{} load exceeded ({}% >= {}%)", resource, value, threshold);
}

}  // namespace QZ

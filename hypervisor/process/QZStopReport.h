// The record by which a stopping hypervisor tells the stop command that
// asked for the stop that its loop has ended, and whether a launched process
// failed: a shared-memory segment the command creates and polls.
#pragma once

#include <atomic>
#include <cstdint>

namespace QZ {

struct StopReport {
  std::atomic<std::uint32_t> done;
  std::atomic<std::uint32_t> failed;

  // The name prefix of every stop-report segment (FileMapping::MakeName keeps
  // five decimal digits): no port, and so no segment of a node's listener
  // or of a process of a hypervisor, ever carries it.  The hypervisor
  // writes a report only into a segment of this prefix, whatever seed a
  // "stop" names.
  static constexpr std::uint32_t kPrefix = 99999;
};
static_assert(sizeof(StopReport) == 8);

}  // namespace QZ

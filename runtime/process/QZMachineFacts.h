// Memory and disk figures of the machine and of the calling process, as the
// hypervisor reports them.  Sizes are in bytes; the "MB" forms give whole MiB
// (bytes >> 20).  Failures are reported by false.  No state is kept, but for
// the previous sample of the disk rates.
#pragma once

#include <cstdint>

namespace QZ {

inline constexpr std::uint64_t toMB(std::uint64_t bytes) { return bytes >> 20; }

// Physical memory of the machine and the part of it available for new work.
// Both are set to 0 first; false when either cannot be read.
bool getPhysicalMemory(std::uint64_t& available, std::uint64_t& total);
bool getPhysicalMemoryInMB(unsigned& available, unsigned& total);
bool getPhysicalMemoryInMB(int& available, int& total);
// Share of the physical memory in use, 0 to 100; 0 when the figures cannot be read.
double getPhysicalMemoryLoadInPercent();
// (total - available) * 100 / total; 0 for a total of 0.
double memoryLoadInPercent(std::uint64_t available, std::uint64_t total);

// Resident memory of the calling process; 0 and false when it cannot be read.
bool getProcessMemory(std::uint64_t& resident);
bool getProcessMemoryInMB(unsigned& resident);
bool getProcessMemoryInMB(int& resident);
// Resident memory of another process of this machine; 0 and false when it
// does not exist or cannot be read.
bool getProcessMemory(std::uint64_t& resident, int pid);
bool getProcessMemoryInMB(unsigned& resident, int pid);
bool getProcessMemoryInMB(int& resident, int pid);

// Disk transfer rates of the machine since the previous call of any thread
// (0 at the first; one process-wide sample under a lock); false (both 0)
// where the system gives no disk figures, so reports leave them out.
bool getComputerDiskUsage(unsigned& bytesReadPerSecond, unsigned& bytesWrittenPerSecond);

}  // namespace QZ

/*
 * Answers memory and disk queries by asking the platform for byte counts and shaping the results.
 * The byte forms zero their outputs before the query; the MB forms go through shared templates
 * that call them, narrow the figures to the caller's integer type and pass the success flag on.
 * Memory queries keep nothing between calls, whereas the disk rates come from one process-wide
 * sampler behind a mutex.
 */
#include "runtime/process/QZMachineFacts.h"

#include "foundation/platform/QZPlatform.h"
#include "runtime/process/QZDiskUsage.h"

#include <limits>
#include <mutex>

namespace QZ {

namespace {

template <class T>
T clampedMB(std::uint64_t bytes) {
    // The shift drops the fraction, so 1.5 MiB gives 1. A count above T's maximum is held there,
    // since a plain cast to int could come out negative.
    const std::uint64_t mb = toMB(bytes);
    const auto most = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    return static_cast<T>(mb > most ? most : mb);
}

template <class T>
bool physicalInMB(T& available, T& total) {
    std::uint64_t a = 0;
    std::uint64_t t = 0;
    const bool ok = getPhysicalMemory(a, t);
    available = clampedMB<T>(a);
    total = clampedMB<T>(t);
    return ok;
}

template <class T>
bool processInMB(T& resident) {
    std::uint64_t r = 0;
    const bool ok = getProcessMemory(r);
    resident = clampedMB<T>(r);
    return ok;
}

template <class T>
bool processInMB(T& resident, int pid) {
    std::uint64_t r = 0;
    const bool ok = getProcessMemory(r, pid);
    resident = clampedMB<T>(r);
    return ok;
}

}  // namespace

bool getPhysicalMemory(std::uint64_t& available, std::uint64_t& total) {
    available = 0;
    total = 0;
    if (!hostPhysicalMemory(total)) return false;
    return hostAvailableMemory(available);
}

bool getPhysicalMemoryInMB(unsigned& available, unsigned& total) { return physicalInMB(available, total); }
bool getPhysicalMemoryInMB(int& available, int& total) { return physicalInMB(available, total); }

double memoryLoadInPercent(std::uint64_t available, std::uint64_t total) {
    // A failed query leaves a total of 0: no load rather than a division by zero.
    if (total == 0) return 0.0;
    // An available figure at or above the total counts as nothing used, because the unsigned
    // subtraction would otherwise wrap. With 4 of 16 available, 12 are used and the load is 75.
    const std::uint64_t used = available < total ? total - available : 0;
    return static_cast<double>(used) * 100.0 / static_cast<double>(total);
}

double getPhysicalMemoryLoadInPercent() {
    std::uint64_t available = 0;
    std::uint64_t total = 0;
    getPhysicalMemory(available, total);
    return memoryLoadInPercent(available, total);
}

bool getProcessMemory(std::uint64_t& resident) {
    resident = 0;
    if (processResidentMemory(resident)) return true;
    // Zeroed again so that a failure gives 0 whatever the query left in resident.
    resident = 0;
    return false;
}

bool getProcessMemoryInMB(unsigned& resident) { return processInMB(resident); }
bool getProcessMemoryInMB(int& resident) { return processInMB(resident); }

bool getProcessMemory(std::uint64_t& resident, int pid) {
    resident = 0;
    if (processResidentMemory(pid, resident)) return true;
    resident = 0;
    return false;
}

bool getProcessMemoryInMB(unsigned& resident, int pid) { return processInMB(resident, pid); }
bool getProcessMemoryInMB(int& resident, int pid) { return processInMB(resident, pid); }

bool getComputerDiskUsage(unsigned& bytesReadPerSecond, unsigned& bytesWrittenPerSecond) {
    static std::mutex mutex;
    static DiskUsage usage;  // under mutex
    std::uint64_t read = 0, written = 0;
    bool known = false;
    {
        std::lock_guard<std::mutex> g(mutex);
        known = usage.GetUsage(read, written);
    }
    const auto most = static_cast<std::uint64_t>(std::numeric_limits<unsigned>::max());
    // Rates above the maximum of unsigned are held there instead of wrapping: with 32 bits,
    // 5000000000 becomes 4294967295.
    bytesReadPerSecond = static_cast<unsigned>(read > most ? most : read);
    bytesWrittenPerSecond = static_cast<unsigned>(written > most ? most : written);
    return known;
}

}  // namespace QZ

/*
 * Turns the host's running disk totals into rates by comparing each sample with the one before.
 * GetUsage fetches the totals and the time, then hands them to Sample, which does the arithmetic
 * and updates the stored state. A failed read returns before Sample, so the previous sample stays
 * as it was.
 */
#include "runtime/process/QZDiskUsage.h"

#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZHostCounters.h"

namespace QZ {

namespace {

// A total that went back (a disk reset) gives no rate.
std::uint64_t diskBytesPerSecond(std::uint64_t now, std::uint64_t before, double seconds) {
    return now >= before ? static_cast<std::uint64_t>(static_cast<double>(now - before) / seconds) : 0;
}

}  // namespace

bool DiskUsage::GetUsage(std::uint64_t& read, std::uint64_t& written) {
    read = 0;
    written = 0;
    std::uint64_t readTotal = 0, writtenTotal = 0;
    if (!hostDiskCounters(readTotal, writtenTotal)) return false;
    Sample(getCurrentTime(), readTotal, writtenTotal, read, written);
    return true;
}

void DiskUsage::Sample(double now, std::uint64_t readTotal, std::uint64_t writtenTotal, std::uint64_t& read,
                       std::uint64_t& written) {
    const double seconds = now - previousTime_;
    if (sampled_ && seconds < kMinInterval) {
        read = lastRead_;
        written = lastWritten_;
        return;
    }
    // Past the first sample the early return guarantees at least kMinInterval here, so the
    // division is sound. Totals of 1000 then 5000 bytes, 2 seconds apart, give 2000.
    lastRead_ = sampled_ ? diskBytesPerSecond(readTotal, previousRead_, seconds) : 0;
    lastWritten_ = sampled_ ? diskBytesPerSecond(writtenTotal, previousWritten_, seconds) : 0;
    sampled_ = true;
    previousRead_ = readTotal;
    previousWritten_ = writtenTotal;
    previousTime_ = now;
    read = lastRead_;
    written = lastWritten_;
}

}  // namespace QZ

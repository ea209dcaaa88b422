// Disk transfer rates of the host, as its network usage is made (QZNetworkUsage.h).
#pragma once

#include <cstdint>

namespace QZ {

// Disk transfer rates of the host between two samples of its counters.
class DiskUsage {
public:
    // Samples closer than this to the previous one give its rates again.
    static constexpr double kMinInterval = 1.0;

    // Bytes read and written per second since the previous sample (0 at the
    // first); false (and both 0) where the system gives no disk figures.
    bool GetUsage(std::uint64_t& read, std::uint64_t& written);
    // The same from totals read at now (seconds).
    void Sample(double now, std::uint64_t readTotal, std::uint64_t writtenTotal, std::uint64_t& read,
                std::uint64_t& written);

private:
    // Used by the one thread that samples.
    bool sampled_ = false;
    std::uint64_t previousRead_ = 0, previousWritten_ = 0;
    double previousTime_ = 0;
    std::uint64_t lastRead_ = 0, lastWritten_ = 0;
};

}  // namespace QZ

// Host CPU usage sampler: busy percentage between two samples.
#pragma once

#include <cstdint>

namespace QZ {

// Not locked: one thread samples it at a time.
class Cpu {
public:
    Cpu() noexcept;

    // Busy percentage since the previous sample; the previous value while fewer
    // than 10 ticks have passed.
    double GetValue() noexcept;
    // One-minute load average per hardware thread (-1 / cores when unknown).
    static double GetLoadAverage() noexcept;
    // Hardware threads, at least 1.
    static int GetNbCores() noexcept;

private:
    uint64_t idle_ = 0;
    uint64_t total_ = 0;
    double value_ = 0.0;
};

}  // namespace QZ

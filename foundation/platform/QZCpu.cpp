/*
 * Turns running idle and total tick counts into a busy percentage by differencing two samples, the
 * first taken by the constructor.
 */
#include "foundation/platform/QZCpu.h"

#include <unistd.h>

#include <cstdlib>

#include "foundation/platform/QZPlatform.h"

namespace QZ {

Cpu::Cpu() noexcept { getSystemTimes(idle_, total_); }

double Cpu::GetValue() noexcept {
    uint64_t idle = 0, total = 0;
    getSystemTimes(idle, total);
    int64_t dTotal = static_cast<int64_t>(total - total_);
    // Returns before moving the baseline, so short intervals add up until they reach 10 ticks.
    if (dTotal < 10) return value_;
    uint64_t dIdle = idle - idle_;
    idle_ = idle;
    total_ = total;
    // 200 ticks with 50 idle give 75. The guard keeps the unsigned subtraction from wrapping.
    value_ = dIdle > static_cast<uint64_t>(dTotal) ? 0.0 : static_cast<double>(dTotal - dIdle) * 100.0 / dTotal;
    return value_;
}

double Cpu::GetLoadAverage() noexcept {
    double load = -1.0;
    if (getloadavg(&load, 1) != 1) load = -1.0;
    return load / GetNbCores();
}

int Cpu::GetNbCores() noexcept {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace QZ

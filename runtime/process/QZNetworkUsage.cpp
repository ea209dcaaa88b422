/*
 * Turns the host's running byte counters into rates: GetUsage reads the counters and the clock,
 * and Sample divides each counter's growth by the seconds since the stored sample, which it then
 * replaces.
 */
#include "runtime/process/QZNetworkUsage.h"

#include "foundation/platform/QZClock.h"

namespace QZ {

namespace {

// A counter that went back (an interface or disk reset) gives no rate.
double interfaceBytesPerSecond(std::uint64_t now, std::uint64_t before, double seconds) {
    return now >= before ? static_cast<double>(now - before) / seconds : 0.0;
}

}  // namespace

std::vector<NetworkStat> NetworkUsage::GetUsage() {
    std::map<std::string, Data> counters;
    if (!hostNetworkCounters(counters)) return {};
    return Sample(getCurrentTime(), counters);
}

std::vector<NetworkStat> NetworkUsage::Sample(double now, const std::map<std::string, Data>& counters) {
    const bool first = !sampled_;
    const double seconds = now - previousTime_;
    // Leaves the stored sample untouched, so after calls at 0.4 s and 0.8 s one at 1.2 s averages
    // over the full 1.2 s; it also keeps the divisor positive.
    if (!first && seconds < kMinInterval) return last_;
    std::vector<NetworkStat> usage;
    for (const auto& [name, current] : counters) {
        NetworkStat stat;
        stat.name = name;
        const auto before = previous_.find(name);
        if (!first && before != previous_.end()) {
            stat.download = interfaceBytesPerSecond(current.received, before->second.received, seconds);
            stat.upload = interfaceBytesPerSecond(current.sent, before->second.sent, seconds);
        }
        usage.push_back(stat);
    }
    sampled_ = true;
    previous_ = counters;
    previousTime_ = now;
    last_ = usage;
    return usage;
}

}  // namespace QZ

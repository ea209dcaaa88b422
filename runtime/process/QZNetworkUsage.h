// Network usage per interface, as rates between two samples of the host's
// counters.  Where the system gives no per-interface figures the report is
// empty, so usage reports list no interface.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/platform/QZHostCounters.h"

namespace QZ {

struct NetworkStat {
    std::string name;
    double download = 0;  // bytes per second
    double upload = 0;    // bytes per second
};

class NetworkUsage {
public:
    // Counters of one interface at the previous sample.
    using Data = InterfaceCounters;
    // Samples closer than this to the previous one give its rates again:
    // a rate over a few milliseconds says little.
    static constexpr double kMinInterval = 1.0;

    NetworkUsage() = default;
    // Usage of every interface since the previous sample (0 for an
    // interface not seen before); empty where the system gives no figures.
    std::vector<NetworkStat> GetUsage();
    // The same from counters read at now (seconds).
    std::vector<NetworkStat> Sample(double now, const std::map<std::string, Data>& counters);

private:
    // Used by the one thread that samples.
    bool sampled_ = false;
    std::map<std::string, Data> previous_;
    double previousTime_ = 0;
    std::vector<NetworkStat> last_;
};

}  // namespace QZ

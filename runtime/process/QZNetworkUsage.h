// Network usage per interface, sampled between two calls.  This platform
// gives no per-interface figures: the report is always empty, so usage
// reports list no interface.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace QZ {

struct NetworkStat {
    std::string name;
    double download = 0;  // bytes per second
    double upload = 0;    // bytes per second
};

class NetworkUsage {
public:
    // Counters of one interface at the previous sample.
    struct Data {
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
    };

    NetworkUsage() = default;
    // Usage of every interface since the previous call; empty here.
    std::vector<NetworkStat> GetUsage();

private:
    // Used by the one thread that samples; both stay empty on this platform.
    [[maybe_unused]] std::map<std::string, Data> previous_;
    [[maybe_unused]] double previousTime_ = 0;
};

}  // namespace QZ

// How a hypervisor is to stop: flag bits and a time-out in seconds.
#pragma once

#include <cstdint>

namespace QZ {

// A plain value.  Bits other than the three named ones travel unchanged
// for the hypervisor's own use.
class StopOptions {
public:
    static constexpr std::uint32_t kOnlyIfNoNodes = 0x1;  // stop only when no node is connected
    static constexpr std::uint32_t kWaitProcesses = 0x4;  // wait for launched processes, at most the time-out
    static constexpr std::uint32_t kDelayed = 0x10;       // ask the nodes first, stop at the latest after the time-out

    explicit StopOptions(std::uint32_t flags = 0) : flags_(flags) {}

    void SetFlags(std::uint32_t flags) { flags_ = flags; }
    std::uint32_t GetFlags() const { return flags_; }
    bool OnlyIfNoNodes() const { return (flags_ & kOnlyIfNoNodes) != 0; }
    bool WaitProcesses() const { return (flags_ & kWaitProcesses) != 0; }
    bool Delayed() const { return (flags_ & kDelayed) != 0; }
    void SetTimeout(std::uint32_t seconds) { timeout_ = seconds; }
    std::uint32_t Timeout() const { return timeout_; }

private:
    std::uint32_t flags_;
    std::uint32_t timeout_ = 0;  // seconds
};

}  // namespace QZ

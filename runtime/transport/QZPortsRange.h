// A port-range text of the settings ("5000-5010,6000", empty for any port)
// handed out one port at a time to a caller that tries to bind each in turn.
#pragma once

#include <deque>
#include <string>
#include <utility>

namespace QZ {

// A plain value used by one thread at a time; GetPort consumes it.
class PortsRange {
public:
    explicit PortsRange(const std::string& text);

    // The next port to try: 0 asks the system to choose one, -1 once the
    // ranges are used up.  Moving to a later range that stands for any port
    // sleeps 500 ms first, so that a retry loop does not spin.
    int GetPort();
    // Whether port lies in one of the ranges still present; true when none is
    // left or one of them stands for any port.
    bool WithinRange(int port) const;
    // How many ports GetPort hands out, one call after the other, before it
    // answers -1; counted without taking them (nor pausing).
    long long Count() const;
    // The highest port of the ranges still present; -1 when none is left.
    int HighestPort() const;

private:
    std::deque<std::pair<int, int>> ranges_;  // (first, last); (0, 0) is any port
    int last_ = -1;                           // last port handed out
};

}  // namespace QZ

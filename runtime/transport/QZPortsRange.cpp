/*
 * Turns a comma-separated text into a queue of inclusive (low, high) ranges and walks it from the
 * front. GetPort moves last_ up through the front range and drops that range when a later call
 * finds it used up, so text order is the order of the ports handed out. The query methods read
 * this same state without changing it, so their answers shift as ports are taken.
 */
#include "runtime/transport/QZPortsRange.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "foundation/platform/QZPlatform.h"

namespace QZ {

namespace {

constexpr int kMaxPort = INT_MAX;  // 2^31 - 1 is never a valid bound
constexpr int kEmptyTextRanges = 10;
constexpr int kAnyPortPauseMs = 500;

// Decimal number in the manner of strtol; a part that is not wholly a number
// (empty, trailing characters, out of range) counts as 0.
long long readPart(const std::string& s) {
    if (s.empty()) return 0;
    const char* begin = s.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(begin, &end, 10);
    if (end == begin || *end != '\0' || errno == ERANGE) return 0;
    return v;
}

}  // namespace

PortsRange::PortsRange(const std::string& text) {
    if (text.empty()) {
        // Ten any-port entries make GetPort answer 0 ten times before -1.
        for (int i = 0; i < kEmptyTextRanges; ++i) ranges_.emplace_back(0, 0);
        return;
    }
    std::size_t start = 0;
    // The <= also reads the empty item after a trailing comma: "5000," gives (5000, 5000), then
    // (0, 0).
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::size_t dash = item.find('-');
        std::string lowText = item.substr(0, dash);
        std::string highText;
        if (dash != std::string::npos) {
            std::size_t dash2 = item.find('-', dash + 1);
            highText = item.substr(dash + 1, dash2 == std::string::npos ? std::string::npos : dash2 - dash - 1);
        }
        long long low = readPart(lowText);
        if (low >= 0 && low <= kMaxPort - 1) {
            // "5000-" is the single port 5000; "5000-x" has high 0, below low, and is dropped.
            long long high = highText.empty() ? low : readPart(highText);
            if (high >= low && high != kMaxPort && high <= kMaxPort) {
                // One below low, so that GetPort's first increment lands on low itself.
                if (ranges_.empty()) last_ = static_cast<int>(low) - 1;
                ranges_.emplace_back(static_cast<int>(low), static_cast<int>(high));
            }
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

int PortsRange::GetPort() {
    if (ranges_.empty()) return -1;
    if (last_ < ranges_.front().second) return ++last_;
    ranges_.pop_front();
    if (ranges_.empty()) {
        last_ = -1;
        return -1;
    }
    last_ = ranges_.front().first;
    if (last_ == 0) sleep(kAnyPortPauseMs);
    return last_;
}

long long PortsRange::Count() const {
    if (ranges_.empty()) return 0;
    // The front range counts only above last_: "5000-5002,6000" after one GetPort gives 2 + 1 = 3.
    long long count = ranges_.front().second - static_cast<long long>(last_);
    for (std::size_t i = 1; i < ranges_.size(); ++i) count += ranges_[i].second - ranges_[i].first + 1LL;
    return count;
}

bool PortsRange::WithinRange(int port) const {
    if (ranges_.empty()) return true;
    // Ports already handed out from the front range still match until it is dropped.
    for (const auto& r : ranges_) {
        if (r.first == 0 && r.second == 0) return true;
        if (r.first <= port && port <= r.second) return true;
    }
    return false;
}

int PortsRange::HighestPort() const {
    int highest = -1;
    for (const auto& r : ranges_) highest = std::max(highest, r.second);
    return highest;
}

}  // namespace QZ

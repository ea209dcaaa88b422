/*
 * Holds the message limit in one relaxed atomic.
 */
#include "runtime/transport/QZMessageLimits.h"

#include <atomic>

namespace QZ {

namespace {
std::atomic<std::uint64_t> maxMessageSize{kDefaultMaxMessageSize};  // any thread
}

std::uint64_t getMaxMessageSize() noexcept { return maxMessageSize.load(std::memory_order_relaxed); }

void setMaxMessageSize(std::uint64_t bytes) noexcept {
    // Zero is never stored: as a limit it would refuse every non-empty message.
    maxMessageSize.store(bytes ? bytes : kDefaultMaxMessageSize, std::memory_order_relaxed);
}

}  // namespace QZ

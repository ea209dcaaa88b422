// The process-wide bound on the size of one message, which every transport
// checks before it allocates what a peer announces.
#pragma once

#include <cstdint>

namespace QZ {

inline constexpr std::uint64_t kDefaultMaxMessageSize = std::uint64_t(256) << 20;  // 256 MiB

// Largest frame payload (and rebuilt message) a transport accepts; any thread.
std::uint64_t getMaxMessageSize() noexcept;
// Changes the bound for the whole process; 0 restores the default.
void setMaxMessageSize(std::uint64_t bytes) noexcept;

}  // namespace QZ

// Big-endian loads and stores (frame and header fields) and the native
// little-endian fixed-width copies the binary encoding is made of.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace QZ {

static_assert(std::endian::native == std::endian::little, "the binary encoding assumes a little-endian host");

inline void write16(char* out, uint64_t v) noexcept {
    out[0] = static_cast<char>(v >> 8);
    out[1] = static_cast<char>(v);
}

inline void write64(char* out, uint64_t v) noexcept {
    uint64_t be = __builtin_bswap64(v);
    std::memcpy(out, &be, 8);
}

inline uint16_t read16(const void* p) noexcept {
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

inline uint64_t read64(const void* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

}  // namespace QZ

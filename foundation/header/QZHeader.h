// The 64-bit message header: bit 63 binary, 62 monitoring, 61 extension block
// follows, 56-60 type, 32-55 request id, 0-31 monitor word.  Sent big-endian in
// 1, 4 or 8 bytes depending on the type and the monitoring bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QZ {

inline uint64_t toHeader(bool binary) noexcept { return uint64_t(binary) << 63; }
inline uint64_t toHeader(bool binary, int type) noexcept {
    return uint64_t(binary) << 63 | (uint64_t(type) & 0x1F) << 56;
}
inline uint64_t toHeader(bool binary, int id, int type) noexcept {
    return uint64_t(binary) << 63 | (uint64_t(type) & 0x1F) << 56 | (uint64_t(uint32_t(id)) & 0xFFFFFF) << 32;
}

namespace detail {

// Wire size indexed by type (bits 0-4) and the monitoring bit (bit 5).
struct HeaderSizeTable {
    uint8_t v[64] = {};
    constexpr HeaderSizeTable() {
        constexpr int oneByte[] = {0, 2, 8, 9, 10, 11, 12};
        constexpr int fourBytes[] = {3, 4, 5, 7};
        for (int t : oneByte) {
            v[t] = 1;
            v[t | 32] = 8;
        }
        for (int t : fourBytes) {
            v[t] = 4;
            v[t | 32] = 8;
        }
    }
};

inline constexpr HeaderSizeTable kHeaderSizes{};

}  // namespace detail

struct Header {
    static constexpr uint64_t kBinary = uint64_t(1) << 63;
    static constexpr uint64_t kMonitoring = uint64_t(1) << 62;
    static constexpr uint64_t kExtended = uint64_t(1) << 61;

    static constexpr uint64_t empty() noexcept { return 0x0100000000000000ull; }

    // Wire size of the form that starts with byte b0 (0 when it has none).
    static constexpr size_t sizeOfFirstByte(uint8_t b0) noexcept {
        return detail::kHeaderSizes.v[(b0 & 0x1F) | ((b0 >> 1) & 0x20)];
    }

    // The header at the start of p; the empty header when the bytes are too few
    // for the form or the type has no wire form.
    static uint64_t decode(const char* p, size_t len) noexcept {
        if (!p || len == 0) return empty();
        uint8_t b0 = static_cast<uint8_t>(p[0]);
        size_t need = sizeOfFirstByte(b0);
        if (need == 0 || len < need) return empty();
        if (need == 1) return uint64_t(b0) << 56;
        if (need == 4) {
            uint32_t v;
            std::memcpy(&v, p, 4);
            return uint64_t(__builtin_bswap32(v)) << 32;
        }
        uint64_t v;
        std::memcpy(&v, p, 8);
        return __builtin_bswap64(v);
    }
    // All 8 bytes of h, big-endian; the sender sends the first size(h).
    static void encode(uint64_t h, char* out) noexcept {
        uint64_t be = __builtin_bswap64(h);
        std::memcpy(out, &be, 8);
    }

    static constexpr bool isBinary(uint64_t h) noexcept { return (h & kBinary) != 0; }
    static constexpr bool isMonitoring(uint64_t h) noexcept { return (h & kMonitoring) != 0; }
    static constexpr bool isExtended(uint64_t h) noexcept { return (h & kExtended) != 0; }
    static constexpr uint64_t setExtended(uint64_t h) noexcept { return h | kExtended; }
    static constexpr uint64_t clearExtended(uint64_t h) noexcept { return h & ~kExtended; }
    static constexpr int type(uint64_t h) noexcept { return static_cast<int>((h >> 56) & 0x1F); }
    static constexpr int id(uint64_t h) noexcept { return static_cast<int>((h >> 32) & 0xFFFFFF); }
    static constexpr uint64_t uniqueId(uint64_t h) noexcept { return h; }
    static constexpr uint64_t addMonitor(uint64_t h, int word) noexcept {
        return h | kMonitoring | uint64_t(uint32_t(word));
    }
    static constexpr bool canMonitor(uint64_t h) noexcept {
        int t = type(h);
        return t != 1 && t != 2;
    }
    static constexpr size_t size(uint64_t h) noexcept { return sizeOfFirstByte(static_cast<uint8_t>(h >> 56)); }
};

}  // namespace QZ

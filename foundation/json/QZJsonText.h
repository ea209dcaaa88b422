// Low-level text helpers shared by the JSON reader, writer and escapes:
// byte scanning, locale-independent number conversions.  Internal to the
// JSON library; everything works on raw byte ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace JSON::detail {

inline bool isSpace(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline const char* skipSpaces(const char* p, const char* end) {
    while (p < end && isSpace(*p)) ++p;
    return p;
}

// Bytes that a JSON string cannot hold as they are: controls, quote, backslash.
inline bool needsEscape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

inline std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Index (0-7) of the lowest byte of the word flagged in mask (high bit of each
// byte), in memory order.  The words are loaded in native order; every
// platform we build for is little-endian.
inline unsigned firstFlagged(std::uint64_t mask) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian only");
    return static_cast<unsigned>(__builtin_ctzll(mask)) >> 3;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// High bit set in each byte of v that is zero.  Bits above the first zero byte
// may be wrong (borrow), the lowest one is exact.
inline std::uint64_t zeroBytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// First quote or backslash in [p, end), or end.
inline const char* findQuoteOrBackslash(const char* p, const char* end) {
    while (end - p >= 8) {
        std::uint64_t w = load64(p);
        std::uint64_t m = zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\'));
        if (m) return p + firstFlagged(m);
        p += 8;
    }
    while (p < end && *p != '"' && *p != '\\') ++p;
    return p;
}

// First byte in [p, end) that needs an escape, or end.
inline const char* findEscapable(const char* p, const char* end) {
    while (end - p >= 8) {
        std::uint64_t w = load64(p);
        // Bytes below 0x20: (b - 0x20) borrows into the high bit, unless the
        // byte had its high bit set already.
        std::uint64_t ctl = (w - kOnes * 0x20) & ~w & kHighs;
        std::uint64_t m = ctl | zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\'));
        // Borrows only flag bytes above a real hit, so the lowest is exact.
        if (m) return p + firstFlagged(m);
        p += 8;
    }
    while (p < end && !needsEscape(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// memcpy for the short runs of keys and values, without a library call.
inline void copyBytes(char* d, const char* s, std::size_t n) {
    if (n >= 8 && n <= 16) {
        std::uint64_t a, b;
        std::memcpy(&a, s, 8);
        std::memcpy(&b, s + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        std::uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
    } else if (n < 4) {
        if (n) {
            d[0] = s[0];
            d[n / 2] = s[n / 2];
            d[n - 1] = s[n - 1];
        }
    } else {
        std::memcpy(d, s, n);
    }
}

// ---- integers --------------------------------------------------------------

// Decimal integer of type T from the start of [p, p+n): an optional minus (for
// signed T only) then digits; whatever follows the digits is ignored.  0 when
// the text does not begin so, or when the value does not fit T.
template <class T>
T parseInteger(const char* p, std::size_t n) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    const char* end = p + n;
    bool neg = false;
    if (p == end) return 0;
    if constexpr (std::is_signed_v<T>) {
        if (*p == '-') {
            neg = true;
            ++p;
        }
    }
    if (p == end || static_cast<unsigned char>(*p - '0') > 9) return 0;
    while (p < end && *p == '0') ++p;
    // Limit of the magnitude: max for positive, max + 1 for negative.
    const std::uint64_t limit =
        neg ? static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1
            : static_cast<std::uint64_t>(static_cast<U>(std::numeric_limits<T>::max()));
    std::uint64_t v = 0;
    while (p < end) {
        unsigned d = static_cast<unsigned char>(*p - '0');
        if (d > 9) break;
        if (v > (limit - d) / 10) return 0;  // v * 10 + d > limit
        v = v * 10 + d;
        ++p;
    }
    if (neg) return static_cast<T>(static_cast<U>(0) - static_cast<U>(v));
    return static_cast<T>(v);
}

// Decimal text of v into out (room for 21 bytes); returns the length.
std::size_t formatUnsigned(std::uint64_t v, char* out);
std::size_t formatSigned(std::int64_t v, char* out);

// ---- floating point --------------------------------------------------------

// Decimal floating point: the value when the whole of [p, p+n) is one number
// (a point as decimal separator, whatever the process locale), else 0.
// An exponent beyond the range gives infinity (or 0 for underflow).
double parseDouble(const char* p, std::size_t n);

// "%.17g" text of v in the "C" locale into out (room for 32 bytes); "null"
// for NaN and infinities.  Returns the length.
std::size_t formatDouble(double v, char* out);

}  // namespace JSON::detail


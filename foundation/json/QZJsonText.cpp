#include "foundation/json/QZJsonText.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <system_error>

namespace JSON::detail {

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The "C" locale, made once per process, for the rare conversions that the
// locale-free path hands back (values beyond the range of double).
locale_t cLocale() {
    static locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

std::size_t formatUnsigned(std::uint64_t v, char* out) {
    char tmp[24];
    char* p = tmp + sizeof tmp;
    while (v >= 100) {
        unsigned i = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        *--p = kDigitPairs[i + 1];
        *--p = kDigitPairs[i];
    }
    if (v >= 10) {
        unsigned i = static_cast<unsigned>(v) * 2;
        *--p = kDigitPairs[i + 1];
        *--p = kDigitPairs[i];
    } else {
        *--p = static_cast<char>('0' + v);
    }
    std::size_t n = static_cast<std::size_t>(tmp + sizeof tmp - p);
    std::memcpy(out, p, n);
    return n;
}

std::size_t formatSigned(std::int64_t v, char* out) {
    if (v < 0) {
        *out = '-';
        return 1 + formatUnsigned(0 - static_cast<std::uint64_t>(v), out + 1);
    }
    return formatUnsigned(static_cast<std::uint64_t>(v), out);
}

double parseDouble(const char* p, std::size_t n) {
    if (n == 0) return 0;
    double v = 0;
    auto r = std::from_chars(p, p + n, v, std::chars_format::general);
    if (r.ptr != p + n) return 0;
    if (r.ec == std::errc()) return v;
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow or underflow: the C conversion gives the right infinity or
        // tiny value.  Rare enough for a copy.
        std::string s(p, n);
        char* end = nullptr;
        double d = strtod_l(s.c_str(), &end, cLocale());
        return end == s.c_str() + n ? d : 0;
    }
    return 0;
}

namespace {

// %g layout (precision 17) of the decimal d[0..n) x 10^(exp - n + 1), whose
// trailing zeros are already gone.
std::size_t layoutG(bool negative, const char* d, int n, int exp, char* out) {
    char* p = out;
    if (negative) *p++ = '-';
    if (exp < -4 || exp >= 17) {
        *p++ = d[0];
        if (n > 1) {
            *p++ = '.';
            std::memcpy(p, d + 1, static_cast<std::size_t>(n - 1));
            p += n - 1;
        }
        *p++ = 'e';
        *p++ = exp < 0 ? '-' : '+';
        unsigned e = static_cast<unsigned>(exp < 0 ? -exp : exp);
        if (e >= 100) *p++ = static_cast<char>('0' + e / 100);
        *p++ = static_cast<char>('0' + e / 10 % 10);
        *p++ = static_cast<char>('0' + e % 10);
    } else if (exp >= 0) {
        int whole = exp + 1;
        for (int i = 0; i < whole; ++i) *p++ = i < n ? d[i] : '0';
        if (n > whole) {
            *p++ = '.';
            std::memcpy(p, d + whole, static_cast<std::size_t>(n - whole));
            p += n - whole;
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -exp - 1; ++i) *p++ = '0';
        std::memcpy(p, d, static_cast<std::size_t>(n));
        p += n;
    }
    return static_cast<std::size_t>(p - out);
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

std::size_t formatDouble(double v, char* out) {
    if (!std::isfinite(v)) {
        std::memcpy(out, "null", 4);
        return 4;
    }
    // Whole numbers below 1e15 print as integers under %.17g: the common case
    // of counts and times without fraction, without the general algorithm.
    if (v == std::trunc(v) && std::fabs(v) < 1e15) {
        if (v == 0) {
            if (std::signbit(v)) {
                std::memcpy(out, "-0", 2);
                return 2;
            }
            *out = '0';
            return 1;
        }
        return formatSigned(static_cast<std::int64_t>(v), out);
    }
    // Values with a short exact decimal expansion (30.5, 0.25, 2048.75) print
    // under %.17g as exactly those digits: find the fewest fraction digits
    // that make the value a whole number, exactly (fma gives the rounding
    // error of the product), and lay the digits out as %g does.
    double a = std::fabs(v);
    for (int fraction = 1; fraction <= 8; ++fraction) {
        double scaled = a * kPow10[fraction];
        if (scaled >= 9007199254740992.0) break;  // 2^53: no longer exact integers
        if (scaled != std::trunc(scaled) || std::fma(a, kPow10[fraction], -scaled) != 0.0) continue;
        char digits[24];
        std::size_t n = formatUnsigned(static_cast<std::uint64_t>(scaled), digits);
        int exp = static_cast<int>(n) - 1 - fraction;
        return layoutG(std::signbit(v), digits, static_cast<int>(n), exp, out);
    }
    auto g = std::to_chars(out, out + 32, v, std::chars_format::general, 17);
    return static_cast<std::size_t>(g.ptr - out);
}

}  // namespace JSON::detail

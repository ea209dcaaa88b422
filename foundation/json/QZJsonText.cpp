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
    auto r = std::to_chars(out, out + 32, v, std::chars_format::general, 17);
    return static_cast<std::size_t>(r.ptr - out);
}

}  // namespace JSON::detail

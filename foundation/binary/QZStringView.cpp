/*
 * Prints a string view and parses it as a decimal, going by its length and not by a terminator.
 */
#include "foundation/binary/QZStringView.h"

#include <ostream>

namespace QZ {

std::ostream& operator<<(std::ostream& os, const StringView& v) {
    if (v.Size() != 0) os.write(v.Data(), static_cast<std::streamsize>(v.Size()));
    return os;
}

std::uint32_t StringView::ToDecimal32() const noexcept {
    std::uint64_t value = 0;
    for (size_t i = 0; i < size_; ++i) {
        const char c = data_[i];
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit value cannot wrap: 4294967296 gives 0 at its last
        // digit.
        if (value > UINT32_MAX) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace QZ

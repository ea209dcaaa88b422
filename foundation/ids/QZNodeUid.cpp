/*
 * Defines the undefined node uid and the ordering, in which a null handle takes part as that
 * undefined text.
 */
#include "foundation/ids/QZNodeUid.h"

namespace QZ {

constinit const Cuid NodeUid::undefinedUid{std::array<char, 26>{'c', 'U', 'n', 'd', 'e', 'f', 'N', 'o', 'd', 'e', 'U', 'i', 'd',
                                                                 'U', 'n', 'd', 'e', 'f', 'N', 'o', 'd', 'e', 'U', 'i', 'd', 0}};
constinit const NodeUid NodeUid::undefined{nullptr};

std::strong_ordering operator<=>(const NodeUid& a, const NodeUid& b) noexcept {
    if (a.shared_ == b.shared_) return std::strong_ordering::equal;
    const auto& x = a.GetUid().Bytes();
    const auto& y = b.GetUid().Bytes();
    for (size_t i = 0; i < x.size(); ++i) {
        // The cast fixes the order whatever the platform's char signedness: byte 0x80 counts as
        // -128 and sorts before 'a'.
        auto cx = static_cast<signed char>(x[i]);
        auto cy = static_cast<signed char>(y[i]);
        if (cx != cy) return cx <=> cy;
    }
    return std::strong_ordering::equal;
}

}  // namespace QZ

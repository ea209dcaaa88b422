// Decodes message headers from arbitrary bytes: a decoded header is either the
// empty one or a valid header whose wire form fits the input and encodes back
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/header/QZHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    size_t at = 0;
    while (at <= size) {
        uint64_t h = QZ::Header::decode(size ? p + at : nullptr, size - at);
        if (h == QZ::Header::empty()) break;
        size_t n = QZ::Header::size(h);
        if (n == 0 || n > size - at) __builtin_trap();
        int type = QZ::Header::type(h);
        if (type == 1 || type == 6 || type > 12) __builtin_trap();
        char out[8];
        QZ::Header::encode(h, out);
        if (std::memcmp(out, p + at, n) != 0) __builtin_trap();
        if (n < 8 && (h << (8 * n)) != 0) __builtin_trap();  // short forms carry nothing more
        at += n;
    }
    return 0;
}

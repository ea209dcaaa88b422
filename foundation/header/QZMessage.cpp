#include "foundation/header/QZMessage.h"

#include <cstring>

namespace QZ {

Binary toBinary(const char* p, size_t n) {
    char* copy = nullptr;
    if (n) {
        copy = new char[n];
        std::memcpy(copy, p, n);
    }
    auto* block = new BinaryImpl(copy, n ? Deleter(deallocateArrayChar) : Deleter(), false);
    return Binary(block, n);
}

Binary toBinary(const char* s) { return toBinary(s, s ? std::strlen(s) : 0); }

}  // namespace QZ

#include "foundation/header/QZMessage.h"

#include <cstring>

namespace QZ {

Binary toBinary(const char* p, size_t n, bool binary) {
    // One allocation holds the block and the copied bytes.
    char* array = new char[kBinaryImplHeadRoom + n];
    char* bytes = array + kBinaryImplHeadRoom;
    if (n) std::memcpy(bytes, p, n);
    return Binary(BinaryImpl::CreateInPlace(bytes, kBinaryImplHeadRoom, binary), n);
}

Binary toBinary(const char* s) { return toBinary(s, s ? std::strlen(s) : 0); }

}  // namespace QZ

// Frame headers and message payloads on arbitrary bytes, read as a stream the
// way a transport does: no crash, no allocation beyond the declared bound.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZBinaryReader.h"
#include "runtime/transport/QZFrame.h"
#include "runtime/transport/QZMessageLimits.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    std::size_t pos = 0;
    while (pos < size) {
        int first = 0;
        std::size_t length = 0;
        bool masked = false;
        int available = static_cast<int>(size - pos > 1 << 20 ? 1 << 20 : size - pos);
        int r = QZ::readFrame(p + pos, first, length, masked, available);
        if (r <= 0) break;
        if (length > QZ::getMaxMessageSize()) __builtin_trap();
        pos += static_cast<std::size_t>(r) + (masked ? 4 : 0);
        if (pos > size || length > size - pos) break;
        char* payload = QZ::allocateArrayChar(length);
        if (length) std::memcpy(payload, p + pos, length);
        QZ::MessageReader reader(payload, length, length);
        (void)reader.body.GetSize();
        pos += length;
    }
    // The whole input as one payload, and as an extension block.
    char* copy = QZ::allocateArrayChar(size);
    if (size) std::memcpy(copy, data, size);
    QZ::MessageReader whole(copy, size, size);
    QZ::Binary b(data, size, nullptr);
    QZ::BinaryReader in(b);
    QZ::Extensions e = QZ::Extensions::Read(in);
    (void)e.flags;
    return 0;
}

/*
 * Writes and parses WebSocket frame headers, and splits a received payload into message header,
 * extension block and body. The writers produce only the header bytes; masking the payload is a
 * separate step through applyMask, with the same key. On the receiving side readFrame gives the
 * payload length, and MessageReader then takes over the buffer that holds the payload.
 */
#include "runtime/transport/QZFrame.h"

#include <cstring>

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZByteOrder.h"
#include "foundation/header/QZHeader.h"
#include "runtime/transport/QZMessageLimits.h"

namespace QZ {

Extensions Extensions::Read(BinaryReader& in) {
    Extensions e;
    if (FAILED(in.ReadUint8(e.flags))) e.flags = 0;
    if (e.flags & 1) e.traceContext = TraceContextImpl::Read(in);
    return e;
}

std::shared_ptr<Extensions> Extensions::ForTrace(const TraceContext& trace) {
    if (!trace) return nullptr;
    auto ext = std::make_shared<Extensions>();
    ext->flags = 1;
    ext->traceContext = trace;
    return ext;
}

std::size_t frameSize(std::size_t n) noexcept { return n < 126 ? 2 : (n < 65536 ? 4 : 10); }

bool validOpcode(int opcode) noexcept {
    return opcode == 0 || opcode == 1 || opcode == 2 || opcode == 9 || opcode == 10;
}

std::size_t makeFrame(char* out, std::size_t n, bool compressed) noexcept {
    // 0x82 is the FIN bit with the binary opcode 2; 0xC2 adds RSV1.
    out[0] = static_cast<char>(compressed ? 0xC2 : 0x82);
    if (n <= 125) {
        out[1] = static_cast<char>(n);
        return 2;
    }
    // A length of 300 puts 126 in the length field and 300 in the next two bytes, for a header of
    // 4.
    if (n < 65536) {
        out[1] = 126;
        write16(out + 2, n);
        return 4;
    }
    out[1] = 127;
    write64(out + 2, n);
    return 10;
}

// The key lands right behind the length: for n = 300 it fills bytes 4 to 7 and the result is 8.
std::size_t makeMaskedFrame(char* out, std::size_t n, bool compressed, const unsigned char key[4]) noexcept {
    const std::size_t size = makeFrame(out, n, compressed);
    out[1] = static_cast<char>(out[1] | 0x80);
    std::memcpy(out + size, key, 4);
    return size + 4;
}

// The offset lets a payload be masked in pieces: a piece that starts at byte 5 begins with key[1],
// since 5 & 3 is 1.
void applyMask(char* p, std::size_t n, const unsigned char key[4], std::uint64_t offset) noexcept {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[(offset + i) & 3]);
}

// The length is written only on success, while first and masked may already be set when 0 or -1 is
// returned.
int readFrame(const char* p, int& first, std::size_t& length, bool& masked, int available) noexcept {
    if (available < 2) return 0;
    first = static_cast<unsigned char>(p[0]);
    if (!validOpcode(first & 0x0F)) return -1;
    unsigned char b1 = static_cast<unsigned char>(p[1]);
    masked = (b1 & 0x80) != 0;
    int field = b1 & 0x7F;
    int size = 2;
    std::uint64_t n = static_cast<std::uint64_t>(field);
    if (field == 126) {
        if (available < 4) return 0;
        n = read16(p + 2);
        size = 4;
    } else if (field == 127) {
        if (available < 10) return 0;
        n = read64(p + 2);
        size = 10;
    }
    // Never let a peer make us allocate what it merely announces.
    if (n > getMaxMessageSize()) return -1;
    length = static_cast<std::size_t>(n);
    return size;
}

MessageReader::MessageReader(const char* data, std::size_t length, std::size_t receptionSize)
    : header(Header::decode(data, length)) {
    // The block takes over the buffer before any return, and the body is cut from it as a view, so
    // no payload bytes are copied.
    auto* block = new BinaryImpl(const_cast<char*>(data), deallocateArrayChar, Header::isBinary(header));
    block->receptionSize = receptionSize;
    Binary whole(block, length);
    if (header == Header::empty()) {
        body = std::move(whole);  // dropped by the engine for its empty header
        valid = true;
        return;
    }
    std::size_t offset = Header::size(header);
    body = whole.Extract(offset, length - offset);
    if (Header::isExtended(header)) {
        BinaryReader in(body);
        Extensions e = Extensions::Read(in);
        // Unknown flags may announce data of unknown length, so the start of the body cannot be
        // found. The body still includes the block here and the header keeps its extended bit.
        if (e.flags > 1) return;  // not valid
        std::size_t used = in.Tell();
        extensions = std::make_unique<Extensions>(std::move(e));
        body = body.Extract(used, body.GetSize() - used);
        // The body no longer starts with the block, so the bit must go, or a later reader of this
        // header would look for one.
        header = Header::clearExtended(header);
    }
    valid = true;
}

}  // namespace QZ

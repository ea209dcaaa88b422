// Message frames between engines: an RFC 6455 binary-frame header, then the
// message header, the optional extension block and the body.  One reader
// serves TCP, WebSocket and shared-memory rings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/binary/QZBinary.h"
#include "foundation/tracing/QZTraceContext.h"

namespace QZ {

class BinaryReader;

// Extension block: a flags byte and, when bit 0 is set, a trace context.
// Travels with its message as a shared object.
struct Extensions {
    std::uint8_t flags = 0;
    TraceContext traceContext = TraceContext::none;

    // Reads one block; read failures leave 0 flags and no trace context.
    static Extensions Read(BinaryReader& in);
    // The block that carries trace, or none when trace is empty.
    static std::shared_ptr<Extensions> ForTrace(const TraceContext& trace);
};

// Frame header size for a payload of n bytes: 2, 4 or 10.
std::size_t frameSize(std::size_t n) noexcept;
// Continuation, text, binary, ping and pong; close and every other code are
// refused.
bool validOpcode(int opcode) noexcept;
// Writes the header of a binary frame (RSV1 set when compressed) at out
// (room for 10 bytes); returns its size.
std::size_t makeFrame(char* out, std::size_t n, bool compressed) noexcept;
// The same with the mask bit set and the masking key after the length, as
// the client side of a WebSocket sends every frame (room for 14 bytes).
std::size_t makeMaskedFrame(char* out, std::size_t n, bool compressed, const unsigned char key[4]) noexcept;
// XORs n payload bytes with the masking key, the first of them being byte
// `offset` of the payload (masking and unmasking are the same operation).
void applyMask(char* p, std::size_t n, const unsigned char key[4], std::uint64_t offset = 0) noexcept;
// Parses a frame header from the available bytes at p.  Returns its size
// (2, 4 or 10; a masking key that follows is not counted), 0 when more bytes
// are needed, -1 for a refused opcode or a declared length above
// getMaxMessageSize().  first receives byte 0 (FIN, RSV bits, opcode).
int readFrame(const char* p, int& first, std::size_t& length, bool& masked, int available) noexcept;

// One received frame payload taken apart.
struct MessageReader {
    // Adopts data (an array freed with deallocateArrayChar) of length bytes;
    // receptionSize is recorded on the body's block.
    MessageReader(const char* data, std::size_t length, std::size_t receptionSize);

    std::uint64_t header;                     // extended bit cleared once the block is read
    std::unique_ptr<Extensions> extensions;   // when the message carried a block
    Binary body;                              // view into the received buffer
    bool valid = false;                       // false: extension flags other than 0 or 1
};

}  // namespace QZ

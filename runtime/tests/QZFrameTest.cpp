// Frame headers, the extension block and the message reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/header/QZHeader.h"
#include "runtime/transport/QZFrame.h"
#include "runtime/transport/QZMessageLimits.h"

using namespace QZ;

namespace {

std::string bytes(const char* p, std::size_t n) { return std::string(p, n); }

// A heap copy for the message reader, which adopts its buffer.
char* heapCopy(const std::string& s) {
    // The copy has exactly the message's size and no terminator, so each test passes the length to
    // the reader separately.
    char* p = allocateArrayChar(s.size());
    std::memcpy(p, s.data(), s.size());
    return p;
}

std::string str(const Binary& b) { return std::string(static_cast<const char*>(b.GetData()), b.GetSize()); }

// What one readFrame call returned and wrote: `result` is the header size in bytes, 0 while the
// header is still incomplete, or -1 when the frame is refused.
struct Parsed {
    int result, first;
    std::size_t length;
    bool masked;
};

Parsed parse(const std::string& s) {
    // The starting values differ from what the tests expect, so a field that readFrame left
    // untouched is not mistaken for one it read: an empty ping must turn 999 into 0.
    Parsed r{0, -7, 999, false};
    r.result = readFrame(s.data(), r.first, r.length, r.masked, static_cast<int>(s.size()));
    return r;
}

}  // namespace

TEST(Frame, SizesAndWriting) {
    struct Case {
        std::size_t n, size;
    } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {std::size_t(1) << 40, 10}};
    for (const Case& c : cases) {
        char out[10];
        EXPECT_EQ(frameSize(c.n), c.size) << c.n;
        ASSERT_EQ(makeFrame(out, c.n, false), c.size) << c.n;
        int first = 0;
        std::size_t length = 0;
        bool masked = true;
        // The 2^40 case is only sized and written, because readFrame refuses lengths above the
        // maximum.
        if (c.n <= getMaxMessageSize()) {
            EXPECT_EQ(readFrame(out, first, length, masked, 10), static_cast<int>(c.size));
            EXPECT_EQ(length, c.n);
            EXPECT_EQ(first, 0x82);
            EXPECT_FALSE(masked);
        }
    }
    char out[10];
    makeFrame(out, 300, false);
    // 300 is 0x012c: the marker 0x7e announces a two-byte length, high byte first.
    EXPECT_EQ(bytes(out, 4), std::string("\x82\x7e\x01\x2c", 4));
    // Passing true adds the bit 0x40 to the first byte, turning 0x82 into 0xc2.
    makeFrame(out, 5, true);
    EXPECT_EQ(bytes(out, 2), std::string("\xc2\x05", 2));
    makeFrame(out, 65536, false);
    EXPECT_EQ(bytes(out, 10), std::string("\x82\x7f\0\0\0\0\0\x01\0\0", 10));
}

TEST(Frame, ReadingHeaders) {
    // Each of these stops short of its full header: 1 of at least 2 bytes, 3 of 4, then 7 of 10.
    EXPECT_EQ(parse(std::string("\x82", 1)).result, 0);
    EXPECT_EQ(parse(std::string("\x82\x7e\x01", 3)).result, 0);
    EXPECT_EQ(parse(std::string("\x82\x7f\0\0\0\0\0", 7)).result, 0);
    EXPECT_EQ(parse(std::string("\x88\x00", 2)).result, -1);  // close
    EXPECT_EQ(parse(std::string("\x83\x00", 2)).result, -1);  // reserved opcode
    Parsed ping = parse(std::string("\x89\x00", 2));
    EXPECT_EQ(ping.result, 2);
    EXPECT_EQ(ping.length, 0u);
    // 0x85 is the mask bit 0x80 plus length 5. The result stays 2, so the four mask key bytes that
    // follow are not counted in it.
    Parsed masked = parse(std::string("\x82\x85\x01\x02\x03\x04", 6));
    EXPECT_EQ(masked.result, 2);
    EXPECT_TRUE(masked.masked);
    EXPECT_EQ(masked.length, 5u);
    for (int op : {0, 1, 2, 9, 10}) EXPECT_TRUE(validOpcode(op)) << op;
    for (int op : {3, 7, 8, 11, 15}) EXPECT_FALSE(validOpcode(op)) << op;
}

// A peer announcing more than the process-wide bound is refused before
// anything is allocated for it.
TEST(Frame, DeclaredLengthAboveTheMaximumIsRefused) {
    EXPECT_EQ(getMaxMessageSize(), kDefaultMaxMessageSize);
    EXPECT_EQ(kDefaultMaxMessageSize, 256u * 1024 * 1024);
    Parsed huge = parse(std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10));
    EXPECT_EQ(huge.result, -1);
    char out[10];
    // The limit itself is still accepted and one byte more is refused. Lengths of this size need
    // the ten-byte header.
    makeFrame(out, kDefaultMaxMessageSize, false);
    EXPECT_EQ(parse(std::string(out, 10)).result, 10);
    makeFrame(out, kDefaultMaxMessageSize + 1, false);
    EXPECT_EQ(parse(std::string(out, 10)).result, -1);

    // The limit is shared by the whole process, so it has to be restored at the end or later tests
    // would run with 1000. The headers here are four bytes long, since 1000 and 1001 use the
    // two-byte length.
    setMaxMessageSize(1000);
    makeFrame(out, 1000, false);
    EXPECT_EQ(parse(std::string(out, 4)).result, 4);
    makeFrame(out, 1001, false);
    EXPECT_EQ(parse(std::string(out, 4)).result, -1);
    setMaxMessageSize(0);  // back to the default
    EXPECT_EQ(getMaxMessageSize(), kDefaultMaxMessageSize);
}

TEST(MessageReader, PlainAndExtendedPayloads) {
    // Type 2 carries no id, so the header is this single byte, which ends up in the top byte of
    // the 64-bit value.
    std::string plain = std::string("\x02", 1) + "{}";
    // 77 deliberately differs from the three bytes of the buffer, showing that the reception size
    // is passed along and not computed from the payload.
    MessageReader r(heapCopy(plain), plain.size(), 77);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.header, 0x0200000000000000ull);
    EXPECT_EQ(str(r.body), "{}");
    EXPECT_FALSE(r.extensions);
    EXPECT_FALSE(isBinary(r.body));
    EXPECT_EQ(getReceptionSize(r.body), 77u);

    TraceContext trace(true);
    BinaryWriter w(0);
    // 0x20 announces the extension block and 0x80 marks the body as binary. The reader clears 0x20
    // once the block is taken off, so 0xA3 becomes the 0x83 expected at the top of the header.
    w.WriteUint8(0x20 | 0x80 | 3);  // binary, extended, request
    w.WriteUint8(0);
    w.WriteUint8(0);
    w.WriteUint8(9);  // request id 9
    // Flags byte of the extension block: 1 says a trace context follows, 0 says none does.
    w.WriteUint8(1);
    TraceContextImpl::Write(w, trace);
    w.WriteBytes("body", 4);
    std::string ext = w.CreateStdString();
    MessageReader e(heapCopy(ext), ext.size(), ext.size());
    ASSERT_TRUE(e.valid);
    EXPECT_EQ(e.header, 0x8300000900000000ull);
    EXPECT_FALSE(Header::isExtended(e.header));
    ASSERT_TRUE(e.extensions);
    EXPECT_EQ(e.extensions->flags, 1);
    EXPECT_TRUE(e.extensions->traceContext == trace);
    EXPECT_TRUE(TraceContextImpl::GetVerboseMode(e.extensions->traceContext));
    EXPECT_EQ(str(e.body), "body");
    EXPECT_TRUE(isBinary(e.body));

    std::string bad = ext;
    // Offset 4 is the flags byte, after one type byte and three id bytes.
    bad[4] = 3;  // flags other than 0 or 1
    MessageReader b(heapCopy(bad), bad.size(), bad.size());
    EXPECT_FALSE(b.valid);

    // Type 0 has no id bytes, so the flags come directly after the first byte.
    std::string noTrace = std::string("\x20\x00", 2) + "x";  // extended, flags 0
    MessageReader n(heapCopy(noTrace), noTrace.size(), 0);
    ASSERT_TRUE(n.valid);
    ASSERT_TRUE(n.extensions);
    EXPECT_FALSE(static_cast<bool>(n.extensions->traceContext));
    EXPECT_EQ(str(n.body), "x");

    // The message still counts as valid, and its first byte is not consumed but stays in the body.
    std::string junk = "\x1f?";  // invalid type: the empty header, whole buffer as body
    MessageReader j(heapCopy(junk), junk.size(), 0);
    EXPECT_TRUE(j.valid);
    EXPECT_EQ(j.header, Header::empty());
    EXPECT_EQ(str(j.body), junk);
}

TEST(MessageReader, CutExtensionBlocks) {
    // Extended bit with nothing after the header: flags read as 0.
    std::string empty("\x20", 1);
    MessageReader e(heapCopy(empty), empty.size(), 0);
    EXPECT_TRUE(e.valid);
    ASSERT_TRUE(e.extensions);
    EXPECT_EQ(e.extensions->flags, 0);
    EXPECT_EQ(e.body.GetSize(), 0u);
    // A trace length running past the payload: no trace context.
    std::string cut = std::string("\x20\x01\xff\x00\x00\x00", 6) + "ab";
    MessageReader c(heapCopy(cut), cut.size(), 0);
    EXPECT_TRUE(c.valid);
    ASSERT_TRUE(c.extensions);
    EXPECT_FALSE(static_cast<bool>(c.extensions->traceContext));
}

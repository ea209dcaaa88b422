/*
 * Pins down the bit layout of the 64-bit message header, its short and long wire forms, and the
 * text and binary forms of a message. A header is built from its fields, given an optional monitor
 * word, and encoded into one, four or eight bytes depending on type and monitoring. Decoding must
 * undo this as far as the chosen form carries the fields, and gives the empty header for input it
 * cannot accept. The message tests then check ownership, the text or binary kind, and that
 * conversions keep UTF-8 bytes unchanged.
 */
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "zulsys/ZULUnicodeString.h"

#include <gtest/gtest.h>

using QZ::Header;

TEST(Header, BuildsAndReadsFields) {
    // The top byte is 0x80 for binary plus type 3, giving 0x83. The next three bytes hold the id
    // 5, and the low four are left for the monitor word.
    EXPECT_EQ(QZ::toHeader(true, 5, 3), 0x8300000500000000ull);
    // The id keeps its low 24 bits, so 0x1234567 becomes 0x234567 and cannot spill into the type;
    // -1 below becomes 0xFFFFFF for the same reason.
    EXPECT_EQ(QZ::toHeader(false, 0x1234567, 4), 0x0423456700000000ull);
    EXPECT_EQ(QZ::toHeader(true), 0x8000000000000000ull);
    // With two arguments the second one is the type, not the id: 0x25 & 0x1F is 5.
    EXPECT_EQ(QZ::toHeader(false, 0x25), 0x0500000000000000ull);  // type masked to 5 bits
    EXPECT_EQ(QZ::toHeader(false, -1, 3), 0x03FFFFFF00000000ull);

    // The monitor word fills the low 32 bits, where -2 is stored as 0xFFFFFFFE, and the monitoring
    // bit is set without disturbing type or id.
    uint64_t h = Header::addMonitor(QZ::toHeader(true, 77, 4), -2);
    EXPECT_TRUE(Header::isBinary(h));
    EXPECT_TRUE(Header::isMonitoring(h));
    EXPECT_FALSE(Header::isExtended(h));
    EXPECT_TRUE(Header::isExtended(Header::setExtended(h)));
    EXPECT_EQ(Header::clearExtended(Header::setExtended(h)), h);
    EXPECT_EQ(Header::type(h), 4);
    EXPECT_EQ(Header::id(h), 77);
    EXPECT_EQ(h & 0xFFFFFFFFu, 0xFFFFFFFEu);
    EXPECT_EQ(Header::uniqueId(h), h);

    EXPECT_EQ(Header::size(Header::empty()), 0u);
    EXPECT_FALSE(Header::canMonitor(Header::empty()));
    EXPECT_FALSE(Header::canMonitor(QZ::toHeader(false, 2)));
    EXPECT_TRUE(Header::canMonitor(QZ::toHeader(false, 0)));
}

TEST(Header, WireSizeByType) {
    // Runs over all 32 values of the five-bit type. Types outside the two lists have no wire form
    // and must give size 0, even when monitored.
    for (int type = 0; type < 32; ++type) {
        size_t expected = 0;
        if (type == 0 || type == 2 || (type >= 8 && type <= 12)) expected = 1;
        if (type == 3 || type == 4 || type == 5 || type == 7) expected = 4;
        uint64_t h = QZ::toHeader(true, 9, type);
        EXPECT_EQ(Header::size(h), expected) << type;
        EXPECT_EQ(Header::size(Header::setExtended(h)), expected) << type;
        // Monitoring needs the full eight bytes whatever the short form was, while the extended
        // bit above leaves the size unchanged.
        EXPECT_EQ(Header::size(Header::addMonitor(h, 1)), expected ? 8u : 0u) << type;
    }
}

// The first byte decides how many bytes are needed. 0x83 is an unmonitored type 3 and takes four,
// so the 0xFF after them is ignored; 0x40 asks for eight and is refused with seven. Explicit
// string lengths keep embedded NUL bytes that would otherwise end the text.
TEST(Header, DecodeTable) {
    struct Case {
        std::string bytes;
        uint64_t header;
    } cases[] = {
        {"", Header::empty()},
        {"\x83", Header::empty()},  // 4-byte form cut short
        {std::string("\x83\0\0\x05", 4), 0x8300000500000000ull},
        {std::string("\x83\x12\x34\x56\xff", 5), 0x8312345600000000ull},
        {"\x02zzz", 0x0200000000000000ull},
        {"\xa0", 0xa000000000000000ull},  // binary, extended, type 0
        {"\x01", Header::empty()},
        {"\x06\0\0\0\0\0\0\0", Header::empty()},
        {"\x0d", Header::empty()},
        {"\x1f\0\0\0", Header::empty()},
        {std::string("\x40\0\0\0\0\0\0", 7), Header::empty()},  // monitored, 7 bytes
        {std::string("\x44\0\0\x01\0\0\0\x02", 8), 0x4400000100000002ull},
    };
    for (const auto& c : cases) EXPECT_EQ(Header::decode(c.bytes.data(), c.bytes.size()), c.header) << c.bytes.size();
    EXPECT_EQ(Header::decode(nullptr, 8), Header::empty());
}

TEST(Header, EncodeDecodeRoundTripsEveryWireType) {
    // These are the types with a wire form; the others would have size 0 and nothing to read back.
    for (int type : {0, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12}) {
        for (bool binary : {false, true}) {
            for (uint32_t word : {0u, 1u, 0xFFFFFFFEu}) {
                uint64_t h = Header::addMonitor(QZ::toHeader(binary, 0xABCDEF, type), static_cast<int>(word));
                // Eight bytes hold the largest form, so one buffer serves both encodings below.
                char out[8];
                Header::encode(h, out);
                EXPECT_EQ(Header::decode(out, Header::size(h)), h);
                // Without monitoring only the fields of the short form survive.
                uint64_t plain = Header::setExtended(QZ::toHeader(binary, 0xABCDEF, type));
                Header::encode(plain, out);
                uint64_t back = Header::decode(out, Header::size(plain));
                // A four-byte form carries the flags, type and id. A one-byte form carries only
                // the top byte, so for text type 2 the value 0x22ABCDEF00000000 comes back as
                // 0x2200000000000000.
                EXPECT_EQ(back, Header::size(plain) == 4 ? plain : plain & 0xFF00000000000000ull);
            }
        }
    }
}

TEST(Message, TextAndBinaryForms) {
    // The cast picks the character pointer constructor; null counts as an empty text and not as a
    // binary message.
    QZ::Message fromNull(static_cast<const char*>(nullptr));
    EXPECT_TRUE(fromNull.IsString());
    EXPECT_EQ(fromNull.GetSize(), 0u);
    EXPECT_TRUE(QZ::Message(QZ::Binary()).IsBinary());

    std::string json = "{\"_\":\"x\"}";
    QZ::Message text(json);
    EXPECT_TRUE(text.IsString());
    EXPECT_TRUE(text.IsEqual(json.data(), json.size()));
    EXPECT_NE(text.GetData(), static_cast<const void*>(json.data()));  // owns a copy
    // The braces matter: with round ones this line would declare a function taking a parameter
    // named json.
    QZ::Message view{QZ::StringView(json)};
    EXPECT_TRUE(view == text);
    QZ::Message literal("abc");
    EXPECT_TRUE(literal.IsString());
    EXPECT_EQ(literal.GetSize(), 3u);

    QZ::Binary payload = QZ::toBinary("raw", 3);
    // The flag belongs to the payload and has to be set by hand, as toBinary does not mark its
    // result as binary; the last check shows this for an empty one.
    QZ::getImpl(payload)->binary = true;
    QZ::Message bin(payload);
    EXPECT_TRUE(bin.IsBinary());
    EXPECT_TRUE(bin.AsBinary().IsSameBinary(payload));
    EXPECT_FALSE(QZ::isBinary(QZ::toBinary("", 0)));
}

TEST(Message, UnicodeConversionsKeepTheUtf8Bytes) {
    // Nine bytes for six characters, with a two-byte and a three-byte sequence, so a conversion
    // that counts characters or narrows bytes would be caught.
    const std::string utf8 = "caf\xc3\xa9 \xe2\x82\xac";
    ZULUnicodeString u(utf8.data(), utf8.size());
    EXPECT_EQ(QZ::toStd(u), utf8);
    QZ::Binary b = QZ::toBinary(u);
    EXPECT_FALSE(QZ::isBinary(b));
    EXPECT_TRUE(b.IsEqual(utf8.data(), utf8.size()));
    EXPECT_EQ(QZ::toStd(QZ::toString(b)), utf8);
    EXPECT_EQ(QZ::toStd(QZ::toString(utf8)), utf8);
    EXPECT_TRUE(QZ::toString(QZ::Binary()).IsEmpty());
    EXPECT_TRUE(QZ::toString(std::string()).IsEmpty());
    QZ::Message m(u);
    EXPECT_TRUE(m.IsString());
    EXPECT_EQ(m.AsString(), u);
    // The kind follows the argument's type and not its length, so an empty string still makes a
    // text message.
    EXPECT_TRUE(QZ::Message(ZULUnicodeString()).IsString());
    EXPECT_EQ(QZ::toStd(QZ::StringView(utf8).ToUnicode()), utf8);
    EXPECT_TRUE(QZ::StringView().ToUnicode().IsEmpty());
}

/*
 * Exercises the binary codec from both ends: values go into a BinaryWriter, come out as a Binary,
 * Message, string or raw array, and are compared byte for byte or read back through a
 * BinaryReader. The stream holds little-endian values with no type tags, so reads must follow the
 * order of the writes. Strings carry a 4-byte length in front. Other tests pin down which results
 * share memory and which are copies, and what a failed read does to its output and to the cursor.
 * The hook test changes codecs registered for the whole process and puts empty ones back at the
 * end.
 */
#include "foundation/binary/QZBinaryHooks.h"
#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/binary/QZByteOrder.h"
#include "foundation/header/QZMessage.h"
#include "zulsys/ZULUnicodeString.h"

#include <gtest/gtest.h>

#include <cstring>

using QZ::Binary;
using QZ::BinaryReader;
using QZ::BinaryWriter;

namespace {

// Joins the slices in order, so a test can compare content without caring whether the Binary is
// flat or in parts.
std::string str(const Binary& b) {
    std::string s;
    for (const QZ::BinarySlice& slice : b) s.append(static_cast<const char*>(slice.GetData()), slice.GetSize());
    return s;
}

// Copies the text into a block from allocateArrayChar and hands it over with the matching
// deallocator, so the Binary owns its data and does not depend on the argument. Empty text gives a
// default Binary with no allocation.
Binary bytes(const std::string& text) {
    if (text.empty()) return Binary();
    char* p = QZ::allocateArrayChar(text.size());
    std::memcpy(p, text.data(), text.size());
    return Binary(p, text.size(), QZ::deallocateArrayChar);
}

}  // namespace

TEST(BinaryWriter, EncodesLittleEndianValuesAndCountedStrings) {
    // A starting capacity of 0 makes the very first write allocate.
    BinaryWriter w(0);
    EXPECT_TRUE(w.WriteUint32(0x01020304));
    EXPECT_EQ(w.WriteString(std::string("ab")), S_OK);
    EXPECT_EQ(w.WriteString(""), S_OK);
    EXPECT_TRUE(w.WriteBool(true));
    EXPECT_TRUE(w.WriteInt16(-2));
    EXPECT_TRUE(w.WriteBytes("zz", 2));
    // A null pointer is accepted when the length is 0, and adds nothing to the output.
    EXPECT_TRUE(w.WriteBytes(nullptr, 0));
    // The explicit length is needed because the text holds zero bytes, at which a plain literal
    // would be cut off. It adds up as 4 (uint32) + 4 + 2 (counted "ab") + 4 (empty string, count
    // only) + 1 (bool) + 2 (int16) + 2 (raw "zz") = 19.
    std::string expected("\x04\x03\x02\x01" "\x02\0\0\0" "ab" "\0\0\0\0" "\x01" "\xfe\xff" "zz", 19);
    EXPECT_EQ(str(w.CreateBinary(true)), expected);
}

TEST(BinaryWriter, RoundTripsEveryTypeThroughTheReader) {
    BinaryWriter w;
    w.WriteBool(false);
    w.WriteInt8(-5);
    // 250, 60000 and 4000000000 lie above the signed maximum of their widths, so a reader that
    // went through the signed type would be caught.
    w.WriteUint8(250);
    w.WriteChar('q');
    w.WriteInt16(-30000);
    w.WriteUint16(60000);
    w.WriteInt32(-2000000000);
    w.WriteUint32(4000000000u);
    w.WriteInt64(-(int64_t(1) << 60));
    w.WriteUint64(~uint64_t(0));
    w.WriteFloat(1.5f);
    w.WriteDouble(-2.25);
    w.WriteString(QZ::StringView("view"));
    std::vector<std::string> list{"x", "", "yz"};
    // WriteStrings writes each string with its own length but no element count for the list. The
    // reader therefore has to be told the number, here 3.
    EXPECT_EQ(w.WriteStrings(list), S_OK);
    Binary b = w.CreateBinary();
    BinaryReader r(b);
    bool bo = true;
    int8_t i8;
    uint8_t u8;
    char c;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    float f;
    double d;
    std::string s;
    // The existing entry shows that ReadStrings appends to the vector on success instead of
    // replacing its content.
    std::vector<std::string> strings{"kept"};
    ASSERT_EQ(r.ReadBool(bo), S_OK);
    ASSERT_EQ(r.ReadInt8(i8), S_OK);
    ASSERT_EQ(r.ReadUint8(u8), S_OK);
    ASSERT_EQ(r.ReadChar(c), S_OK);
    ASSERT_EQ(r.ReadInt16(i16), S_OK);
    ASSERT_EQ(r.ReadUint16(u16), S_OK);
    ASSERT_EQ(r.ReadInt32(i32), S_OK);
    ASSERT_EQ(r.ReadUint32(u32), S_OK);
    ASSERT_EQ(r.ReadInt64(i64), S_OK);
    ASSERT_EQ(r.ReadUint64(u64), S_OK);
    ASSERT_EQ(r.ReadFloat(f), S_OK);
    ASSERT_EQ(r.ReadDouble(d), S_OK);
    ASSERT_EQ(r.ReadString(s), S_OK);
    ASSERT_EQ(r.ReadStrings(3, strings), S_OK);
    EXPECT_FALSE(bo);
    EXPECT_EQ(i8, -5);
    EXPECT_EQ(u8, 250);
    EXPECT_EQ(c, 'q');
    EXPECT_EQ(i16, -30000);
    EXPECT_EQ(u16, 60000);
    EXPECT_EQ(i32, -2000000000);
    EXPECT_EQ(u32, 4000000000u);
    EXPECT_EQ(i64, -(int64_t(1) << 60));
    EXPECT_EQ(u64, ~uint64_t(0));
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(d, -2.25);
    EXPECT_EQ(s, "view");
    EXPECT_EQ(strings, (std::vector<std::string>{"kept", "x", "", "yz"}));
    // Nothing may be left over: a single field read with the wrong width would show up here even
    // if its value looked right.
    EXPECT_FALSE(r.Remains());
}

TEST(BinaryWriter, GrowthKeepsWrittenBytesAsPartsWithoutCopying) {
    BinaryWriter one(0);
    one.WriteUint8(7);
    Binary single = one.CreateBinary();
    EXPECT_EQ(single.GetSize(), 1u);

    // The first write fills the 10 bytes exactly, so growth happens only at the next byte.
    BinaryWriter w(10);
    w.WriteBytes("0123456789", 10);
    w.WriteUint8('a');  // grows to 15; the first 10 bytes become a part
    Binary out = w.CreateBinary(false);
    ASSERT_TRUE(out.IsSliced());
    ASSERT_EQ(QZ::getNbSlices(out), 2u);
    EXPECT_EQ((*QZ::getSlices(out))[0].GetSize(), 10u);
    EXPECT_EQ(str(out), "0123456789a");
    // The second slice sits in a 15-byte block.
    auto* tailBlock = QZ::getImpl((*QZ::getSlices(out))[1]);
    // The tail's data starts at the very beginning of its own block, which shows that the first 10
    // bytes were not copied into the new one.
    EXPECT_EQ(static_cast<const char*>((*QZ::getSlices(out))[1].GetData()), tailBlock->data);

    BinaryWriter forty(40);
    std::string a(40, 'a'), b(10, 'b');
    forty.WriteBytes(a.data(), 40);
    forty.WriteBytes(b.data(), 10);
    // The same 40 + 10 bytes are written again, but handed over with true, which joins the parts
    // into one block. The comparison below must then hold across different slicing.
    Binary flat = [&] {
        BinaryWriter again(40);
        again.WriteBytes(a.data(), 40);
        again.WriteBytes(b.data(), 10);
        return again.CreateBinary(true);
    }();
    Binary parts = forty.CreateBinary(false);
    EXPECT_EQ(QZ::getNbSlices(parts), 2u);
    EXPECT_FALSE(flat.IsSliced());
    EXPECT_EQ(flat.GetSize(), 50u);
    EXPECT_TRUE(flat == parts);

    // Four bytes fit into the 64 reserved, so no growth takes place and even an unjoined hand-over
    // gives a flat Binary.
    BinaryWriter never(64);
    never.WriteUint32(1);
    EXPECT_FALSE(never.CreateBinary(false).IsSliced());
    // The writer is empty and reusable after a hand-over.
    EXPECT_EQ(never.CreateBinary().GetSize(), 0u);
    never.WriteUint8(1);
    EXPECT_EQ(never.CreateBinary().GetSize(), 1u);
}

TEST(BinaryWriter, WriteBufferByReferenceOrCopy) {
    // The two sizes sit on either side of the SliceIfLarge limit: 0x100000 (1048576) bytes are
    // taken by reference, one byte less is copied.
    Binary large(QZ::allocateArrayChar(0x100000), 0x100000, QZ::deallocateArrayChar);
    Binary below(QZ::allocateArrayChar(0xFFFFF), 0xFFFFF, QZ::deallocateArrayChar);
    std::memset(const_cast<void*>(large.GetData()), 'L', large.GetSize());
    std::memset(const_cast<void*>(below.GetData()), 'B', below.GetSize());

    BinaryWriter w;
    w.ReserveSlices(2);
    w.WriteUint32(3);
    EXPECT_EQ(w.WriteBuffer(large, QZ::SliceIfLarge), S_OK);
    w.WriteUint8('z');
    Binary out = w.CreateBinary();
    // The three slices are the 4 bytes written before the buffer, the buffer itself, and the 'z'
    // written after it.
    ASSERT_EQ(QZ::getNbSlices(out), 3u);
    EXPECT_TRUE((*QZ::getSlices(out))[1].IsSameBinary(large));  // by reference
    EXPECT_EQ(out.GetSize(), 4 + 0x100000 + 1u);

    BinaryWriter c;
    EXPECT_EQ(c.WriteBuffer(below, QZ::SliceIfLarge), S_OK);
    Binary copied = c.CreateBinary();
    // A different implementation object with equal content proves that the smaller buffer was
    // copied.
    EXPECT_NE(QZ::getImpl(copied), QZ::getImpl(below));
    EXPECT_TRUE(copied == below);

    BinaryWriter e;
    // An empty buffer is not an error, but S_FALSE tells the caller that nothing was written.
    EXPECT_EQ(e.WriteBuffer(Binary(), QZ::Copy), S_FALSE);
    Binary s;
    {
        std::vector<Binary> v;
        v.push_back(bytes("ab"));
        v.push_back(bytes("cd"));
        s = Binary(std::move(v));
    }
    EXPECT_EQ(e.WriteBuffer(s, QZ::Copy), S_OK);
    EXPECT_EQ(e.WriteBuffer(s, QZ::Slice), S_OK);
    // A sliced source gives the same content in both modes: 4 bytes copied plus 4 bytes referenced
    // make 8, and the empty buffer before them added none.
    EXPECT_EQ(e.GetSize(), 8u);
    EXPECT_EQ(str(e.CreateBinary()), "abcdabcd");
}

TEST(BinaryWriter, HandOverForms) {
    BinaryWriter empty;
    // A writer that received no data still yields a string message, of size 0.
    QZ::Message m = empty.CreateMessage();
    EXPECT_TRUE(m.IsString());
    EXPECT_EQ(m.GetSize(), 0u);

    BinaryWriter text(2);
    text.WriteBytes("{\"a\":1}", 7);  // grows past the first buffer
    QZ::Message json = text.CreateMessage();
    EXPECT_TRUE(json.IsString());
    // Growth left the 7 bytes in more than one piece, so CreateMessage has to join them before
    // handing over.
    EXPECT_FALSE(json.IsSliced());
    EXPECT_TRUE(json.IsEqual("{\"a\":1}", 7));

    BinaryWriter arr(4);
    arr.WriteBytes("abcdef", 6);
    size_t n = 0;
    // This form returns a plain array and sets n to its length. The caller owns the array and must
    // release it with deallocateArrayChar.
    char* p = arr.CreateBinary(n);
    ASSERT_EQ(n, 6u);
    EXPECT_EQ(std::memcmp(p, "abcdef", 6), 0);
    QZ::deallocateArrayChar(p);

    BinaryWriter s(1);
    s.WriteBytes("hello", 5);
    EXPECT_EQ(s.CreateStdString(), "hello");
    // The first call emptied the writer, so the second finds nothing.
    EXPECT_EQ(s.CreateStdString(), "");
}

TEST(BinaryReader, ShortReadsFailWithoutMoving) {
    Binary b = bytes("\x01\x02\x03");
    BinaryReader r(b);
    int32_t v = 99;
    EXPECT_EQ(r.ReadInt32(v), E_FAIL);
    // A failed number read overwrites its output with 0, unlike ReadString, which leaves the
    // caller's value as it was.
    EXPECT_EQ(v, 0);
    EXPECT_EQ(r.Tell(), 0u);
    bool flag = true;
    uint8_t byte;
    ASSERT_EQ(r.ReadUint8(byte), S_OK);
    // Consumes the byte 0x02, which leaves the cursor at 2 with one byte to go for the checks
    // below.
    EXPECT_EQ(r.ReadBool(flag), S_OK);
    EXPECT_TRUE(flag);  // any non-zero byte
    const void* raw = &v;
    // Zero-length requests differ by method: ReadBuffer and ReadBinary reject them and clear their
    // output, while ReadArrayInt32 succeeds with a null array.
    EXPECT_EQ(r.ReadBuffer(0, raw), E_FAIL);
    EXPECT_EQ(raw, nullptr);
    Binary out = b;
    EXPECT_EQ(r.ReadBinary(0, out), E_FAIL);
    EXPECT_EQ(out.GetSize(), 0u);
    EXPECT_EQ(r.ReadBinary(2, out), E_FAIL);
    const int32_t* arr = reinterpret_cast<const int32_t*>(&v);
    EXPECT_EQ(r.ReadArrayInt32(0, arr), S_OK);
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(r.ReadArrayInt32(1, arr), E_FAIL);
    const uint64_t* wide = nullptr;
    // The count times 8 bytes does not fit in size_t, so the length check must not be fooled by
    // the multiplication.
    EXPECT_EQ(r.ReadArrayUint64(SIZE_MAX / 4, wide), E_FAIL);
    EXPECT_EQ(r.Tell(), 2u);

    // Seek accepts positions 0 to size - 1 only. The end itself is refused, and for empty input
    // that rules out even position 0.
    EXPECT_EQ(r.Seek(r.GetSize()), E_FAIL);
    EXPECT_EQ(r.Seek(r.GetSize() - 1), S_OK);
    EXPECT_TRUE(r.Remains());
    EXPECT_EQ(r.ReadUint8(byte), S_OK);
    EXPECT_EQ(byte, 3);
    EXPECT_FALSE(r.Remains());

    Binary none;
    BinaryReader e(none);
    EXPECT_EQ(e.Seek(0), E_FAIL);
    EXPECT_EQ(e.ReadUint8(byte), E_FAIL);
}

// A count that runs past the data must fail and keep the cursor, or every
// later field would be read from the wrong place.
TEST(BinaryReader, StringCountPastTheDataFailsAndKeepsTheCursor) {
    // The count says 10 but only 4 bytes follow it.
    Binary b = bytes(std::string("\x0a\0\0\0" "abcd", 8));
    BinaryReader r(b);
    std::string s = "before";
    EXPECT_EQ(r.ReadString(s), E_FAIL);
    EXPECT_EQ(s, "before");
    EXPECT_EQ(r.Tell(), 0u);
    QZ::StringView view("x");
    EXPECT_EQ(r.ReadStringView(view), E_FAIL);
    EXPECT_EQ(view, QZ::StringView("x"));
    EXPECT_EQ(r.Tell(), 0u);
    uint32_t count;
    // Reading the count as a plain number works because the failed string reads gave back its 4
    // bytes.
    EXPECT_EQ(r.ReadUint32(count), S_OK);
    EXPECT_EQ(count, 10u);

    // Here the data ends inside the count itself, before any length is known.
    Binary three = bytes(std::string("\x01\0\0", 3));
    BinaryReader short3(three);
    EXPECT_EQ(short3.ReadString(s), E_FAIL);
    EXPECT_EQ(short3.Tell(), 0u);

    // The first string is complete and the second claims 5 bytes where 2 remain. The list fails as
    // a whole: the cursor returns to before the first string, and the vector is cleared, including
    // the entry it held beforehand.
    Binary list = bytes(std::string("\x01\0\0\0" "a" "\x05\0\0\0" "bc", 11));
    BinaryReader lr(list);
    std::vector<std::string> strings{"old"};
    EXPECT_EQ(lr.ReadStrings(2, strings), E_FAIL);
    EXPECT_TRUE(strings.empty());
    EXPECT_EQ(lr.Tell(), 0u);

    Binary emptyString = bytes(std::string("\0\0\0\0", 4));
    BinaryReader er(emptyString);
    s = "x";
    EXPECT_EQ(er.ReadString(s), S_OK);
    EXPECT_EQ(s, "");
    EXPECT_FALSE(er.Remains());
}

TEST(BinaryReader, SlicedInputIsJoinedAndSharedResultsOutliveTheReader) {
    std::vector<Binary> v;
    v.push_back(bytes("\x01\x02"));
    v.push_back(bytes("\x03\x04"));
    Binary s(std::move(v));
    Binary tail;
    {
        BinaryReader r(s);
        uint8_t first;
        uint16_t next;
        ASSERT_EQ(r.ReadUint8(first), S_OK);
        // The value straddles the two slices: 0x02 ends the first and 0x03 starts the second,
        // giving 0x0302 in little-endian order.
        ASSERT_EQ(r.ReadUint16(next), S_OK);
        EXPECT_EQ(next, 0x0302);
        EXPECT_EQ(r.Seek(0), S_OK);
        ASSERT_EQ(r.ReadBinary(3, tail), S_OK);
    }
    // Checked after the reader's scope has closed, so the result must keep its bytes alive by
    // itself.
    EXPECT_TRUE(tail.IsEqual("\x01\x02\x03", 3));

    Binary contiguous = bytes("abcdef");
    BinaryReader r(contiguous);
    QZ::BinarySlice slice;
    ASSERT_EQ(r.ReadBinary(2, slice), S_OK);
    // With contiguous input the slice refers to the source's own block instead of a copy.
    EXPECT_EQ(QZ::getImpl(slice.AsBinary()), QZ::getImpl(contiguous));
    const double* doubles = nullptr;
    EXPECT_EQ(r.ReadArrayDouble(1, doubles), E_FAIL);
    const char* chars = nullptr;
    ASSERT_EQ(r.ReadArrayChar(4, chars), S_OK);
    EXPECT_EQ(std::string(chars, 4), "cdef");
    // ReadArrayChar returned a new array that belongs to the caller.
    delete[] chars;
}

// Stand-in objects of the upper layers' types: the codecs only pass them on.
template <class T>
T& standIn() {
    // As a static inside a template, this block is separate for each T and outlives the test, so
    // the returned reference stays valid.
    alignas(16) static char storage[64];
    return *reinterpret_cast<T*>(storage);
}

TEST(BinaryHooks, UnregisteredCodecsFailAndRegisteredOnesAreCalled) {
    BinaryWriter w;
    auto& id = standIn<QZ::NodeId>();
    auto& node = standIn<QZ::Node>();
    auto& store = standIn<QZ::Store>();
    auto& time = standIn<QZ::Timestamp>();
    auto& keys = standIn<std::vector<QZ::Key>>();
    // These calls must come before the registration below, while no codec is in place.
    EXPECT_EQ(w.WriteNodeId(id), E_FAIL);
    EXPECT_EQ(w.WriteTimestamp(time), E_FAIL);
    EXPECT_EQ(w.WriteKeys(keys, store), E_FAIL);

    QZ::NodeIdCodec codec;
    codec.write = [](BinaryWriter& writer, const QZ::NodeId&) -> HRESULT {
        writer.WriteUint8(42);
        return S_OK;
    };
    // This hook reports success as a bool, which ReadNodeId turns into S_OK or E_FAIL.
    codec.read = [](BinaryReader& reader, QZ::NodeId&, const QZ::Node&) {
        uint8_t v;
        return reader.ReadUint8(v) == S_OK && v == 42;
    };
    QZ::registerNodeIdCodec(codec);
    QZ::StoreCodec storeCodec;
    // Only the timestamp reader is set, so ReadKeys still fails further down. The unusual E_ABORT
    // shows that a store hook's own result reaches the caller unchanged.
    storeCodec.readTimestamp = [](BinaryReader&, QZ::Timestamp&, const QZ::Store&) -> HRESULT { return E_ABORT; };
    QZ::registerStoreCodec(storeCodec);
    EXPECT_EQ(w.WriteNodeId(id), S_OK);
    Binary b = w.CreateBinary();
    BinaryReader r(b);
    EXPECT_EQ(r.ReadNodeId(id, node), S_OK);
    // The stream held the single byte 42, so the second read finds no data and the hook returns
    // false.
    EXPECT_EQ(r.ReadNodeId(id, node), E_FAIL);
    EXPECT_EQ(r.ReadKeys(keys, store), E_FAIL);
    EXPECT_EQ(r.ReadTimestamp(time, store), E_ABORT);
    // Registration outlives the test. Empty codecs restore the unregistered state for tests that
    // run later in this process.
    QZ::registerNodeIdCodec(QZ::NodeIdCodec());
    QZ::registerStoreCodec(QZ::StoreCodec());
}

// These helpers put the high byte first, the opposite of the writer's stream, so the two must not
// be mixed for the same field.
TEST(ByteOrder, BigEndianLoadsAndStores) {
    char out[8];
    QZ::write16(out, 0x1234);
    EXPECT_EQ(std::string(out, 2), "\x12\x34");
    EXPECT_EQ(QZ::read16(out), 0x1234);
    EXPECT_EQ(QZ::read64("\0\0\0\0\0\0\x01\0"), 256u);
    QZ::write64(out, 0x0102030405060708ull);
    EXPECT_EQ(std::string(out, 8), "\x01\x02\x03\x04\x05\x06\x07\x08");
}

TEST(BinaryWriter, UnicodeStringsRoundTrip) {
    const std::string utf8 = "\xc3\xa9t\xc3\xa9";
    ZULUnicodeString u(utf8.data(), utf8.size());
    BinaryWriter w(0);
    ASSERT_EQ(w.WriteString(u), S_OK);
    std::vector<ZULUnicodeString> list{ZULUnicodeString("a"), ZULUnicodeString()};
    ASSERT_EQ(w.WriteStrings(list), S_OK);
    Binary b = w.CreateBinary();
    // The prefix counts UTF-8 bytes, not characters: three characters, two of them 2 bytes long,
    // give 5.
    EXPECT_EQ(str(b).substr(0, 4), std::string("\x05\0\0\0", 4));
    BinaryReader r(b);
    ZULUnicodeString back;
    ASSERT_EQ(r.ReadString(back), S_OK);
    EXPECT_EQ(back, u);
    std::vector<ZULUnicodeString> listBack;
    ASSERT_EQ(r.ReadStrings(2, listBack), S_OK);
    EXPECT_EQ(listBack, list);
    EXPECT_EQ(r.ReadStrings(1, listBack), E_FAIL);
    // The failed read at the end of the data also drops the two entries read before.
    EXPECT_TRUE(listBack.empty());

    Binary encoded = BinaryWriter::FromString(u);
    EXPECT_FALSE(encoded.IsSliced());
    EXPECT_EQ(encoded.GetSize(), 4 + utf8.size());
    // CreateString takes the written bytes as the text itself, so they go in without a length
    // prefix.
    BinaryWriter text;
    text.WriteBytes(utf8.data(), utf8.size());
    EXPECT_EQ(text.CreateString(), u);
}

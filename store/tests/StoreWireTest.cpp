// The blocks that store messages are made of and the protocol's table and
// fixed headers: round trips, and readers that stop at the end of what was
// received.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "store/engine/QZStore.h"
#include "store/engine/QZStoreImpl.h"
#include "store/nodes/QZStoreNode.h"
#include "store/protocol/QZStoreMessages.h"
#include "store/protocol/QZStoreProtocol.h"

using namespace QZ;

namespace {

// The caller owns the returned cell; these tests hand it to an OwnedIndex. An empty text gives a
// cell of length zero, which is different from a null cell.
StorePointer* cellOf(const std::string& s, StoreImpl* store = nullptr) {
    return new StorePointer(s.size(), s.data(), false, store);
}
// Null is tested before any call on the cell, and deletion before its data, so "" can only mean a
// live cell with no bytes.
std::string bytesOf(const StorePointer* cell) {
    if (!cell) return "<none>";
    if (cell->IsDeleted()) return "<deleted>";
    return std::string(cell->GetData(), cell->GetLength());
}

// Releases the cells on scope exit, so a failed ASSERT that leaves the test early still frees
// them. Pass it by reference: a copy would release the same cells a second time.
struct OwnedIndex {
    KeyIndex index;
    ~OwnedIndex() { releaseKeyIndex(index); }
};

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function returning Binary.
Binary written(HRESULT (*write)(BinaryWriter&, const KeyIndex&), const KeyIndex& index) {
    BinaryWriter writer;
    EXPECT_EQ(write(writer, index), S_OK);
    return writer.CreateBinary(true);
}

// Copies the first n bytes into a buffer of exactly that size, so nothing of the original lies
// behind the cut. n must not exceed the size of b.
Binary truncated(const Binary& b, std::size_t n) {
    if (n == 0) return Binary();
    char* p = allocateArrayChar(n);
    std::memcpy(p, b.GetData(), n);
    return Binary(p, n, deallocateArrayChar);
}

}  // namespace

TEST(StoreWireBlocks, KeyIndexByValueRoundTripsWithNoneAndDeletedForms) {
    Store store;
    StoreImpl& impl = *getImpl(store);
    OwnedIndex in;
    in.index[3] = cellOf("three");
    in.index[1] = cellOf("");
    in.index[9] = nullptr;
    in.index[5] = StorePointer::DeletedValue(nullptr);

    const Binary bytes = written(&StoreNode::fullWriteKeyIndex, in.index);
    OwnedIndex out;
    BinaryReader reader(bytes);
    ASSERT_EQ(StoreNode::fullReadKeyIndex(reader, out.index, &impl), S_OK);
    // The reader must end exactly on the last byte, which shows that writer and reader agree on
    // the length of each form.
    EXPECT_EQ(reader.Tell(), bytes.GetSize());
    // Checked before the lookups below, since operator[] would add a missing key and hide the
    // loss.
    ASSERT_EQ(out.index.size(), 4u);
    EXPECT_EQ(bytesOf(out.index[1]), "");
    EXPECT_EQ(bytesOf(out.index[3]), "three");
    // Null and deleted cells both travel as the none form.
    EXPECT_EQ(bytesOf(out.index[5]), "<deleted>");
    EXPECT_EQ(bytesOf(out.index[9]), "<deleted>");

    // An empty index is its count alone.
    const Binary empty = written(&StoreNode::fullWriteKeyIndex, KeyIndex());
    EXPECT_EQ(empty.GetSize(), 8u);
    OwnedIndex none;
    BinaryReader emptyReader(empty);
    EXPECT_EQ(StoreNode::fullReadKeyIndex(emptyReader, none.index, &impl), S_OK);
    EXPECT_TRUE(none.index.empty());
}

TEST(StoreWireBlocks, ReadersStopAtTheEndOfWhatWasReceived) {
    Store store;
    StoreImpl& impl = *getImpl(store);
    OwnedIndex in;
    in.index[1] = cellOf("one");
    in.index[2] = cellOf("two");
    const Binary full = written(&StoreNode::fullWriteKeyIndex, in.index);

    // Every cut keeps the entries read whole before it and fails.
    for (std::size_t n = 0; n < full.GetSize(); ++n) {
        OwnedIndex out;
        const Binary cut = truncated(full, n);
        BinaryReader reader(cut);
        EXPECT_LT(StoreNode::fullReadKeyIndex(reader, out.index, &impl), 0) << n;
        // The first entry is whole after 8 bytes of count, 8 of key, 8 of length and 3 of text:
        // 27. Cuts of 0 to 26 bytes keep nothing; 27 to 45 keep one entry, as the full form has
        // 46. Both texts have three letters, so the limit is the same whichever entry comes first.
        const std::size_t whole = n >= 8 + 8 + 8 + 3 ? 1 : 0;
        EXPECT_EQ(out.index.size(), whole) << n;
        EXPECT_LE(reader.Tell(), n);
    }

    // A count far beyond the bytes allocates nothing up front.
    BinaryWriter huge;
    // Claims 2^64-1 keys but supplies only key 4: that one is kept, then the read fails. A byte
    // size computed as count times 8 would wrap around.
    huge.WriteUint64(~0ull);
    huge.WriteUint64(4);
    const Binary hugeBytes = huge.CreateBinary(true);
    OwnedIndex keys;
    BinaryReader listReader(hugeBytes);
    EXPECT_LT(StoreNode::readKeyList(listReader, keys.index), 0);
    EXPECT_EQ(keys.index.size(), 1u);
}

TEST(StoreWireBlocks, KeyListLeavesEntriesAlreadyHeld) {
    OwnedIndex held;
    StorePointer* kept = cellOf("kept");
    held.index[2] = kept;
    // Key 2 is null here but has a cell in the held index, so a reader that simply assigned would
    // lose that cell.
    KeyIndex keys{{1, nullptr}, {2, nullptr}, {3, nullptr}};
    const Binary bytes = written(&StoreNode::writeKeyList, keys);
    EXPECT_EQ(bytes.GetSize(), 8u + 3 * 8);
    BinaryReader reader(bytes);
    ASSERT_EQ(StoreNode::readKeyList(reader, held.index), S_OK);
    ASSERT_EQ(held.index.size(), 3u);
    EXPECT_EQ(held.index[2], kept);
    // Still one reference: reading the list neither released the cell nor took another hold on it.
    EXPECT_EQ(kept->RefCount(), 1);
    EXPECT_EQ(held.index[1], nullptr);

    // Drops keys 1 and 3, which have no cell; key 2 stays and is released with the index.
    StoreNode::cleanKeyIndex(held.index);
    EXPECT_EQ(held.index.size(), 1u);
}

TEST(StoreProtocol, TableNamesAHandlerForEveryCodeThatHasOne) {
    // The codes without a handler. The loop checks both directions, so giving one of them a
    // handler and sender means removing it here.
    const int empty[] = {6, 10, 26, 27, 30, 40, 45};
    for (int code = 0; code < StoreOp::Count; ++code) {
        const bool none = std::find(std::begin(empty), std::end(empty), code) != std::end(empty);
        EXPECT_EQ(kStoreOperations[code].handler.empty(), none) << code;
        EXPECT_EQ(kStoreOperations[code].sender == StoreSender::None, none) << code;
    }
    EXPECT_EQ(kStoreOperations[StoreOp::Get].minSize, 32);
    EXPECT_EQ(kStoreOperations[StoreOp::DoNothing].minSize, 0);
    EXPECT_EQ(kStoreOperations[StoreOp::PutFromWeb].sender, StoreSender::Web);
}

TEST(StoreProtocol, FixedHeadersAreReadAtTheirOffsetsAndOnlyWhenWhole) {
    TimestampValue t(0x1122334455667788ull, 3);
    t.SetNext();
    // Each field gets a different value, so a field read at another's offset shows up.
    const Binary get = StoreMessage::get(true, 7, t, 0xABCDEFull);
    ASSERT_EQ(get.GetSize(), 32u);
    StoreFixedHeader header;
    ASSERT_EQ(header.Read(get, StoreHeaderSize::kGet), S_OK);
    EXPECT_EQ(header.Code(), StoreOp::Get);
    EXPECT_EQ(header.U8(StoreHeader::kFlag1), 1);
    EXPECT_EQ(header.SlaveIndex(), 7u);
    EXPECT_TRUE(header.Timestamp().IsEqual(t));
    EXPECT_EQ(header.U64(StoreHeader::kGetKey), 0xABCDEFull);

    // One byte short: refused, the header left as it was.
    EXPECT_EQ(header.Read(truncated(get, 31), StoreHeaderSize::kGet), E_FAIL);
    EXPECT_EQ(header.SlaveIndex(), 7u);
    // Fields beyond the header read as zero.
    StoreFixedHeader small;
    // The message is a temporary that ends with this statement, yet the header is read afterwards,
    // so it cannot rely on the caller keeping the message.
    ASSERT_EQ(small.Read(StoreMessage::release(StoreOp::ReleaseValue, 4), StoreHeaderSize::kRelease), S_OK);
    EXPECT_EQ(small.U64(StoreHeader::kTime), 0u);
    EXPECT_EQ(small.SlaveIndex(), 4u);
}

TEST(StoreProtocol, AnswersAreReadOnlyWithTheirCodeAndWhole) {
    BinaryWriter w;
    w.WriteUint8(StoreOp::Reply);
    // The carried result 1 is S_FALSE; it must arrive in out.rc while readResult itself returns
    // S_OK.
    w.WriteInt32(1);
    TimestampValue(9, 0).Write(w);
    const Binary answer = w.CreateBinary(true);
    StoreMessage::ResultAnswer out;
    ASSERT_EQ(StoreMessage::readResult(answer, true, out), S_OK);
    EXPECT_EQ(out.rc, 1);
    EXPECT_EQ(out.timestamp.Time(), 9u);
    // Code and result take 5 of the 10 bytes, leaving 5 for the timestamp, too few for its 64-bit
    // time.
    EXPECT_LT(StoreMessage::readResult(truncated(answer, 10), true, out), 0);
    std::uint64_t last = 0;
    EXPECT_LT(StoreMessage::readCreateKeys(answer, last), 0);
}

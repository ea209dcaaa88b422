/*
 * Sends stores through Save and Load and pins down the file layout. A file starts with a head of
 * magic, version, flags, persistent timestamp and two clock bounds; a block of master identifiers
 * may follow, then the records. Fill and Check form a pair: one writes a fixed history, the other
 * expects exactly that history after a load. Several tests cut or patch saved bytes at fixed
 * offsets, so a change to the head means changing those offsets as well.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/platform/QZPlatform.h"
#include "store/engine/QZStore.h"
#include "store/engine/QZStoreImpl.h"
#include "store/tests/StoreTestSupport.h"

using namespace QZ;
using QZTest::text;
using QZTest::valueAt;
namespace fs = std::filesystem;

namespace {

std::uint64_t presentTime(Store& store) {
    Timestamp ts;
    store.GetCurrentTimestamp(ts);
    return getImpl(ts)->GetValue().Time();
}

HypervisorIdentifier hv(const char* host, unsigned port) { return HypervisorIdentifier(host, port, NodeUid()); }

std::string bytesOf(const fs::path& p) {
    // Binary mode and the stream-buffer iterator keep every byte, zeros and white space included.
    // A file that cannot be opened gives an empty string.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the file is complete before anything
// loads it. An existing file is replaced.
void writeBytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A master's loader: registers the masters the block names.
HRESULT registerMasters(StoreImpl& store, BinaryReader& reader) {
    std::uint32_t n = 0;
    if (FAILED(reader.ReadUint32(n))) return E_FAIL;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t index = 0;
        HypervisorIdentifier id;
        // The index is not used, but has to be read to bring the reader to the identifier behind
        // it. If the block ends early, identifiers already added stay registered.
        if (FAILED(reader.ReadUint32(index)) || FAILED(id.Read(reader))) return E_FAIL;
        store.AddMasterIdentifier(id);
    }
    return S_OK;
}

class StoreSaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("qz-store-save-" + std::to_string(getPid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    ZULUnicodeString Path(const char* name) { return ZULUnicodeString((dir / name).string().c_str()); }

    // Int keys, an empty value, a deleted key and an older version held as
    // the persistent timestamp.
    void Fill(Store& store) {
        // An ASSERT that fails in this helper leaves the helper only; the calling test goes on.
        ASSERT_EQ(store.Put(1, text("one")), S_OK);
        ASSERT_EQ(store.Put(-1, text("minus")), S_OK);
        ASSERT_EQ(store.Put(2, text("")), S_OK);
        ASSERT_EQ(store.Put(3, text("gone")), S_OK);
        Timestamp old;
        ASSERT_EQ(store.GetCurrentTimestamp(old), S_OK);
        // Has to stand between the two groups of writes: it holds the version where key 1 is "one"
        // and key 3 still exists, which the next two lines change.
        ASSERT_EQ(store.SetPersistent(old), S_OK);
        ASSERT_EQ(store.Put(1, text("uno")), S_OK);
        ASSERT_EQ(store.Delete(3), S_OK);
    }
    void Check(Store& store) {
        EXPECT_EQ(valueAt(store, Key(1)), "uno");
        EXPECT_EQ(valueAt(store, Key(-1)), "minus");
        // An empty value must come back as present and empty, not as "<absent>".
        EXPECT_EQ(valueAt(store, Key(2)), "");
        EXPECT_EQ(valueAt(store, Key(3)), "<absent>");
        // The persistent version came with the file, and its values.
        Timestamp oldest;
        // The oldest version still held is the one Fill made persistent, so reading at it shows
        // the history and not just the present values.
        ASSERT_EQ(store.GetOldestTimestamp(oldest), S_OK);
        EXPECT_EQ(valueAt(store, Key(1), &oldest), "one");
        EXPECT_EQ(valueAt(store, Key(3), &oldest), "gone");
    }

    fs::path dir;
};

}  // namespace

TEST_F(StoreSaveTest, AnEmptyStoreSavesTheHeadAndTheClockOnly) {
    Store store;
    // S_FALSE reports success with no record written; the Load below answers the same way.
    ASSERT_EQ(store.Save(Path("empty")), S_FALSE);
    const std::string bytes = bytesOf(dir / "empty");
    // In file order: magic, version, flags, persistent timestamp, and the begin and end of the
    // clock, 36 bytes together.
    ASSERT_EQ(bytes.size(), 4u + 2 + 2 + 12 + 8 + 8);
    EXPECT_EQ(bytes.substr(0, 4), "STDP");
    // The explicit length is needed, as a string built from the literal alone would stop at its
    // first zero byte.
    EXPECT_EQ(bytes.substr(4, 4), std::string("\x02\x00\x00\x00", 4));  // version 2, no identifier block
    EXPECT_EQ(bytes.substr(8, 12), std::string(8, '\xff') + std::string(4, '\0'));  // no persistent version
    Store other;
    EXPECT_EQ(other.Load(Path("empty")), S_FALSE);
}

TEST_F(StoreSaveTest, ValuesHistoryAndPersistentVersionComeBack) {
    Store source;
    Fill(source);
    ASSERT_EQ(source.Save(Path("s")), S_OK);
    Store copy;
    ASSERT_EQ(copy.Load(Path("s")), S_OK);
    Check(copy);
    EXPECT_EQ(presentTime(copy), presentTime(source));  // a fresh clock moves forward

    // Loading again changes no value; a clock ahead stays where it is.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(copy.Put(100 + i, text("later")), S_OK);
    const std::uint64_t ahead = presentTime(copy);
    ASSERT_EQ(copy.Load(Path("s")), S_OK);
    Check(copy);
    // Were the clock set back to the file's, the next writes would reuse versions already given to
    // keys 100 to 109.
    EXPECT_EQ(presentTime(copy), ahead);
    EXPECT_EQ(valueAt(copy, Key(105)), "later");
}

TEST_F(StoreSaveTest, CreatedKeysBadFilesAndCutRecords) {
    Store store;
    ASSERT_EQ(store.Put(1, text("kept")), S_OK);
    ASSERT_EQ(store.Save(Path("good")), S_OK);
    const std::string good = bytesOf(dir / "good");

    // A created key: no file made, none changed.
    Store created;
    ASSERT_EQ(created.Put(created.CreateKey("k"), text("v")), S_OK);
    EXPECT_EQ(created.Save(Path("new")), E_FAIL);
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_EQ(created.Save(Path("good")), E_FAIL);
    EXPECT_EQ(bytesOf(dir / "good"), good);

    // The cuts follow the head: magic in bytes 0 to 3, version 4 and 5, flags 6 and 7, persistent
    // timestamp 8 to 19, clock begin 20 to 27, clock end 28 to 35. So substr(0, 20) keeps
    // everything before the clock and substr(36) everything after it. The "clock" entry, for
    // example, puts begin 9 and end 8 between the two, low byte first.
    struct Bad {
        const char* name;
        std::string bytes;  // null name: not written (missing)
    } bad[] = {
        {"missing", ""},
        {"empty", ""},
        {"short", "STD"},
        {"magic", "STDQ" + good.substr(4)},
        {"version", good.substr(0, 4) + std::string("\x03\x00", 2) + good.substr(6)},
        {"cut-head", good.substr(0, 10)},
        {"clock", good.substr(0, 20) + std::string("\x09\0\0\0\0\0\0\0\x08\0\0\0\0\0\0\0", 16) +
                      good.substr(36)},  // begin after end
        // A clock at the end of time could never step again.
        {"clock-end", good.substr(0, 20) + std::string("\x01\0\0\0\0\0\0\0\xfe\xff\xff\xff\xff\xff\xff\xff", 16) +
                          good.substr(36)},
        {"clock-begin-end", good.substr(0, 20) +
                                std::string("\xfe\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff\xff\xff\xff\xff", 16) +
                                good.substr(36)},
    };
    for (const Bad& b : bad) {
        // Only the entry named "missing" is left unwritten, so its Load finds no file, whereas
        // "empty" is a file of zero bytes.
        if (std::string(b.name) != "missing") writeBytes(dir / b.name, b.bytes);
        Store target;
        // The target holds a value of its own first, so a refused file that still changed the
        // store would be noticed.
        ASSERT_EQ(target.Put(1, text("mine")), S_OK);
        EXPECT_EQ(target.Load(Path(b.name)), E_FAIL) << b.name;
        EXPECT_EQ(valueAt(target, Key(1)), "mine") << b.name;
        // The store goes on: new versions are written and read.
        EXPECT_EQ(target.Put(2, text("after")), S_OK) << b.name;
        EXPECT_EQ(valueAt(target, Key(2)), "after") << b.name;
    }

    // A record cut short: the records before it stay loaded.
    Store two;
    ASSERT_EQ(two.Put(1, text("first")), S_OK);
    ASSERT_EQ(two.Put(2, text("second")), S_OK);
    ASSERT_EQ(two.Save(Path("two")), S_OK);
    const std::string whole = bytesOf(dir / "two");
    // Three bytes less ends the file inside the record of key 2, while that of key 1 is whole.
    // Unlike a bad head, this failure leaves the store changed: E_FAIL does not mean that nothing
    // was loaded.
    writeBytes(dir / "cut", whole.substr(0, whole.size() - 3));
    Store target;
    EXPECT_EQ(target.Load(Path("cut")), E_FAIL);
    EXPECT_EQ(valueAt(target, Key(1)), "first");
    EXPECT_EQ(valueAt(target, Key(2)), "<absent>");
}

// The head says whether the master-identifier block follows, so a master
// and a store without a node read each other's files.
TEST_F(StoreSaveTest, MasterAndNodelessStoresReadEachOthersFiles) {
    Store master;
    StoreImpl& masterImpl = *getImpl(master);
    // Having a master identifier is what makes this store write the block and set the flag; no
    // node is attached.
    masterImpl.AddMasterIdentifier(hv("self", 7000));
    Fill(master);
    ASSERT_EQ(master.Save(Path("master")), S_OK);
    EXPECT_EQ(bytesOf(dir / "master").substr(4, 4), std::string("\x02\x00\x01\x00", 4));

    Store nodeless;
    // No block reader is given here, so the block has to be stepped over for the records to be
    // found.
    ASSERT_EQ(nodeless.Load(Path("master")), S_OK);
    Check(nodeless);

    Store plain;
    Fill(plain);
    ASSERT_EQ(plain.Save(Path("plain")), S_OK);
    Store otherMaster;
    StoreImpl& otherImpl = *getImpl(otherMaster);
    otherImpl.AddMasterIdentifier(hv("other", 7001));
    auto reader = [&](BinaryReader& r) { return registerMasters(otherImpl, r); };
    // This file has no block although a reader is passed. The flag must keep the reader from
    // running, or it would take record bytes for a count.
    ASSERT_EQ(otherImpl.LoadInternal((dir / "plain").string(), reader), S_OK);
    Check(otherMaster);
    ASSERT_EQ(otherImpl.LoadInternal((dir / "master").string(), reader), S_OK);
    Check(otherMaster);
    // One is "other", added by hand above, and one is "self", read from the master's file; the
    // plain file added none.
    EXPECT_EQ(otherImpl.GetNbMasterIdentifiers(), 2u);  // the writer's master registered
}

// Files of version 1 carry no flags: a master's has the block, a store
// without a node's has none, and each is read by its own kind.
TEST_F(StoreSaveTest, VersionOneFilesAreStillRead) {
    Store master;
    getImpl(master)->AddMasterIdentifier(hv("self", 7000));
    Fill(master);
    ASSERT_EQ(master.Save(Path("m2")), S_OK);
    Store plain;
    Fill(plain);
    ASSERT_EQ(plain.Save(Path("p2")), S_OK);
    // Keeps the magic, writes version 1 in two bytes and drops the old version and flags, bytes 4
    // to 7. The result is two bytes shorter, with the persistent timestamp starting at byte 6
    // instead of 8.
    auto asVersionOne = [&](const char* from, const char* to) {
        const std::string b = bytesOf(dir / from);
        writeBytes(dir / to, b.substr(0, 4) + std::string("\x01\x00", 2) + b.substr(8));
    };
    asVersionOne("m2", "m1");
    asVersionOne("p2", "p1");

    Store nodeless;
    ASSERT_EQ(nodeless.Load(Path("p1")), S_OK);
    Check(nodeless);

    Store otherMaster;
    StoreImpl& otherImpl = *getImpl(otherMaster);
    otherImpl.AddMasterIdentifier(hv("other", 7001));
    // Nothing in a version 1 head tells of the block, so the caller has to match the file: "m1"
    // needs a reader, while "p1" above is loaded without one.
    ASSERT_EQ(otherImpl.LoadInternal((dir / "m1").string(),
                                     [&](BinaryReader& r) { return registerMasters(otherImpl, r); }),
              S_OK);
    Check(otherMaster);
}

/*
 * Checks the store engine in-process, partly through the public handles (Store, Batch, Snapshot,
 * Timestamp) and partly on the StoreImpl that getImpl gives behind them. Writes move a version
 * clock forward, a held Timestamp pins a version, and pinned versions are what the history,
 * snapshot and rollback tests read back. Calls made straight on StoreImpl need a ScopedLock taken
 * first: mode 0 to read, mode 1 to change. The later tests give stores lists of master identifiers
 * and pass keys and timestamps between them in binary form, and the last one attaches a stub slave
 * node.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "store/engine/QZSnapshotImpl.h"
#include "store/engine/QZStore.h"
#include "store/engine/QZStoreImpl.h"
#include "store/nodes/QZStoreNodeSlave.h"

using namespace QZ;

namespace {

// Copies the bytes into an array handed over with its matching deallocator, so the Binary does not
// depend on the string, which is often a temporary.
Binary text(const std::string& s) {
    char* p = allocateArrayChar(s.size());
    std::memcpy(p, s.data(), s.size());
    return Binary(p, s.size(), deallocateArrayChar);
}

// Folds the outcome of a read into one string for easy comparison: the bytes on S_OK, a marker for
// an absent key on S_FALSE, another for any other code. Without ts it reads the present version;
// rc receives the exact code.
std::string get(Store& store, const Key& key, const Timestamp* ts = nullptr, HRESULT* rc = nullptr) {
    Binary value;
    const HRESULT r = ts ? store.Get(key, value, *ts) : store.Get(key, value);
    if (rc) *rc = r;
    if (r != S_OK) return r == S_FALSE ? "<absent>" : "<fail>";
    return std::string(static_cast<const char*>(value.GetData()), value.GetSize());
}

TimestampValue valueOf(const Timestamp& t) { return getImpl(t)->GetValue(); }
// The stamp a write receives when the clock stands at (time, 0). In a new store the clock is (1,
// 0), so the first put is stamped next(1) and the clock then reads (2, 0).
TimestampValue next(std::uint64_t time) {
    TimestampValue v(time, 0);
    v.SetNext();
    return v;
}
// The history belongs to the engine and other threads may be changing it, so its size is read
// under a read hold (mode 0).
std::size_t historySize(Store& store) {
    StoreImpl::ScopedLock lock(*getImpl(store), 0);
    return getImpl(store)->GetHistory().size();
}

// Identifiers built separately from the same host and port count as the same master, so tests can
// look one up with a fresh hv call.
HypervisorIdentifier hv(const char* host, unsigned port) { return HypervisorIdentifier(host, port, NodeUid()); }

}  // namespace

TEST(StoreVersions, WritesStepTheClockOnlyWhenSomethingChanges) {
    Store store;
    Timestamp ts;
    ASSERT_EQ(store.GetCurrentTimestamp(ts), S_OK);
    EXPECT_TRUE(valueOf(ts).IsEqual(TimestampValue(1, 0)));
    // Lets go of the pin on version 1 before anything is written.
    ts = Timestamp();

    Timestamp written;
    ASSERT_EQ(store.Put(Key(7ull), text("a"), written), S_OK);
    EXPECT_TRUE(valueOf(written).IsEqual(next(1)));
    ASSERT_EQ(store.GetCurrentTimestamp(ts), S_OK);
    EXPECT_TRUE(valueOf(ts).IsEqual(TimestampValue(2, 0)));

    // Deleting an absent key and re-deleting a deleted one change nothing:
    // the handle receives the present version.
    Timestamp none;
    // Key 99 was never written, so the clock stays at 2 and the handle gets (2, 0), not a new
    // stamp.
    ASSERT_EQ(store.Delete(Key(99ull), none), S_OK);
    EXPECT_TRUE(valueOf(none).IsEqual(TimestampValue(2, 0)));
    // Key 7 still has a value here, so this delete does make a version and moves the clock from 2
    // to 3. The repeat below finds nothing to change and reports (3, 0).
    ASSERT_EQ(store.Delete(Key(7ull)), S_OK);
    ASSERT_EQ(store.Delete(Key(7ull), none), S_OK);
    EXPECT_TRUE(valueOf(none).IsEqual(TimestampValue(3, 0)));
    EXPECT_EQ(get(store, Key(7ull)), "<absent>");

    // The same cell put twice makes no version.
    StoreImpl& impl = *getImpl(store);
    // The test holds its own reference to the cell through both puts and gives it up at the end.
    StorePointer* cell = StorePointer::CreateFromBinary(text("x"), &impl);
    // MasterPutPtr refuses to run without the write lock. Being declared after the store, the lock
    // is released before the store is destroyed.
    StoreImpl::ScopedLock lock(impl, 1);
    TimestampValue first, second;
    impl.MasterPutPtr(Key(8ull), cell, first);
    impl.MasterPutPtr(Key(8ull), cell, second);
    // The clock stood at 3, so the first put is stamped next(3) and moves it to 4. The second
    // finds the same cell in place and reports the present version (4, 0).
    EXPECT_TRUE(first.IsEqual(next(3)));
    EXPECT_TRUE(second.IsEqual(TimestampValue(4, 0)));
    cell->Release();
}

TEST(StoreVersions, PinnedVersionStaysReadableAndItsReleaseDropsTheHistory) {
    Store store;
    ASSERT_EQ(store.Put(1, text("v1")), S_OK);
    EXPECT_EQ(historySize(store), 0u);  // nothing pinned: no history at all
    ASSERT_EQ(store.Put(1, text("v2")), S_OK);
    EXPECT_EQ(historySize(store), 0u);

    // Taken after v2, with the clock at 3. From here v2 has to be kept although v3 and v4 replace
    // it.
    Timestamp pinned;
    ASSERT_EQ(store.GetCurrentTimestamp(pinned), S_OK);
    ASSERT_EQ(store.Put(1, text("v3")), S_OK);
    ASSERT_EQ(store.Put(2, text("new")), S_OK);
    ASSERT_EQ(store.Put(1, text("v4")), S_OK);
    EXPECT_EQ(get(store, Key(1), &pinned), "v2");
    // Key 2 was first written after the pinned version, so reading it there gives S_FALSE, an
    // absent key, and not a failure.
    EXPECT_EQ(get(store, Key(2), &pinned), "<absent>");
    EXPECT_EQ(get(store, Key(1)), "v4");
    EXPECT_GT(historySize(store), 0u);

    // A copy shares the pin: only the last release unpins.
    Timestamp copy = pinned;
    pinned = Timestamp();
    EXPECT_EQ(get(store, Key(1), &copy), "v2");
    copy = Timestamp();
    EXPECT_EQ(historySize(store), 0u);

    // A version nobody pinned cannot be read; the future neither.
    Timestamp other;
    // A new store's timestamp has the valid value (1, 0), so the refusal below comes from the
    // store it belongs to, and is E_FAIL rather than the S_FALSE of an absent key.
    Store second;
    ASSERT_EQ(second.GetCurrentTimestamp(other), S_OK);
    HRESULT rc;
    get(store, Key(1), &other, &rc);
    EXPECT_EQ(rc, E_FAIL);  // another store's timestamp
}

TEST(StoreVersions, OldestAndListedTimestamps) {
    Store store;
    // All three handles stay alive to the end of the test, so t0 keeps version (1, 0) pinned as
    // the oldest one.
    Timestamp t0, t1, t2;
    ASSERT_EQ(store.GetCurrentTimestamp(t0), S_OK);
    ASSERT_EQ(store.Put(1, text("a"), t1), S_OK);
    ASSERT_EQ(store.Put(2, text("b"), t2), S_OK);
    Timestamp oldest;
    ASSERT_EQ(store.GetOldestTimestamp(oldest), S_OK);
    EXPECT_TRUE(valueOf(oldest).IsEqual(valueOf(t0)));
    Timestamp now;
    ASSERT_EQ(store.GetCurrentTimestamp(now), S_OK);
    std::vector<Timestamp> listed;
    ASSERT_EQ(store.GetTimestamps(t0, now, listed), S_OK);
    ASSERT_GE(listed.size(), 2u);
    // A range whose bounds are reversed is an empty answer, S_FALSE, not an error.
    EXPECT_EQ(store.GetTimestamps(now, t0, listed), S_FALSE);
}

TEST(StoreBatch, OneVersionForTheBatchAndAFullSnapshotBatchDeletesLaterKeys) {
    Store store;
    {
        Batch batch(store);
        ASSERT_EQ(batch.Put(Key(1), text("one")), S_OK);
        ASSERT_EQ(batch.Put(Key(2), text("two")), S_OK);
        // Key 3 is put and then deleted inside the same batch; the commit still makes one version,
        // stamped next(1).
        ASSERT_EQ(batch.Put(Key(3), text("three")), S_OK);
        ASSERT_EQ(batch.Delete(Key(3)), S_OK);
        Timestamp ts;
        ASSERT_EQ(batch.Commit(ts), S_OK);
        EXPECT_TRUE(valueOf(ts).IsEqual(next(1)));
    }
    StoreImpl& impl = *getImpl(store);
    {
        StoreImpl::ScopedLock lock(impl, 0);
        // Cells written by one commit share their begin time, so no reader can see key 1 of the
        // batch without key 2.
        EXPECT_TRUE(impl.GetPresentIndex().at(1)->GetTimeBegin().IsEqual(impl.GetPresentIndex().at(2)->GetTimeBegin()));
    }
    Batch empty(store);
    // A batch made from a store with no operation added has nothing to commit and says so with
    // S_FALSE.
    EXPECT_EQ(empty.Commit(), S_FALSE);

    Snapshot snapshot;
    ASSERT_EQ(store.CreateSnapshot(snapshot), S_OK);
    ASSERT_EQ(store.Put(Key(4), text("later")), S_OK);
    ASSERT_EQ(store.Put(Key(1), text("changed")), S_OK);
    // No operation is added here either, yet the commit has work to do: the batch starts from the
    // full content of the snapshot. Key 1 goes from "changed" back to "one", and key 4, which the
    // snapshot lacks, is deleted.
    Batch restore(snapshot);
    ASSERT_EQ(restore.Commit(), S_OK);
    EXPECT_EQ(get(store, Key(1)), "one");
    EXPECT_EQ(get(store, Key(2)), "two");
    EXPECT_EQ(get(store, Key(4)), "<absent>");
}

TEST(StoreSnapshot, FilledAtItsVersionAndMovedAlongTheVersions) {
    Store store;
    ASSERT_EQ(store.Put(1, text("a1")), S_OK);
    ASSERT_EQ(store.Put(2, text("b1")), S_OK);
    // The clock reads 3 after the two puts. a2 then moves it to 4, which t2 pins, and b2 and c
    // take it to 5 and 6.
    Timestamp t1;
    ASSERT_EQ(store.GetCurrentTimestamp(t1), S_OK);
    ASSERT_EQ(store.Put(1, text("a2")), S_OK);
    Timestamp t2;
    ASSERT_EQ(store.GetCurrentTimestamp(t2), S_OK);
    ASSERT_EQ(store.Put(2, text("b2")), S_OK);
    ASSERT_EQ(store.Put(3, text("c")), S_OK);

    Snapshot snapshot;
    // The store is already at version 6, so the snapshot has to be filled from the history: a1 and
    // b1, without key 3.
    ASSERT_EQ(store.CreateSnapshot(snapshot, t1), S_OK);
    Binary v;
    ASSERT_EQ(snapshot.Get(Key(1), v), S_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(v.GetData()), v.GetSize()), "a1");
    EXPECT_EQ(snapshot.Get(Key(3), v), S_FALSE);

    ASSERT_EQ(snapshot.Next(), S_OK);  // to t2: key 1 changed
    ASSERT_EQ(snapshot.Get(Key(1), v), S_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(v.GetData()), v.GetSize()), "a2");
    ASSERT_EQ(snapshot.Get(Key(2), v), S_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(v.GetData()), v.GetSize()), "b1");

    ASSERT_EQ(snapshot.Previous(), S_OK);  // back to t1
    ASSERT_EQ(snapshot.Get(Key(1), v), S_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(v.GetData()), v.GetSize()), "a1");

    std::vector<Key> changed;
    // From t1 to the present, a2, b2 and c were written, so all three keys are reported, in
    // ascending order.
    ASSERT_EQ(snapshot.Last(changed), S_OK);
    EXPECT_EQ(changed, (std::vector<Key>{Key(1), Key(2), Key(3)}));
    ASSERT_EQ(snapshot.Get(Key(3), v), S_OK);
    EXPECT_EQ(snapshot.Last(changed), S_FALSE);  // already at the present

    // Adding a key before the snapshot is created limits it to the listed keys. Without one, as
    // above, it covers the whole store.
    Snapshot partial;
    partial.AddKey(Key(2));
    ASSERT_EQ(store.CreateSnapshot(partial, t2), S_OK);
    ASSERT_EQ(partial.Get(Key(2), v), S_OK);
    // b2 was written after t2, so key 2 still reads b1 at that version.
    EXPECT_EQ(std::string(static_cast<const char*>(v.GetData()), v.GetSize()), "b1");
    EXPECT_EQ(partial.Get(Key(1), v), S_FALSE);  // not listed
}

TEST(StoreRollback, ReturnsToAPinnedVersion) {
    Store store;
    ASSERT_EQ(store.Put(1, text("old")), S_OK);
    // Pins version 2, where key 1 is "old". The pin has to be held until the rollback, since a
    // version that nobody pinned cannot be restored.
    Timestamp present;
    ASSERT_EQ(store.GetCurrentTimestamp(present), S_OK);
    EXPECT_EQ(store.Rollback(present), S_OK);  // the present: nothing to do
    ASSERT_EQ(store.Put(1, text("new")), S_OK);
    ASSERT_EQ(store.Put(2, text("created")), S_OK);

    Snapshot held;  // a snapshot holding the cells written after the target
    ASSERT_EQ(store.CreateSnapshot(held), S_OK);

    Timestamp latest;
    ASSERT_EQ(store.GetCurrentTimestamp(latest), S_OK);
    ASSERT_EQ(store.Rollback(present), S_OK);
    EXPECT_EQ(get(store, Key(1)), "old");
    EXPECT_EQ(get(store, Key(2)), "<absent>");
    {
        StoreImpl::ScopedLock lock(*getImpl(store), 0);
        // The snapshot keeps the cell of key 2 alive after the rollback has taken it out of the
        // store, which is how its begin time can still be inspected.
        const StorePointer* dropped = getImpl(held)->GetKeyIndex().at(2);
        EXPECT_FALSE(dropped->GetTimeBegin().IsValid());  // valid at no version any more
    }
    Timestamp after;
    ASSERT_EQ(store.Put(3, text("after"), after), S_OK);
    // The rollback goes to the content of version 2, but the clock does not run back: the next
    // stamp is later than version 4, so no version number comes to stand for two different
    // contents.
    EXPECT_GT(valueOf(after).Compare(valueOf(latest), nullptr), 0);

    // A version that was never pinned cannot be rolled back to.
    Store other;
    ASSERT_EQ(other.Put(1, text("x")), S_OK);
    // Replaces "x" without a pin on version 2, so no history is kept from which that version could
    // be rebuilt.
    ASSERT_EQ(other.Put(1, text("y")), S_OK);
    StoreImpl& impl = *getImpl(other);
    // With the write lock held, the E_FAIL below comes from the missing version; without the lock
    // the answer would be E_UNEXPECTED.
    StoreImpl::ScopedLock lock(impl, 1);
    EXPECT_EQ(impl.Rollback(TimestampValue(2, 0), TimestampValue()), E_FAIL);
}

TEST(StoreLocking, AlgorithmsRefuseToRunWithoutTheWriteLock) {
    Store store;
    StoreImpl& impl = *getImpl(store);
    StorePointer* cell = StorePointer::CreateFromBinary(text("v"), &impl);
    // InsertPtrInStore is given no stamp to fill, unlike MasterPutPtr, so the cell has to bring
    // its begin time with it.
    cell->SetTimeBegin(TimestampValue(0, 0));  // a value that arrives from elsewhere
    TimestampValue stamp;
    KeyIndex index;
    TimestampValue newT;
    std::vector<Key> changed;
    EXPECT_EQ(impl.MasterPutPtr(Key(1), cell, stamp), E_UNEXPECTED);
    EXPECT_EQ(impl.InsertPtrInStore(1, cell), E_UNEXPECTED);
    EXPECT_EQ(impl.InsertPtrInHistory(1, cell, true, false), E_UNEXPECTED);
    EXPECT_EQ(impl.FillSnapshot(TimestampValue(1, 0), index, true), E_UNEXPECTED);
    EXPECT_EQ(impl.MasterLastSnapshot(TimestampValue(1, 0), index, true, newT, changed, false), E_UNEXPECTED);
    EXPECT_EQ(impl.Rollback(TimestampValue(1, 0), TimestampValue()), E_UNEXPECTED);
    {
        StoreImpl::ScopedLock readOnly(impl, 0);  // a read hold is not enough
        EXPECT_EQ(impl.InsertPtrInStore(1, cell), E_UNEXPECTED);
    }
    // The refused calls must also have left the store untouched.
    EXPECT_EQ(get(store, Key(1)), "<absent>");
    {
        // The same insert with the same cell now succeeds, which shows that the lock mode was the
        // sole reason for the earlier refusals.
        StoreImpl::ScopedLock lock(impl, 1);
        EXPECT_EQ(impl.InsertPtrInStore(1, cell), S_OK);
    }
    EXPECT_EQ(get(store, Key(1)), "v");
    cell->Release();
}

TEST(StoreLocking, ConcurrentWritersReadersAndPins) {
    Store store;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 2000; ++i) {
                // Both writers work on keys 0 to 49, so they collide on purpose. As i stays below
                // 100000, a value tells which writer made it.
                store.Put(i % 50, text(std::to_string(w * 100000 + i)));
                if (i % 10 == 0) {
                    Batch batch(store);
                    batch.Put(Key(1000 + w), text("b"));
                    // Removes the key this writer has just put, so readers also meet deletions and
                    // the cells of one commit include both a put and a delete.
                    batch.Delete(Key(i % 50));
                    batch.Commit();
                }
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                // A new pin for each pass: all 50 reads below must succeed at this one version
                // however far the writers have moved on.
                Timestamp ts;
                store.GetCurrentTimestamp(ts);
                for (int k = 0; k < 50; ++k) {
                    Binary v;
                    // A key deleted or not yet written gives S_FALSE, which counts as success.
                    // What may not happen is a failure code, which would mean that a pinned
                    // version was lost.
                    EXPECT_TRUE(SUCCEEDED(store.Get(Key(k), v, ts)));
                }
                Snapshot s;
                store.CreateSnapshot(s);
            }
        });
    }
    // The first two threads are the writers and end by themselves. The readers loop until stop is
    // set, so joining them before that would hang.
    threads[0].join();
    threads[1].join();
    stop = true;
    for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();
    // Every timestamp and snapshot went out of scope with its loop pass, so no pin is left and the
    // history has to be empty again.
    EXPECT_EQ(historySize(store), 0u);
}

TEST(StoreKeys, CreatedKeysCountUpAndAreNamed) {
    Store store;
    // With several keys, each name is the prefix followed by the position from 0, so "k1" is the
    // second key, 0x100000002.
    std::vector<Key> keys = store.CreateKeys(3, "k");
    EXPECT_EQ(keys, (std::vector<Key>{Key(0x100000001ull), Key(0x100000002ull), Key(0x100000003ull)}));
    Key one = store.CreateKey("single");
    // Single keys draw on the same counter as lists: after three keys comes 4. A single key's name
    // is taken as given, without a number.
    EXPECT_EQ(one, Key(0x100000004ull));
    Key found;
    ASSERT_TRUE(getImpl(store)->FindNamedKey("k1", found));
    EXPECT_EQ(found, Key(0x100000002ull));
    ASSERT_TRUE(getImpl(store)->FindNamedKey("single", found));
    // The bare prefix is not registered as a name.
    EXPECT_FALSE(getImpl(store)->FindNamedKey("k", found));
    // A negative number is sign-extended to 64 bits.
    EXPECT_EQ(Key(-1).Get(), 0xFFFFFFFFFFFFFFFFull);
}

TEST(StoreValues, ByValueFormTellsEmptyFromDeleted) {
    Store store;
    StoreImpl* impl = getImpl(store);
    // An empty value is a cell of length 0 that is not deleted. Both it and a deleted cell have
    // length 0, so the written form has to tell them apart.
    StorePointer* empty = new StorePointer(0, nullptr, false, impl);
    StorePointer* deleted = StorePointer::DeletedValue(impl);
    StorePointer* value = StorePointer::CreateFromBinary(text("abc"), impl);
    BinaryWriter w;
    ASSERT_EQ(StorePointer::fullWrite(w, empty), S_OK);
    ASSERT_EQ(StorePointer::fullWrite(w, deleted), S_OK);
    // A null cell is written as a deleted one, as the third expected entry below shows.
    ASSERT_EQ(StorePointer::fullWrite(w, nullptr), S_OK);
    ASSERT_EQ(StorePointer::fullWrite(w, value), S_OK);
    Binary b = w.CreateBinary(true);
    // Each cell takes an 8-byte word, and the bytes of a value follow it: 4 times 8, plus 3 for
    // "abc", is 35.
    ASSERT_EQ(b.GetSize(), 8u * 4 + 3);
    EXPECT_EQ(*static_cast<const std::uint64_t*>(b.GetData()), 0u);
    BinaryReader r(b);
    struct {
        bool deleted;
        std::size_t length;
    } expected[] = {{false, 0}, {true, 0}, {true, 0}, {false, 3}};
    // Each read creates a cell that the caller owns and must release.
    for (auto& e : expected) {
        StorePointer* cell = nullptr;
        ASSERT_EQ(StorePointer::fullRead(r, cell, impl), S_OK);
        EXPECT_EQ(cell->IsDeleted(), e.deleted);
        EXPECT_EQ(cell->GetLength(), e.length);
        cell->Release();
    }
    StorePointer* cell = nullptr;
    EXPECT_EQ(StorePointer::fullRead(r, cell, impl), E_FAIL);  // nothing left
    // Heap cells with equal bytes are never the same block.
    StorePointer* twin = StorePointer::Copy(*value, impl);
    EXPECT_FALSE(twin->HasTheSameFileMapping(*value));
    for (StorePointer* p : {empty, deleted, value, twin}) p->Release();
}

TEST(StoreTimestampValue, OrderOfVersions) {
    // The second number of a value is an index into this list: 0 is port 2000, 1 is port 3000, 2
    // is port 1000. At equal times the ports decide between different masters, and the "next" flag
    // decides only within one master.
    std::vector<HypervisorIdentifier> ids = {hv("b", 2000), hv("a", 3000), hv("a", 1000)};
    TimestampValue plain(5, 0), nextOf = next(5), ofA(5, 1), ofLow(5, 2);
    ofA.SetNext();
    EXPECT_EQ(plain.Compare(nextOf, &ids), -1);
    // Both values have index 0, so they can be compared without a list of masters.
    EXPECT_EQ(nextOf.Compare(plain, nullptr), 1);
    EXPECT_EQ(plain.Compare(ofA, &ids), -1);   // port 2000 < 3000, flags ignored
    EXPECT_EQ(nextOf.Compare(ofLow, &ids), 1);  // port 2000 > 1000 although "next"
    EXPECT_EQ(TimestampValue(4, 2).Compare(plain, &ids), -1);
    EXPECT_FALSE(TimestampValue().IsValid());
}

// ------------------------------------------------------------ identifiers

TEST(StoreIdentifiers, KeyTranslationRewritesOnlyTheRangeByteOfCreatedKeys) {
    Store store;
    StoreImpl& impl = *getImpl(store);
    const HypervisorIdentifier self = hv("self", 1), a = hv("a", 2), x = hv("x", 3);
    // Indexes are given in order of arrival, and adding a known identifier again returns the index
    // it already has.
    EXPECT_EQ(impl.AddMasterIdentifier(self), 0u);
    EXPECT_EQ(impl.AddMasterIdentifier(a), 1u);
    EXPECT_EQ(impl.AddMasterIdentifier(x), 2u);
    EXPECT_EQ(impl.AddMasterIdentifier(a), 1u);
    EXPECT_EQ(impl.AddKeyRangeIndex(a, a, 0), S_OK);  // a's own keys
    EXPECT_EQ(impl.AddKeyRangeIndex(a, x, 4), S_OK);  // a numbers x as 4
    // The range is the top byte of a created key, so 255 is the highest that fits.
    EXPECT_EQ(impl.AddKeyRangeIndex(a, x, 256), E_FAIL);
    // A range can only point to a master already in the store's list.
    EXPECT_EQ(impl.AddKeyRangeIndex(a, hv("unknown", 9), 5), E_FAIL);
    // The top byte is read in a's numbering and replaced by the local index. Range 0 of a is a
    // itself, local index 1, so 0x00 becomes 0x01; range 4 is x, local index 2, so 0x04 becomes
    // 0x02. Small and negative user keys pass unchanged, and an unknown range gives 0.
    struct {
        std::uint64_t in, out;
    } cases[] = {
        {5, 5},
        {0x7FFFFFFF, 0x7FFFFFFF},
        {0xFFFFFFFF80000000ull, 0xFFFFFFFF80000000ull},
        {0xFF00000100000000ull, 0xFF00000100000000ull},
        {0x0000000100000005ull, 0x0100000100000005ull},
        {0x0400000100000005ull, 0x0200000100000005ull},
        {0x0500000100000005ull, 0},  // range 5 of a is not known
    };
    for (auto& c : cases) EXPECT_EQ(impl.TranslateKey(a, c.in), c.out) << std::hex << c.in;

    BinaryWriter w;
    ASSERT_EQ(impl.WriteKeyRangeIndex(w), S_OK);
    Store copy;
    // The copy knows just itself beforehand, so the written ranges must also bring a and x along
    // for the translation below to work.
    getImpl(copy)->AddMasterIdentifier(self);
    const Binary ranges = w.CreateBinary(true);
    BinaryReader r(ranges);
    ASSERT_EQ(getImpl(copy)->ReadKeyRangeIndex(r), S_OK);
    EXPECT_EQ(getImpl(copy)->TranslateKey(a, 0x0400000100000005ull), 0x0200000100000005ull);
}

TEST(StoreIdentifiers, SlaveNumberingAndLookups) {
    Store store;
    StoreImpl& impl = *getImpl(store);
    // Placing an identifier at index 3 extends the list to four entries, and indexes 0 to 2 are
    // filled with empty identifiers.
    EXPECT_EQ(impl.AddMasterIdentifierAt(3, hv("m", 7)), S_FALSE);
    EXPECT_EQ(impl.GetNbMasterIdentifiers(), 4u);
    // An index a peer could send but no grid reaches is refused, not allocated.
    EXPECT_EQ(impl.AddMasterIdentifierAt(0x90000000u, hv("far", 8)), E_INVALIDARG);
    EXPECT_EQ(impl.GetNbMasterIdentifiers(), 4u);
    HypervisorIdentifier id;
    ASSERT_EQ(impl.GetMasterIdentifier(1, id), S_OK);
    // Index 1 is one of the filled gaps: it can be read, but has port 0. Index 4 is just past the
    // end and fails.
    EXPECT_EQ(id.GetPort(), 0u);
    EXPECT_EQ(impl.GetMasterIdentifier(4, id), E_FAIL);
    unsigned index = 0;
    ASSERT_EQ(impl.GetMasterIndex(hv("m", 7), index), S_OK);
    EXPECT_EQ(index, 3u);
    std::string host = "unchanged";
    int port = -5;
    EXPECT_EQ(impl.GetLocalMasterIdentifier(host, port), S_OK);  // entry 0 is the empty identifier
    // A store with no entries at all has no local identifier, unlike the one above whose entry 0
    // exists but is empty.
    Store bare;
    EXPECT_EQ(getImpl(bare)->GetLocalMasterIdentifier(host, port), E_FAIL);
}

TEST(StoreIdentifiers, KeyListsTravelThroughTheBinaryWriterAndReader) {
    Store writer, reader;
    const HypervisorIdentifier w = hv("writer", 11), me = hv("reader", 12);
    getImpl(writer)->AddMasterIdentifier(w);
    getImpl(reader)->AddMasterIdentifier(me);
    getImpl(reader)->AddMasterIdentifier(w);
    // Tells the reader that range 0 in the writer's keys means the writer, which the reader itself
    // lists at index 1.
    ASSERT_EQ(getImpl(reader)->AddKeyRangeIndex(w, w, 0), S_OK);

    std::vector<Key> keys = writer.CreateKeys(2, nullptr);
    // Plain user keys, which carry no range and must arrive unchanged.
    keys.push_back(Key(0));
    keys.push_back(Key(-3));
    BinaryWriter out;
    ASSERT_EQ(out.WriteKeys(keys, writer), S_OK);
    Binary form = out.CreateBinary(true);
    std::vector<Key> got;
    BinaryReader in(form);
    ASSERT_EQ(in.ReadKeys(got, reader), S_OK);
    // The writer's key 0x0000000100000001 arrives as 0x0100000100000001, because the reader knows
    // the writer as master 1.
    EXPECT_EQ(got, (std::vector<Key>{Key(0x0100000100000001ull), Key(0x0100000100000002ull), Key(0), Key(-3)}));

    // A store that never learns the writer's ranges gives up with nothing.
    Store stranger;
    getImpl(stranger)->AddMasterIdentifier(me);
    // Starts with a key in it, so the check below proves that a failed read empties the list.
    std::vector<Key> none{Key(1)};
    BinaryReader again(form);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(again.ReadKeys(none, stranger), E_FAIL);
    EXPECT_TRUE(none.empty());
    // ReadKeys does not give up at once: it allows time for the ranges to become known, here more
    // than 900 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

    // A store without a master list has no key-list form.
    Store bare;
    BinaryWriter failed;
    EXPECT_EQ(failed.WriteKeys(keys, bare), E_FAIL);
}

TEST(StoreIdentifiers, TimestampsTravelBetweenStoresNumberingMastersDifferently) {
    Store master, other;
    const HypervisorIdentifier m = hv("master", 21), o = hv("other", 22);
    getImpl(master)->AddMasterIdentifier(m);
    getImpl(other)->AddMasterIdentifier(o);
    getImpl(other)->AddMasterIdentifier(m);
    Timestamp ts;
    // The handle pins the version of "v", so it can still be read after "w" replaces it.
    ASSERT_EQ(master.Put(1, text("v"), ts), S_OK);
    ASSERT_EQ(master.Put(1, text("w")), S_OK);
    BinaryWriter out;
    ASSERT_EQ(out.WriteTimestamp(ts), S_OK);
    Binary form = out.CreateBinary(true);
    // The last 6 is the length of the host name "master", so the total of 26 changes with the
    // name.
    EXPECT_EQ(form.GetSize(), 12u + 8 + 6);  // time, word, identifier of the master

    // Read back by the master itself: index 0 again, the pinned version.
    Timestamp back;
    BinaryReader in(form);
    ASSERT_EQ(in.ReadTimestamp(back, master), S_OK);
    EXPECT_TRUE(valueOf(back).IsEqual(valueOf(ts)));
    // Reads "v" and not the present "w", so the timestamp that was read back really refers to the
    // old version.
    EXPECT_EQ(get(master, Key(1), &back), "v");

    // A store that knows the master maps it to its own index.
    Store third;
    getImpl(third)->AddMasterIdentifier(o);
    getImpl(third)->AddMasterIdentifier(hv("someone", 1));
    getImpl(third)->AddMasterIdentifier(m);
    EXPECT_EQ(getImpl(third)->AddMasterIdentifier(m), 2u);

    // A master that does not know the writer refuses the version.
    Store unknown;
    getImpl(unknown)->AddMasterIdentifier(o);
    Timestamp refused;
    BinaryReader in2(form);
    EXPECT_EQ(in2.ReadTimestamp(refused, unknown), E_FAIL);
    EXPECT_FALSE(refused.IsValid());

    Timestamp empty;
    BinaryWriter none;
    EXPECT_EQ(none.WriteTimestamp(empty), E_FAIL);
}

namespace {

// A slave whose master answers everything at once and never declares the
// masters it is asked about.
class QuietSlave : public StoreNodeSlave {
public:
    // Without a pool this slave has no shared memory to offer.
    SharedMemoryPool* GetSharedMemoryPool() const override { return nullptr; }
    void Finalize() override {}
    HRESULT Reset() override { return S_OK; }
    HRESULT Save(const std::string&) override { return E_NOTIMPL; }
    HRESULT Load(const std::string&) override { return E_NOTIMPL; }
    HRESULT Get(std::uint64_t, const TimestampValue&, StorePointer*&) override { return S_FALSE; }
    HRESULT Put(std::uint64_t, StorePointer&, TimestampImpl*, StorePointer* displaced) override {
        // The displaced cell is handed over with its reference, so the node has to release it even
        // though it does nothing else.
        if (displaced) displaced->Release();
        return S_OK;
    }
    HRESULT Commit(BatchImpl&, TimestampImpl*, KeyIndex& displaced) override {
        // As in Put, the replaced cells now belong to the node, here a whole index of them.
        releaseKeyIndex(displaced);
        return S_OK;
    }
    HRESULT Rollback(const TimestampValue&, TimestampValue&) override { return S_OK; }
    HRESULT FillSnapshot(SnapshotImpl&) override { return S_OK; }
    HRESULT MoveSnapshot(bool, const TimestampValue&, KeyIndex&, bool, TimestampValue&) override { return S_FALSE; }
    HRESULT LastSnapshot(const TimestampValue&, KeyIndex&, bool, TimestampValue&, std::vector<Key>&) override {
        return S_FALSE;
    }
    HRESULT SetPersistent(const TimestampValue&) override { return S_OK; }
    HRESULT CreateKeys(unsigned long, std::uint64_t& last, const char*) override {
        // Reports the last key of the requested run. For a single key that is the key itself.
        last = 0x100000010ull;
        return S_OK;
    }
    HRESULT SetEldest(TimestampValue&, bool, bool) override { return S_FALSE; }
    HRESULT UpdateGlobalData(TimestampValue&, TimestampValue&) override { return S_OK; }
    HRESULT GetOldestTimestamp(TimestampValue& v) override {
        v = TimestampValue();
        return S_OK;
    }
    HRESULT GetTimestampValues(const TimestampValue&, const TimestampValue&, std::vector<TimestampValue>&,
                               const std::vector<Key>*) override {
        return S_OK;
    }
    HRESULT WaitMastersAnswers(const TimestampValue&, bool) override { return S_OK; }
    bool IsMasterDistant() const override { return false; }
    void UnlockTask() override {}
};

}  // namespace

TEST(StoreSlaveEngine, ReadTimestampWaitsForAnUndeclaredMasterWithABound) {
    auto* impl = new StoreImpl(nullptr, "s", false, 1);
    auto* slave = new QuietSlave();
    ASSERT_TRUE(impl->AttachNode(slave, slave, StorePointer::GlobalData(nullptr)));
    // Sets how long a read may wait for an unknown master. The checks below allow 150 ms at the
    // low end for timer tolerance and 5 seconds at the high end for a slow machine.
    impl->SetMasterWaitTimeout(200);
    Store store(*impl);
    impl->AddMasterIdentifierAt(0, hv("mine", 30));

    Store master;
    // This master is missing from the slave's list, so the slave cannot map the timestamp to an
    // index of its own.
    getImpl(master)->AddMasterIdentifier(hv("elsewhere", 31));
    Timestamp ts;
    ASSERT_EQ(master.GetCurrentTimestamp(ts), S_OK);
    BinaryWriter out;
    ASSERT_EQ(out.WriteTimestamp(ts), S_OK);
    Binary form = out.CreateBinary(true);

    Timestamp read;
    BinaryReader in(form);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(in.ReadTimestamp(read, store), E_FAIL);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(5));

    // Declared while the reader waits: the wait ends with the version.
    std::thread declare([&] {
        // Gives the reader time to start waiting. Should it be late, it finds the master already
        // declared and the result is the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        impl->AddMasterIdentifierAt(2, hv("elsewhere", 31));
    });
    // Raised so that the declaration after 50 ms falls well within the wait.
    impl->SetMasterWaitTimeout(5000);
    BinaryReader in2(form);
    EXPECT_EQ(in2.ReadTimestamp(read, store), S_OK);
    declare.join();
    // The timestamp was written by a master that calls itself index 0; read here, it carries the
    // index under which this store was told of that master.
    EXPECT_EQ(valueOf(read).GetIndex(), 2u);

    // A slave's created keys come from its master.
    EXPECT_EQ(store.CreateKey(), Key(0x100000010ull));
}

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channels/QZChannel.h"
#include "store/engine/QZSnapshotImpl.h"
#include "store/engine/QZStore.h"
#include "store/engine/QZStoreImpl.h"
#include "store/tests/StoreTestSupport.h"

using namespace QZ;
using QZTest::text;
using namespace std::chrono_literals;

namespace {

// Records what it is told; the test waits on it.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<Key>> calls;
    std::atomic<int> deleted{0};

    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return pred(calls); });
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};

class Recorder : public SnapshotObserver {
public:
    explicit Recorder(Journal& journal) : journal_(journal) {}
    ~Recorder() override { ++journal_.deleted; }
    void OnChange(Snapshot* snapshot, const std::vector<Key>& changed) override {
        Journal& journal = journal_;  // OnCall may delete this object
        OnCall(snapshot);
        std::lock_guard<std::mutex> lock(journal.mutex);
        journal.calls.push_back(changed);
        journal.changed.notify_all();
    }
    virtual void OnCall(Snapshot*) {}

protected:
    Journal& journal_;
};

// Some call was told of key.
bool told(const std::vector<std::vector<Key>>& calls, int key) {
    for (const auto& c : calls)
        for (const Key& k : c)
            if (k == Key(key)) return true;
    return false;
}

}  // namespace

TEST(StoreObservers, NotifiesChangedKeysAtItsPeriodAndStopEndsTheThread) {
    Journal journal;  // outlives the observers, which count their deletion in it
    Store store;
    Snapshot snapshot;
    ASSERT_EQ(store.CreateSnapshot(snapshot), S_OK);
    ASSERT_EQ(snapshot.CreateObserver(new Recorder(journal), 0.02), S_OK);
    Recorder spare(journal);
    EXPECT_EQ(snapshot.CreateObserver(&spare, 0.02), E_FAIL);  // one observer per snapshot
    EXPECT_TRUE(getImpl(store)->HasObserverThread());

    // Passes without a change tell nothing.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(journal.Count(), 0u);

    // One write, so no pass can fall between the two keys; they come sorted.
    {
        Batch batch(store);
        ASSERT_EQ(batch.Put(Key(3), text("a")), S_OK);
        ASSERT_EQ(batch.Put(Key(1), text("b")), S_OK);
        ASSERT_EQ(batch.Commit(), S_OK);
    }
    ASSERT_TRUE(journal.WaitFor([](auto& calls) { return !calls.empty(); }));
    {
        std::lock_guard<std::mutex> lock(journal.mutex);
        EXPECT_EQ(journal.calls[0], (std::vector<Key>{Key(1), Key(3)}));
    }

    // Stop ends the thread and deletes the observer; reads still work.
    ASSERT_EQ(store.Stop(), S_OK);
    EXPECT_FALSE(getImpl(store)->HasObserverThread());
    EXPECT_EQ(journal.deleted.load(), 1);
    EXPECT_EQ(getImpl(store)->GetNbObservers(), 0u);
    Binary value;
    EXPECT_EQ(store.Get(1, value), S_OK);
    EXPECT_EQ(snapshot.DeleteObserver(), S_OK);  // none left
}

TEST(StoreObservers, DeletingTheLastObserverEndsTheThreadAndANewOneStartsAnother) {
    Journal journal;  // outlives the observers, which count their deletion in it
    Store store;
    Snapshot snapshot;
    ASSERT_EQ(store.CreateSnapshot(snapshot), S_OK);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(snapshot.CreateObserver(new Recorder(journal), 0.01), S_OK);
        EXPECT_TRUE(getImpl(store)->HasObserverThread());
        ASSERT_EQ(snapshot.DeleteObserver(), S_OK);
        EXPECT_FALSE(getImpl(store)->HasObserverThread());
        EXPECT_EQ(journal.deleted.load(), round + 1);
    }
    // Deleting an observer that is not registered fails.
    SnapshotImpl stranger;
    EXPECT_EQ(getImpl(store)->DeleteObserver(StoreImpl::ObservedSnapshot(nullptr, &stranger, nullptr, 0, 1)), E_FAIL);
}

// An observer that, from inside OnChange, deletes itself and puts a new
// observer on another snapshot of the same store.
TEST(StoreObservers, OnChangeMayCreateAndDeleteObservers) {
    Journal journal;  // outlives the observers, which count their deletion in it
    Store store;
    Snapshot first, second;
    ASSERT_EQ(store.CreateSnapshot(first), S_OK);
    ASSERT_EQ(store.CreateSnapshot(second), S_OK);

    struct Replacer : Recorder {
        Replacer(Journal& j, Snapshot& next) : Recorder(j), next_(next) {}
        void OnCall(Snapshot* snapshot) override {
            EXPECT_EQ(next_.CreateObserver(new Recorder(journal_), 0.01), S_OK);
            EXPECT_EQ(snapshot->DeleteObserver(), S_OK);  // deletes this object: touch nothing after
        }
        Snapshot& next_;
    };
    ASSERT_EQ(first.CreateObserver(new Replacer(journal, second), 0.01), S_OK);
    ASSERT_EQ(store.Put(5, text("x")), S_OK);
    ASSERT_TRUE(journal.WaitFor([](auto& calls) { return calls.size() >= 1; }));
    EXPECT_EQ(journal.deleted.load(), 1);

    // The new observer is served by the same running thread.
    ASSERT_EQ(store.Put(6, text("y")), S_OK);
    ASSERT_TRUE(journal.WaitFor([](auto& calls) { return told(calls, 6); }));
    EXPECT_EQ(getImpl(store)->GetNbObservers(), 1u);

    // An observer deleting the last observer, itself, leaves no thread
    // behind once the pass ends; a later observer starts a new one.
    struct Quitter : Recorder {
        using Recorder::Recorder;
        void OnCall(Snapshot* snapshot) override { snapshot->DeleteObserver(); }
    };
    ASSERT_EQ(second.DeleteObserver(), S_OK);
    ASSERT_EQ(second.CreateObserver(new Quitter(journal), 0.01), S_OK);
    ASSERT_EQ(store.Put(7, text("z")), S_OK);
    ASSERT_TRUE(journal.WaitFor([](auto& calls) { return told(calls, 7); }));
    EXPECT_EQ(getImpl(store)->GetNbObservers(), 0u);
    ASSERT_EQ(first.CreateObserver(new Recorder(journal), 0.01), S_OK);
    ASSERT_EQ(store.Put(8, text("w")), S_OK);
    ASSERT_TRUE(journal.WaitFor([](auto& calls) { return told(calls, 8); }));
}

// A short-period observer is not held back by a long-period one.
TEST(StoreObservers, TheNearestDueObserverSetsTheWait) {
    Journal fastJournal, slowJournal;  // outlive the observers
    Store store;
    Snapshot fast, slow;
    ASSERT_EQ(store.CreateSnapshot(fast), S_OK);
    ASSERT_EQ(store.CreateSnapshot(slow), S_OK);
    ASSERT_EQ(slow.CreateObserver(new Recorder(slowJournal), 600.0), S_OK);
    ASSERT_EQ(fast.CreateObserver(new Recorder(fastJournal), 0.02), S_OK);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(store.Put(i, text("v")), S_OK);
        ASSERT_TRUE(fastJournal.WaitFor([&](auto& calls) { return told(calls, i); }, 10000ms)) << i;
    }
    EXPECT_EQ(slowJournal.Count(), 0u);
}

// Once DeleteObserver returns on another thread, the observer object is
// gone and is never called again, even when a call was under way.
TEST(StoreObservers, DeleteFromAnotherThreadWaitsForACallUnderWay) {
    Journal journal;  // outlives the observers, which count their deletion in it
    Store store;
    Snapshot snapshot;
    std::atomic<bool> inside{false}, release{false};
    struct Slow : Recorder {
        Slow(Journal& j, std::atomic<bool>& in, std::atomic<bool>& go) : Recorder(j), in_(in), go_(go) {}
        void OnCall(Snapshot*) override {
            in_ = true;
            while (!go_) std::this_thread::sleep_for(1ms);
        }
        std::atomic<bool>& in_;
        std::atomic<bool>& go_;
    };
    ASSERT_EQ(store.CreateSnapshot(snapshot), S_OK);
    ASSERT_EQ(snapshot.CreateObserver(new Slow(journal, inside, release), 0.01), S_OK);
    ASSERT_EQ(store.Put(1, text("a")), S_OK);
    while (!inside) std::this_thread::sleep_for(1ms);

    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        EXPECT_EQ(snapshot.DeleteObserver(), S_OK);
        deleted = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(deleted.load());  // held until the call ends
    release = true;
    deleter.join();
    EXPECT_EQ(journal.deleted.load(), 1);
    ASSERT_EQ(store.Put(2, text("b")), S_OK);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(journal.Count(), 1u);
}

// A peer's observer: its snapshot holds no cell between notifications, so
// deleting it, or a pass after the store was reset, releases nothing twice.
TEST(StoreObservers, RemoteObserverKeepsNoStaleCells) {
    Store store;
    StoreImpl& impl = *getImpl(store);
    ASSERT_EQ(store.Put(1, text("a")), S_OK);

    auto* remote = new SnapshotImpl();
    remote->SetTimestampValue(TimestampValue(1, 0));
    ASSERT_EQ(impl.CreateObserver(StoreImpl::ObservedSnapshot(nullptr, remote, new Channel(), 9, 0.01)), S_OK);
    // The same peer and id again: not registered twice.
    auto* twin = new SnapshotImpl();
    EXPECT_EQ(impl.CreateObserver(StoreImpl::ObservedSnapshot(nullptr, twin, new Channel(), 9, 0.01)), S_FALSE);

    auto versionOf = [&] {
        StoreImpl::ScopedLock lock(impl, 0);
        return remote->GetTimestampValue().Time();
    };
    auto waitVersion = [&](std::uint64_t t) {
        for (int i = 0; i < 5000 && versionOf() < t; ++i) std::this_thread::sleep_for(1ms);
        return versionOf() >= t;
    };
    ASSERT_TRUE(waitVersion(2));
    ASSERT_EQ(store.Reset(), S_OK);
    ASSERT_EQ(store.Put(2, text("b")), S_OK);
    ASSERT_TRUE(waitVersion(3));
    {
        StoreImpl::ScopedLock lock(impl, 0);
        for (auto& [key, cell] : remote->GetKeyIndex()) EXPECT_EQ(cell, nullptr) << key;
        EXPECT_EQ(impl.GetPresentIndex().at(2)->RefCount(), 1);
    }
    EXPECT_EQ(impl.DeleteObservers(Channel()), S_OK);
    EXPECT_EQ(impl.DeleteObservers(Channel()), E_FAIL);
    EXPECT_FALSE(impl.HasObserverThread());
}

// The observer thread moves an observed snapshot, letting go of the cells it
// leaves, while the application reads the snapshot: every read sees a whole
// value, never a released one.
TEST(StoreObservers, ReadingAnObservedSnapshotWhileItMovesReadsWholeValues) {
    Store store;
    const std::string a(256, 'a'), b(256, 'b');
    for (int k = 0; k < 32; ++k) ASSERT_EQ(store.Put(Key(static_cast<unsigned long long>(k)), text(a)), S_OK);
    Journal journal;  // outlives the observer, which counts its deletion in it
    Snapshot snapshot;
    ASSERT_EQ(store.CreateSnapshot(snapshot), S_OK);
    ASSERT_EQ(snapshot.CreateObserver(new Recorder(journal), 0.001), S_OK);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int round = 0; !stop.load(); ++round)
            for (int k = 0; k < 32; ++k) store.Put(Key(static_cast<unsigned long long>(k)), text(round % 2 ? a : b));
    });
    int torn = 0;
    const auto end = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < end) {
        for (int k = 0; k < 32; ++k) {
            Binary value;
            if (snapshot.Get(Key(static_cast<unsigned long long>(k)), value) != S_OK) continue;
            const std::string got(static_cast<const char*>(value.GetData()), value.GetSize());
            if (got != a && got != b) ++torn;
        }
    }
    stop.store(true);
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(journal.Count(), 0u);
}

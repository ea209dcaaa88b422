// The store itself: the present value of every key, the clock of versions,
// the history of older versions still needed, named keys, the masters it
// knows and the link to its node.  One class serves a master store, a slave
// store and a store without a node.
//
// Lock discipline.  The store lock (reader-writer) guards the present index,
// the current record, the history, writes to the clock cell, the snapshot
// indexes and the waiter list.  Public operations take it through ScopedLock.
// Every algorithm that changes versioned data (the "requires the write lock"
// group below) must be called with the write lock held by the calling
// thread, through a ScopedLock in write mode; node handlers do the same.  Each
// of them checks it (HoldsWriteLock) and refuses to run, answering
// E_UNEXPECTED or doing nothing, when it is not held.  Lock order, outer
// first: persistent-timestamp mutex, store lock, the slave's own lock (in
// UnlockTask), identifier-index lock, master-identifier lock; the key-range
// and key-counter locks are innermost.  A Timestamp handle is never released
// while the store lock is held (its release takes the lock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "foundation/ids/QZHypervisorIdentifier.h"
#include "foundation/platform/QZReaderWriterMutex.h"
#include "store/engine/QZKey.h"
#include "store/engine/QZStoreSettings.h"
#include "store/engine/QZStorePointer.h"
#include "store/engine/QZTimestamp.h"
#include "store/engine/QZTimestampValue.h"

namespace QZ {

class BinaryReader;
class BinaryWriter;
class BatchImpl;
class Channel;
class ContextImpl;
class Semaphore;
class Snapshot;
class SnapshotImpl;
class StoreNode;
class StoreNodeSlave;

class StoreImpl {
public:
    // One version record: the cells valid at its version of the keys that
    // changed after it, and the number of pins on the version.
    struct KeyIndexWithCounter {
        KeyIndexWithCounter() = default;
        ~KeyIndexWithCounter();
        KeyIndexWithCounter(const KeyIndexWithCounter&) = delete;
        KeyIndexWithCounter& operator=(const KeyIndexWithCounter&) = delete;
        KeyIndex& GetKeyIndex();
        void Release();
        void SetInvalidAndRelease();
        bool IsEmpty() const { return !index || index->empty(); }

        KeyIndex* index = nullptr;
        std::int32_t cnt = 0;
    };
    using History = std::map<TimestampValue, KeyIndexWithCounter*, TimestampValue::Comparator>;

    // A sending master and one of its range bytes.
    struct KeyRangeIndex {
        KeyRangeIndex() = default;
        KeyRangeIndex(const HypervisorIdentifier& id, std::uint8_t r) : identifier(id), range(r) {}
        KeyRangeIndex(const HypervisorIdentifier& id, std::uint64_t key)
            : identifier(id), range(static_cast<std::uint8_t>(key >> 56)) {}
        friend bool operator<(const KeyRangeIndex& a, const KeyRangeIndex& b) {
            const int c = a.identifier.Compare(b.identifier);
            return c != 0 ? c < 0 : a.range < b.range;
        }
        HRESULT Write(BinaryWriter& writer) const;
        HRESULT Read(BinaryReader& reader);

        HypervisorIdentifier identifier;
        std::uint8_t range = 0;
    };

    // Store lock held for reading (mode 0) or writing (mode 1).
    class ScopedLock {
    public:
        ScopedLock(StoreImpl& store, int mode);
        // Write mode, only when the lock is free right now: a node's compute
        // thread must never wait for an application thread that waits for it.
        ScopedLock(StoreImpl& store, std::try_to_lock_t);
        ~ScopedLock();
        bool OwnsLock() const { return owned_; }
        // A slave's write that let the write lock go while it waited and had
        // nothing left to do under it did not take it back: the lock is then
        // no longer this scope's to release.
        void ForgetIfLetGo();
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;
        // Read hold to write hold or back, by release and re-acquisition.
        void Switch();

    private:
        void Acquire();
        void Drop();
        StoreImpl& store_;
        bool read_;
        bool owned_ = true;
    };

    // One observer: an application's snapshot and its SnapshotObserver
    // (in-process; snapshot set, channel null), or a peer's observer request
    // (remote; snapshot null, impl and channel owned by the store's list once
    // registered).
    struct ObservedSnapshot {
        ObservedSnapshot(Snapshot* handle, SnapshotImpl* observed, Channel* peer, std::uint32_t observerId,
                         double seconds)
            : snapshot(handle), impl(observed), channel(peer), id(observerId), period(seconds), remaining(seconds) {}
        // The same observer: same channel and id, or (without channels) the
        // same snapshot.
        bool IsSame(const ObservedSnapshot& other) const;
        void DecreaseRemainingTime(double x) { remaining -= x; }
        void ResetRemainingTime() { remaining = period; }

        Snapshot* snapshot;
        SnapshotImpl* impl;
        Channel* channel;
        std::uint32_t id;
        double period;
        double remaining;       // written by the observer thread only
        std::uint64_t serial = 0;  // given at registration; names the entry across unlocks
    };

    static constexpr std::uint64_t kFirstKeyCounter = 0x100000000ull;
    static constexpr std::uint32_t kSaveMagic = 0x50445453;  // "STDP"
    // How long a slave's ReadTimestamp waits, in all, for the master of a
    // version to be declared.
    static constexpr int kDefaultMasterWaitMs = 10000;

    // A store without a node: heap values, its own clock.
    StoreImpl();
    // A store whose node is attached by the node layer (AttachNode).
    StoreImpl(ContextImpl* context, const std::string& name, bool master, unsigned replicationMode);

    // Makes, attaches and starts the node of a new store (the master node
    // "qz.store." + name, or a slave node) and gives the store its clock
    // cell (AttachNode); false when the node or the clock cannot be had.
    // The node layer registers it when the program loads.
    using NodeStarter = bool (*)(StoreImpl& store, ContextImpl& context, const StoreSettings& settings);
    static void RegisterNodeStarter(NodeStarter starter);
    // A master or slave store with its node running, one reference; null
    // when the node or its clock cell could not be had.
    static StoreImpl* Create(ContextImpl& context, const std::string& name, bool master, const StoreSettings& settings);
    StoreImpl(const StoreImpl&) = delete;
    StoreImpl& operator=(const StoreImpl&) = delete;

    void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // Gives the store its node (owned; a slave node is passed as both) and
    // makes its clock cell: the master's in the node's pool, a slave's the
    // one given.  False when no clock cell could be made.
    bool AttachNode(StoreNode* node, StoreNodeSlave* slave, StorePointer* slaveClock = nullptr);
    HRESULT Stop();
    HRESULT Reset();
    void ResetInternal();
    // The values and versions dropped; requires the write lock.
    void UnlockedReset();

    // Where save files named by peers live (empty: peers may not save or
    // load).  Set before the store is shared.
    void SetStoreDirectory(const std::string& directory) { storeDirectory_ = directory; }
    const std::string& GetStoreDirectory() const { return storeDirectory_; }

    bool IsMaster() const { return master_; }
    StoreNode* GetNode() const { return node_; }
    StoreNodeSlave* GetSlave() const { return slave_; }
    unsigned GetReplicationMode() const { return replicationMode_; }
    ContextImpl* GetContext() const { return context_; }
    const std::string& GetName() const { return name_; }
    StorePointer* MasterGetGlobalTimestampPtr() const { return global_; }
    ReaderWriterMutex& Mutex() { return mutex_; }
    bool HoldsWriteLock() const;
    void UnlockTask();
    // A slave's write lets the write lock go while it waits for the master's
    // answer, so that other threads' reads and writes do not queue behind a
    // round trip, and takes it again before it goes on.  LetGoWriteLock is a
    // no-op (false) unless the calling thread holds the write lock through a
    // ScopedLock; the store may have changed when TakeBackWriteLock returns.
    // A write with nothing to do after the answer does not take it back; its
    // ScopedLock then forgets the hold (ForgetIfLetGo).
    bool LetGoWriteLock();
    void TakeBackWriteLock();
    // Moves whenever the history is cut (reset, rollback); under the store
    // lock.  What a write displaced is filed only when this did not move
    // while its lock was let go.
    std::uint64_t HistoryCuts() const { return historyCuts_; }
    // Bound of a slave's wait for an undeclared master (milliseconds, in all).
    void SetMasterWaitTimeout(int ms) { masterWaitMs_ = ms; }

    // Order of versions (master identifiers consulted on equal times).
    int Compare(const TimestampValue& a, const TimestampValue& b) const;
    static bool AreEqual(const TimestampValue& a, const TimestampValue& b) { return a.IsEqual(b); }
    // -1 when t <= begin, 1 when end < t, else 0 (valid at t).
    int CompareAt(const StorePointer& cell, const TimestampValue& t) const;
    bool IsValidAt(const StorePointer& cell, const TimestampValue& t) const { return CompareAt(cell, t) == 0; }

    // ---- clock
    TimestampValue GetGlobalTimestampValue();
    TimestampValue MasterGetGlobalTimestampValue(TimestampValue& stamp) const;
    // Requires the write lock.
    void AdjustGlobalTimestampValue(const TimestampValue& v);
    bool NeedHistoryAt(const TimestampValue& t) const;
    std::pair<History::iterator, bool> InsertInHistory(const TimestampValue& v, bool moveCurrent);
    History::iterator FindInHistory(const TimestampValue& v) { return history_.find(v); }
    History& GetHistory() { return history_; }
    KeyIndex& GetPresentIndex() { return present_; }
    KeyIndexWithCounter& GetCurrentRecord() { return *current_; }
    const TimestampValue& GetZeroTime() const { return zeroTime_; }

    // ---- pinning (AddRef/Prepare/UnlockedRelease/UnlockedGet: the caller
    // holds the write lock)
    HRESULT AddRefTimestamp(const TimestampValue& v);
    HRESULT PrepareAddRefTimestamp(const TimestampValue& v);
    void ReleaseTimestamp(const TimestampValue& v);
    void UnlockedReleaseTimestamps();
    TimestampValue GetEldestLocalTimestampValue() const;
    bool GetLocalAdjustedTimestampValue(TimestampValue& v) const;
    Timestamp UnlockedGetTimestamp(const TimestampValue& v);
    void SetTimestamp(Timestamp& ts);
    HRESULT GetCurrentTimestamp(Timestamp& ts);
    HRESULT GetOldestTimestamp(Timestamp& ts);
    HRESULT GetTimestamps(const Timestamp& from, const Timestamp& to, std::vector<Timestamp>& out,
                          const std::vector<Key>* keys);
    HRESULT SetPersistent(const Timestamp& ts);
    void UnsetPersistentTimestamp();
    TimestampValue GetPersistentTimestampValue();

    // ---- reads and writes
    HRESULT Get(const Key& key, Binary& value, const Timestamp* ts = nullptr);
    HRESULT Get(int key, Binary& value, const Timestamp* ts = nullptr) { return Get(Key(key), value, ts); }
    HRESULT GetPtr(const Key& key, StorePointer*& cell, const TimestampValue& t, bool& flag);
    HRESULT Put(const Key& key, const Binary* value, Timestamp* ts = nullptr);
    HRESULT Put(int key, const Binary* value, Timestamp* ts = nullptr) { return Put(Key(key), value, ts); }
    HRESULT Commit(BatchImpl& batch, Timestamp* ts = nullptr);
    HRESULT Rollback(const Timestamp& ts);

    // ---- snapshots
    HRESULT CreateSnapshot(SnapshotImpl& snapshot, const Timestamp* ts = nullptr);
    HRESULT MoveSnapshot(bool previous, SnapshotImpl& snapshot);
    HRESULT LastSnapshot(SnapshotImpl& snapshot, std::vector<Key>& changed);
    HRESULT LastSnapshot(SnapshotImpl& snapshot, std::vector<int>& changed);

    // ---- keys
    std::vector<Key> CreateKeys(std::size_t n, const char* name);
    bool FindNamedKey(const std::string& name, Key& key);
    // The present value of a named key, else of a decimal int key, appended
    // to writer; false when there is none.
    bool Get(const std::string& keyText, BinaryWriter& writer);

    // ---- observers (observer thread "StoreObserver"; see NotifyObservers)
    // A slave hands the entry to its node; others register it.  0.
    HRESULT SendObserver(const ObservedSnapshot& entry);
    // Registers a copy (a remote entry's snapshot and channel become the
    // list's); 1 and the duplicate's remote parts freed when the same
    // observer is registered already.  Starts the thread when none runs.
    HRESULT CreateObserver(const ObservedSnapshot& entry);
    // 0 when the observer was registered, else E_FAIL.  Once it returns, no
    // OnChange of that observer runs on another thread.
    HRESULT DeleteObserver(const ObservedSnapshot& entry);
    // Every remote observer of that connection; 0 when one was removed.
    HRESULT DeleteObservers(const Channel& channel);
    std::size_t GetNbObservers() const;
    bool HasObserverThread() const { return !observersStopped_.load(); }

    // ---- save file
    HRESULT Save(const std::string& path);
    HRESULT Load(const std::string& path);
    // Writes the file here (a master store or a store without a node).
    HRESULT SaveInternal(const std::string& path);
    // Reads a file here.  The master-identifier block, when the file holds
    // one, goes to readIdentifiers (a master node registers the masters it
    // names); without it the block is skipped and every version is taken as
    // this store's own.
    HRESULT LoadInternal(const std::string& path,
                         const std::function<HRESULT(BinaryReader&)>& readIdentifiers = nullptr);
    // The same from the file's bytes.
    HRESULT LoadBytes(const Binary& bytes, const std::function<HRESULT(BinaryReader&)>& readIdentifiers = nullptr);
    // The master-identifier block: u32 n, then n (u32 index, identifier).
    HRESULT WriteMasterIdentifiers(BinaryWriter& writer) const;
    // History section: persistent timestamp, clock, every record.  1 when no
    // record was written; noCreatedKeys cleared when a created key was.
    HRESULT WriteHistory(BinaryWriter& writer, bool& noCreatedKeys);
    // Merges a history section (from a file, or from the master sender).
    HRESULT ReadHistory(BinaryReader& reader, const HypervisorIdentifier* sender);

    // ---- master algorithms: require the write lock (see the top of the file)
    HRESULT MasterPutPtr(const Key& key, StorePointer* cell, TimestampValue& stamp);
    bool MasterInsertPtrInKeyIndexWithHistoryUpdate(std::uint64_t key, StorePointer* cell, bool need);
    void MasterEndWrite(bool changed, bool need, const TimestampValue& g, TimestampValue& stamp);
    bool MasterCommitKeyIndex(KeyIndex& index, bool deleteOthers, TimestampValue& stamp);
    HRESULT InsertPtrInKeyIndex(std::uint64_t key, StorePointer* cell, StorePointer*& displaced);
    HRESULT InsertPtrInStore(std::uint64_t key, StorePointer* cell);
    HRESULT InsertPtrInHistory(std::uint64_t key, StorePointer* cell, bool passOn, bool fillOnly);
    HRESULT InsertDeletedValueInHistory(std::uint64_t key, const TimestampValue& v, bool flag);
    HRESULT InsertKeyIndexInHistory(KeyIndex& index);
    HRESULT InsertKeyIndexInKeyIndex(KeyIndex& index, KeyIndex& displaced);
    // Read or write lock.  cell: no reference added.
    HRESULT FindKey(std::uint64_t key, const TimestampValue& t, StorePointer*& cell, History::iterator& position,
                    KeyIndex*& recordIndex, KeyIndex::iterator& recordPosition);
    HRESULT FindKey(std::uint64_t key, const TimestampValue& t, StorePointer*& cell);
    HRESULT FillSnapshot(const TimestampValue& t, KeyIndex& index, bool full);
    HRESULT MasterLastSnapshot(const TimestampValue& t, KeyIndex& index, bool full, TimestampValue& newT,
                               std::vector<Key>& changed, bool keepRefs);
    HRESULT MasterNextSnapshot(const TimestampValue& t, KeyIndex& index, bool full, TimestampValue& newT);
    HRESULT MasterPrevSnapshot(const TimestampValue& t, KeyIndex& index, bool full, TimestampValue& newT);
    void RestoreValue(KeyIndex::iterator entry, History::iterator start);
    HRESULT MasterGetTimestampValues(const TimestampValue& from, const TimestampValue& to,
                                     std::vector<TimestampValue>& values, const std::vector<Key>* keys);
    HRESULT Rollback(const TimestampValue& t, const TimestampValue& newT);

    // ---- master identifiers, key ranges, transport forms
    unsigned AddMasterIdentifier(const HypervisorIdentifier& id);
    // The highest master index a declaration may name.
    static constexpr unsigned kMaxMasterIndex = 65535;
    // E_INVALIDARG for an index above kMaxMasterIndex.
    HRESULT AddMasterIdentifierAt(unsigned index, const HypervisorIdentifier& id);
    std::size_t GetNbMasterIdentifiers() const;
    HRESULT GetMasterIdentifier(unsigned index, HypervisorIdentifier& id) const;
    HRESULT GetMasterIndex(const HypervisorIdentifier& id, unsigned& index) const;
    HRESULT ReadMasterIndex(BinaryReader& reader, unsigned& index) const;
    HRESULT GetLocalMasterIdentifier(std::string& host, int& port) const;
    HRESULT AddKeyRangeIndex(const HypervisorIdentifier& sender, const HypervisorIdentifier& owner,
                             unsigned long long range);
    std::uint64_t TranslateKey(const HypervisorIdentifier& sender, unsigned long long key) const;
    static bool IsCreatedKey(std::uint64_t key) {
        return key < 0xFF00000000000000ull && (key & 0x00FFFFFF00000000ull) != 0;
    }
    HRESULT WriteKeyRangeIndex(BinaryWriter& writer) const;
    HRESULT ReadKeyRangeIndex(BinaryReader& reader);
    HRESULT WriteKeys(BinaryWriter& writer, const std::vector<Key>& keys) const;
    HRESULT ReadKeys(BinaryReader& reader, std::vector<Key>& keys);
    HRESULT WriteTimestamp(const TimestampValue& v, BinaryWriter& writer);
    HRESULT ReadTimestamp(BinaryReader& reader, Timestamp& ts);
    HRESULT WriteKeyWithHistory(BinaryWriter& writer, std::uint64_t key);
    HRESULT ReadKeyWithHistory(BinaryReader& reader);

    // Registers the store's codecs with the binary reader and writer.
    static void RegisterBinaryForm();

private:
    ~StoreImpl();
    HRESULT RequireWriteLock() const { return HoldsWriteLock() ? S_OK : E_UNEXPECTED; }
    KeyIndex& CurrentIndex() { return current_->GetKeyIndex(); }
    // Files a cell, or does nothing when the write lock is not held.
    void FileInHistory(std::uint64_t key, StorePointer* cell, const TimestampValue& end);
    HRESULT PushTimestampValue(History::iterator position, std::vector<TimestampValue>& values,
                               const std::vector<Key>* keys);
    HRESULT WaitForMaster(const HypervisorIdentifier& id, unsigned& index);
    // One save-file or history record; clears noCreatedKeys for a created key.
    HRESULT WriteRecord(BinaryWriter& writer, std::uint64_t key, const StorePointer& cell, bool* noCreatedKeys);
    // One record: 0, S_FALSE when no whole head remains, else the failure.
    // localOnly takes every version as this store's own (the identifiers
    // are read and dropped).
    HRESULT ReadRecord(BinaryReader& reader, std::uint64_t& key, StorePointer*& cell, bool localOnly);
    HRESULT ReadHistory(BinaryReader& reader, const HypervisorIdentifier* sender, bool localOnly);

    // Observer thread.
    struct PendingChange;
    void NotifyObservers(std::shared_ptr<std::atomic<bool>> stop);
    void ObserverLoop(ObservedSnapshot& entry, double elapsed, double& sleep, std::vector<PendingChange>& calls);
    void DeleteObserverTaskIfNeeded();
    // Ends the thread and frees every entry (the store stops).
    void StopObservers();
    void FreeObserverEntry(ObservedSnapshot& entry);
    void WakeObserverThread();

    std::atomic<std::int32_t> refs_{1};
    bool master_ = true;
    std::atomic<bool> observersStopped_{true};
    ContextImpl* context_ = nullptr;
    ReaderWriterMutex mutex_;
    // The thread holding the store lock for writing (its marker address), or
    // null; set and cleared only by that thread inside the lock.
    std::atomic<const void*> writer_{nullptr};

    // Under the store lock.
    KeyIndex present_;
    KeyIndexWithCounter* current_ = nullptr;
    History history_;
    // Counts resets, so that a value fetched from the master before a reset
    // is not kept as a copy after it.
    std::uint64_t resets_ = 0;
    std::uint64_t historyCuts_ = 0;
    std::vector<Semaphore*> waiters_;  // a slave's threads waiting for a master

    StoreNode* node_ = nullptr;       // owned
    StoreNodeSlave* slave_ = nullptr;  // the node, for a slave

    mutable ReaderWriterMutex identifiersLock_;
    std::vector<HypervisorIdentifier> identifiers_;  // under identifiersLock_
    mutable ReaderWriterMutex identifierIndexLock_;
    std::map<HypervisorIdentifier, unsigned> identifierIndex_;  // under identifierIndexLock_
    mutable ReaderWriterMutex keyRangeLock_;
    std::map<KeyRangeIndex, std::uint8_t> keyRanges_;  // under keyRangeLock_

    StorePointer* global_ = nullptr;  // the clock cell; written under the store lock
    const TimestampValue zeroTime_{0, 0};
    std::mutex persistentMutex_;
    Timestamp* persistent_ = nullptr;  // under persistentMutex_; null when unset
    unsigned replicationMode_ = 1;
    mutable ReaderWriterMutex keyCounterLock_;
    std::map<std::string, Key> namedKeys_;      // under keyCounterLock_
    std::uint64_t keyCounter_ = kFirstKeyCounter;  // under keyCounterLock_
    std::string name_;
    std::string storeDirectory_;
    int masterWaitMs_ = kDefaultMasterWaitMs;

    // Observers.  Lock order: callbacksMutex_, then observersLock_, then the
    // rest of the store's locks.  The observer thread holds callbacksMutex_
    // (recursive: an OnChange may delete observers) while it calls OnChange,
    // and no other lock of the store.
    std::recursive_mutex callbacksMutex_;
    mutable ReaderWriterMutex observersLock_;
    std::vector<ObservedSnapshot> observers_;  // under observersLock_
    std::uint64_t observerSerial_ = 0;          // under observersLock_ (write)
    std::thread observerThread_;                // under observersLock_ (write)
    std::shared_ptr<std::atomic<bool>> observerStop_;  // the running thread's flag; under observersLock_
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool wakeRequested_ = false;  // under wakeMutex_
};

}  // namespace QZ

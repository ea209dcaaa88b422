// A set of keys with the cells they had at one version of a store.
#pragma once

#include <vector>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "store/engine/QZKey.h"
#include "store/engine/QZStorePointer.h"
#include "store/engine/QZTimestampValue.h"

namespace QZ {

class Snapshot;
class SnapshotObserver;
class StoreImpl;

// Used by one application thread at a time; its key index is also read and
// written by the store's algorithms under the store's write lock.
class SnapshotImpl {
public:
    SnapshotImpl() = default;
    ~SnapshotImpl();
    SnapshotImpl(const SnapshotImpl&) = delete;
    SnapshotImpl& operator=(const SnapshotImpl&) = delete;

    // Lists a key before the snapshot is filled; full false makes it partial.
    void InsertKey(const Key& key, bool full);
    void SetStore(StoreImpl* store);
    // 0 with the value; 1 absent or deleted; E_FAIL unbound or unfilled.
    HRESULT Get(const Key& key, Binary& value);
    HRESULT Move(bool previous);
    HRESULT Last(std::vector<Key>& changed);
    HRESULT Last(std::vector<int>& changed);
    // The keys and copies of their cells for a batch; the store, or null.
    StoreImpl* FillBatch(KeyIndex& index);

    // Takes ownership of observer and registers it with the bound store, to
    // be told every period seconds of the keys that changed; E_FAIL (the
    // caller keeps the observer) when one is set already or no store is bound.
    HRESULT CreateObserver(Snapshot* handle, SnapshotObserver* observer, double period);
    // Unregisters and deletes the observer; 0 when there was none.
    HRESULT DeleteObserver();
    // Deletes the observer without unregistering it (the store has dropped it).
    void FreeObserver();
    SnapshotObserver* GetObserver() const { return observer_; }

    KeyIndex& GetKeyIndex() { return index_; }
    const TimestampValue& GetTimestampValue() const { return timestamp_; }
    void SetTimestampValue(const TimestampValue& v) { timestamp_ = v; }
    bool IsFullSnapshot() const { return full_; }
    StoreImpl* GetStore() const { return store_; }

private:
    KeyIndex index_;
    TimestampValue timestamp_;
    StoreImpl* store_ = nullptr;  // not referenced
    SnapshotObserver* observer_ = nullptr;  // owned
    Snapshot* handle_ = nullptr;            // the handle the observer is told about
    bool full_ = true;
};

// Several puts and deletes committed as one write.
class BatchImpl {
public:
    explicit BatchImpl(StoreImpl* store) : store_(store) {}
    // The snapshot's keys and copies of their cells; a full snapshot's batch
    // deletes every other key when committed.
    explicit BatchImpl(SnapshotImpl& snapshot);
    ~BatchImpl();
    BatchImpl(const BatchImpl&) = delete;
    BatchImpl& operator=(const BatchImpl&) = delete;

    HRESULT Put(const Key& key, const Binary& value);
    // Takes the caller's reference on cell.
    HRESULT Put(const Key& key, StorePointer& cell);
    HRESULT Delete(const Key& key);
    void Clear();
    HRESULT Commit();
    HRESULT Commit(class Timestamp& ts);

    KeyIndex& GetKeyIndex() { return index_; }
    bool DeleteOtherKeys() const { return deleteOtherKeys_; }
    StoreImpl* GetStore() const { return store_; }

private:
    bool deleteOtherKeys_ = false;
    KeyIndex index_;
    StoreImpl* store_ = nullptr;
};

}  // namespace QZ

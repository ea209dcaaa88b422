// The application's handles on a store: Store, Snapshot and Batch (Timestamp
// is in QZTimestamp.h).  Each holds one implementation object.
#pragma once

#include <string>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "store/engine/QZKey.h"
#include "store/engine/QZTimestamp.h"

namespace QZ {

class BatchImpl;
class Batch;
class Snapshot;
class SnapshotImpl;
class StoreImpl;

// Not copyable; owns one reference on its store.  A null handle (no store
// could be made) answers E_FAIL or an empty result to everything.
class Store {
public:
    // A store without a node: values on the heap, its own clock.
    Store();
    // Takes over one reference of an existing store.
    explicit Store(StoreImpl& impl);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Key CreateKey(const char* name = nullptr);
    std::vector<Key> CreateKeys(size_t n, const char* name = nullptr);
    HRESULT GetLocalMasterIdentifier(std::string& host, int& port);
    HRESULT Put(const Key& key, const Binary& value);
    HRESULT Put(const Key& key, const Binary& value, Timestamp& ts);
    HRESULT Put(int key, const Binary& value) { return Put(Key(key), value); }
    HRESULT Put(int key, const Binary& value, Timestamp& ts) { return Put(Key(key), value, ts); }
    HRESULT Delete(const Key& key);
    HRESULT Delete(const Key& key, Timestamp& ts);
    HRESULT Delete(int key) { return Delete(Key(key)); }
    HRESULT Delete(int key, Timestamp& ts) { return Delete(Key(key), ts); }
    HRESULT Get(const Key& key, Binary& value);
    HRESULT Get(const Key& key, Binary& value, const Timestamp& ts);
    HRESULT Get(int key, Binary& value) { return Get(Key(key), value); }
    HRESULT Get(int key, Binary& value, const Timestamp& ts) { return Get(Key(key), value, ts); }
    HRESULT CreateSnapshot(Snapshot& snapshot);
    HRESULT CreateSnapshot(Snapshot& snapshot, const Timestamp& ts);
    HRESULT Rollback(const Timestamp& ts);
    HRESULT GetCurrentTimestamp(Timestamp& ts);
    HRESULT GetOldestTimestamp(Timestamp& ts);
    HRESULT GetTimestamps(const Timestamp& from, const Timestamp& to, std::vector<Timestamp>& out,
                          std::vector<Key>* keys = nullptr);
    HRESULT SetPersistent(const Timestamp& ts);
    HRESULT Reset();
    HRESULT Stop();

private:
    friend StoreImpl* getImpl(const Store& store);
    StoreImpl* impl_;
};

inline StoreImpl* getImpl(const Store& store) { return store.impl_; }

// The keys of a store with their values at one version; filled by
// Store::CreateSnapshot, then moved along the versions.
class Snapshot {
public:
    Snapshot();
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // Before filling: lists a key and makes the snapshot partial.
    void AddKey(const Key& key);
    HRESULT Get(const Key& key, Binary& value);
    HRESULT Previous();
    HRESULT Next();
    HRESULT Last(std::vector<Key>& changed);
    HRESULT Last(std::vector<int>& changed);

private:
    friend SnapshotImpl* getImpl(const Snapshot& snapshot);
    SnapshotImpl* impl_;
};

SnapshotImpl* getImpl(const Snapshot& snapshot);

// Puts and deletes committed as one write.
class Batch {
public:
    explicit Batch(Store& store);
    // The snapshot's keys and values; committing a batch of a full snapshot
    // deletes every other key.
    explicit Batch(Snapshot& snapshot);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    HRESULT Put(const Key& key, const Binary& value);
    HRESULT Delete(const Key& key);
    void Clear();
    HRESULT Commit();
    HRESULT Commit(Timestamp& ts);

private:
    friend BatchImpl* getImpl(const Batch& batch);
    BatchImpl* impl_;
};

BatchImpl* getImpl(const Batch& batch);

}  // namespace QZ

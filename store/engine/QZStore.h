// The application's handles on a store: Store, Snapshot and Batch (Timestamp
// is in QZTimestamp.h).  Each holds one implementation object.
#pragma once

#include <string>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "store/engine/QZKey.h"
#include "store/engine/QZStoreSettings.h"
#include "store/engine/QZTimestamp.h"
#include "zulsys/ZULUnicodeString.h"

namespace QZ {

class BatchImpl;
class Batch;
class Context;
class Snapshot;
class SnapshotImpl;
class StoreImpl;

// Not copyable; owns one reference on its store.  A null handle (no store
// could be made) answers E_FAIL or an empty result to everything.
class Store {
public:
    // A store without a node: values on the heap, its own clock.
    Store();
    // A slave store of that name, replicated; its master is a hypervisor's.
    Store(const Context& context, const ZULUnicodeString& name);
    // Null (every operation fails) when the context has no hypervisor, the
    // name begins with the reserved "qz.", or no master could be reached.
    Store(const Context& context, const ZULUnicodeString& name, const StoreSettings& settings);
    // Takes over one reference of an existing store.
    explicit Store(StoreImpl& impl);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Key CreateKey(const char* name = nullptr);
    std::vector<Key> CreateKeys(size_t n, const char* name = nullptr);
    // The master this store uses (its own for a master store); the host is
    // empty and the port unchanged for a store without a node.
    HRESULT GetLocalMasterIdentifier(std::string& host, int& port);
    HRESULT GetLocalMasterIdentifier(ZULUnicodeString& host, int& port);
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
    // Written and read by the master (a slave asks its own); 1 when the
    // store held no value.  A store holding created keys is not saved.
    HRESULT Save(const ZULUnicodeString& path);
    HRESULT Load(const ZULUnicodeString& path);
    HRESULT Reset();
    HRESULT Stop();

private:
    friend StoreImpl* getImpl(const Store& store);
    StoreImpl* impl_;
};

inline StoreImpl* getImpl(const Store& store) { return store.impl_; }

// Told, at the period given to Snapshot::CreateObserver, which keys of the
// snapshot changed; the snapshot has then moved to the present version.
// Called on the store's observer thread, which may be the thread of any
// store operation made from inside OnChange (creating or deleting observers
// included).
class SnapshotObserver {
public:
    virtual ~SnapshotObserver() = default;
    virtual void OnChange(Snapshot* snapshot, const std::vector<Key>& changed) = 0;
};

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
    // After filling: takes ownership of observer (E_FAIL, and the caller
    // keeps it, when one is set already or the snapshot is not filled).
    HRESULT CreateObserver(SnapshotObserver* observer, double periodSeconds);
    // Stops and deletes the observer; 0 when there is none.
    HRESULT DeleteObserver();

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

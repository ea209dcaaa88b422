/*
 * Holds keys with reference-counted cells, either as a view of one store version or as a set of
 * writes waiting to be committed. A snapshot is bound with SetStore and filled by the store, which
 * also carries out its moves and comparisons; a batch gathers cells through Put, Delete or
 * FillBatch and passes itself to the store's Commit. Both own the references in their index, and
 * neither takes one on the store, which must therefore outlive them while bound.
 */
#include "store/engine/QZSnapshotImpl.h"

#include "store/engine/QZStore.h"
#include "store/engine/QZStoreImpl.h"

namespace QZ {

// ------------------------------------------------------------ snapshot

SnapshotImpl::~SnapshotImpl() {
    DeleteObserver();
    // Without a store there is nothing to release: SetStore gave up the cells when it unbound the
    // snapshot, and InsertKey lists keys with null cells.
    if (store_) releaseKeyIndex(index_);
}

HRESULT SnapshotImpl::CreateObserver(Snapshot* handle, SnapshotObserver* observer, double period) {
    if (observer_ || !store_ || !observer) return E_FAIL;
    observer_ = observer;
    handle_ = handle;
    store_->SendObserver(StoreImpl::ObservedSnapshot(handle, this, nullptr, 0, period));
    return S_OK;
}

HRESULT SnapshotImpl::DeleteObserver() {
    if (!observer_) return S_OK;
    const HRESULT rc =
        store_ ? store_->DeleteObserver(StoreImpl::ObservedSnapshot(handle_, this, nullptr, 0, 0)) : E_FAIL;
    // The observer is deleted even when the store is gone or refuses to unregister it; rc only
    // reports that.
    FreeObserver();
    return rc;
}

void SnapshotImpl::FreeObserver() {
    delete observer_;
    observer_ = nullptr;
    handle_ = nullptr;
}

void SnapshotImpl::InsertKey(const Key& key, bool full) {
    // emplace leaves a key that is already listed, and its cell, as they are.
    index_.emplace(key.Get(), nullptr);
    if (!full) full_ = false;
}

void SnapshotImpl::SetStore(StoreImpl* store) {
    if (store_) {
        for (auto& [key, cell] : index_) {
            if (cell) cell->Release();
            cell = nullptr;
        }
        // A partial snapshot keeps its listed keys, now with null cells, so it can be filled again
        // for the same keys.
        if (full_) index_.clear();
        timestamp_ = TimestampValue();
    }
    store_ = store;
}

HRESULT SnapshotImpl::Get(const Key& key, Binary& value) {
    if (!store_) return E_FAIL;
    // The observer thread moves an observed snapshot under the store's lock,
    // releasing the cells it leaves: the index is read under that lock too.
    StoreImpl::ScopedLock lock(*store_, 0);
    if (!timestamp_.IsValid()) return E_FAIL;
    auto it = index_.find(key.Get());
    if (it == index_.end() || !it->second || it->second->IsDeleted()) return S_FALSE;
    it->second->ToBinary(value);
    return S_OK;
}

HRESULT SnapshotImpl::Move(bool previous) { return store_ ? store_->MoveSnapshot(previous, *this) : E_FAIL; }

HRESULT SnapshotImpl::Last(std::vector<Key>& changed) { return store_ ? store_->LastSnapshot(*this, changed) : E_FAIL; }

HRESULT SnapshotImpl::Last(std::vector<int>& changed) { return store_ ? store_->LastSnapshot(*this, changed) : E_FAIL; }

StoreImpl* SnapshotImpl::FillBatch(KeyIndex& index) {
    if (!store_) return nullptr;
    for (auto& [key, cell] : index_) {
        // A key without a cell becomes a deletion, so committing the batch also reproduces its
        // absence.
        StorePointer* copy = cell ? StorePointer::Copy(*cell, store_) : StorePointer::DeletedValue(store_);
        if (!copy->HasData()) {
            copy->Release();
            // Copies already inserted stay in the caller's index, and the batch's destructor
            // releases them. The null result makes its later puts, deletes and commits fail.
            return nullptr;
        }
        insertOrUpdateKeyIndex(index, key, copy);
    }
    return store_;
}

// ------------------------------------------------------------ batch

BatchImpl::BatchImpl(SnapshotImpl& snapshot) {
    store_ = snapshot.FillBatch(index_);
    deleteOtherKeys_ = snapshot.IsFullSnapshot();
}

BatchImpl::~BatchImpl() { releaseKeyIndex(index_); }

HRESULT BatchImpl::Put(const Key& key, const Binary& value) {
    if (!store_) return E_FAIL;
    StorePointer* cell = StorePointer::CreateFromBinary(value, store_);
    if (!cell->HasData()) {
        cell->Release();
        return E_OUTOFMEMORY;
    }
    insertOrUpdateKeyIndex(index_, key.Get(), cell);
    return S_OK;
}

HRESULT BatchImpl::Put(const Key& key, StorePointer& cell) {
    if (!store_) {
        // The caller's reference is used up on failure too, so the caller must not release the
        // cell after either outcome.
        cell.Release();
        return E_FAIL;
    }
    insertOrUpdateKeyIndex(index_, key.Get(), &cell);
    return S_OK;
}

HRESULT BatchImpl::Delete(const Key& key) {
    if (!store_) return E_FAIL;
    // A deletion is stored as a cell of its own, replacing an earlier put of the same key in this
    // batch.
    StorePointer* cell = StorePointer::DeletedValue(store_);
    if (!cell->HasData()) {
        cell->Release();
        return E_OUTOFMEMORY;
    }
    insertOrUpdateKeyIndex(index_, key.Get(), cell);
    return S_OK;
}

void BatchImpl::Clear() {
    for (auto& [key, cell] : index_) {
        if (cell) cell->Release();
        // The keys stay listed; nulling the cells keeps the destructor from releasing them a
        // second time.
        cell = nullptr;
    }
}

HRESULT BatchImpl::Commit() { return store_ ? store_->Commit(*this, nullptr) : E_FAIL; }

HRESULT BatchImpl::Commit(Timestamp& ts) { return store_ ? store_->Commit(*this, &ts) : E_FAIL; }

}  // namespace QZ

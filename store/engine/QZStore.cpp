/*
 * Connects the application's handles to the objects that do the work. A Store may have a null
 * implementation, so its operations test for one before forwarding; a Snapshot or Batch allocates
 * its own on construction and deletes it on destruction, so those forward without a test. The
 * getImpl functions let one handle reach the implementation behind another, as when a store fills
 * a snapshot or a batch is made from either.
 */
#include "store/engine/QZStore.h"

#include "runtime/context/QZContext.h"
#include "store/engine/QZSnapshotImpl.h"
#include "store/engine/QZStoreImpl.h"

namespace QZ {

Store::Store() : impl_(new StoreImpl()) {}
Store::Store(const Context& context, const ZULUnicodeString& name)
    : Store(context, name, StoreSettings::UseReplication()) {}

Store::Store(const Context& context, const ZULUnicodeString& name, const StoreSettings& settings) : impl_(nullptr) {
    ContextImpl* ctx = getImpl(context);
    const std::string utf8 = name.CastToCharPtr();
    // rfind from position 0 can only match at the start, which makes it a prefix test: "qz.a" is
    // refused, "my.qz.a" is not. Returning here leaves impl_ null.
    if (!ctx || ctx->GetHypervisorPort() == -1 || utf8.rfind("qz.", 0) == 0) return;
    impl_ = StoreImpl::Create(*ctx, utf8, false, settings);
}

Store::Store(StoreImpl& impl) : impl_(&impl) {}

Store::~Store() {
    if (!impl_) return;
    // Release gives up only this handle's reference and others may remain, so the store is stopped
    // explicitly, and first, while this handle still keeps it alive.
    impl_->Stop();
    impl_->Release();
}

Key Store::CreateKey(const char* name) {
    std::vector<Key> keys = CreateKeys(1, name);
    // A failed creation answers the default key, whose value is 0.
    return keys.empty() ? Key() : keys[0];
}

std::vector<Key> Store::CreateKeys(size_t n, const char* name) {
    return impl_ ? impl_->CreateKeys(n, name) : std::vector<Key>();
}

HRESULT Store::GetLocalMasterIdentifier(std::string& host, int& port) {
    // Cleared first so that a null handle or a failure cannot leave an old host name behind.
    host.clear();
    return impl_ ? impl_->GetLocalMasterIdentifier(host, port) : E_FAIL;
}

HRESULT Store::GetLocalMasterIdentifier(ZULUnicodeString& host, int& port) {
    std::string utf8;
    const HRESULT rc = GetLocalMasterIdentifier(utf8, port);
    // On failure utf8 is still empty, so host is emptied here as well.
    host = ZULUnicodeString(utf8.data(), utf8.size());
    return rc;
}

HRESULT Store::Put(const Key& key, const Binary& value) { return impl_ ? impl_->Put(key, &value) : E_FAIL; }
HRESULT Store::Put(const Key& key, const Binary& value, Timestamp& ts) {
    return impl_ ? impl_->Put(key, &value, &ts) : E_FAIL;
}
// A null value pointer stands for deletion, so puts and deletes take the same path through
// StoreImpl.
HRESULT Store::Delete(const Key& key) { return impl_ ? impl_->Put(key, nullptr) : E_FAIL; }
HRESULT Store::Delete(const Key& key, Timestamp& ts) { return impl_ ? impl_->Put(key, nullptr, &ts) : E_FAIL; }
HRESULT Store::Get(const Key& key, Binary& value) { return impl_ ? impl_->Get(key, value) : E_FAIL; }
HRESULT Store::Get(const Key& key, Binary& value, const Timestamp& ts) {
    return impl_ ? impl_->Get(key, value, &ts) : E_FAIL;
}
HRESULT Store::CreateSnapshot(Snapshot& snapshot) {
    // The dereference needs no test, since a Snapshot allocates its implementation on construction
    // and cannot be copied.
    return impl_ ? impl_->CreateSnapshot(*getImpl(snapshot)) : E_FAIL;
}
HRESULT Store::CreateSnapshot(Snapshot& snapshot, const Timestamp& ts) {
    return impl_ ? impl_->CreateSnapshot(*getImpl(snapshot), &ts) : E_FAIL;
}
HRESULT Store::Rollback(const Timestamp& ts) { return impl_ ? impl_->Rollback(ts) : E_FAIL; }
HRESULT Store::GetCurrentTimestamp(Timestamp& ts) { return impl_ ? impl_->GetCurrentTimestamp(ts) : E_FAIL; }
HRESULT Store::GetOldestTimestamp(Timestamp& ts) { return impl_ ? impl_->GetOldestTimestamp(ts) : E_FAIL; }
HRESULT Store::GetTimestamps(const Timestamp& from, const Timestamp& to, std::vector<Timestamp>& out,
                             std::vector<Key>* keys) {
    // Emptied even for a null handle; keys, when given, is not touched here.
    out.clear();
    return impl_ ? impl_->GetTimestamps(from, to, out, keys) : E_FAIL;
}
HRESULT Store::SetPersistent(const Timestamp& ts) { return impl_ ? impl_->SetPersistent(ts) : E_FAIL; }
HRESULT Store::Save(const ZULUnicodeString& path) { return impl_ ? impl_->Save(path.CastToCharPtr()) : E_FAIL; }
HRESULT Store::Load(const ZULUnicodeString& path) { return impl_ ? impl_->Load(path.CastToCharPtr()) : E_FAIL; }
HRESULT Store::Reset() { return impl_ ? impl_->Reset() : E_FAIL; }
HRESULT Store::Stop() { return impl_ ? impl_->Stop() : E_FAIL; }

Snapshot::Snapshot() : impl_(new SnapshotImpl()) {}
// This also unregisters and deletes an observer still set, through the destructor of SnapshotImpl.
Snapshot::~Snapshot() { delete impl_; }
// A snapshot to which no key is added stays full.
void Snapshot::AddKey(const Key& key) { impl_->InsertKey(key, false); }
HRESULT Snapshot::Get(const Key& key, Binary& value) { return impl_->Get(key, value); }
HRESULT Snapshot::Previous() { return impl_->Move(true); }
HRESULT Snapshot::Next() { return impl_->Move(false); }
HRESULT Snapshot::Last(std::vector<Key>& changed) { return impl_->Last(changed); }
HRESULT Snapshot::Last(std::vector<int>& changed) { return impl_->Last(changed); }
HRESULT Snapshot::CreateObserver(SnapshotObserver* observer, double periodSeconds) {
    // The handle itself is passed along because OnChange receives a Snapshot, not its
    // implementation.
    return impl_->CreateObserver(this, observer, periodSeconds);
}
HRESULT Snapshot::DeleteObserver() { return impl_->DeleteObserver(); }
SnapshotImpl* getImpl(const Snapshot& snapshot) { return snapshot.impl_; }

// A null store handle still makes a batch, but one whose Put, Delete and Commit answer E_FAIL.
Batch::Batch(Store& store) : impl_(new BatchImpl(getImpl(store))) {}
// The batch gets copies of the cells, so later puts and deletes in it leave the snapshot's own
// index alone.
Batch::Batch(Snapshot& snapshot) : impl_(new BatchImpl(*getImpl(snapshot))) {}
Batch::~Batch() { delete impl_; }
HRESULT Batch::Put(const Key& key, const Binary& value) { return impl_->Put(key, value); }
HRESULT Batch::Delete(const Key& key) { return impl_->Delete(key); }
void Batch::Clear() { impl_->Clear(); }
HRESULT Batch::Commit() { return impl_->Commit(); }
HRESULT Batch::Commit(Timestamp& ts) { return impl_->Commit(ts); }
BatchImpl* getImpl(const Batch& batch) { return batch.impl_; }

}  // namespace QZ

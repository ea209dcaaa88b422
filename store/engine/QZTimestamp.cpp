/*
 * Ties a handle to one store version: construction takes a store reference and a pin, and Reset,
 * which the destructor also runs, gives both back.
 */
#include "store/engine/QZTimestamp.h"

#include "store/engine/QZStoreImpl.h"

namespace QZ {

TimestampImpl::TimestampImpl(const TimestampValue& value, StoreImpl* store) : value_(value), store_(store) {
    if (!store_) return;
    store_->AddRef();
    store_->AddRefTimestamp(value_);
}

TimestampImpl::TimestampImpl(StoreImpl& store) : store_(&store) { store_->AddRef(); }

TimestampImpl::~TimestampImpl() { Reset(); }

void TimestampImpl::Reset() {
    if (store_) {
        // A bound handle whose value never came pins nothing.
        if (value_.IsValid()) store_->ReleaseTimestamp(value_);
        // Released last: this may be the final store reference, and the unpin above still needs
        // the store.
        store_->Release();
    }
    store_ = nullptr;
    value_ = TimestampValue();
}

HRESULT TimestampImpl::Write(BinaryWriter& writer) const {
    return store_ ? store_->WriteTimestamp(value_, writer) : E_FAIL;
}

}  // namespace QZ

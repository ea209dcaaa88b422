/*
 * Holds back a master's requests while a broadcast to the other masters is out, and finishes the
 * operation once their answers have ended. The hold lasts as long as the receiver object: the base
 * constructor sets it, and the base destructor lifts it and replays what waited. In between, Join
 * moves replaced values to the history or completes a rollback, so the replayed requests meet the
 * finished state.
 */
#include "store/nodes/QZStoreMasterResults.h"

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "store/engine/QZStoreImpl.h"
#include "store/nodes/QZStoreNodeMaster.h"
#include "store/protocol/QZStoreProtocol.h"

namespace QZ {

StoreMasterWriteResults::StoreMasterWriteResults(StoreNodeMaster& master, const TimestampValue& timestamp,
                                                 bool readOnly)
    : StoreNodeResults(master), master_(master), timestamp_(timestamp), readOnly_(readOnly) {
    master_.SetPendingRequests(timestamp_, readOnly_);
}

// Base destructors run last, so a derived class has already dropped its cells when the held
// requests are replayed. The arguments must equal those of the constructor, or the count kept for
// this time would not return to zero.
StoreMasterWriteResults::~StoreMasterWriteResults() { master_.AnswerPendingRequests(timestamp_, readOnly_); }

StoreMasterPutResults::StoreMasterPutResults(StoreNodeMaster& master, const TimestampValue& timestamp,
                                             StoreImpl& store, std::uint64_t key, StorePointer& cell)
    : StoreMasterWriteResults(master, timestamp, true), store_(store), key_(key), cell_(&cell) {
    cell_->AddRef();
}

StoreMasterPutResults::~StoreMasterPutResults() { cell_->Release(); }

int StoreMasterPutResults::Join() {
    // Written again while the broadcast was out: no longer the present value.
    if (cell_->GetTimeEnd().IsValid()) {
        // A cell ended at time 15 during the broadcast is filed here; one still without an end is
        // left out of the history.
        StoreImpl::ScopedLock lock(store_, 1);
        store_.InsertPtrInHistory(key_, cell_, false, true);
    }
    return 0;
}

StoreMasterCommitResults::StoreMasterCommitResults(StoreNodeMaster& master, const TimestampValue& timestamp,
                                                   StoreImpl& store, const KeyIndex& index)
    : StoreMasterWriteResults(master, timestamp, true), store_(store), index_(index) {
    // Copying the index copies only pointers; these references keep the cells alive until the
    // destructor.
    addRefKeyIndex(index_);
}

StoreMasterCommitResults::~StoreMasterCommitResults() { releaseKeyIndex(index_); }

int StoreMasterCommitResults::Join() {
    StoreImpl::ScopedLock lock(store_, 1);
    for (auto& [key, cell] : index_)
        if (cell && cell->GetTimeEnd().IsValid()) store_.InsertPtrInHistory(key, cell, false, true);
    return 0;
}

StoreMasterRollbackResults::StoreMasterRollbackResults(StoreNodeMaster& master, const TimestampValue& target,
                                                       StoreImpl& store, const TimestampValue& eldest,
                                                       const Channel& channel)
    : StoreMasterWriteResults(master, target, false), store_(store), eldest_(eldest), channel_(channel) {}

StoreMasterRollbackResults::~StoreMasterRollbackResults() = default;

int StoreMasterRollbackResults::OnBinary(const Binary& body, Channel&) {
    BinaryReader reader(body);
    TimestampValue read;
    const HRESULT rc = read.FullRead(store_, reader);
    if (FAILED(rc)) return rc;
    // Starting from 40, answers of 35 and 50 leave 35 for the rollback.
    if (store_.Compare(read, eldest_) < 0) eldest_ = read;
    return 0;
}

int StoreMasterRollbackResults::Join() {
    if (done_) return 0;
    // Set before phase 2 goes out, because this same object receives its answers and Join then
    // runs once more.
    done_ = true;
    HRESULT rc;
    {
        StoreImpl::ScopedLock lock(store_, 1);
        rc = store_.Rollback(timestamp_, eldest_);
    }
    // Phase 2 goes out in every case: on a failure it carries no new version,
    // and the other masters only release what they hold since phase 1.
    const HRESULT sent =
        master_.BroadcastRollback(timestamp_, FAILED(rc) ? TimestampValue() : eldest_, 2, this, nullptr);
    if (FAILED(sent) && SUCCEEDED(rc)) return sent;
    BinaryWriter writer(17);
    if (!writer.WriteUint8(StoreOp::Reply) || !writer.WriteInt32(rc) || FAILED(eldest_.Write(writer)))
        return E_OUTOFMEMORY;
    return channel_.AnswerBinary(writer.CreateBinary(true));
}

}  // namespace QZ

// The operations through which a slave store forwards to its master what it
// cannot do alone.  The store engine calls them with its store lock held as
// each operation's comment in the engine says.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/QZResult.h"
#include "store/engine/QZKey.h"
#include "store/engine/QZStorePointer.h"
#include "store/engine/QZTimestampValue.h"
#include "store/nodes/QZStoreNode.h"

namespace QZ {

class BatchImpl;
class SnapshotImpl;
class TimestampImpl;

class StoreNodeSlave : public StoreNode {
public:
    virtual HRESULT Get(std::uint64_t key, const TimestampValue& at, StorePointer*& cell) = 0;
    virtual HRESULT Put(std::uint64_t key, StorePointer& cell, TimestampImpl* timestamp, StorePointer* displaced) = 0;
    virtual HRESULT Commit(BatchImpl& batch, TimestampImpl* timestamp, KeyIndex& displaced) = 0;
    virtual HRESULT Rollback(const TimestampValue& target, TimestampValue& created) = 0;
    virtual HRESULT FillSnapshot(SnapshotImpl& snapshot) = 0;
    virtual HRESULT MoveSnapshot(bool previous, const TimestampValue& at, KeyIndex& index, bool allKeys,
                                 TimestampValue& reached) = 0;
    virtual HRESULT LastSnapshot(const TimestampValue& at, KeyIndex& index, bool allKeys, TimestampValue& reached,
                                 std::vector<Key>& changed) = 0;
    virtual HRESULT SetPersistent(const TimestampValue& value) = 0;
    virtual HRESULT CreateKeys(unsigned long n, std::uint64_t& last, const char* name) = 0;
    // 1 when there was nothing to report.
    virtual HRESULT SetEldest(TimestampValue& value, bool onlyIfOlder, bool lock) = 0;
    virtual HRESULT UpdateGlobalData(TimestampValue& begin, TimestampValue& end) = 0;
    virtual HRESULT GetOldestTimestamp(TimestampValue& value) = 0;
    virtual HRESULT GetTimestampValues(const TimestampValue& first, const TimestampValue& second,
                                       std::vector<TimestampValue>& out, const std::vector<Key>* keys) = 0;
    virtual HRESULT WaitMastersAnswers(const TimestampValue& value, bool barrier) = 0;
    virtual bool IsMasterDistant() const = 0;
    // Sends what was deferred while the store lock was held.
    virtual void UnlockTask() = 0;
};

}  // namespace QZ

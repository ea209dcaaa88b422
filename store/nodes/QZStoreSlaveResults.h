// The answer receivers of a slave store's writes: a put or a commit goes to
// the master through one of them; it hands the version the master gave to
// the caller's timestamp and, once every answer of the request was handled,
// wakes the application thread that waits for it.  OnBinary and the
// destructors run on the slave node's compute thread.
#pragma once

#include <cstdint>
#include <memory>

#include "store/engine/QZStorePointer.h"
#include "store/nodes/QZStoreMasterResults.h"

namespace QZ {

class Semaphore;
class StoreSlaveNode;
class TimestampImpl;

class StoreSlaveWriteResults : public StoreNodeResults {
public:
    // Takes one reference on timestamp (may be null).
    StoreSlaveWriteResults(StoreSlaveNode& slave, TimestampImpl* timestamp, std::shared_ptr<Semaphore> semaphore);
    // The master's answer: the reply code and the version of the write.
    // E_FAIL for a second answer or one that cannot be read (the timestamp
    // then keeps no version).
    int OnBinary(const Binary& answer, Channel& channel) override;

protected:
    ~StoreSlaveWriteResults() override;
    StoreSlaveNode& slave_;

private:
    TimestampImpl* timestamp_;  // compute thread once sent; null after the answer
    // Shared with the caller, who may have stopped waiting (a bounded wait).
    std::shared_ptr<Semaphore> semaphore_;
};

// The caller keeps the put cell and the cell it displaced until the wait
// ends, and files the displaced one in the history itself: that needs the
// store's write lock, which the waiting thread holds.
class StoreSlavePutResults : public StoreSlaveWriteResults {
public:
    StoreSlavePutResults(StoreSlaveNode& slave, std::uint64_t key, TimestampImpl* timestamp,
                         std::shared_ptr<Semaphore> semaphore)
        : StoreSlaveWriteResults(slave, timestamp, std::move(semaphore)), key_(key) {}
    std::uint64_t GetKey() const { return key_; }

protected:
    ~StoreSlavePutResults() override = default;

private:
    std::uint64_t key_;
};

class StoreSlaveCommitResults : public StoreSlaveWriteResults {
public:
    StoreSlaveCommitResults(StoreSlaveNode& slave, TimestampImpl* timestamp, std::shared_ptr<Semaphore> semaphore)
        : StoreSlaveWriteResults(slave, timestamp, std::move(semaphore)) {}

protected:
    ~StoreSlaveCommitResults() override = default;
};

}  // namespace QZ

// The answer receivers of a slave store's writes: a put or a commit goes to
// the master through one of them; it keeps the version the master gave and,
// once every answer of the request was handled, wakes the application
// thread that waits for it.  That thread pins the version and hands it to
// its timestamp itself, with the store's write lock taken back: the receiver
// never touches the store.  OnBinary and the destructors run on the thread
// that reads the master's answers (the slave node's I/O thread, or its
// compute thread once an answer went that way): the answer skips a turn
// through the compute thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/platform/QZSemaphore.h"
#include "store/engine/QZStorePointer.h"
#include "store/engine/QZTimestampValue.h"
#include "store/nodes/QZStoreMasterResults.h"

namespace QZ {

class StoreSlaveNode;

// The end of one forwarded request, told by the thread handling its answers
// to the one application thread waiting for it.  The waiter first looks for
// the end for a short while, leaving the processor to others between looks,
// and blocks only if it has not come: most answers arrive within that time,
// and an end that finds no one blocked wakes no one.  Waking a blocked
// waiter was the largest cost of the thread reading the answers when many
// application threads share one slave (over half of its time).
class StoreAnswerWait {
public:
    // How long the waiter looks before it blocks.
    static constexpr int kLookMicroseconds = 300;

    // The thread handling the answers, once.
    void End();
    // The waiter, once: S_OK when the end came, E_ABORT when none came within
    // timeoutMs (-1: no limit; the end may still come later and then wakes
    // no one).
    HRESULT Wait(int timeoutMs);

private:
    enum : int { kPending, kEnded, kBlocked };
    std::atomic<int> state_{kPending};
    Semaphore semaphore_;  // signalled only when the waiter announced it blocks
};

// What a write's receiver and its caller share: the caller may stop waiting
// (a bounded wait) before the receiver goes.  value and answered are written
// by the thread handling the answers before the end is told, and read by the
// caller only after its wait succeeded.
struct StoreSlaveWriteAnswer {
    StoreAnswerWait end;
    TimestampValue value;
    bool answered = false;
};

class StoreSlaveWriteResults : public StoreNodeResults {
public:
    // wantsVersion: the caller asked for the write's version.
    StoreSlaveWriteResults(StoreSlaveNode& slave, bool wantsVersion, std::shared_ptr<StoreSlaveWriteAnswer> answer);
    // The master's answer: the reply code and the version of the write.
    // E_FAIL when no version was asked for, for a second answer, or for one
    // that cannot be read (the caller's timestamp then keeps no version).
    int OnBinary(const Binary& answer, Channel& channel) override;
    bool AnswersOnAnyThread() const override { return true; }

protected:
    ~StoreSlaveWriteResults() override;
    StoreSlaveNode& slave_;

private:
    bool waiting_;  // the thread handling the answers, one at a time: a version is still expected
    std::shared_ptr<StoreSlaveWriteAnswer> answer_;
};

// The caller keeps the put cell and the cell it displaced until the wait
// ends, and files the displaced one in the history itself, once it holds
// the store's write lock again.
class StoreSlavePutResults : public StoreSlaveWriteResults {
public:
    StoreSlavePutResults(StoreSlaveNode& slave, std::uint64_t key, bool wantsVersion,
                         std::shared_ptr<StoreSlaveWriteAnswer> answer)
        : StoreSlaveWriteResults(slave, wantsVersion, std::move(answer)), key_(key) {}
    std::uint64_t GetKey() const { return key_; }

protected:
    ~StoreSlavePutResults() override = default;

private:
    std::uint64_t key_;
};

class StoreSlaveCommitResults : public StoreSlaveWriteResults {
public:
    StoreSlaveCommitResults(StoreSlaveNode& slave, bool wantsVersion, std::shared_ptr<StoreSlaveWriteAnswer> answer)
        : StoreSlaveWriteResults(slave, wantsVersion, std::move(answer)) {}

protected:
    ~StoreSlaveCommitResults() override = default;
};

}  // namespace QZ

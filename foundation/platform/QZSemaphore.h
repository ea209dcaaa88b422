// Counting semaphore local to the process, count 0 at creation.  Waiters are
// woken first in, first out: a signal goes straight to the longest waiter, so
// a thread arriving later cannot take it first.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/QZResult.h"

namespace QZ {

// Meant for many threads at once: waiters block, others signal.
class Semaphore {
public:
    Semaphore() = default;
    ~Semaphore() = default;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Blocks until the count is positive and takes one; S_OK.
    HRESULT Wait();
    // The same, waiting at most ms milliseconds: E_ABORT when the time ran out.
    // A negative time-out waits without limit.
    HRESULT TimedWait(int ms);
    // Raises the count by one, waking the longest waiter; S_OK.
    HRESULT Signal();
    // Threads blocked in Wait or TimedWait right now.
    size_t WaitingCount();

private:
    // A blocked thread.  Its condition variable is shared: a signaller
    // wakes it after letting go of the mutex (a thread woken under the lock
    // would at once block on it again), which may be after the waiter has
    // seen its flag and left.
    struct Waiter {
        std::shared_ptr<std::condition_variable> wake;
        Waiter* next = nullptr;
        bool signalled = false;
    };
    HRESULT WaitUntil(const std::chrono::steady_clock::time_point* deadline);
    void Unlink(Waiter* w) noexcept;

    std::mutex mutex_;
    // Under mutex_: signals not yet taken, and the queue of blocked waiters
    // (each lives on its waiting thread's stack).
    uint64_t count_ = 0;
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

}  // namespace QZ

#include "foundation/platform/QZSemaphore.h"

namespace QZ {

HRESULT Semaphore::Wait() { return WaitUntil(nullptr); }

HRESULT Semaphore::TimedWait(int ms) {
    if (ms < 0) return WaitUntil(nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return WaitUntil(&deadline);
}

namespace {

// One condition variable per thread, used by each of its waits in turn.  A
// late notification from an earlier wait only makes a later one look at its
// flag again.  A thread's objects are destroyed before the process's at
// exit, and the waits of static destructors (a log sink flushing to its
// logger node) run after that: once the thread's own one is gone, each
// wait gets a fresh one.
thread_local bool t_wakeGone = false;  // trivially destructible: readable to the thread's very end

struct ThreadWake {
    std::shared_ptr<std::condition_variable> wake = std::make_shared<std::condition_variable>();
    ~ThreadWake() { t_wakeGone = true; }
};

std::shared_ptr<std::condition_variable> threadWake() {
    if (t_wakeGone) return std::make_shared<std::condition_variable>();
    thread_local ThreadWake own;
    return own.wake;
}

}  // namespace

HRESULT Semaphore::Signal() {
    std::shared_ptr<std::condition_variable> wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Waiter* w = head_) {
            head_ = w->next;
            if (!head_) tail_ = nullptr;
            w->signalled = true;
            wake = w->wake;
        } else {
            ++count_;
        }
    }
    // Outside the lock: the woken thread takes the mutex at once.  The
    // shared pointer keeps the condition variable alive should the waiter
    // have seen its flag and left already.
    if (wake) wake->notify_one();
    return S_OK;
}

HRESULT Semaphore::WaitUntil(const std::chrono::steady_clock::time_point* deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (count_ > 0 && !head_) {
        --count_;
        return S_OK;
    }
    Waiter self;
    self.wake = threadWake();
    if (tail_) {
        tail_->next = &self;
    } else {
        head_ = &self;
    }
    tail_ = &self;
    while (!self.signalled) {
        if (!deadline) {
            self.wake->wait(lock);
        } else if (self.wake->wait_until(lock, *deadline) == std::cv_status::timeout && !self.signalled) {
            Unlink(&self);
            return E_ABORT;
        }
    }
    return S_OK;
}

size_t Semaphore::WaitingCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (Waiter* it = head_; it; it = it->next) ++n;
    return n;
}

void Semaphore::Unlink(Waiter* w) noexcept {
    Waiter* prev = nullptr;
    for (Waiter* it = head_; it; prev = it, it = it->next) {
        if (it != w) continue;
        if (prev) {
            prev->next = it->next;
        } else {
            head_ = it->next;
        }
        if (tail_ == it) tail_ = prev;
        return;
    }
}

}  // namespace QZ

#include "foundation/platform/QZSemaphore.h"

namespace QZ {

HRESULT Semaphore::Wait() { return WaitUntil(nullptr); }

HRESULT Semaphore::TimedWait(int ms) {
    if (ms < 0) return WaitUntil(nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return WaitUntil(&deadline);
}

HRESULT Semaphore::Signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Waiter* w = head_) {
        head_ = w->next;
        if (!head_) tail_ = nullptr;
        w->signalled = true;
        // Notify under the lock: the waiter's condition variable lives on its
        // stack and disappears as soon as it sees the flag.
        w->wake.notify_one();
    } else {
        ++count_;
    }
    return S_OK;
}

HRESULT Semaphore::WaitUntil(const std::chrono::steady_clock::time_point* deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (count_ > 0 && !head_) {
        --count_;
        return S_OK;
    }
    Waiter self;
    if (tail_) {
        tail_->next = &self;
    } else {
        head_ = &self;
    }
    tail_ = &self;
    while (!self.signalled) {
        if (!deadline) {
            self.wake.wait(lock);
        } else if (self.wake.wait_until(lock, *deadline) == std::cv_status::timeout && !self.signalled) {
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

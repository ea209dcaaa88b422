// What a thread blocked in a send-and-wait sleeps on: a semaphore and the value it is woken with.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/QZResult.h"
#include "foundation/platform/QZSemaphore.h"

namespace QZ {

// Shared (std::shared_ptr) by the waiting caller and the receiver that wakes
// it; whichever lets go last frees it.  Any thread.
//
// A caller whose wait timed out abandons the data: from then on the
// receiver drops the answers it still gets, so nothing the caller handed
// over (a callback holding references into its frame) runs after the
// caller returned.
class SignalerData {
 public:
  SignalerData() = default;
  SignalerData(const SignalerData&) = delete;
  SignalerData& operator=(const SignalerData&) = delete;

  // Stores v, then wakes one waiter (or lets the next wait pass at once).
  int Signal(int v) {
    value_.store(v);
    {
      std::lock_guard<std::mutex> g(mutex_);
      signalled_ = true;
    }
    const int rc = semaphore_.Signal();
    posted_.store(true, std::memory_order_release);
    return rc;
  }
  // True once Signal raised the semaphore: a wait then passes at once.
  bool IsPosted() const { return posted_.load(std::memory_order_acquire); }
  int Wait() { return semaphore_.Wait(); }
  // False only when ms milliseconds passed without a signal.
  bool TimedWait(int ms) { return semaphore_.TimedWait(ms) != E_ABORT; }
  int GetValue() const { return value_.load(); }

  // The caller gives up waiting.  False when the signal came first (the
  // request ended after all); otherwise true, once no answer is being
  // handed over any more, and every later answer is dropped.
  bool Abandon() {
    std::lock_guard<std::mutex> g(mutex_);
    if (signalled_) return false;
    abandoned_ = true;
    return true;
  }
  // Runs deliver (one answer to the caller's code) unless the caller
  // abandoned the wait; then S_FALSE, as for an answer nobody waits for.
  // Abandon waits for a delivery in progress, so deliver must not wait on
  // the caller's thread.
  template <class Deliver>
  int DeliverUnlessAbandoned(const Deliver& deliver) {
    std::lock_guard<std::mutex> g(mutex_);
    if (abandoned_) return S_FALSE;
    return deliver();
  }

 private:
  Semaphore semaphore_;
  std::atomic<std::int32_t> value_{0};
  std::atomic<bool> posted_{false};  // set after the semaphore was raised
  std::mutex mutex_;        // guards the two flags; held while an answer is delivered
  bool signalled_ = false;  // under mutex_
  bool abandoned_ = false;  // under mutex_
};

}  // namespace QZ

// What a thread blocked in a send-and-wait sleeps on: a semaphore and the value it is woken with.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/QZResult.h"
#include "foundation/platform/QZSemaphore.h"

namespace QZ {

// Shared (std::shared_ptr) by the waiting caller and the receiver that wakes
// it; whichever lets go last frees it.  Any thread.
class SignalerData {
 public:
  SignalerData() = default;
  SignalerData(const SignalerData&) = delete;
  SignalerData& operator=(const SignalerData&) = delete;

  // Stores v, then wakes one waiter (or lets the next wait pass at once).
  int Signal(int v) {
    value_.store(v);
    return semaphore_.Signal();
  }
  int Wait() { return semaphore_.Wait(); }
  // False only when ms milliseconds passed without a signal.
  bool TimedWait(int ms) { return semaphore_.TimedWait(ms) != E_ABORT; }
  int GetValue() const { return value_.load(); }

 private:
  Semaphore semaphore_;
  std::atomic<std::int32_t> value_{0};
};

}  // namespace QZ

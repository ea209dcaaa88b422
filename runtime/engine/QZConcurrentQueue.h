// Multi-producer, single-consumer queue of untyped pointers, optionally blocking the consumer while empty.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace QZ {

class Semaphore;

namespace details {

// All state is under the mutex; the blocking wait is on the semaphore outside
// it.  The consumer takes what is queued without touching the semaphore and
// waits on it only when the queue is empty; a push signals it only when the
// consumer announced such a wait, and the stop always does.  A busy consumer
// therefore costs no system call per item.
class ConcurrentQueue {
 public:
  explicit ConcurrentQueue(bool blocking);
  ~ConcurrentQueue();  // frees the storage, not the queued items
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  // False when the queue is stopped: the item stays the caller's.
  bool Push(void* item);
  bool PushFront(void* item);
  // item is the popped pointer or null; false once the queue is stopped.
  // After a stop the consumer never blocks again.
  bool Pop(void*& item);
  // True when this call stopped the queue.
  bool Stop();
  bool Empty();
  std::size_t Size();

 private:
  void WakeConsumer();  // under mutex_

  std::mutex mutex_;
  std::unique_ptr<Semaphore> semaphore_;  // blocking mode only; the consumer drops it after the stop
  std::deque<void*> items_;               // under mutex_
  bool stopped_ = false;                  // under mutex_
  bool waiting_ = false;                  // under mutex_: the consumer sleeps or is about to
};

}  // namespace details
}  // namespace QZ

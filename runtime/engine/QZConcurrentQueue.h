// Multi-producer, single-consumer queue of untyped pointers, optionally blocking the consumer while empty.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace QZ::details {

// All state is under the mutex.  The consumer takes what is queued without
// blocking and sleeps only when the queue is empty; a push wakes it only when
// it announced such a sleep (and after the mutex is released, so the woken
// consumer does not block on it at once); the stop always wakes it.  A busy
// consumer therefore costs no system call per item.
class ConcurrentQueue {
 public:
  explicit ConcurrentQueue(bool blocking) : blocking_(blocking) {}
  ~ConcurrentQueue() = default;  // frees the storage, not the queued items
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  // False when the queue is stopped: the item stays the caller's.
  bool Push(void* item) { return Add(item, false); }
  bool PushFront(void* item) { return Add(item, true); }
  // item is the popped pointer or null; false once the queue is stopped.
  // In blocking mode waits while the queue is empty and not stopped; after
  // the stop the consumer never blocks again.
  bool Pop(void*& item);
  // True when this call stopped the queue.
  bool Stop();
  bool Empty();
  std::size_t Size();

 private:
  bool Add(void* item, bool front);

  const bool blocking_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<void*> items_;  // under mutex_
  bool stopped_ = false;     // under mutex_
  bool waiting_ = false;     // under mutex_: the consumer sleeps or is about to
};

}  // namespace QZ::details

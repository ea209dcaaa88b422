// Multi-producer, single-consumer queue of untyped pointers, optionally blocking the consumer while empty.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace QZ::details {

// Producers append under the queue's mutex.  The consumer takes everything
// queued in one go (one lock per batch, not per item) and pops the batch
// without the producers' lock; an item pushed to the front goes before the
// batch too.  The consumer sleeps only when nothing is queued; a push wakes
// it only when it announced such a sleep (and after the mutex is released,
// so the woken consumer does not block on it at once); the stop always wakes
// it.  A busy consumer therefore costs no system call per item.  Before it
// sleeps, a blocking consumer watches the queue for kWatch, giving its
// processor away at each turn (so a producer that shares it runs): an item
// that follows soon after the last one, as an answer follows a request, is
// then taken without a wake-up, which costs tens of microseconds where idle
// processors are woken by their host.
class ConcurrentQueue {
 public:
  explicit ConcurrentQueue(bool blocking) : blocking_(blocking) {}
  ~ConcurrentQueue() = default;  // frees the storage, not the queued items
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  // False when the queue is stopped: the item stays the caller's.
  bool Push(void* item) { return Add(item, false, true); }
  bool PushFront(void* item) { return Add(item, true, true); }
  // The same without waking the consumer: the caller calls Wake once its
  // burst of pushes is queued.
  bool PushQuiet(void* item, bool front) { return Add(item, front, false); }
  // Wakes the consumer when it sleeps and items are queued.
  void Wake();
  // True while the consumer sleeps in Pop (a snapshot).
  bool ConsumerSleeps() {
    std::lock_guard<std::mutex> g(mutex_);
    return waiting_;
  }
  // item is the popped pointer or null; false once the queue is stopped.
  // In blocking mode waits while the queue is empty and not stopped; after
  // the stop the consumer never blocks again.  One consumer at a time.
  bool Pop(void*& item);
  // True when this call stopped the queue.
  bool Stop();
  bool Empty() const { return Size() == 0; }
  std::size_t Size() const {
    // Popped first: an item is counted pushed before it can be popped.
    const std::size_t popped = popped_.load(std::memory_order_acquire);
    return pushed_.load(std::memory_order_acquire) - popped;
  }

 private:
  bool Add(void* item, bool front, bool wakeConsumer);
  // Consumer, before a sleep: yields until an item comes, the queue stops
  // or kWatch has passed.
  void Watch();
  static constexpr std::chrono::microseconds kWatch{50};
  // Consumer, under consumer_: moves what producers queued into taken_
  // (front items first), blocking while there is none when wait is set.
  void Refill(bool wait);

  const bool blocking_;
  // Producers' side.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<void*> items_;               // under mutex_
  std::deque<void*> front_;               // under mutex_: pushed to the front, newest first
  bool waiting_ = false;                  // under mutex_: the consumer sleeps or is about to
  std::atomic<bool> stopped_{false};      // written under mutex_
  std::atomic<std::size_t> pushed_{0};    // written under mutex_: items ever accepted
  // Read by every Pop, written only by a push to the front and the refill
  // after it: a line of its own, which the producers' pushes leave alone.
  alignas(64) std::atomic<bool> hasFront_{false};  // written under mutex_: front_ is not empty
  // Consumer's side.
  alignas(64) std::mutex consumer_;       // one Pop at a time; never contended by producers
  std::deque<void*> taken_;               // under consumer_: a batch taken from items_
  std::atomic<std::size_t> popped_{0};    // written under consumer_: items ever popped
};

}  // namespace QZ::details

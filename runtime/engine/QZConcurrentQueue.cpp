/*
 * Moves untyped pointers from many producers to one consumer through two stages. Pushes land in
 * items_ or front_ under mutex_, and Refill carries both over to taken_, which Pop drains under
 * consumer_ alone. Pop takes consumer_ before mutex_, while producers take only mutex_. The flag
 * waiting_ links the sides: Refill raises it before sleeping, and whoever lowers it owes the
 * notify.
 */
#include "runtime/engine/QZConcurrentQueue.h"

#include "runtime/engine/QZWatch.h"

namespace QZ::details {

bool ConcurrentQueue::Add(void* item, bool front, bool wakeConsumer) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (stopped_.load(std::memory_order_relaxed)) return false;
    if (front) {
      front_.push_front(item);
      hasFront_.store(true, std::memory_order_release);
    } else {
      items_.push_back(item);
    }
    // Load and store suffice because mutex_ serializes the writers; counting before the unlock
    // keeps popped_ from overtaking pushed_.
    pushed_.store(pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (wakeConsumer) {
      wake = waiting_;
      // Claims the wake-up, so further pushes do not notify again before the consumer runs.
      waiting_ = false;
    }
  }
  if (wake) wake_.notify_one();
  return true;
}

void ConcurrentQueue::Wake() {
  bool wake;
  {
    std::lock_guard<std::mutex> g(mutex_);
    wake = waiting_ && !(items_.empty() && front_.empty());
    if (wake) waiting_ = false;
  }
  if (wake) wake_.notify_one();
}

void ConcurrentQueue::Refill(bool wait) {
  std::unique_lock<std::mutex> g(mutex_);
  if (wait) {
    // Rechecked after each wake-up, since a condition variable may return spuriously.
    while (items_.empty() && front_.empty() && !stopped_.load(std::memory_order_relaxed)) {
      waiting_ = true;
      wake_.wait(g);
    }
    waiting_ = false;
  }
  // Front items go before the batch, the newest first.
  for (auto it = front_.rbegin(); it != front_.rend(); ++it) taken_.push_front(*it);
  front_.clear();
  hasFront_.store(false, std::memory_order_relaxed);
  if (taken_.empty())
    taken_.swap(items_);  // keeps both deques' storage in use
  else {
    taken_.insert(taken_.end(), items_.begin(), items_.end());
    items_.clear();
  }
}

void ConcurrentQueue::Watch() {
  watchBeforeSleep([this] { return Size() != 0 || stopped_.load(std::memory_order_relaxed); }, kWatch);
}

bool ConcurrentQueue::Pop(void*& item) {
  std::lock_guard<std::mutex> c(consumer_);
  if (blocking_ && taken_.empty() && Size() == 0) Watch();
  // An item pushed to the front passes the batch taken before it.
  if (taken_.empty() || hasFront_.load(std::memory_order_acquire)) Refill(blocking_ && taken_.empty());
  item = nullptr;
  if (!taken_.empty()) {
    item = taken_.front();
    taken_.pop_front();
    popped_.store(popped_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  // Independent of item: after a stop, leftover items still come out while this returns false, so
  // a draining caller must test item instead.
  return !stopped_.load(std::memory_order_acquire);
}

bool ConcurrentQueue::Stop() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (stopped_.load(std::memory_order_relaxed)) return false;
    stopped_.store(true, std::memory_order_release);
    waiting_ = false;
  }
  wake_.notify_all();
  return true;
}

}  // namespace QZ::details

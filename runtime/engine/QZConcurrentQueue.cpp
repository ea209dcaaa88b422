#include "runtime/engine/QZConcurrentQueue.h"

namespace QZ::details {

bool ConcurrentQueue::Add(void* item, bool front) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (stopped_) return false;
    if (front)
      items_.push_front(item);
    else
      items_.push_back(item);
    wake = waiting_;
    waiting_ = false;
  }
  if (wake) wake_.notify_one();
  return true;
}

bool ConcurrentQueue::Pop(void*& item) {
  std::unique_lock<std::mutex> g(mutex_);
  if (blocking_) {
    while (items_.empty() && !stopped_) {
      waiting_ = true;
      wake_.wait(g);
    }
    waiting_ = false;
  }
  item = nullptr;
  if (!items_.empty()) {
    item = items_.front();
    items_.pop_front();
  }
  return !stopped_;
}

bool ConcurrentQueue::Stop() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (stopped_) return false;
    stopped_ = true;
    waiting_ = false;
  }
  wake_.notify_all();
  return true;
}

bool ConcurrentQueue::Empty() {
  std::lock_guard<std::mutex> g(mutex_);
  return items_.empty();
}

std::size_t ConcurrentQueue::Size() {
  std::lock_guard<std::mutex> g(mutex_);
  return items_.size();
}

}  // namespace QZ::details

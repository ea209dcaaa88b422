#include "runtime/engine/QZConcurrentQueue.h"

#include "foundation/platform/QZSemaphore.h"

namespace QZ::details {

ConcurrentQueue::ConcurrentQueue(bool blocking) {
  if (blocking) semaphore_ = std::make_unique<Semaphore>();
}

ConcurrentQueue::~ConcurrentQueue() = default;

bool ConcurrentQueue::Push(void* item) {
  std::lock_guard<std::mutex> g(mutex_);
  if (stopped_) return false;
  items_.push_back(item);
  WakeConsumer();
  return true;
}

bool ConcurrentQueue::PushFront(void* item) {
  std::lock_guard<std::mutex> g(mutex_);
  if (stopped_) return false;
  items_.push_front(item);
  WakeConsumer();
  return true;
}

void ConcurrentQueue::WakeConsumer() {
  if (waiting_ && semaphore_) {
    waiting_ = false;
    semaphore_->Signal();
  }
}

bool ConcurrentQueue::Pop(void*& item) {
  // Only the consumer touches semaphore_ outside the mutex; producers signal
  // it under the mutex and never after the stop, so releasing it here (after
  // the stop) cannot race with them.
  Semaphore* sem = nullptr;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!stopped_ && items_.empty() && semaphore_) {
      sem = semaphore_.get();
      waiting_ = true;
    }
  }
  if (sem) sem->Wait();
  std::lock_guard<std::mutex> g(mutex_);
  item = nullptr;
  if (!items_.empty()) {
    item = items_.front();
    items_.pop_front();
  }
  if (stopped_) {
    semaphore_.reset();
    return false;
  }
  return true;
}

bool ConcurrentQueue::Stop() {
  std::lock_guard<std::mutex> g(mutex_);
  if (stopped_) return false;
  if (semaphore_) semaphore_->Signal();
  waiting_ = false;
  stopped_ = true;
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

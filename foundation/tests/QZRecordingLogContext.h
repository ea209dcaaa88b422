// Test double: a slot table whose 102 slots record every call as texts.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logging/QZEventArgumentText.h"
#include "foundation/logging/QZLogContext.h"

namespace QZ::testing {

struct RecordedEvent {
  int slot;
  std::vector<std::string> values;
};

class RecordingLogContext : public LogContextImpl {
 public:
  // `destroyed` (when given) is set by the destructor.
  explicit RecordingLogContext(std::atomic<bool>* destroyed = nullptr) : destroyed_(destroyed) {
    fill(std::make_index_sequence<kEventCount>{});
  }
  ~RecordingLogContext() override {
    alive_ = false;
    if (destroyed_) destroyed_->store(true);
  }

  void Flush() override { ++flushes; }
  void Sync() override { ++syncs; }
  void Invalidate() override { ++invalidations; }

  std::vector<RecordedEvent> Take() {
    std::lock_guard<std::mutex> g(lock_);
    return std::exchange(events_, {});
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> g(lock_);
    return events_.size();
  }
  // Clears slot I, as a provider without that event would.
  template <std::size_t I>
  void Clear() {
    Slot<I>() = nullptr;
  }

  std::atomic<int> flushes{0}, syncs{0}, invalidations{0};
  std::atomic<bool> alive_{true};  // false once destroyed: a call after that is a fault

 private:
  template <std::size_t I, class F>
  struct Maker;
  template <std::size_t I, class... A>
  struct Maker<I, void(A...)> {
    static EventSlot<I> Make(RecordingLogContext* self) {
      return [self](A... args) {
        if (!self->alive_.load()) std::abort();
        auto values = EventArgumentText::Render(kEventCatalogue[I], args...);
        std::lock_guard<std::mutex> g(self->lock_);
        self->events_.push_back({static_cast<int>(I), std::move(values)});
      };
    }
  };
  template <std::size_t... I>
  void fill(std::index_sequence<I...>) {
    ((Slot<I>() = Maker<I, typename EventTraits<I>::Function>::Make(this)), ...);
  }

  std::atomic<bool>* destroyed_;
  std::mutex lock_;
  std::vector<RecordedEvent> events_;  // guarded by lock_
};

// Installs a recording table as the default context for the life of the object.
struct RecordingScope {
  std::shared_ptr<LogContext> context;
  RecordingLogContext* table;
  RecordingScope() {
    auto impl = std::make_unique<RecordingLogContext>();
    table = impl.get();
    context = std::make_shared<LogContext>(std::move(impl));
    LogContext::SetDefaultLogContext(context);
  }
  ~RecordingScope() { LogContext::SetDefaultLogContext(nullptr); }
};

}  // namespace QZ::testing

// The timer queue of one engine: messages scheduled for a due time on the framework clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "runtime/engine/QZInputs.h"

namespace JSON {
class JOStream;
}

namespace QZ {

class Engine;
class NodeInterpreter;
class TraceContext;

// Any thread adds and removes; the I/O thread pushes due events.  Due
// events are taken out under the mutex and handed to the engine after it is
// released, so their handling may add or remove timers.
class DelayedEvents {
 public:
  struct Event {
    std::string name;
    std::uint64_t id;
    Input input;
  };

  // The id of an event added without one: ClientId::From(0, -1).
  static constexpr std::uint64_t kNoId = 0x00000000FFFFFFFFull;

  void Add(const char* name, double due, const TraceContext& trace);
  void Add(const char* name, std::uint64_t id, double due, const TraceContext& trace);
  void Add(const JSON::JOStream& message, double due, const TraceContext& trace);
  void Add(std::uint64_t id, const JSON::JOStream& message, double due, const TraceContext& trace);
  void Add(const char* name, std::uint64_t id, Input&& input, double due);
  void Remove(const char* name, std::uint64_t id);
  // Hands every event due strictly before now to the engine's input path.
  void Push(double now, Engine& engine, NodeInterpreter& interpreter);
  // The earliest due time, or a negative value when nothing is scheduled.
  double NextDue();
  std::size_t Size();
  // Called (outside the lock) whenever an added event becomes the earliest,
  // so that an idle I/O loop stops waiting on an older due time; set once
  // by the engine before the queue is shared.
  void SetNotify(std::function<void()> notify) { notify_ = std::move(notify); }

 private:
  std::function<void()> notify_;
  std::mutex mutex_;
  std::multimap<double, Event> events_;  // under mutex_; equal due times keep their order
};

}  // namespace QZ

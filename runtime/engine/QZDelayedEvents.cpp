/*
 * Keeps messages in a multimap ordered by due time until the I/O loop collects them. The Add
 * overloads build an internal Input and end in the one that inserts it; Push later moves the due
 * ones out and feeds them to the engine. Name and id serve only to find events for Remove.
 */
#include "runtime/engine/QZDelayedEvents.h"

#include <vector>

#include "foundation/header/QZHeader.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/transport/QZFrame.h"

namespace QZ {
namespace {

Input makeInput(const JSON::JOStream& message, const TraceContext& trace) {
  std::shared_ptr<Extensions> ext;
  // Without a trace the extensions stay null.
  if (trace) {
    ext = std::make_shared<Extensions>();
    ext->flags = 1;
    ext->traceContext = trace;
  }
  return Input(Client::Internal(), toHeader(false), message.ToMessage(), std::move(ext));
}

std::string nameOf(const JSON::JOStream& message) {
  JSON::JIStream reader(message);
  return reader.ReadStringView("_").ToString();
}

}  // namespace

void DelayedEvents::Add(const char* name, double due, const TraceContext& trace) {
  JSON::JOStream message;
  message.Add("_", name);
  Add(name, kNoId, makeInput(message, trace), due);
}

void DelayedEvents::Add(const char* name, std::uint64_t id, double due, const TraceContext& trace) {
  JSON::JOStream message;
  message.Add("_", name);
  // The id goes into the message for its handler and into the event for Remove.
  ClientId::Serialize(message, id);
  Add(name, id, makeInput(message, trace), due);
}

void DelayedEvents::Add(const JSON::JOStream& message, double due, const TraceContext& trace) {
  Add(kNoId, message, due, trace);
}

// The name is read back from the message's "_" field, so Remove can match it; the id is not
// written into the message.
void DelayedEvents::Add(std::uint64_t id, const JSON::JOStream& message, double due, const TraceContext& trace) {
  Add(nameOf(message).c_str(), id, makeInput(message, trace), due);
}

void DelayedEvents::Add(const char* name, std::uint64_t id, Input&& input, double due) {
  bool earliest;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Equal keys insert behind existing ones: with 5.0 first, another 5.0 does not notify, but 4.9
    // does.
    const auto added = events_.emplace(due, Event{name ? name : "", id, std::move(input)});
    earliest = added == events_.begin();
  }
  if (earliest && notify_) notify_();
}

// Erases every event matching both name and id, duplicates included; a null name counts as empty,
// as in Add. Events that Push has already taken out are beyond its reach.
void DelayedEvents::Remove(const char* name, std::uint64_t id) {
  std::string_view n(name ? name : "");
  std::lock_guard<std::mutex> g(mutex_);
  for (auto it = events_.begin(); it != events_.end();) {
    if (it->second.id == id && it->second.name == n)
      it = events_.erase(it);
    else
      ++it;
  }
}

void DelayedEvents::Push(double now, Engine& engine, NodeInterpreter& interpreter) {
  std::vector<Input> due;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = events_.begin();
    // Stops at the first event not yet due; one due exactly at now waits for a later call.
    for (; it != events_.end() && it->first < now; ++it) due.push_back(std::move(it->second.input));
    events_.erase(events_.begin(), it);
  }
  for (Input& input : due) engine.PushInput(input, &interpreter);
}

double DelayedEvents::NextDue() {
  std::lock_guard<std::mutex> g(mutex_);
  return events_.empty() ? -1.0 : events_.begin()->first;
}

std::size_t DelayedEvents::Size() {
  std::lock_guard<std::mutex> g(mutex_);
  return events_.size();
}

}  // namespace QZ

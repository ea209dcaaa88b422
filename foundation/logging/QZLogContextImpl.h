// The table of 102 event slots that a log provider fills: slot i holds the
// callable that carries event i (catalogue order) to its destination.
#pragma once

#include <functional>
#include <tuple>
#include <utility>

#include "foundation/logging/QZEventCatalogue.h"

namespace QZ {

namespace detail {
template <std::size_t... I>
auto makeSlotTuple(std::index_sequence<I...>) -> std::tuple<std::function<typename EventTraits<I>::Function>...>;
}  // namespace detail

// One std::function per event, with the event's argument list.
using EventSlots = decltype(detail::makeSlotTuple(std::make_index_sequence<kEventCount>{}));

template <std::size_t Slot>
using EventSlot = std::tuple_element_t<Slot, EventSlots>;

// Base of every slot table; a default-constructed one has every slot empty.
// Subclasses fill the slots in their constructor and never change them
// afterwards, so the slots are read without a lock from any thread.
class LogContextImpl {
 public:
  LogContextImpl() = default;
  LogContextImpl(const LogContextImpl&) = delete;
  LogContextImpl& operator=(const LogContextImpl&) = delete;
  virtual ~LogContextImpl();

  // Wait until what was emitted so far has been handled; no-op here.
  virtual void Flush() {}
  // Wait until what was emitted so far is on disk; no-op here.
  virtual void Sync() {}
  // The default context is being torn down at process exit; no-op here.
  virtual void Invalidate() {}

  template <std::size_t I>
  EventSlot<I>& Slot() {
    return std::get<I>(slots_);
  }
  template <std::size_t I>
  const EventSlot<I>& Slot() const {
    return std::get<I>(slots_);
  }

  // Number of slots that hold a callable.
  std::size_t FilledSlotCount() const;

 private:
  EventSlots slots_;
};

}  // namespace QZ

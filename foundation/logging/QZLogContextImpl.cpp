#include "foundation/logging/QZLogContextImpl.h"

namespace QZ {

namespace {
template <std::size_t... I>
void resetLastFirst(EventSlots& slots, std::index_sequence<I...>) {
  ((std::get<kEventCount - 1 - I>(slots) = nullptr), ...);
}
template <std::size_t... I>
std::size_t countFilled(const EventSlots& slots, std::index_sequence<I...>) {
  return (std::size_t{0} + ... + (std::get<I>(slots) ? 1u : 0u));
}
}  // namespace

LogContextImpl::~LogContextImpl() {
  // Slots go last first, so a slot may rely on the ones before it.
  resetLastFirst(slots_, std::make_index_sequence<kEventCount>{});
}

std::size_t LogContextImpl::FilledSlotCount() const {
  return countFilled(slots_, std::make_index_sequence<kEventCount>{});
}

}  // namespace QZ

/*
 * Admits bytes against a shared total without a lock.
 */
#include "runtime/transport/QZInflightBound.h"

namespace QZ {

bool InflightBound::Charge(std::size_t bytes) {
  std::size_t now = charged_.load(std::memory_order_relaxed);
  do {
    // The first test keeps the subtraction from wrapping; now + bytes could overflow.
    if (bytes > inAll_ || now > inAll_ - bytes) return false;
  } while (!charged_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace QZ

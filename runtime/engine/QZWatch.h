// The engines' short watch before a sleep: yield the processor while looking for a condition.
#pragma once

#include <chrono>
#include <thread>

namespace QZ {

// Yields until ready() holds or span has passed; ready()'s last value.
// Waking a thread that sleeps on another processor can cost tens of
// microseconds where idle processors are woken by their host, so a thread
// that expects its wake-up soon (an item after an item, an answer after a
// request) watches a short while first; each turn gives its processor to a
// thread that shares it.  The clock is read every few turns only: on some
// hosts reading it is a system call.
template <class Ready>
bool watchBeforeSleep(const Ready& ready, std::chrono::microseconds span) {
  constexpr int kTurnsPerLook = 8;
  const auto until = std::chrono::steady_clock::now() + span;
  for (int turn = 1; !ready(); ++turn) {
    std::this_thread::yield();
    if (turn % kTurnsPerLook == 0 && std::chrono::steady_clock::now() >= until) return ready();
  }
  return true;
}

}  // namespace QZ

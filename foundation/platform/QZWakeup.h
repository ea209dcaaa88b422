// Wake-up descriptor: lets any thread end another thread's timed wait early.
#pragma once

#include <atomic>
#include <cstddef>

namespace QZ {

// One readable descriptor (an eventfd on Linux, a pipe elsewhere) that a
// waiting thread polls beside its own descriptors.  Signals coalesce: many
// Signal calls before the next Wait cost one write.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Any thread: ends the current or the next Wait.
  void Signal();
  // Waits at most ms milliseconds (0: only looks) until Signal is called or
  // one of fds becomes readable.  Returns true when something arrived.
  bool Wait(int ms, const int* fds = nullptr, std::size_t nfds = 0);
  bool IsValid() const { return readFd_ >= 0; }
  // The descriptor that is readable from a Signal until the next Wait, for
  // a thread that polls it beside its own (-1 when none could be made).
  int ReadableFd() const { return readFd_; }

 private:
  void Drain();

  int readFd_ = -1;
  int writeFd_ = -1;  // equal to readFd_ for an eventfd
  std::atomic<bool> pending_{false};  // a signal was written and not drained yet
};

}  // namespace QZ

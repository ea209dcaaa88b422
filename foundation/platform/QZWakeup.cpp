/*
 * Turns a call from one thread into a readable descriptor that another thread's poll can see.
 * Signal writes to it, and Wait polls it together with the caller's descriptors, then empties it.
 */
#include "foundation/platform/QZWakeup.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace QZ {

Wakeup::Wakeup() {
#if defined(__linux__)
  readFd_ = writeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#else
  int fds[2];
  if (::pipe(fds) == 0) {
    for (int fd : fds) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
#endif
}

Wakeup::~Wakeup() {
  if (readFd_ >= 0) ::close(readFd_);
  // An eventfd serves both ends, and must be closed only once.
  if (writeFd_ >= 0 && writeFd_ != readFd_) ::close(writeFd_);
}

void Wakeup::Signal() {
  // The exchange lets just the first of several signals through to the write.
  if (writeFd_ < 0 || pending_.exchange(true)) return;
#if defined(__linux__)
  std::uint64_t one = 1;
  ssize_t r = ::write(writeFd_, &one, sizeof one);
#else
  char one = 1;
  ssize_t r = ::write(writeFd_, &one, 1);
#endif
  (void)r;  // a full pipe already holds a pending wake-up
}

void Wakeup::Drain() {
  // Cleared before reading: a Signal that races with the drain writes again.
  pending_.store(false);
  char buf[64];
  while (::read(readFd_, buf, sizeof buf) > 0) {
  }
}

bool Wakeup::Wait(int ms, const int* fds, std::size_t nfds) {
  pollfd local[8];
  std::vector<pollfd> heap;
  pollfd* set = local;
  // Up to seven caller descriptors fit on the stack beside the own one.
  if (nfds + 1 > sizeof local / sizeof local[0]) {
    heap.resize(nfds + 1);
    set = heap.data();
  }
  std::size_t n = 0;
  // Goes in first, so that set[0] below is this descriptor whenever it is valid.
  if (readFd_ >= 0) set[n++] = pollfd{readFd_, POLLIN, 0};
  for (std::size_t i = 0; i < nfds; ++i)
    if (fds[i] >= 0) set[n++] = pollfd{fds[i], POLLIN, 0};
  if (n == 0) {
    if (ms > 0) ::usleep(static_cast<useconds_t>(ms) * 1000);
    return false;
  }
  int r = ::poll(set, n, ms < 0 ? 0 : ms);
  // A failed poll, for instance one interrupted by a signal, also answers false, possibly before
  // ms has passed.
  if (r <= 0) return false;
  if (readFd_ >= 0 && (set[0].revents & POLLIN)) Drain();
  return true;
}

}  // namespace QZ

// One readiness poll per I/O step over the descriptors of listeners and
// socket connections, so that the loop accepts and reads only where the
// kernel holds something.
#pragma once

#include <poll.h>

#include <cstddef>
#include <vector>

namespace QZ {

// Owned and used by the engine's I/O thread only.  Endpoints are named by a
// key (their own address) and looked up in the order they were added.
class Readiness {
 public:
  // Fewer socket descriptors than this are read directly rather than polled
  // first: with one or two connections a poll plus a read costs more than
  // the read alone.  A listener is always worth the poll (an accept that
  // finds nothing still makes and drops a socket in the kernel).
  static constexpr std::size_t kPollFromSockets = 3;

  void Clear();
  // An endpoint whose work is all behind fd becoming readable; fd -1: an
  // endpoint that has work to do in every step (it is never skipped).
  void Add(const void* key, int fd);
  // Asks the kernel once, without waiting, which descriptors are ready;
  // skipped when it is not worth a call (see kPollFromSockets).
  void Poll(std::size_t listeners);
  std::size_t Size() const { return fds_.size(); }
  // Whether the endpoint key may have work: false only when the poll ran,
  // saw key's descriptor and found nothing on it.  cursor (0 at the first
  // lookup) keeps the search linear when keys are asked in their order.
  bool MayHaveWork(std::size_t& cursor, const void* key) const;

 private:
  std::vector<pollfd> fds_;
  std::vector<const void*> keys_;
  std::size_t descriptors_ = 0;  // entries with a descriptor
  bool polled_ = false;
};

}  // namespace QZ

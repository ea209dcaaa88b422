#include "runtime/transport/QZReadiness.h"

namespace QZ {

void Readiness::Clear() {
  fds_.clear();
  keys_.clear();
  descriptors_ = 0;
  polled_ = false;
}

void Readiness::Add(const void* key, int fd) {
  fds_.push_back(pollfd{fd, POLLIN, 0});
  keys_.push_back(key);
  if (fd >= 0) ++descriptors_;
}

void Readiness::Poll(std::size_t listeners) {
  polled_ = false;
  if (descriptors_ == 0 || (listeners == 0 && descriptors_ < kPollFromSockets)) return;
  // An interrupted or failed poll leaves every endpoint to be tried.
  polled_ = ::poll(fds_.data(), static_cast<nfds_t>(fds_.size()), 0) >= 0;
}

bool Readiness::MayHaveWork(std::size_t& cursor, const void* key) const {
  if (!polled_) return true;
  for (std::size_t i = cursor; i < keys_.size(); ++i) {
    if (keys_[i] != key) continue;
    cursor = i + 1;
    if (fds_[i].fd < 0) return true;
    // Hang-ups, errors and closed descriptors are work too: the read finds them.
    return fds_[i].revents != 0;
  }
  return true;  // added after the poll (a connection accepted in this step)
}

}  // namespace QZ

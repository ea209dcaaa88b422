#include "foundation/platform/QZDoorbell.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace QZ {
namespace {

constexpr std::size_t kMaxName = 64;

bool validName(const std::string& name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return false;
  return true;
}

// The socket address of name: abstract on Linux (first byte 0, no file),
// a path under /tmp elsewhere.  Empty when name is not valid.
std::string addressOf(const std::string& name) {
  if (!validName(name)) return std::string();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
#if defined(__linux__)
  const std::string path = std::string(1, '\0') + "qz-bell-" + name;
#else
  const std::string path = "/tmp/qz-bell-" + name;
#endif
  if (path.size() >= sizeof a.sun_path) return std::string();
  std::memcpy(a.sun_path, path.data(), path.size());
  const std::size_t length = offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '\0' ? 0 : 1);
  return std::string(reinterpret_cast<const char*>(&a), length);
}

int datagramSocket() {
#if defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
  // One system call: every new shared-memory connection makes several.
  return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#else
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
#endif
}

}  // namespace

Doorbell::~Doorbell() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool Doorbell::Bind(const std::string& name) {
  if (fd_ >= 0) return false;
  const std::string address = addressOf(name);
  if (address.empty()) return false;
  int fd = datagramSocket();
  if (fd < 0) return false;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(address.data()), static_cast<socklen_t>(address.size())) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  const auto* a = reinterpret_cast<const sockaddr_un*>(address.data());
  if (a->sun_path[0] != '\0') path_ = a->sun_path;
  return true;
}

void Doorbell::Disarm(std::uint32_t* word) {
  __atomic_store_n(word, 0u, __ATOMIC_SEQ_CST);
  if (fd_ < 0) return;
  // A ring whose datagram arrives after this drain makes the next wait end
  // at once; that wait's Disarm takes it.
  char buf[16];
  while (::recv(fd_, buf, sizeof buf, 0) >= 0 || errno == EINTR) {
  }
}

DoorbellRinger::~DoorbellRinger() {
  if (fd_ >= 0) ::close(fd_);
}

bool DoorbellRinger::Open(const std::string& name) {
  if (fd_ >= 0) return false;
  address_ = addressOf(name);
  if (address_.empty()) return false;
  fd_ = datagramSocket();
  return fd_ >= 0;
}

void DoorbellRinger::Send() {
  if (fd_ < 0) return;
  const char one = 1;
#if defined(MSG_NOSIGNAL)
  const int flags = MSG_NOSIGNAL;
#else
  const int flags = 0;
#endif
  // A full queue already holds a ring; a sleeper that went away needs none.
  ssize_t r;
  do {
    r = ::sendto(fd_, &one, 1, flags, reinterpret_cast<const sockaddr*>(address_.data()),
                 static_cast<socklen_t>(address_.size()));
  } while (r < 0 && errno == EINTR);
}

}  // namespace QZ

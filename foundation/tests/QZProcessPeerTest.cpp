// Which process holds the other end of a loopback connection, and when a
// process started.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "foundation/platform/QZPeerUser.h"
#include "foundation/platform/QZPlatform.h"

namespace {

TEST(ProcessPeer, TheChildHoldingALoopbackConnectionIsFound) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(QZ::getLoopbackPeerPid(accepted), child);
  // A candidate filter that refuses the child finds nobody.
  EXPECT_EQ(QZ::getLoopbackPeerPid(accepted, [child](int pid) { return pid != child; }), -1);
  EXPECT_EQ(QZ::getLoopbackPeerPid(listener), -1);  // not connected
  EXPECT_EQ(QZ::getLoopbackPeerPid(-1), -1);

  double started = 0.0;
  ASSERT_TRUE(QZ::getProcessStartTime(child, started));
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(started, now + 1.0);
  EXPECT_GT(started, now - 60.0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(QZ::getProcessStartTime(child, started));
  ::close(accepted);
  ::close(listener);
}

}  // namespace

namespace {

// A listening socket of family on the loopback address, with its address.
int loopbackListener(int family, sockaddr_storage& address, socklen_t& size) {
  address = sockaddr_storage{};
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof(sockaddr_in);
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    size = sizeof(sockaddr_in6);
  }
  const int listener = ::socket(family, SOCK_STREAM, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return -1;
  return listener;
}

}  // namespace

// The user of a local peer is the one its process runs as: over IPv4 and
// IPv6 loopback TCP and over a Unix socket; once the peer's process closed
// its end, nobody is named.
TEST(ProcessPeer, TheUserOfALocalPeerIsTheOneItsProcessRunsAs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  constexpr uid_t kNobody = 65534;
  for (const int family : {AF_INET, AF_INET6, AF_UNIX}) {
    for (const uid_t user : {kNobody, uid_t{0}}) {
      SCOPED_TRACE(std::to_string(family) + " as " + std::to_string(user));
      sockaddr_storage address;
      socklen_t size = 0;
      int listener = -1, pair[2] = {-1, -1};
      if (family == AF_UNIX) {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      } else {
        listener = loopbackListener(family, address, size);
        if (listener < 0 && family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback";
        ASSERT_GE(listener, 0);
      }
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
        // A Unix socket's credentials are those of its maker: the child
        // makes the pair's socket it speaks through.
        int s = -1;
        if (family == AF_UNIX) {
          int inner[2];
          if (::socketpair(AF_UNIX, SOCK_STREAM, 0, inner) != 0) ::_exit(1);
          s = inner[0];
          // Hand the parent the other end of the child's own pair.
          char byte = 0;
          iovec io{&byte, 1};
          alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
          msghdr message{};
          message.msg_iov = &io;
          message.msg_iovlen = 1;
          message.msg_control = control;
          message.msg_controllen = sizeof(control);
          cmsghdr* header = CMSG_FIRSTHDR(&message);
          header->cmsg_level = SOL_SOCKET;
          header->cmsg_type = SCM_RIGHTS;
          header->cmsg_len = CMSG_LEN(sizeof(int));
          std::memcpy(CMSG_DATA(header), &inner[1], sizeof(int));
          if (::sendmsg(pair[1], &message, 0) != 1) ::_exit(1);
        } else {
          s = ::socket(family, SOCK_STREAM, 0);
          if (::connect(s, reinterpret_cast<sockaddr*>(&address), size) != 0) ::_exit(1);
        }
        char go = 0;
        if (::read(ready[0], &go, 1) != 1) ::_exit(1);  // the parent looked
        ::close(s);
        if (::read(ready[0], &go, 1) != 1) ::_exit(1);  // the parent looked again
        ::_exit(0);
      }
      int accepted = -1;
      if (family == AF_UNIX) {
        char byte = 0;
        iovec io{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        ASSERT_EQ(::recvmsg(pair[0], &message, 0), 1);
        std::memcpy(&accepted, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof(int));
      } else {
        accepted = ::accept(listener, nullptr, nullptr);
      }
      ASSERT_GE(accepted, 0);
      const QZ::LocalPeer peer(accepted);
      EXPECT_EQ(peer.Uid(), static_cast<int>(user));
      EXPECT_EQ(QZ::getLocalPeerUid(accepted), static_cast<int>(user));
      ASSERT_EQ(::write(ready[1], "x", 1), 1);
      if (family != AF_UNIX) {
        // Its end closed, the peer's socket has no process any more.
        char end;
        EXPECT_EQ(::read(accepted, &end, 1), 0);
        EXPECT_EQ(peer.Uid(), -1);
      }
      ASSERT_EQ(::write(ready[1], "x", 1), 1);
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      for (const int fd : {accepted, listener, pair[0], pair[1], ready[0], ready[1]})
        if (fd >= 0) ::close(fd);
    }
  }
  EXPECT_EQ(QZ::getLocalPeerUid(-1), -1);
}

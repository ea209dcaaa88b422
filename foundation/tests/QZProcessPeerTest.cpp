// Which process holds the other end of a loopback connection, and when a
// process started.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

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

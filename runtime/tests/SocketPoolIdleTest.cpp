// The idle-socket queues of the listening-socket pool in the test
// environment (its variables are read once per process, so they are set
// before any test runs).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/transport/QZSocketPool.h"
#include "runtime/tests/LoopbackTcp.h"

using namespace QZ;

namespace {

// Read once per process, when the first pool needs them: set before anything starts.
bool environmentSet() {
    static const bool set = [] {
        ::setenv("WBS_QTR_TMP", "/tmp", 1);
        ::setenv("QZ_SOCKET_POOL_SIZE", "3", 1);
        return true;
    }();
    return set;
}

bool isOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

using QZTest::connectTo;

}  // namespace

TEST(SocketPoolIdle, KeepsUpToTheSizeAndRefusesQueuedConnections) {
    ASSERT_TRUE(environmentSet());
    auto pool = SocketPool::GetOrCreateInstance();
    std::vector<SocketInfo> infos(4);
    for (auto& i : infos) {
        int port = 0;
        i = pool->Take(port, true);
        ASSERT_GE(i.fd, 0);
    }
    std::vector<int> fds;
    for (auto& i : infos) fds.push_back(i.fd);
    int firstPort = infos[0].port;
    for (auto& i : infos) pool->GiveBack(i);
    EXPECT_TRUE(isOpen(fds[0]) && isOpen(fds[1]) && isOpen(fds[2]));
    EXPECT_FALSE(isOpen(fds[3]));  // beyond the size of 3

    // Connection attempts that reached the idle socket are refused on reuse.
    int c1 = connectTo(firstPort);
    int c2 = connectTo(firstPort);
    ASSERT_GE(c1, 0);
    ASSERT_GE(c2, 0);
    testing::internal::CaptureStdout();
    int port = 0;
    SocketInfo again = pool->Take(port, true);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(again.fd, fds[0]);  // oldest first
    EXPECT_EQ(port, firstPort);
    EXPECT_EQ(out,
              "SocketPool::Take: Closing unexpected connection request\n"
              "SocketPool::Take: Closing unexpected connection request\n");
    char b;
    EXPECT_EQ(::recv(c1, &b, 1, 0), 0);  // closed by the pool
    ::close(c1);
    ::close(c2);

    // The all-address queue is separate.
    int p0 = 0;
    SocketInfo all = pool->Take(p0, false);
    EXPECT_NE(all.fd, fds[1]);
    pool->GiveBack(all);
    pool->GiveBack(again);
}

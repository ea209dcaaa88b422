// Connected sockets and the listening-socket pool.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/platform/QZPlatform.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZSocketConnector.h"
#include "runtime/transport/QZSocketPool.h"
#include "runtime/tests/LoopbackTcp.h"

using namespace QZ;

namespace {

// A listening socket on 127.0.0.1 with a system-chosen port.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero here, so bind lets the system choose one, and getsockname reads it
        // back below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    // Waits at most five seconds, so a connection that never arrives gives -1 instead of blocking
    // the test in accept.
    int AcceptOne() { return waitForData(fd, 5000) ? ::accept(fd, nullptr, nullptr) : -1; }
};

// Connects a Socket to a fresh listener and returns the accepted peer fd.
int connectPair(Socket& s, Listener& l) {
    // Connecting before accepting works on one thread, because the system completes the handshake
    // into the listen backlog.
    EXPECT_TRUE(s.Connect("127.0.0.1", l.port, false));
    return l.AcceptOne();
}

using QZTest::connectTo;

// F_GETFD fails on a closed descriptor. The answer is about the number alone, so ask before
// another open can reuse it.
bool isOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(Socket, SendReceiveAndPeerClose) {
    Listener l;
    Socket s;
    int peer = connectPair(s, l);
    ASSERT_GE(peer, 0);
    char buf[64];
    EXPECT_EQ(s.Send("x", 0), 0);
    EXPECT_EQ(s.Receive(buf, sizeof buf), 0);  // nothing pending
    EXPECT_EQ(s.Send("hello", 5), 5);
    ASSERT_EQ(::recv(peer, buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
    ASSERT_TRUE(waitForData(s.GetFd(), 5000));
    EXPECT_EQ(s.Receive(buf, sizeof buf), 3);
    EXPECT_EQ(s.GetIP(), "127.0.0.1");
    ::close(peer);
    ASSERT_TRUE(waitForData(s.GetFd(), 5000));
    // Here the peer's close reads as -1, unlike plain recv, because 0 already means that nothing
    // is pending.
    EXPECT_EQ(s.Receive(buf, sizeof buf), -1);
    EXPECT_EQ(s.Close(), 0);
    // Close resets the descriptor to -1, and a later Receive reports the same -1 as a closed peer.
    EXPECT_EQ(s.GetFd(), -1);
    EXPECT_EQ(s.Receive(buf, sizeof buf), -1);
}

TEST(Socket, SendIsPartialWhenThePeerDoesNotRead) {
    Listener l;
    Socket s;
    int peer = connectPair(s, l);
    ASSERT_GE(peer, 0);
    // 64 MiB is meant to exceed what the socket buffers of both ends can hold, so with nobody
    // reading, Send has to stop partway and return the count it took.
    std::vector<char> big(64 << 20, 'a');
    int r = s.Send(big.data(), big.size());
    EXPECT_GT(r, 0);
    EXPECT_LT(static_cast<std::size_t>(r), big.size());
    EXPECT_EQ(s.Send(big.data(), 100), 0);  // full: nothing taken, no error
    ::close(peer);
}

TEST(Socket, FullSendWaitsForRoomAndGivesUpAfterItsBound) {
    Listener l;
    Socket s;
    int peer = connectPair(s, l);
    ASSERT_GE(peer, 0);
    // A reader that drains slowly: FullSend must wait for room, not fail.
    std::vector<char> data(8 << 20, 'b');
    // The data has to be drained on a second thread, since FullSend returns only when all 8 MiB
    // are handed over or its bound has passed.
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        std::size_t got = 0;
        // Counts up to the known size instead of waiting for end of stream, because the sending
        // socket stays open until after the join.
        while (got < data.size()) {
            ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(got, data.size());
    });
    EXPECT_TRUE(s.FullSend(data.data(), data.size()));
    reader.join();

    // A peer that never reads: the write fails once the bound has passed.
    Socket::SetFullSendTimeout(300);
    auto start = std::chrono::steady_clock::now();
    std::vector<char> big(64 << 20, 'c');
    EXPECT_FALSE(s.FullSend(big.data(), big.size()));
    // The bound is 300 ms; checking for 250 leaves some slack while still proving that FullSend
    // waited and did not fail at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    // The bound is set through a static method, not on this socket, so it is put back before other
    // tests send.
    Socket::SetFullSendTimeout(0);
    ::close(peer);
}

TEST(Socket, ConnectFailures) {
    int port;
    {
        // The inner scope yields a port that was free a moment ago and has no listener any more,
        // so connecting to it is refused at once.
        Listener l;
        port = l.port;
    }  // closed: the port refuses
    Socket s;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.Connect("127.0.0.1", port, false));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));  // no retry pause
    EXPECT_EQ(s.GetFd(), -1);
    EXPECT_FALSE(s.Connect("127.0.0.1", 0, false));
    // Names under .invalid are reserved never to resolve, so this covers a failed lookup.
    EXPECT_FALSE(s.Connect("no-such-host.invalid", 80, false));
}

// A port number above 65535 is refused, never wrapped onto port % 65536.
TEST(Socket, PortsBeyondTheTcpRangeAreRefused) {
    Listener l;
    // With a listener on port 40000 these are 105536 and 236608, and both become 40000 again when
    // cut to 16 bits. A wrapped connect would therefore succeed and show up here.
    for (int port : {l.port + 65536, l.port + 3 * 65536}) {
        Socket s;
        EXPECT_FALSE(s.Connect("127.0.0.1", port, false)) << port;
        EXPECT_EQ(s.GetFd(), -1);
    }
    EXPECT_FALSE(waitForData(l.fd, 0));  // nothing reached the listener

    auto pool = SocketPool::GetOrCreateInstance();
    int free = 0;
    // Finds a port that is free right now. The descriptor is closed directly instead of being
    // given back, so the pool holds nothing on that port when the loop starts.
    SocketInfo probe = pool->Take(free, true);
    ASSERT_GE(probe.fd, 0);
    ::close(probe.fd);
    for (bool localOnly : {true, false}) {
        int port = free + 65536;
        EXPECT_FALSE(pool->Reserve(port, localOnly));
        // The port is passed by reference, and a refused request must leave the caller's number as
        // it was.
        EXPECT_EQ(port, free + 65536);
        int taken = free + 65536;
        SocketInfo info = pool->Take(taken, localOnly);
        EXPECT_EQ(info.fd, -1);
        // The descriptor is -1 after the refused Take, so there is nothing to give back and the
        // call must be harmless.
        pool->GiveBack(info);
    }
    EXPECT_LT(connectTo(free), 0);  // the wrapped port was never bound
}

TEST(Socket, AdoptedDescriptorIsNonBlocking) {
    Listener l;
    int c = connectTo(l.port);
    ASSERT_GE(c, 0);
    int a = l.AcceptOne();
    // The accepted descriptor starts out blocking and the Socket switches its flags. The test
    // hands it over here and closes only the client end itself.
    Socket s(a, nullptr);
    EXPECT_TRUE(::fcntl(a, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(a, F_GETFD) & FD_CLOEXEC);
    char buf[4];
    // With a blocking descriptor this call would hang, as the client has sent nothing.
    EXPECT_EQ(s.Receive(buf, sizeof buf), 0);
    ::close(c);
}

// A peer is local when it comes from the loopback address itself or from
// the host's own address; the rest of 127.0.0.0/8 stands for other hosts.
TEST(Socket, APeerIsLocalFromTheLoopbackAddressOrTheHostsOwn) {
    auto fill = [](const std::string& ip, int port, sockaddr_storage& a) -> socklen_t {
        a = sockaddr_storage{};
        // A colon marks the text as IPv6, which also covers the mapped form ::ffff:127.0.0.1. Text
        // that does not parse gives size 0, which the caller's bind then rejects.
        if (ip.find(':') == std::string::npos) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(a);
            v4.sin_family = AF_INET;
            v4.sin_port = htons(static_cast<std::uint16_t>(port));
            return ::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1 ? sizeof v4 : 0;
        }
        auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        return ::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1 ? sizeof v6 : 0;
    };
    // The peer binds its own address and connects to the listener there.
    auto localFrom = [&](const std::string& listenOn, const std::string& from, const std::string& to) {
        // The result is 1 for a local peer, 0 for one that is not local, and -1 when the sockets
        // could not be set up, so a missing address family is not mistaken for an answer.
        sockaddr_storage a;
        socklen_t size = fill(listenOn, 0, a);
        const int listener = ::socket(a.ss_family, SOCK_STREAM, 0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
            if (listener >= 0) ::close(listener);
            return -1;
        }
        const int port = a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port)
                                                : ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
        sockaddr_storage source, target;
        const socklen_t sourceSize = fill(from, 0, source), targetSize = fill(to, port, target);
        const int peer = ::socket(source.ss_family, SOCK_STREAM, 0);
        int result = -1;
        // Binding the peer before connecting fixes the source address that the accepted side sees;
        // its port 0 leaves the port to the system.
        if (peer >= 0 && ::bind(peer, reinterpret_cast<sockaddr*>(&source), sourceSize) == 0 &&
            ::connect(peer, reinterpret_cast<sockaddr*>(&target), targetSize) == 0) {
            const int accepted = ::accept(listener, nullptr, nullptr);
            if (accepted >= 0) result = isLocalPeer(accepted) ? 1 : 0;
            if (accepted >= 0) ::close(accepted);
        }
        if (peer >= 0) ::close(peer);
        ::close(listener);
        return result;
    };
    EXPECT_EQ(localFrom("0.0.0.0", "127.0.0.1", "127.0.0.1"), 1);
    EXPECT_EQ(localFrom("0.0.0.0", "127.0.0.2", "127.0.0.1"), 0);
    EXPECT_EQ(localFrom("0.0.0.0", "127.0.0.2", "127.0.0.2"), 0);  // its own address, but not the host's
    const std::string own = getPrivateIP();
    if (own != "ADDRESS_ERROR" && own.find(':') == std::string::npos) {
        EXPECT_EQ(localFrom("0.0.0.0", own, own), 1);
    }
    if (localFrom("::", "::1", "::1") != -1) {  // IPv6 loopback available
        EXPECT_EQ(localFrom("::", "::1", "::1"), 1);
        // IPv4 peers of a dual-stack listener, where the system allows it.
        const int mapped = localFrom("::", "::ffff:127.0.0.1", "::ffff:127.0.0.1");
        // A result of -1 means the system does not let an IPv6 listener take IPv4 peers, which is
        // no failure of isLocalPeer.
        if (mapped != -1) {
            EXPECT_EQ(mapped, 1);
            EXPECT_EQ(localFrom("::", "::ffff:127.0.0.3", "::ffff:127.0.0.3"), 0);
        }
    }
}

TEST(SocketPool, ReserveTakeAndGiveBack) {
    auto pool = SocketPool::GetOrCreateInstance();
    EXPECT_EQ(SocketPool::GetInstance(), pool);

    int port = 0;
    // Port 0 asks for any free port, and Reserve writes the chosen number back.
    ASSERT_TRUE(pool->Reserve(port, false));
    ASSERT_GT(port, 0);
    int again = port;
    EXPECT_FALSE(pool->Reserve(again, false));  // already held

    // A loopback-only request for an all-address reservation gets nothing.
    int p = port;
    // The mismatch must not use up the reservation either: the matching Take below still gets the
    // socket.
    SocketInfo none = pool->Take(p, true);
    EXPECT_EQ(none.fd, -1);
    EXPECT_EQ(none.port, -1);
    EXPECT_EQ(p, port);

    int taken = port;
    SocketInfo info = pool->Take(taken, false);
    ASSERT_GE(info.fd, 0);
    EXPECT_EQ(taken, port);
    // The reservation began with port 0, but this Take named its port, so the socket does not
    // count as ephemeral.
    EXPECT_FALSE(info.ephemeral);  // flags are those of the request
    int c = connectTo(port);       // the reserved socket listens
    EXPECT_GE(c, 0);
    ::close(c);

    // GiveBack resets the info to -1, so the number is kept aside to check that the descriptor was
    // really closed.
    int fd = info.fd;
    pool->GiveBack(info);  // an explicit port is closed
    EXPECT_FALSE(isOpen(fd));
    EXPECT_EQ(info.fd, -1);
    EXPECT_EQ(info.port, -1);

    // Outside the test environment no idle socket is kept.
    int zero = 0;
    SocketInfo eph = pool->Take(zero, true);
    ASSERT_GE(eph.fd, 0);
    EXPECT_TRUE(eph.ephemeral);
    EXPECT_EQ(zero, eph.port);
    fd = eph.fd;
    pool->GiveBack(eph);
    EXPECT_FALSE(isOpen(fd));

    // Giving back nothing changes nothing.
    SocketInfo empty{-1, 5, true, false};
    pool->GiveBack(empty);
    // The port stays 5, whereas giving back a real socket sets it to -1.
    EXPECT_EQ(empty.port, 5);
}

TEST(SocketPool, ConcurrentReservationsOfOnePortOneWins) {
    auto pool = SocketPool::GetOrCreateInstance();
    int probe = 0;
    // Only used to learn a free port; closing it directly leaves the port open for the race below.
    SocketInfo tmp = pool->Take(probe, true);
    ::close(tmp.fd);
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            // Reserve takes the port by reference, so each thread needs its own copy.
            int p = probe;
            if (pool->Reserve(p, true)) ++wins;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    int p = probe;
    // The winner's reservation is still in the pool. Taking it shows that it is usable, and giving
    // it back closes the port, as it was asked for by number.
    SocketInfo info = pool->Take(p, true);
    EXPECT_GE(info.fd, 0);
    pool->GiveBack(info);
}

TEST(SocketPool, InstanceLifetime) {
    auto pool = SocketPool::GetOrCreateInstance();
    int port = 0;
    ASSERT_TRUE(pool->Reserve(port, true));
    // Removes only the shared instance. The local handle keeps the pool and its reserved socket
    // alive, so the port still accepts connections.
    SocketPool::RemoveInstance();
    EXPECT_FALSE(SocketPool::GetInstance());
    EXPECT_GE(connectTo(port), 0);  // still held by our handle
    pool.reset();                   // the last holder closes the table
    EXPECT_LT(connectTo(port), 0);
}

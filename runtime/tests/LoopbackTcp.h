// Test helpers: plain TCP connections and listeners of 127.0.0.1, and the
// node socket's wire as a peer writes it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/header/QZHeader.h"
#include "runtime/transport/QZFrame.h"

namespace QZTest {

// The connected descriptor, or -1 when nothing accepts on that port.
inline int connectTo(int port) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        return -1;
    }
    return c;
}

// The same from the loopback address from (say "127.0.0.2"): a peer that
// is not on this host as the listener tells (only 127.0.0.1 is).
inline int connectFrom(const char* from, int port) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in f{};
    f.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &f.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(c, reinterpret_cast<sockaddr*>(&f), sizeof f) != 0 ||
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        return -1;
    }
    return c;
}

// A socket listening on a port of 127.0.0.1 that the system picks, with
// that port in port; -1 when none could be made.
inline int listenOnLoopback(int& port, int backlog = 128) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(a.sin_port);
    return fd;
}

// Reads the ping that a node's connector sends first on a connection it
// opened and answers it as a node's listener does; false when the peer
// went before.
inline bool answerConnectPing(int fd) {
    unsigned char ping[6];
    std::size_t got = 0;
    while (got < sizeof ping) {
        const ssize_t n = ::read(fd, ping + got, sizeof ping - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    const unsigned char pong[6] = {0x8A, 0x04, 'p', 'i', 'n', 'g'};
    return ::send(fd, pong, sizeof pong, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof pong);
}

// One whole text message as a node frames it on a TCP connection; in a
// binary frame, as a WebSocket peer sends it, when binaryFrame.
inline std::string framedText(const std::string& body, bool binaryFrame = false) {
    char h[8];
    const std::uint64_t header = QZ::toHeader(false);
    QZ::Header::encode(header, h);
    const std::string payload = std::string(h, QZ::Header::size(header)) + body;
    char head[10];
    const std::size_t n = QZ::makeFrame(head, payload.size(), false);
    if (binaryFrame) head[0] = static_cast<char>(0x82);
    return std::string(head, n) + payload;
}

// Sends what it can of bytes until the other end closes; how much went.
inline std::size_t sendAll(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    return at;
}

}  // namespace QZTest

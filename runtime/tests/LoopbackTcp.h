// Test helper: a plain TCP client connection to a port of 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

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

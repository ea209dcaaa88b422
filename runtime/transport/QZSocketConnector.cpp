#include "runtime/transport/QZSocketConnector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <mutex>

#include "foundation/platform/QZPlatform.h"
#include "runtime/channels/QZClient.h"
#include "runtime/transport/QZNodeSocket.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZTls.h"
#include "runtime/transport/QZWebSocket.h"

namespace QZ {

namespace {

// SIGIO blocked on the calling thread for the life of the guard.
struct SigioBlock {
    sigset_t old;
    SigioBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGIO);
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~SigioBlock() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, 16) == 0;
}

}  // namespace

bool isLocalPeer(int fd) {
    sockaddr_storage peer{}, self{};
    socklen_t pl = sizeof peer, sl = sizeof self;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return false;
    bool haveSelf = ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) == 0;
    // The loopback address itself, or the host's own (non-loopback) address
    // that the peer reached this connection from.  The rest of 127.0.0.0/8
    // is not this host's address: a peer there is not local.
    if (peer.ss_family == AF_INET) {
        const std::uint32_t a = ntohl(reinterpret_cast<sockaddr_in&>(peer).sin_addr.s_addr);
        if (a == INADDR_LOOPBACK) return true;
        return (a >> 24) != 127 && haveSelf && sameAddress(peer, self);
    }
    if (peer.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<sockaddr_in6&>(peer).sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            std::uint32_t v4;
            std::memcpy(&v4, &a.s6_addr[12], sizeof v4);
            v4 = ntohl(v4);
            if (v4 == INADDR_LOOPBACK) return true;
            if ((v4 >> 24) == 127) return false;
        }
        return haveSelf && sameAddress(peer, self);
    }
    return false;
}

SocketConnector::SocketConnector(const SocketInfo& info, bool webSocket, bool tls)
    : info_(info), webSocket_(webSocket), tls_(tls) {}

SocketConnector::~SocketConnector() {
    if (auto pool = SocketPool::GetInstance()) {
        pool->GiveBack(info_);
    } else if (info_.fd >= 0) {
        ::close(info_.fd);
    }
}

SocketConnector* SocketConnector::Create(int& port, bool tls, bool localOnly) {
    if (tls && !sslInit()) return nullptr;
    SocketInfo info = SocketPool::GetOrCreateInstance()->Take(port, localOnly);
    if (info.fd < 0) return nullptr;
    return new SocketConnector(info, false, tls);
}

WebSocketConnector* WebSocketConnector::Create(int& port, bool tls, bool localOnly) {
    if (tls && !sslInit()) return nullptr;
    SocketInfo info = SocketPool::GetOrCreateInstance()->Take(port, localOnly);
    if (info.fd < 0) return nullptr;
    return new WebSocketConnector(info, tls);
}

bool SocketConnector::Reserve(int& port, bool localOnly) {
    return SocketPool::GetOrCreateInstance()->Reserve(port, localOnly);
}

SocketInfo SocketConnector::CreateSocket(int& port, bool localOnly) {
    return SocketPool::GetOrCreateInstance()->Take(port, localOnly);
}

void SocketConnector::Accept(Clients& clients, double) {
    ignoreSigPipe();
    SigioBlock block;
    int fd = ::accept(info_.fd, nullptr, nullptr);
    if (fd < 0) return;
    // An accepted descriptor does not inherit non-blocking mode: without it
    // the server handshake would wait on a silent client here, on the I/O
    // thread.
    enableNonBlockingMode(fd);
    ssl_st* tls = nullptr;
    if (tls_) {
        tls = sslAccept(fd);
        if (!tls) {
            ::close(fd);
            return;
        }
    }
    auto* socket = new Socket(fd, tls);
    IPC* transport = webSocket_ ? static_cast<IPC*>(new WebSocket(socket))
                                : static_cast<IPC*>(new NodeSocket(socket, isLocalPeer(fd)));
    clients.Add(transport);
}

int SocketConnector::Accept(int timeoutMs) const {
    ignoreSigPipe();
    SigioBlock block;
    if (!waitForData(info_.fd, timeoutMs)) return -1;
    return ::accept(info_.fd, nullptr, nullptr);
}

}  // namespace QZ

/*
 * Makes, hands out and takes back the process's listening sockets. Take looks for a reserved or
 * idle socket first and otherwise binds a new one through makeListener, which tries IPv6 before
 * IPv4. A socket that is taken leaves the pool's containers, so the pool closes only what it still
 * holds. GiveBack returns system-chosen ports to an idle queue while there is room and closes the
 * rest. The single instance sits behind lockPool_, apart from the locks of the table and the
 * queues.
 */
#include "runtime/transport/QZSocketPool.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/platform/QZPlatform.h"
#include "runtime/transport/QZSocket.h"

namespace QZ {

std::mutex SocketPool::lockPool_;
std::shared_ptr<SocketPool> SocketPool::socketPool_;

namespace {

constexpr int kBacklog = 128;
constexpr int kDefaultPoolSize = 25;

// Asks the system for the port after bind, because a request for port 0 gets its real number only
// then.
int readPortBack(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return -1;
}

// Tries the list's addresses of one family in turn and keeps the first that passes each step,
// closing those that fail. port is written on success only, so makeListener can repeat the same
// request for the other family.
int CreateListeningSocket(int family, addrinfo* list, int& port) {
    for (addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family != family) continue;
        int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
        int zero = 0, one = 1;
        bool ok = true;
        // Turning V6ONLY off lets one IPv6 socket take IPv4 peers too. Where that is refused the
        // candidate is dropped, which leaves the IPv4 pass.
        if (family == AF_INET6) ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0;
        // Also for a port the system picks: the connections this listener
        // accepts inherit the option, and without it their TIME_WAIT keeps
        // a restarted program from listening on the same port for a minute.
        if (ok) ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
        ok = ok && ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, kBacklog) == 0;
        int bound = ok ? readPortBack(fd) : -1;
        if (ok && bound > 0) {
            // Keeps an accept from hanging when the pending connection has vanished after the
            // readiness check, as could happen in Take's loop.
            enableNonBlockingMode(fd);
            ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
            port = bound;
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

// A listening descriptor for port (0: system-chosen, written back), or -1.
int makeListener(int& port, bool localOnly) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = getAddrInfo(localOnly ? "127.0.0.1" : nullptr, port, hints);
    if (!list) return -1;
    int fd = CreateListeningSocket(AF_INET6, list, port);
    if (fd < 0) fd = CreateListeningSocket(AF_INET, list, port);
    ::freeaddrinfo(list);
    return fd;
}

// Idle sockets kept per kind: QZ_SOCKET_POOL_SIZE (default 25; a value that
// is not a decimal number keeps the default) in the test environment only.
// Called under the queue lock.
std::size_t max_pool_size() {
    // Worked out once, so later changes of the environment have no effect. Outside the test
    // environment the size is 0, and GiveBack then closes every socket.
    static const std::size_t size = [] {
        if (!isEnvSet("WBS_QTR_TMP")) return std::size_t(0);
        std::string text = getEnvAsString("QZ_SOCKET_POOL_SIZE");
        if (text.empty()) return std::size_t(kDefaultPoolSize);
        char* end = nullptr;
        long v = std::strtol(text.c_str(), &end, 10);
        // "12" is accepted and "0" keeps no sockets, while "12x" stops at the x and, like "-3",
        // gives the default.
        if (end == text.c_str() || *end != '\0' || v < 0) return std::size_t(kDefaultPoolSize);
        return static_cast<std::size_t>(v);
    }();
    return size;
}

bool log_unexpected_connections() {
    static const bool log = isEnvSet("WBS_QTR_TMP");
    return log;
}

}  // namespace

SocketPool::SocketPool(PrivateSocketPool) {}

SocketPool::~SocketPool() {
    for (auto& [port, info] : reserved_) ::close(info.fd);
    for (auto& info : idleAll_) ::close(info.fd);
    for (auto& info : idleLocal_) ::close(info.fd);
}

// The returned handle keeps the pool alive for the caller even if RemoveInstance runs meanwhile.
std::shared_ptr<SocketPool> SocketPool::GetInstance() {
    std::lock_guard<std::mutex> lock(lockPool_);
    return socketPool_;
}

std::shared_ptr<SocketPool> SocketPool::GetOrCreateInstance() {
    std::lock_guard<std::mutex> lock(lockPool_);
    if (!socketPool_) socketPool_ = std::make_shared<SocketPool>(PrivateSocketPool{});
    return socketPool_;
}

void SocketPool::RemoveInstance() {
    // Declared outside the locked block, so that if this is the last handle the pool's destructor
    // closes its sockets after lockPool_ is released.
    std::shared_ptr<SocketPool> last;
    {
        std::lock_guard<std::mutex> lock(lockPool_);
        last.swap(socketPool_);
    }
}

bool SocketPool::Reserve(int& port, bool localOnly) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    // Keys are bound ports, which are above 0, so a request for port 0 passes this test and
    // several system-chosen reservations can stand side by side.
    if (reserved_.count(port)) return false;
    int requested = port;
    int bound = port;
    int fd = makeListener(bound, localOnly);
    if (fd < 0) return false;
    reserved_[bound] = SocketInfo{fd, bound, requested == 0, localOnly};
    port = bound;
    return true;
}

SocketInfo SocketPool::Take(int& port, bool localOnly) {
    SocketInfo result{-1, port, port == 0, localOnly};
    if (port != 0) {
        std::lock_guard<std::mutex> lock(tableMutex_);
        auto it = reserved_.find(port);
        if (it != reserved_.end()) {
            if (localOnly && !it->second.localOnly) return SocketInfo{-1, -1, false, false};
            // Only the descriptor is taken over. ephemeral stays false for a port asked by number,
            // so GiveBack will close this socket even if the system chose the port at Reserve.
            result.fd = it->second.fd;
            reserved_.erase(it);
        }
    } else {
        std::lock_guard<std::mutex> lock(queueMutex_);
        auto& queue = localOnly ? idleLocal_ : idleAll_;
        if (!queue.empty()) {
            result = queue.front();
            queue.pop_front();
        }
    }
    // Both locks are released by now, so a slow resolution or bind does not hold up other threads.
    if (result.fd < 0) {
        int bound = result.port;
        result.fd = makeListener(bound, localOnly);
        if (result.fd >= 0) result.port = bound;
    } else {
        // Refuse the connection attempts that queued while the socket was idle.
        while (waitForData(result.fd, 0)) {
            int c = ::accept(result.fd, nullptr, nullptr);
            // The connection may have gone since the check; whatever the error, draining stops and
            // the socket is still handed out.
            if (c < 0) break;
            ::close(c);
            if (log_unexpected_connections()) {
                std::fputs("SocketPool::Take: Closing unexpected connection request\n", stdout);
                std::fflush(stdout);
            }
        }
    }
    port = result.port;
    return result;
}

void SocketPool::GiveBack(SocketInfo& info) {
    // Together with the reset at the end, this makes a second call with the same info do nothing.
    if (info.fd < 0 || info.port <= 0) return;
    bool kept = false;
    if (info.ephemeral) {
        std::lock_guard<std::mutex> lock(queueMutex_);
        auto& queue = info.localOnly ? idleLocal_ : idleAll_;
        // The bound applies to each queue by itself: a size of 25 allows 25 idle sockets on all
        // addresses and 25 on loopback.
        if (queue.size() < max_pool_size()) {
            queue.push_back(info);
            kept = true;
        }
    }
    if (!kept) ::close(info.fd);
    // The descriptor is now the pool's or closed, and its number may be reused, so the caller must
    // not keep it.
    info = SocketInfo{-1, -1, false, false};
}

}  // namespace QZ

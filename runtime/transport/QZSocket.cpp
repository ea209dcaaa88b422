/*
 * Opens TCP connections, optionally with TLS on top, and moves bytes over them without blocking,
 * except in FullSend and while connecting. Connect resolves the host, tries its addresses in order
 * and then starts TLS; a ConnectBound carries the deadline and abort descriptor through the waits
 * and retry pauses. Send and Receive share one convention: a positive count is progress, 0 means
 * nothing could move now, -1 means the connection is finished. Both check the handshake deadline
 * on entry, so a stalled TLS handshake is noticed at the next call, not by a timer.
 */
#include "runtime/transport/QZSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>

#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"
#include "runtime/transport/QZTls.h"

namespace QZ {

namespace {

// Largest piece given to one sslWrite call: 150000 bytes go out as 65535, 65535 and 18930.
constexpr std::size_t kMaxChunk = 65535;
constexpr int kResolveAttempts = 10;
constexpr int kRetryPauseMs = 5000;
constexpr int kConnectPasses = 10;
constexpr int kConnectWaitMs = 20000;

// Process-wide settings, atomic because one thread may set them while others send. FullSend reads
// its timeout again on each blocked round; the handshake timeout is read only when a clock starts.
std::atomic<int> fullSendTimeoutMs{Socket::kDefaultFullSendTimeoutMs};
std::atomic<int> tlsHandshakeTimeoutMs{Socket::kDefaultTlsHandshakeTimeoutMs};

// Network waits are measured on a steady clock, not the framework clock
// (which a simulation may accelerate or shift).
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void setOptions(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    enableNonBlockingMode(fd);
}

bool wouldBlockErrno() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Waits for a non-blocking connect to finish; errno tells why it failed.
bool awaitConnect(int fd, const ConnectBound& bound) {
    double start = getCurrentTime();
    for (;;) {
        // A passed deadline or a raised abort gives a wait of 0, which is then reported as
        // ETIMEDOUT without polling.
        const int wait = bound.Left(kConnectWaitMs);
        int r = wait > 0 ? bound.Wait(fd, POLLOUT, wait) : 0;
        if (r > 0) {
            // Writable only means the attempt ended. SO_ERROR holds its outcome, and it is copied
            // to errno because Connect chooses between retrying and giving up by errno.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                errno = err;
                return false;
            }
            sockaddr_storage peer;
            socklen_t plen = sizeof peer;
            return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
        }
        if (r == 0 || getCurrentTime() - start > kConnectWaitMs / 1000.0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR && errno != EAGAIN && errno != ENOMEM) return false;
    }
}

// Pauses ms before a retry; false when the bound ends first.
bool pauseWithin(int ms, const ConnectBound& bound) {
    if (bound.deadline == 0 && bound.abortFd < 0) {
        sleep(ms);
        return true;
    }
    // A pause that cannot finish in time is not begun: with 3 s left, a 5 s pause returns false at
    // once.
    if (bound.Left(ms) < ms) return false;
    bound.Wait(-1, 0, ms);
    return !bound.Stopped();
}

// Returns a list the caller must free, or null. Only a temporary resolver failure or a lack of
// memory is tried again; the bound is consulted for the pauses, not during the lookup itself.
addrinfo* resolve(const char* host, int port, addrinfo& hints, const ConnectBound& bound) {
    if (port < 0 || port > kHighestTcpPort) return nullptr;
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo* list = nullptr;
    for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
        list = nullptr;
        int r = ::getaddrinfo(host, service, &hints, &list);
        if (r == 0) return list;
        list = nullptr;
        if (r != EAI_AGAIN && r != EAI_MEMORY) break;
        if (!pauseWithin(kRetryPauseMs, bound)) break;
    }
    return list;
}

}  // namespace

void enableNonBlockingMode(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

addrinfo* getAddrInfo(const char* host, int port, addrinfo& hints) {
    return resolve(host, port, hints, ConnectBound());
}

bool waitForData(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    // A hangup or error without POLLIN counts as no data.
    return r > 0 && (p.revents & POLLIN);
}

void initWinsock() {}

ConnectBound ConnectBound::Within(double seconds, int abortFd) {
    ConnectBound bound;
    // A deadline of 0 stands for no deadline, so a negative time is raised to zero seconds from
    // now, which leaves a bound that has already run out.
    bound.deadline = steadySeconds() + std::max(seconds, 0.0);
    bound.abortFd = abortFd;
    return bound;
}

bool ConnectBound::Stopped() const { return abortFd >= 0 && waitForData(abortFd, 0); }

int ConnectBound::Left(int usualMs) const {
    if (Stopped()) return 0;
    if (deadline == 0) return usualMs;
    const double left = (deadline - steadySeconds()) * 1000.0;
    // Rounded up so that 0.4 ms left gives 1, as 0 would read as expired. With 3.2 s left and a
    // usual 20000, the result is 3200.
    return left <= 0 ? 0 : static_cast<int>(std::min<double>(usualMs, std::ceil(left)));
}

int ConnectBound::Wait(int fd, short events, int ms) const {
    // poll skips entries with a negative descriptor, so either one may be absent; with fd -1 this
    // is a sleep that only the abort descriptor can cut short.
    pollfd p[2] = {{fd, events, 0}, {abortFd, POLLIN, 0}};
    int r;
    do {
        r = ::poll(p, 2, ms);
    } while (r < 0 && errno == EINTR);
    // An abort looks like a timeout to the caller and wins even when fd is ready too.
    if (r > 0 && (p[1].revents & POLLIN)) return 0;
    return r;
}

Socket::Socket(int fd, ssl_st* tls) : fd_(fd), tls_(tls) {
    if (fd_ >= 0) setOptions(fd_);
    StartHandshakeClock();
}

void Socket::StartHandshakeClock() {
    // 0 means no handshake is being timed. The limit is fixed here, so a later
    // SetTlsHandshakeTimeout leaves a running handshake alone.
    handshakeDeadline_ = tls_ && !sslHandshakeDone(tls_) ? steadySeconds() + tlsHandshakeTimeoutMs.load() / 1000.0 : 0;
}

bool Socket::HandshakeExpired() {
    if (handshakeDeadline_ == 0) return false;
    if (sslHandshakeDone(tls_)) {
        handshakeDeadline_ = 0;
        return false;
    }
    return steadySeconds() > handshakeDeadline_;
}

void Socket::SetTlsHandshakeTimeout(int ms) {
    tlsHandshakeTimeoutMs.store(ms > 0 ? ms : kDefaultTlsHandshakeTimeoutMs);
}

Socket::~Socket() { Close(); }

void Socket::SetFullSendTimeout(int ms) { fullSendTimeoutMs.store(ms > 0 ? ms : kDefaultFullSendTimeoutMs); }

bool Socket::Connect(const std::string& host, int port, bool ssl) {
    return Connect(host, port, ssl, ConnectBound());
}

bool Socket::Connect(const std::string& host, int port, bool ssl, const ConnectBound& bound) {
    Close();
    if (port <= 0) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = resolve(host.c_str(), port, hints, bound);
    if (!list) return false;
    int fd = -1;
    // Another pass is made only after ENOBUFS or EADDRINUSE, which may clear with time. If the
    // last address tried was refused, the loop ends after this pass.
    for (int pass = 0; pass < kConnectPasses && fd < 0; ++pass) {
        if (pass > 0 && !pauseWithin(kRetryPauseMs, bound)) break;
        int lastError = 0;
        for (addrinfo* a = list; a; a = a->ai_next) {
            int s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (s < 0) {
                lastError = errno;
                if (lastError == ENOBUFS) break;
                continue;
            }
            setOptions(s);
            bool ok = ::connect(s, a->ai_addr, a->ai_addrlen) == 0 || (errno == EINPROGRESS && awaitConnect(s, bound));
            if (ok) {
                fd = s;
                break;
            }
            // Saved before close, which may overwrite errno.
            lastError = errno;
            ::close(s);
            if (lastError == ENOBUFS || lastError == EADDRINUSE) break;
        }
        if (fd < 0 && lastError != ENOBUFS && lastError != EADDRINUSE) break;
    }
    ::freeaddrinfo(list);
    if (fd < 0) return false;
    // Stored before TLS starts, because SSLConnect works on fd_ and Close must find it if that
    // fails.
    fd_ = fd;
    if (ssl && !SSLConnect(host)) {
        Close();
        return false;
    }
    return true;
}

bool Socket::SSLConnect(const std::string& host) {
    if (fd_ < 0) return false;
    if (tls_) return true;
    tls_ = sslConnect(fd_, host.c_str());
    StartHandshakeClock();
    return tls_ != nullptr;
}

int Socket::Send(const char* data, std::size_t len) {
    len = std::min<std::size_t>(len, INT_MAX);
    if (len == 0) return 0;
    if (fd_ < 0 || HandshakeExpired()) return -1;
    std::size_t total = 0;
    while (total < len) {
        int chunk = static_cast<int>(std::min(len - total, kMaxChunk));
        int r = sslWrite(fd_, tls_, data + total, chunk);
        if (r < 0 && !tls_ && errno == EINTR) continue;  // interrupted, not failed
        if (r <= 0) {
            bool blocked = tls_ ? sslWouldBlock(tls_, r) : (r < 0 && wouldBlockErrno());
            if (!blocked) return -1;
            // TLS may have to read before it can write again; FullSend then polls for input, since
            // waiting for writability could return at once over and over.
            wantsRead_ = sslWantsRead(tls_, r);
            return static_cast<int>(total);
        }
        total += static_cast<std::size_t>(r);
    }
    return static_cast<int>(total);
}

long Socket::SendV(const iovec* iov, int count) {
    // Refused under TLS: sendmsg would put unencrypted bytes into the encrypted stream.
    if (fd_ < 0 || tls_) return -1;
    if (count <= 0) return 0;
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(iov);
    m.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t r;
    do {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that could end the process.
        r = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r >= 0) return static_cast<long>(r);
    return wouldBlockErrno() ? 0 : -1;
}

bool Socket::FullSend(const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    double lastProgress = getCurrentTime();
    while (done < len) {
        wantsRead_ = false;
        int r = Send(p + done, len - done);
        if (r < 0) return false;
        if (r > 0) {
            done += static_cast<std::size_t>(r);
            lastProgress = getCurrentTime();
            continue;
        }
        // The timeout limits the time without progress, not the whole transfer: any accepted byte
        // restarts it.
        int left = fullSendTimeoutMs.load() - static_cast<int>((getCurrentTime() - lastProgress) * 1000.0);
        if (left <= 0) return false;
        pollfd pf{fd_, static_cast<short>(wantsRead_ ? POLLIN : POLLOUT), 0};
        // Slices of at most 100 ms bring the loop back to Send, which checks the handshake
        // deadline.
        int pr = ::poll(&pf, 1, std::min(left, 100));
        if (pr < 0 && errno != EINTR) return false;
        if (pr > 0 && (pf.revents & (POLLERR | POLLNVAL))) return false;
    }
    return true;
}

int Socket::Receive(char* buf, std::size_t len) {
    if (fd_ < 0 || HandshakeExpired()) return -1;
    if (len == 0) return 0;
    len = std::min<std::size_t>(len, INT_MAX);
    int r = sslRead(fd_, tls_, buf, static_cast<int>(len));
    if (r > 0) return r;
    // A plain read of 0 is the peer's orderly end and sets no errno, so it skips the would-block
    // test and returns -1. Under TLS a 0 needs sslWouldBlock to tell the two apart.
    if (r < 0 || tls_) {
        bool blocked = tls_ ? sslWouldBlock(tls_, r) : wouldBlockErrno();
        if (blocked) return 0;
    }
    return -1;
}

std::string Socket::GetIP() const { return fd_ >= 0 ? getIP(fd_) : std::string(); }
std::string Socket::GetPeerIP() const { return fd_ >= 0 ? getPeerIP(fd_) : std::string(); }

int Socket::Close() {
    // Repeated calls do nothing, so Connect can call this first to reuse the object and the
    // destructor can call it after an explicit Close.
    if (fd_ < 0 && !tls_) return 0;
    int r = sslClose(fd_, tls_);
    handshakeDeadline_ = 0;
    fd_ = -1;
    tls_ = nullptr;
    return r;
}

}  // namespace QZ

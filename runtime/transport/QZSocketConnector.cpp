/*
 * Turns pending connections on a listening descriptor into clients and enforces the limits on
 * them. Accept takes one descriptor, checks the per-address bound, wraps it in a Socket and then a
 * node socket or WebSocket, and hands it to clients. A connection with a deadline or a counted
 * address also gets an entry in tracked_, which Sweep later drops, freeing the address's place
 * through Forget. The listening descriptor comes from the SocketPool and goes back to it in the
 * destructor. The now given to Accept must come from the clock that Paused reads, since pause ends
 * are computed from it.
 */
#include "runtime/transport/QZSocketConnector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "foundation/platform/QZClock.h"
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
    // Restores the saved mask instead of unblocking SIGIO, so a thread that had it blocked
    // beforehand keeps it blocked.
    ~SigioBlock() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// Ports are left out, because the two ends of one connection normally differ there. Any family but
// AF_INET is read as IPv6, so callers must pass only these two.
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
    // Without the own address only the loopback tests can still succeed.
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
        // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d, with the IPv4 address in the
        // last four bytes. The 127 rules are repeated for it; other mapped addresses go on to the
        // comparison of all 16 bytes.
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

// Asks for an existing pool only, so that a connector destroyed after RemoveInstance closes its
// descriptor itself and does not bring a new pool to life.
SocketConnector::~SocketConnector() {
    if (auto pool = SocketPool::GetInstance()) {
        pool->GiveBack(info_);
    } else if (info_.fd >= 0) {
        ::close(info_.fd);
    }
}

SocketConnector* SocketConnector::Create(int& port, bool tls, bool localOnly) {
    // TLS is checked before Take, so a failure here leaves a reservation of the port in place.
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

namespace {

// The first pause after an accept failed for want of resources, and the
// longest one while it keeps failing.
constexpr double kFirstPause = 0.05;
// Doubling from kFirstPause gives pauses of 0.05, 0.1, 0.2, 0.4, 0.8 and then 1.0 s.
constexpr double kLongestPause = 1.0;
// How often the tracked connections are looked over.
constexpr double kSweepPeriod = 0.1;
// Notices of refusals and pauses come at most this often.
constexpr double kNoticePeriod = 1.0;

bool outOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

// A pause lapses by the clock alone; nothing has to clear pausedUntil_ before GetSocketHandle
// offers the descriptor again.
bool SocketConnector::Paused() const { return getCurrentTime() < pausedUntil_.load(std::memory_order_relaxed); }

// Within kNoticePeriod of the last notice the text only waits in withheld_, where a newer one
// replaces it, while refused_ keeps the count. Three refusals in that time end as the third text
// with "3 connections refused in all", given by Sweep or a later call.
void SocketConnector::Notice(double now, const std::string& text) {
    if (!notice_) return;
    withheld_ = text;
    if (now - lastNotice_ < kNoticePeriod) return;
    lastNotice_ = now;
    // Sweep passes withheld_ itself as text, so the message must be copied before withheld_ is
    // cleared.
    std::string told = withheld_;
    if (refused_ > 1) told += " (" + std::to_string(refused_) + " connections refused in all since the last notice)";
    refused_ = 0;
    withheld_.clear();
    notice_(told);
}

// Clearing the address makes a second call do nothing, so a connection is subtracted once. Erasing
// at zero keeps the map from growing with every address ever seen.
void SocketConnector::Forget(Entry& t) {
    if (t.address.empty()) return;
    auto it = perAddress_.find(t.address);
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
    t.address.clear();
}

void SocketConnector::Accept(Clients& clients, double now) {
    if (now < pausedUntil_.load(std::memory_order_relaxed)) return;
    ignoreSigPipe();
    SigioBlock block;
    int fd = ::accept(info_.fd, nullptr, nullptr);
    if (fd < 0) {
        // Saved at once, before another call can overwrite errno.
        const int error = errno;
        // The connection stays pending and the listener readable: retrying
        // at every step would spin until a descriptor is freed.
        if (!outOfResources(error)) return;
        pause_ = pause_ == 0 ? kFirstPause : std::min(pause_ * 2, kLongestPause);
        pausedUntil_.store(now + pause_, std::memory_order_relaxed);
        Notice(now, "Connections on port " + std::to_string(info_.port) + " cannot be accepted (" +
                        getLastErrorMessage("accept", error) + "); accepting again in " +
                        std::to_string(static_cast<int>(pause_ * 1000)) + " ms");
        return;
    }
    // A good accept ends the series, so the next shortage starts again at kFirstPause.
    pause_ = 0;
    pausedUntil_.store(0, std::memory_order_relaxed);
    // An accepted descriptor does not inherit non-blocking mode: without it
    // the server handshake would wait on a silent client here, on the I/O
    // thread.
    enableNonBlockingMode(fd);
    const bool local = isLocalPeer(fd);
    std::string address;
    // From here on an empty address means the connection is not counted, be it local, exempt or
    // without a bound.
    if (limits_.perAddress > 0 && (!local || limits_.countLocal)) {
        address = getPeerIP(fd);
        if (exempt_ && exempt_(address)) address.clear();
        if (!address.empty()) {
            auto it = perAddress_.find(address);
            // With a bound of 3 the fourth connection is refused. Sweep lowers the count, so a
            // connection that has just closed may still take up a place here.
            if (it != perAddress_.end() && it->second >= limits_.perAddress) {
                ::close(fd);
                ++refused_;
                Notice(now, "A connection from " + address + " on port " + std::to_string(info_.port) +
                                " is refused: " + std::to_string(it->second) +
                                " connections from that address are open, the most allowed");
                return;
            }
        }
    }
    ssl_st* tls = nullptr;
    if (tls_) {
        tls = sslAccept(fd);
        // No Socket holds fd yet, so it has to be closed by hand.
        if (!tls) {
            ::close(fd);
            return;
        }
    }
    auto* socket = new Socket(fd, tls);
    IPC* transport = nullptr;
    if (webSocket_) {
        auto* webSocket = new WebSocket(socket);
        webSocket->GetNodeSocket().SetInflightBound(limits_.inflight);
        transport = webSocket;
    } else {
        auto* nodeSocket = new NodeSocket(socket, local);
        nodeSocket->SetInflightBound(limits_.inflight);
        transport = nodeSocket;
    }
    Client client = clients.Add(transport);
    const double due = limits_.firstMessageSeconds > 0 ? now + limits_.firstMessageSeconds : 0;
    // With neither a deadline nor a counted address there is nothing for Sweep to do.
    if (due == 0 && address.empty()) return;
    // Must precede the push, which moves address away. Count and entry are made together, so that
    // Forget later finds what to subtract.
    if (!address.empty()) ++perAddress_[address];
    tracked_.push_back(Entry{std::move(client), std::move(address), due});
    watched_.store(tracked_.size(), std::memory_order_relaxed);
}

void SocketConnector::Sweep(double now) {
    if (tracked_.empty() || now - lastSweep_ < kSweepPeriod) {
        // A withheld notice is given even when nothing is tracked, since no further refusal may
        // come to carry it out.
        if (!withheld_.empty() && now - lastNotice_ >= kNoticePeriod) Notice(now, withheld_);
        return;
    }
    lastSweep_ = now;
    if (!withheld_.empty() && now - lastNotice_ >= kNoticePeriod) Notice(now, withheld_);
    for (Entry& t : tracked_) {
        if (t.client->IsClosed()) {
            Forget(t);
            t.due = 0;
            continue;
        }
        if (t.due == 0) continue;
        if (t.client->HasSpoken()) {
            // Only the deadline is lifted; a counted address keeps its entry, because the open
            // connection still uses a place.
            t.due = 0;
        } else if (now >= t.due) {
            // The transport alone is closed: the next read reports the
            // connection lost, and the owner removes it as any other.
            t.due = 0;
            t.client->DirtyClose();
        }
    }
    // An entry goes once it has neither deadline nor address. After a timeout an uncounted one
    // leaves at once, a counted one when IsClosed is seen.
    tracked_.erase(std::remove_if(tracked_.begin(), tracked_.end(),
                                  [](const Entry& t) { return t.due == 0 && t.address.empty(); }),
                   tracked_.end());
    watched_.store(tracked_.size(), std::memory_order_relaxed);
}

// Hands out the bare descriptor, which the caller must close; limits, pauses and TLS play no part.
// Pool listeners are non-blocking, so a connection gone between the wait and the accept gives -1
// instead of a hang.
int SocketConnector::Accept(int timeoutMs) const {
    ignoreSigPipe();
    SigioBlock block;
    if (!waitForData(info_.fd, timeoutMs)) return -1;
    return ::accept(info_.fd, nullptr, nullptr);
}

}  // namespace QZ

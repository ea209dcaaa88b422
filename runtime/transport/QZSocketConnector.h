// Listening TCP endpoints of an engine: each accepted connection becomes a
// node socket, or a WebSocket awaiting its upgrade, optionally over TLS.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/channels/QZClient.h"
#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZSocketPool.h"

namespace QZ {

class InflightBound;

// What peers may make a listener hold.  0 turns a bound off.
struct ConnectionLimits {
  // A connection that has not delivered its first whole message (a
  // WebSocket: its upgrade and then a message) this long after it was
  // accepted is closed.
  double firstMessageSeconds = 0;
  // Open connections from one peer address; more are accepted and closed at
  // once.  Exempt addresses are not counted, nor peers on this host unless
  // countLocal: their address does not tell one program from another.
  std::size_t perAddress = 0;
  bool countLocal = false;
  // The bytes of messages still being received from peers that proved
  // nothing, given to every accepted connection (shared by the listeners
  // of one owner, which count them in all together); null: none.
  std::shared_ptr<InflightBound> inflight;
};

// Accept runs on the engine's I/O thread; creation and destruction go
// through the socket pool's locks from any thread.
class SocketConnector : public ClientConnector {
public:
    SocketConnector(const SocketInfo& info, bool webSocket, bool tls);
    ~SocketConnector() override;
    SocketConnector(const SocketConnector&) = delete;
    SocketConnector& operator=(const SocketConnector&) = delete;

    // A connector on port (0: system-chosen, written back); null when no
    // socket could be had, or when TLS is asked and cannot be provided (a
    // TLS endpoint never serves in clear).
    static SocketConnector* Create(int& port, bool tls, bool localOnly);
    static bool Reserve(int& port, bool localOnly);
    static SocketInfo CreateSocket(int& port, bool localOnly);

    // Accepts at most one pending connection and adds it to clients.  An
    // accept that fails for want of descriptors or memory pauses accepting
    // (growing pauses while it keeps failing) instead of retrying at once.
    void Accept(Clients& clients, double now) override;
    // Closes the connections that stayed silent past the first-message
    // bound, and forgets the closed ones.
    void Sweep(double now) override;
    // Set before the connector is shared (added to a connector set).
    void SetLimits(const ConnectionLimits& limits) { limits_ = limits; }
    const ConnectionLimits& GetLimits() const { return limits_; }
    // Peer addresses the per-address bound leaves alone (reverse proxies).
    void SetExempt(std::function<bool(const std::string&)> exempt) { exempt_ = std::move(exempt); }
    // Told, on the I/O thread, of refused connections and accept pauses
    // (at most once a second, with what was refused meanwhile).
    void SetNotice(std::function<void(const std::string&)> notice) { notice_ = std::move(notice); }
    // How many connections the limits are watching (any thread; for tests).
    std::size_t Watched() const { return watched_.load(std::memory_order_relaxed); }
    // When accepting resumes after a failed accept; 0 when not paused (any thread).
    double PausedUntil() const { return pausedUntil_.load(std::memory_order_relaxed); }
    // Waits up to timeoutMs for a connection and returns its descriptor; -1
    // when none came.
    int Accept(int timeoutMs) const;
    // No descriptor to wait on while accepting is paused: the listener
    // stays readable, and waiting on it would wake the loop at once.
    int GetSocketHandle() const override { return Paused() ? -1 : info_.fd; }
    int GetAcceptHandle() const override { return info_.fd; }
    int GetPort() const { return info_.port; }

protected:
    SocketInfo info_;
    bool webSocket_;
    bool tls_;

private:
    struct Entry {
        Client client;
        std::string address;  // empty: not counted for its address
        double due;           // first-message deadline; 0 once spoken or closed by it
    };
    bool Paused() const;
    void Notice(double now, const std::string& text);
    void Forget(Entry& t);

    ConnectionLimits limits_;                                  // set before sharing
    std::function<bool(const std::string&)> exempt_;           // set before sharing
    std::function<void(const std::string&)> notice_;           // set before sharing
    // The I/O thread's (Accept and Sweep):
    std::vector<Entry> tracked_;
    std::unordered_map<std::string, std::size_t> perAddress_;  // open connections of tracked_
    double pause_ = 0;        // length of the current pause, 0 after a good accept
    double lastSweep_ = 0;
    double lastNotice_ = 0;
    std::size_t refused_ = 0;  // refused since the last notice
    std::string withheld_;     // the latest notice not given yet
    std::atomic<double> pausedUntil_{0};
    std::atomic<std::size_t> watched_{0};  // tracked_.size(), for other threads
};

class WebSocketConnector : public SocketConnector {
public:
    WebSocketConnector(const SocketInfo& info, bool tls) : SocketConnector(info, true, tls) {}
    static WebSocketConnector* Create(int& port, bool tls, bool localOnly);
    // Set once, before the connector is shared.
    void SetWebSocketInfos(const std::string& url, bool noSelfConnect) {
        url_ = url;
        noSelfConnect_ = noSelfConnect;
    }
    const std::string& GetUrl() const { return url_; }
    bool GetNoSelfConnect() const { return noSelfConnect_; }

private:
    std::string url_;
    bool noSelfConnect_ = false;
};

// Whether an accepted peer runs on this host: it comes from 127.0.0.1 or ::1
// (IPv4-mapped or not), or from the connection's own local address when that
// is not a loopback address.
bool isLocalPeer(int fd);

}  // namespace QZ

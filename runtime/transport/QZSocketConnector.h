// Listening TCP endpoints of an engine: each accepted connection becomes a
// node socket, or a WebSocket awaiting its upgrade, optionally over TLS.
#pragma once

#include <string>

#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZSocketPool.h"

namespace QZ {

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

    // Accepts at most one pending connection and adds it to clients.
    void Accept(Clients& clients, double now) override;
    // Waits up to timeoutMs for a connection and returns its descriptor; -1
    // when none came.
    int Accept(int timeoutMs) const;
    int GetSocketHandle() const override { return info_.fd; }
    int GetAcceptHandle() const override { return info_.fd; }
    int GetPort() const { return info_.port; }

protected:
    SocketInfo info_;
    bool webSocket_;
    bool tls_;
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

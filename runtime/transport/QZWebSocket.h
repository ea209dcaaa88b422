// The transport of one WebSocket connection: the server side answers the
// upgrade request first; then every frame goes through the embedded node
// socket.  The client side is created upgraded (the connect function did
// the exchange) and masks every frame it sends; the server side accepts
// masked and unmasked frames.
#pragma once

#include <mutex>
#include <string>

#include "runtime/transport/QZIPC.h"
#include "runtime/transport/QZNodeSocket.h"

namespace QZ {

class Socket;

// Lock order: mutex_, then the node socket's.  Listen and Send run on the
// engine's I/O thread; Ping, LastPong and IsWebSocket take no lock.
class WebSocket : public IPC, public BatchSender {
public:
    BatchSender* GetBatchSender() override { return this; }
    explicit WebSocket(Socket* socket, bool upgraded = false);
    ~WebSocket() override = default;

    bool Send(Output& output) override;
    std::size_t SendBatch(Output* const* outputs, std::size_t count, bool& progressed) override;
    void Close() override;
    bool IsWebSocket() const override { return true; }
    void LiftInflightBound() override { nodeSocket_.LiftInflightBound(); }
    bool Listen(Engine& engine, const Client& client, NodeInterpreter& interpreter, double now) override;
    // Once upgraded and a whole message came.
    bool HasSpoken() const override { return nodeSocket_.HasSpoken(); }
    void SetIP(const std::string& ip) override;
    std::string GetIP() const override;
    void Ping() override { nodeSocket_.Ping(); }
    double LastPong() const override { return nodeSocket_.LastPong(); }
    // The connection's descriptor, before and after the upgrade alike.
    int GetSocketHandle() const override { return nodeSocket_.GetSocketHandle(); }
    bool ArmWakeup() override { return nodeSocket_.ArmWakeup(); }
    // Until the upgrade every step reads the request.
    int GetReadHandle() const override;

    // One handshake step apart from the engine; true when the connection is
    // lost or refused.
    bool HandshakeStep();
    bool IsUpgraded() const;
    // True when the address came from an X-Forwarded-Host header; peer is
    // then the address of the connection's other end that sent it.
    bool GetForwarder(std::string& peer) const;
    // Forgets an address taken from an X-Forwarded-Host header.
    void DropForwardedHost();
    NodeSocket& GetNodeSocket() { return nodeSocket_; }

private:
    bool Handshake(const std::string& request);

    mutable std::mutex mutex_;
    Socket* socket_;          // owned by nodeSocket_
    NodeSocket nodeSocket_;
    std::string address_;     // X-Forwarded-Host or SetIP, under mutex_
    bool forwarded_ = false;  // address_ is the header's, under mutex_
    std::string pending_;     // upgrade request so far, under mutex_
    bool upgraded_;           // under mutex_
};

}  // namespace QZ

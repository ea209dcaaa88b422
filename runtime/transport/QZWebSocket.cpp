/*
 * Carries a connection through the WebSocket upgrade and then passes its traffic to the embedded
 * node socket. Until upgraded_ is set, Listen collects the request in pending_ through
 * HandshakeStep and the send methods take nothing; afterwards Listen, Send and SendBatch go
 * straight to nodeSocket_. The flag, the pending request and the address share mutex_.
 */
#include "runtime/transport/QZWebSocket.h"

#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZWebSocketHandshake.h"

namespace QZ {

namespace {
constexpr int kHandshakeBuffer = 8192;
}

WebSocket::WebSocket(Socket* socket, bool upgraded) : socket_(socket), nodeSocket_(socket, false), upgraded_(upgraded) {
    // Created upgraded only on the client side, whose frames must be masked.
    if (upgraded) nodeSocket_.MaskFrames();
}

bool WebSocket::IsUpgraded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return upgraded_;
}

bool WebSocket::Send(Output& output) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!upgraded_) return false;  // stays queued until the upgrade
    return nodeSocket_.Send(output);
}

std::size_t WebSocket::SendBatch(Output* const* outputs, std::size_t count, bool& progressed) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns without touching progressed, so the caller's value stands.
    if (!upgraded_) return 0;
    return nodeSocket_.SendBatch(outputs, count, progressed);
}

void WebSocket::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    nodeSocket_.Close();
}

void WebSocket::SetIP(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first address wins: one already taken from the header is not replaced. After
    // DropForwardedHost the field is empty and can be set again.
    if (address_.empty()) address_ = ip;
}

std::string WebSocket::GetIP() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return address_;
}

bool WebSocket::GetForwarder(std::string& peer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (forwarded_) peer = socket_->GetPeerIP();
    return forwarded_;
}

void WebSocket::DropForwardedHost() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An address that came from SetIP is kept.
    if (!forwarded_) return;
    address_.clear();
    forwarded_ = false;
}

// Runs with mutex_ already held by HandshakeStep and must not lock it again. False means that the
// connection cannot go on.
bool WebSocket::Handshake(const std::string& request) {
    UpgradeAnswer a;
    if (!answerUpgradeRequest(request, a)) return false;
    address_ = a.forwardedHost;
    forwarded_ = !address_.empty();
    if (!a.deflate.name.empty()) {
        // Compression is set up before the answer goes out, so a compressor that fails is never
        // promised to the client. Inflating uses the client's window size, deflating the server's.
        nodeSocket_.InflateInit(a.deflate.clientMaxWindowBits);
        if (nodeSocket_.DeflateInit(a.deflate.serverMaxWindowBits, a.deflate.serverNoContextTakeover) != 0) {
            return false;  // declined offers never get here; a refused compressor is a failure
        }
    }
    return socket_->FullSend(a.answer.data(), a.answer.size());
}

bool WebSocket::HandshakeStep() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (upgraded_) return false;
    char buf[kHandshakeBuffer];
    std::size_t room = kMaxUpgradeRequest - pending_.size();
    // The request has reached its maximum size and is still incomplete, so the connection is given
    // up.
    if (room == 0) return true;
    int n = socket_->Receive(buf, room);
    if (n < 0) return true;
    if (n == 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    switch (upgradeRequestState(pending_)) {
        case UpgradeRequestState::Incomplete:
            return false;
        case UpgradeRequestState::Refused:
            nodeSocket_.Close();
            return true;
        case UpgradeRequestState::Complete:
            break;
    }
    // The flag changes under the same lock that covered sending the answer, so no frame from Send
    // can get ahead of it.
    upgraded_ = Handshake(pending_);
    pending_.clear();
    // clear alone would keep the capacity for the rest of the connection, though the buffer is not
    // needed again.
    pending_.shrink_to_fit();
    return !upgraded_;
}

int WebSocket::GetReadHandle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return upgraded_ ? nodeSocket_.GetReadHandle() : -1;
}

bool WebSocket::Listen(Engine& engine, const Client& client, NodeInterpreter& interpreter, double now) {
    {
        // The inner scope releases the lock before HandshakeStep, which takes the same
        // non-recursive mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        if (upgraded_) return nodeSocket_.Listen(engine, client, interpreter, now);
    }
    return HandshakeStep();
}

}  // namespace QZ

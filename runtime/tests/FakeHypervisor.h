// Test double of a hypervisor: listens on a TCP port of 127.0.0.1 and speaks
// the hypervisor's side of the node protocol over the real node-socket
// framing.  It registers nodes ("createNode" -> "setId"), serves selections
// ("id?" -> "listen?" / "listen!" -> "connect!", or "id!" for a pair already
// connected), relays "closeId" as "clientRemoved" to both ends, records every
// message it receives, and lets a test send anything (stop, ping, "close",
// hypervisor stop of type 11, "connect!" of its own) or drop a node's link.
//
// Also holds FramedPeer, the node's side of one such connection without a
// node, for tests that play a node by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZHeader.h"
#include "foundation/ids/QZCuid.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/transport/QZFrame.h"
#include "runtime/transport/QZNodeSocket.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/tests/LoopbackTcp.h"

namespace QZTest {

// One message as read off a node-socket connection.
struct FramedMessage {
    std::uint64_t header = 0;
    std::string text;  // the body's bytes (JSON text for control messages)

    int Type() const { return QZ::Header::type(header); }
    bool IsBinary() const { return QZ::Header::isBinary(header); }
    JSON::JIStream Json() const {
        JSON::JIStream json;
        json.Parse(QZ::StringView(text.data(), text.size()), true);
        return json;
    }
    std::string Name() const { return Json().ReadStringView("_").ToString(); }
};

// One framed connection over an adopted descriptor.  Send may be called from
// any thread; Read from one thread at a time.
class FramedConnection {
public:
    explicit FramedConnection(int fd) : fd_(fd) {
        QZ::enableNonBlockingMode(fd);
        socket_ = std::make_unique<QZ::NodeSocket>(new QZ::Socket(fd, nullptr), true);
    }

    // Header (its wire size), no extension block, then the body.
    bool Send(const std::string& body, std::uint64_t header = QZ::toHeader(false)) {
        char head[8];
        QZ::Header::encode(header, head);
        std::string payload(head, QZ::Header::size(header));
        payload += body;
        return socket_->SendFrame(2, payload.data(), payload.size());
    }
    bool Send(const JSON::JOStream& json, std::uint64_t header = QZ::toHeader(false)) {
        return Send(json.ToString(), header);
    }

    // Reads what is there without waiting; whole messages go to out.  False
    // once the connection is lost.
    bool Read(std::vector<FramedMessage>& out) {
        if (lost_) return false;
        bool working = false;
        std::string error;
        for (int i = 0; i < 64; ++i) {
            const std::size_t before = out.size();
            const bool lost = socket_->ReadStep(
                [&](char* data, std::size_t size, std::size_t compressed) {
                    if (!data || size == 0) return;
                    QZ::MessageReader reader(data, size, compressed);
                    if (!reader.valid) return;
                    FramedMessage m;
                    m.header = reader.header;
                    const QZ::Binary& body = reader.body;
                    if (body.GetSize()) m.text.assign(static_cast<const char*>(body.GetData()), body.GetSize());
                    out.push_back(std::move(m));
                },
                error, working);
            if (lost) {
                lost_ = true;
                return false;
            }
            if (out.size() == before && !working) break;
        }
        return true;
    }

    // Waits up to ms for the next message; none on time-out or loss.
    std::optional<FramedMessage> Receive(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (!queue_.empty()) {
                FramedMessage m = std::move(queue_.front());
                queue_.erase(queue_.begin());
                return m;
            }
            if (!Read(queue_)) return std::nullopt;
            if (!queue_.empty()) continue;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 20)));
        }
    }
    // Waits for the next message named name, dropping the others.
    std::optional<FramedMessage> ReceiveNamed(const std::string& name, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            auto m = Receive(static_cast<int>(left));
            if (!m) return std::nullopt;
            if (m->Name() == name) return m;
        }
    }

    void Close() { socket_->Close(); }
    bool IsLost() const { return lost_; }
    int Fd() const { return fd_; }

private:
    int fd_;
    std::unique_ptr<QZ::NodeSocket> socket_;
    std::vector<FramedMessage> queue_;
    bool lost_ = false;
};

// The node's side of a hypervisor connection, played by hand.
class FramedPeer : public FramedConnection {
public:
    explicit FramedPeer(int fd) : FramedConnection(fd) {}
    // Connected to 127.0.0.1:port; null when nothing accepts there.
    static std::unique_ptr<FramedPeer> ConnectTo(int port) {
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(c);
            return nullptr;
        }
        return std::make_unique<FramedPeer>(c);
    }
    // The same from another loopback address (say "127.0.0.2"), which a
    // listener takes for a peer of another host.
    static std::unique_ptr<FramedPeer> ConnectFrom(const char* from, int port) {
        const int c = QZTest::connectFrom(from, port);
        return c < 0 ? nullptr : std::make_unique<FramedPeer>(c);
    }
};

class FakeHypervisor {
public:
    // A message received from a node (node is its id, 0 before "createNode").
    struct Received {
        int node = 0;
        FramedMessage message;
        std::string name;
        JSON::JIStream Json() const { return message.Json(); }
    };
    // A registered node as "createNode" described it.
    struct NodeInfo {
        int id = 0;
        std::string pool;
        std::string uuid;
        std::string uniqueName;
        bool connected = false;
    };

    FakeHypervisor() : uid_(QZ::Cuid(QZ::Cuid::generate()).GetStringView().ToString()) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listenFd_, 64) == 0) {
            socklen_t len = sizeof a;
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~FakeHypervisor() {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
        for (auto& entry : conns_) entry.second->link->Close();
        if (listenFd_ >= 0) ::close(listenFd_);
    }
    FakeHypervisor(const FakeHypervisor&) = delete;
    FakeHypervisor& operator=(const FakeHypervisor&) = delete;

    // Where nodes reach it: the port, and its decimal text for QZ_HYPERVISOR_PORT.
    int Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    const std::string& Uid() const { return uid_; }

    // Behaviour, set before the nodes need it.
    // Transport named in "connect!": 0 in-process, 1 shared memory, 2 socket (default), 3 WebSocket.
    void SetConnectionType(int type) {
        std::lock_guard<std::mutex> lock(mu_);
        connectionType_ = type;
    }
    // "usage" of "setId".
    void SetUsage(bool usage) {
        std::lock_guard<std::mutex> lock(mu_);
        usage_ = usage;
    }
    // Members added to every "setId" (e.g. "credentials").
    void SetSetIdExtra(const JSON::JOStream& extra) {
        std::lock_guard<std::mutex> lock(mu_);
        setIdExtra_ = extra;
    }
    // Whether "id?" is served (default) or only recorded.
    void SetServeSelections(bool serve) {
        std::lock_guard<std::mutex> lock(mu_);
        serveSelections_ = serve;
    }
    // Whether an "id?" for a pool without any node fails at once ("id!" with
    // "status" 2) instead of waiting for a node of that pool (default).
    void SetFailUnknownPools(bool fail) {
        std::lock_guard<std::mutex> lock(mu_);
        failUnknownPools_ = fail;
    }

    // Whether the connections of a node whose link drops are kept (a node
    // that left its hypervisor on purpose) instead of being removed at its
    // peers ("clientRemoved"), the default.
    void SetKeepPeersOnLoss(bool keep) {
        std::lock_guard<std::mutex> lock(mu_);
        keepPeersOnLoss_ = keep;
    }

    // The CAS service secret given to nodes of the pool "qz.local.credentials"
    // that ask "secret?" (both empty: an empty secret is answered).
    void SetSecret(const std::string& name, const std::string& key) {
        std::lock_guard<std::mutex> lock(mu_);
        secretName_ = name;
        secretKey_ = key;
    }

    // A plain text that answers every request (type 3) of key, from any
    // node, with the end of answers after it.
    void SetAnswer(const std::string& key, const std::string& text) {
        std::lock_guard<std::mutex> lock(mu_);
        answers_[key] = text;
    }

    // Waiting.  Each waits up to ms; the results hold what was there then.
    bool WaitForNodes(std::size_t count, int ms = 5000) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return nodes_.size() >= count; });
    }
    // Id of the first registered node of pool; -1 when none came.
    int WaitForNode(const std::string& pool, int ms = 5000) {
        std::unique_lock<std::mutex> lock(mu_);
        int found = -1;
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (auto& n : nodes_)
                if (n.second.pool == pool) {
                    found = n.first;
                    return true;
                }
            return false;
        });
        return found;
    }
    // The count-th (1-based) message named name, from node when node >= 0.
    std::optional<Received> WaitFor(const std::string& name, int ms = 5000, int node = -1, std::size_t count = 1) {
        std::unique_lock<std::mutex> lock(mu_);
        std::optional<Received> found;
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            std::size_t n = 0;
            for (auto& r : log_)
                if (r.name == name && (node < 0 || r.node == node) && ++n == count) {
                    found = r;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Waits until the node's link is gone (the node stopped or dropped it).
    bool WaitForDisconnect(int node, int ms = 5000) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            auto it = nodes_.find(node);
            return it != nodes_.end() && !it->second.connected;
        });
    }
    std::vector<Received> Messages(const std::string& name = std::string()) {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<Received> out;
        for (auto& r : log_)
            if (name.empty() || r.name == name) out.push_back(r);
        return out;
    }
    std::size_t Count(const std::string& name) { return Messages(name).size(); }
    std::optional<NodeInfo> Node(int id) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = nodes_.find(id);
        if (it == nodes_.end()) return std::nullopt;
        return it->second;
    }

    // Sending to a registered node.  False when it is not connected.
    bool Send(int node, const std::string& text, std::uint64_t header = QZ::toHeader(false)) {
        std::shared_ptr<FramedConnection> link = LinkOf(node);
        return link && link->Send(text, header);
    }
    bool Send(int node, const JSON::JOStream& json, std::uint64_t header = QZ::toHeader(false)) {
        return Send(node, json.ToString(), header);
    }
    bool Ping(int node) { return Send(node, std::string("{\"_\":\"ping\"}")); }
    bool StopNode(int node) { return Send(node, std::string("{\"_\":\"stop\"}")); }
    bool CloseNode(int node) { return Send(node, std::string("{\"_\":\"close\"}")); }
    // The hypervisor's own stop, announced to a node (header type 11).
    bool HypervisorStopping(int node, unsigned stopOptions, unsigned delayedTimeout) {
        JSON::JOStream m;
        m.Add("_", "stop");
        m.Add("stopOptions", stopOptions);
        m.Add("delayedTimeout", delayedTimeout);
        return Send(node, m, QZ::toHeader(false, 11));
    }
    // Drops the node's link as a crashed hypervisor would.
    void Disconnect(int node) {
        std::shared_ptr<FramedConnection> link = LinkOf(node);
        if (link) link->Close();
    }
    // Asks node `from` to connect to node `to` on its own account (a
    // "connect!" without "replyId"), under pool name `pool`; with an
    // on-behalf record ({"credentials", "serviceURL", "host"}) when given.
    void Connect(int from, int to, const std::string& pool, const std::string& onBehalf = std::string()) {
        std::lock_guard<std::mutex> lock(mu_);
        Pending p;
        if (!onBehalf.empty()) p.request.Parse(("{\"onBehalf\":" + onBehalf + "}").c_str(), true);
        p.requester = from;
        p.target = to;
        p.type = connectionType_;
        p.pool = pool;
        p.uniqueId = ++ownSelections_;
        p.ownAccount = true;
        Serve(std::move(p));
    }

private:
    struct Conn {
        std::shared_ptr<FramedConnection> link;
        int node = 0;  // 0 until "createNode"
    };
    // A selection waiting for a node of its pool or for a "listen!".
    struct Pending {
        int requester = 0;
        int target = 0;
        int type = 2;
        std::string pool;
        int uniqueId = 0;
        JSON::JIStream request;  // the "id?" (empty for Connect)
        bool ownAccount = false;
    };

    std::shared_ptr<FramedConnection> LinkOf(int node) {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& entry : conns_)
            if (entry.second->node == node && node != 0) return entry.second->link;
        return nullptr;
    }

    void Run() {
        while (running_.load()) {
            std::vector<pollfd> fds;
            fds.push_back({listenFd_, POLLIN, 0});
            {
                std::lock_guard<std::mutex> lock(mu_);
                for (auto& entry : conns_)
                    if (!entry.second->link->IsLost()) fds.push_back({entry.second->link->Fd(), POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), 10);
            if (fds[0].revents & POLLIN) {
                int fd = ::accept(listenFd_, nullptr, nullptr);
                if (fd >= 0) {
                    auto conn = std::make_shared<Conn>();
                    conn->link = std::make_shared<FramedConnection>(fd);
                    std::lock_guard<std::mutex> lock(mu_);
                    conns_[++lastConn_] = conn;
                }
            }
            std::vector<std::shared_ptr<Conn>> all;
            {
                std::lock_guard<std::mutex> lock(mu_);
                for (auto& entry : conns_)
                    if (!entry.second->link->IsLost()) all.push_back(entry.second);
            }
            for (auto& conn : all) {
                std::vector<FramedMessage> got;
                const bool alive = conn->link->Read(got);
                std::lock_guard<std::mutex> lock(mu_);
                for (auto& m : got) Handle(*conn, std::move(m));
                if (!alive) Lost(*conn);
                cv_.notify_all();
            }
        }
    }

    // Under mu_, on the hypervisor's thread.
    void Handle(Conn& conn, FramedMessage m) {
        Received r;
        r.node = conn.node;
        r.name = m.IsBinary() ? std::string() : m.Name();
        r.message = std::move(m);
        const JSON::JIStream json = r.Json();
        log_.push_back(r);
        if (r.name == "createNode") {
            OnCreateNode(conn, json);
        } else if (r.name == "id?") {
            OnIdRequest(conn.node, json);
        } else if (r.name == "listen!") {
            OnListenAnswer(conn.node, json);
        } else if (r.name == "closeId") {
            OnCloseId(conn.node, json);
        } else if (r.name == "secret?") {
            OnSecretRequest(conn, r.message);
        } else if (answers_.count(r.name) && r.message.Type() == 3) {
            const int id = QZ::Header::id(r.message.header);
            conn.link->Send(answers_[r.name], QZ::toHeader(false, id, 4));
            conn.link->Send(std::string(), QZ::toHeader(false, id, 5));
        }
    }

    void OnCreateNode(Conn& conn, const JSON::JIStream& json) {
        NodeInfo info;
        info.id = ++lastId_;
        info.pool = json.ReadStringView("pool").ToString();
        info.uuid = json.ReadStringView("uuid").ToString();
        info.uniqueName = json.ReadStringView("uniqueName").ToString();
        info.connected = true;
        conn.node = info.id;
        nodes_[info.id] = info;
        for (const JSON::JIStream& l : json.ReadObjects("listen")) Remember(info.id, l);
        JSON::JOStream setId(setIdExtra_);
        setId.Add("_", "setId");
        setId.Add("uuid", QZ::StringView(uid_));
        setId.Add("id", info.id);
        setId.Add("usage", usage_);
        setId.Add("monitor", false);
        conn.link->Send(setId);
        // Selections that waited for a node of this pool.
        std::vector<Pending> waiting;
        waiting.swap(waitingForPool_);
        for (auto& p : waiting) {
            if (p.pool == info.pool) {
                p.target = info.id;
                Serve(std::move(p));
            } else {
                waitingForPool_.push_back(std::move(p));
            }
        }
    }

    // A listener description ("listen!" answer) kept per node and transport.
    void Remember(int node, const JSON::JIStream& listen) {
        const int type = listen.ReadInteger("type");
        const bool ok = (type == 0) || (type == 1 && listen.ReadUnsigned("shm") != 0) ||
                        (type >= 2 && listen.ReadInteger("port") > 0);
        if (ok) listeners_[{node, type}] = listen;
    }

    void OnIdRequest(int requester, const JSON::JIStream& json) {
        if (!serveSelections_) return;
        Pending p;
        p.requester = requester;
        p.type = connectionType_;
        p.pool = json.ReadStringView("pool").ToString();
        p.uniqueId = json.ReadInteger("uniqueId");
        p.request = json;
        // Another node of the pool when there is one, else the requester itself.
        for (auto& n : nodes_) {
            if (n.second.pool != p.pool || !n.second.connected) continue;
            if (p.target == 0 || p.target == requester) p.target = n.first;
        }
        if (p.target == 0) {
            if (failUnknownPools_)
                Fail(p);
            else
                waitingForPool_.push_back(std::move(p));
            return;
        }
        Serve(std::move(p));
    }

    // Criterion and pool of the request, for "id!" and "replyId".
    JSON::JOStream Reply(const Pending& p) {
        JSON::JOStream reply(p.request);
        reply.Delete("_");
        reply.Delete("onBehalf");
        reply.Add("pool", QZ::StringView(p.pool));
        reply.Add("uniqueId", p.uniqueId);
        return reply;
    }

    void Fail(const Pending& p) {
        JSON::JOStream reply = Reply(p);
        reply.Add("_", "id!");
        reply.Add("status", 2);
        SendTo(p.requester, reply);
    }

    std::string UniqueNameOf(const Pending& p) {
        return nodes_[p.requester].uuid + "/" + std::to_string(p.uniqueId) + "/" + nodes_[p.target].uuid;
    }

    void Serve(Pending p) {
        if (!p.ownAccount && connected_.count({p.requester, p.target})) {
            JSON::JOStream id = Reply(p);
            id.Add("_", "id!");
            id.Add("hypervisorId", 0);
            id.Add("id", p.target);
            id.Add("uniqueName", QZ::StringView(UniqueNameOf(p)));
            SendTo(p.requester, id);
            return;
        }
        auto it = listeners_.find({p.target, p.type});
        if (it == listeners_.end()) {
            // Ask the target to listen first; "listen!" completes the selection.
            const bool asked = std::any_of(waitingForListen_.begin(), waitingForListen_.end(), [&](const Pending& w) {
                return w.target == p.target && w.type == p.type;
            });
            if (!asked) {
                JSON::JOStream listen;
                listen.Add("_", "listen?");
                listen.Add("type", p.type);
                listen.Add("hypervisorId", 0);
                listen.Add("id", p.requester);
                SendTo(p.target, listen);
            }
            waitingForListen_.push_back(std::move(p));
            return;
        }
        const JSON::JIStream& where = it->second;
        JSON::JOStream connect;
        connect.Add("_", "connect!");
        connect.Add("hypervisorId", 0);
        connect.Add("id", p.target);
        connect.Add("pool", QZ::StringView(p.pool));
        connect.Add("type", p.type);
        JSON::JOStream name;
        name.Add("hypervisorId", 0);
        name.Add("id", p.requester);
        connect.Add("name", name);
        connect.Add("uniqueName", QZ::StringView(UniqueNameOf(p)));
        if (p.type == 1) connect.Add("shm", where.ReadUnsigned("shm"));
        if (p.type == 2) {
            connect.Add("ip", "127.0.0.1");
            connect.Add("port", where.ReadInteger("port"));
            connect.Add("ssl", where.ReadBoolean("ssl"));
        }
        if (p.type == 3) {
            std::string url = where.ReadStringView("url").ToString();
            if (url.empty())
                url = std::string(where.ReadBoolean("ssl") ? "wss" : "ws") + "://127.0.0.1:" +
                      std::to_string(where.ReadInteger("port"));
            connect.Add("url", QZ::StringView(url));
        }
        if (!p.ownAccount) {
            // The reply names the target, as the accepting peer sends it back.
            JSON::JOStream reply = Reply(p);
            reply.Add("hypervisorId", 0);
            reply.Add("id", p.target);
            connect.Add("replyId", reply);
        }
        if (p.request.Exist("onBehalf")) connect.Add("onBehalf", JSON::JOStream(p.request.ReadObject("onBehalf")));
        connected_.insert({p.requester, p.target});
        connected_.insert({p.target, p.requester});
        SendTo(p.requester, connect);
    }

    void OnListenAnswer(int node, const JSON::JIStream& json) {
        Remember(node, json);
        const int type = json.ReadInteger("type");
        std::vector<Pending> waiting;
        waiting.swap(waitingForListen_);
        for (auto& p : waiting) {
            if (p.target != node || p.type != type) {
                waitingForListen_.push_back(std::move(p));
            } else if (listeners_.count({node, type})) {
                Serve(std::move(p));
            } else if (!p.ownAccount) {
                Fail(p);
            }
        }
    }

    // Only the credentials node learns the secret; others get no answer.
    void OnSecretRequest(Conn& conn, const FramedMessage& request) {
        auto it = nodes_.find(conn.node);
        if (it == nodes_.end() || it->second.pool != "qz.local.credentials") return;
        JSON::JOStream secret;
        secret.Add("name", QZ::StringView(secretName_));
        secret.Add("key", QZ::StringView(secretKey_));
        // A request (type 3) gets its answer and the end of answers.
        if (request.Type() == 3) {
            const int id = QZ::Header::id(request.header);
            conn.link->Send(secret, QZ::toHeader(false, id, 4));
            conn.link->Send(std::string(), QZ::toHeader(false, id, 5));
        } else {
            conn.link->Send(secret);
        }
    }

    // The hypervisor closes the connection: both ends hear "clientRemoved".
    void OnCloseId(int node, const JSON::JIStream& json) {
        const int peer = json.ReadInteger("id");
        if (!connected_.count({node, peer})) return;
        connected_.erase({node, peer});
        connected_.erase({peer, node});
        Removed(node, peer);
        Removed(peer, node);
    }

    void Removed(int to, int gone) {
        JSON::JOStream m;
        m.Add("_", "clientRemoved");
        m.Add("hypervisorId", 0);
        m.Add("id", gone);
        SendTo(to, m);
    }

    void Lost(Conn& conn) {
        auto it = nodes_.find(conn.node);
        if (it == nodes_.end()) return;
        it->second.connected = false;
        if (keepPeersOnLoss_) return;
        std::vector<std::pair<int, int>> pairs(connected_.begin(), connected_.end());
        for (auto& [a, b] : pairs) {
            if (a != conn.node) continue;
            connected_.erase({a, b});
            connected_.erase({b, a});
            Removed(b, a);
        }
    }

    void SendTo(int node, const JSON::JOStream& json) {
        for (auto& entry : conns_)
            if (entry.second->node == node && node != 0) {
                entry.second->link->Send(json);
                return;
            }
    }

    const std::string uid_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;

    std::mutex mu_;  // guards everything below; the thread handles messages under it
    std::condition_variable cv_;
    std::map<int, std::shared_ptr<Conn>> conns_;  // by order of arrival; kept until destruction
    int lastConn_ = 0;
    std::map<int, NodeInfo> nodes_;
    std::map<std::pair<int, int>, JSON::JIStream> listeners_;  // (node, type) -> "listen!"
    std::set<std::pair<int, int>> connected_;                  // (node, peer) pairs with a connection
    std::vector<Pending> waitingForPool_;
    std::vector<Pending> waitingForListen_;
    std::vector<Received> log_;
    int lastId_ = 0;
    int ownSelections_ = 1000000;
    int connectionType_ = 2;
    bool usage_ = false;
    bool serveSelections_ = true;
    bool failUnknownPools_ = false;
    bool keepPeersOnLoss_ = false;
    JSON::JOStream setIdExtra_;
    std::string secretName_;
    std::string secretKey_;
    std::map<std::string, std::string> answers_;  // key -> answer text
};

}  // namespace QZTest

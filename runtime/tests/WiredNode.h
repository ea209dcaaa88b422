// Test helpers for nodes wired through a (fake) hypervisor: a node that
// records its callbacks with the connection they came on and answers
// requests, a grid of such nodes in one process, and polling waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZChannelId.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/tests/FakeHypervisor.h"
#include "runtime/tests/NodeTestSupport.h"

namespace QZTest {

// Records what reaches its callbacks (kind, text, connection id).  A text
// beginning with "echo:" is answered with "<pool> got <text>"; the text
// "hold" keeps the compute thread until Release().
class WiredNode : public QZ::Node {
public:
    struct Event {
        std::string what;
        std::string body;
        std::uint64_t client = 0;
    };

    WiredNode(const char* pool, const QZ::NodeSettings& settings) : QZ::Node(pool, settings), pool_(pool) {}
    // A framework-named node (e.g. "qz.local.monitor") on an implementation
    // made by the caller.
    explicit WiredNode(QZ::NodeImpl& impl) : QZ::Node(impl), pool_(impl.GetPoolName()) {}

    int OnText(const QZ::StringView& message, QZ::Channel& channel) override {
        const std::string text = message.ToString();
        Add("text", text, channel.GetClient()->Get());
        if (text.rfind("echo:", 0) == 0) channel.AnswerText(QZ::Message((pool_ + " got " + text).c_str()));
        if (text == "hold") {
            std::unique_lock<std::mutex> g(mutex_);
            cv_.wait(g, [&] { return released_; });
        }
        return 0;
    }
    void OnHypervisorConnect() override { Add("hypervisorConnect", "", 0); }
    void OnHypervisorDisconnect() override { Add("hypervisorDisconnect", "", 0); }
    int OnHypervisorStopping(const QZ::StoppingInfos& infos) override {
        Add("hypervisorStopping", std::to_string(infos.delayedTimeout), 0);
        return 0;
    }
    void OnNodeStopping(const QZ::ChannelId& peer, const QZ::StoppingInfos& infos) override {
        Add("nodeStopping", std::to_string(infos.delayedTimeout), peer.GetId());
    }
    int OnNodeConnect(const QZ::ChannelId& channel, const QZ::ChannelInfos&) override {
        Add("connect", "", channel.GetId());
        return 0;
    }
    void OnNodeDisconnect(const QZ::ChannelId& channel) override { Add("disconnect", "", channel.GetId()); }

    // Lets a held "hold" message (and every later one) go.
    void Release() {
        std::lock_guard<std::mutex> g(mutex_);
        released_ = true;
        cv_.notify_all();
    }

    // Waits (up to 20 s) until n events of that kind were recorded.
    bool WaitFor(const std::string& what, std::size_t n = 1) {
        std::unique_lock<std::mutex> g(mutex_);
        return cv_.wait_for(g, std::chrono::seconds(20), [&] { return CountLocked(what) >= n; });
    }
    std::size_t Count(const std::string& what) {
        std::lock_guard<std::mutex> g(mutex_);
        return CountLocked(what);
    }
    std::vector<Event> Events(const std::string& what) {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<Event> out;
        for (auto& e : events_)
            if (e.what == what) out.push_back(e);
        return out;
    }

private:
    void Add(const std::string& what, const std::string& body, std::uint64_t client) {
        std::lock_guard<std::mutex> g(mutex_);
        events_.push_back({what, body, client});
        cv_.notify_all();
    }
    std::size_t CountLocked(const std::string& what) const {
        std::size_t n = 0;
        for (auto& e : events_) n += e.what == what;
        return n;
    }

    const std::string pool_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    bool released_ = false;
};

// What the hypervisor received, "node:name" each, for failure messages.
inline std::string received(FakeHypervisor& hv) {
    std::string out;
    for (auto& r : hv.Messages()) out += std::to_string(r.node) + ":" + (r.name.empty() ? "<binary>" : r.name) + " ";
    return out;
}

inline QZ::NodeSettings listeningOn(QZ::ConnectionType type) {
    QZ::NodeSettings s;
    s.SetConnectionType(type).SetOnlyLocal();
    if (type == QZ::ConnectionSocket) s.SetSocketRange("0");
    if (type == QZ::ConnectionWebSocket) s.SetWebSocketRange("0");
    return s;
}

// Nodes of one process whose hypervisor is the fake one.  The nodes are
// stopped and deleted before the hypervisor goes.
struct Grid {
    FakeHypervisor hv;
    QZ::Context context{hv.Port()};
    ContextErrors errors;
    QZ::NodesLauncher launcher{context};
    std::vector<WiredNode*> nodes;

    Grid() { errors.Attach(context); }
    ~Grid() {
        for (WiredNode* n : nodes) n->Stop();
        launcher.WaitAll();
    }
    // Launched and registered (its id at the hypervisor in *id); null on failure.
    WiredNode* Launch(const char* pool, const QZ::NodeSettings& settings, int* id = nullptr) {
        return Add(new WiredNode(pool, settings), pool, id);
    }
    WiredNode* Add(WiredNode* node, const std::string& pool, int* id = nullptr) {
        if (!launcher.Launch(*node)) return nullptr;
        nodes.push_back(node);
        const int registered = hv.WaitForNode(pool);
        if (registered <= 0 || !node->WaitFor("hypervisorConnect")) return nullptr;
        if (id) *id = registered;
        return node;
    }
};

}  // namespace QZTest

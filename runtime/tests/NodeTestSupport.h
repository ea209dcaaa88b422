// Test helpers for nodes: a node that records what reaches its callbacks,
// and a peer that talks to a node's socket listener as another engine would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNode.h"
#include "runtime/transport/QZFileMapping.h"
#include "runtime/transport/QZNodeSocket.h"
#include "runtime/transport/QZShm.h"
#include "runtime/transport/QZOutputs.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZWebConnect.h"

namespace QZTest {

// Polls cond every 10 ms for up to 20 s.
inline bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 2000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

inline bool waitStatus(const QZ::NodeId& id, int status) {
    return eventually([&] { return id.GetStatus() == status; });
}

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct NodeEvent {
    std::string what;  // "text", "binary", "hypervisorConnect", "hypervisorDisconnect"
    std::string body;
    bool onCompute = false;
};

// Records its callbacks; tells *deleted when it is destroyed.
class RecordingNode : public QZ::Node {
public:
    RecordingNode(const char* name, const QZ::NodeSettings& settings, bool* deleted = nullptr)
        : QZ::Node(name, settings), deleted_(deleted) {}
    ~RecordingNode() override {
        if (deleted_) *deleted_ = true;
    }

    int OnText(const ZULUnicodeString& message, QZ::Channel&) override {
        Add("text", QZ::toStd(message));
        return 0;
    }
    int OnBinary(const QZ::Binary& message, QZ::Channel&) override {
        Add("binary", std::string(static_cast<const char*>(message.GetData()), message.GetSize()));
        return 0;
    }
    void OnHypervisorConnect() override { Add("hypervisorConnect", ""); }
    void OnHypervisorDisconnect() override { Add("hypervisorDisconnect", ""); }

    // Waits (up to 20 s) until n events of that kind were recorded.
    std::vector<NodeEvent> WaitFor(const std::string& what, std::size_t n) {
        std::unique_lock<std::mutex> g(mutex_);
        cv_.wait_for(g, std::chrono::seconds(20), [&] { return CountLocked(what) >= n; });
        std::vector<NodeEvent> out;
        for (auto& e : events_)
            if (e.what == what) out.push_back(e);
        return out;
    }
    std::size_t Count(const std::string& what) {
        std::lock_guard<std::mutex> g(mutex_);
        return CountLocked(what);
    }

private:
    void Add(const std::string& what, std::string body) {
        std::lock_guard<std::mutex> g(mutex_);
        events_.push_back({what, std::move(body), IsComputeThread()});
        cv_.notify_all();
    }
    std::size_t CountLocked(const std::string& what) const {
        std::size_t n = 0;
        for (auto& e : events_) n += e.what == what;
        return n;
    }

    bool* deleted_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<NodeEvent> events_;
};

// A TCP peer of a node's socket listener, writing framed messages as an
// engine does.
class SocketPeer {
public:
    explicit SocketPeer(int port) {
        if (QZ::Socket* s = QZ::doConnect("127.0.0.1", port, false)) socket_ = std::make_unique<QZ::NodeSocket>(s);
    }
    bool Connected() const { return socket_ != nullptr; }
    // Writes one message of that header type; false when it could not be written.
    bool Send(const QZ::Binary& body, int type = 0) {
        QZ::Output out(QZ::Client(), QZ::toHeader(QZ::isBinary(body), type), body, nullptr);
        for (int i = 0; i < 2000; ++i) {
            if (socket_->Send(out)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    bool SendText(const std::string& text, int type = 0) { return Send(QZ::toBinary(text.data(), text.size()), type); }
    QZ::NodeSocket& Socket() { return *socket_; }

private:
    std::unique_ptr<QZ::NodeSocket> socket_;
};

// A shared-memory peer of a node's shared-memory listener: makes a
// connection segment and posts its seed in the listener's rendezvous.
class ShmPeer {
public:
    explicit ShmPeer(unsigned listenerSeed) {
        char* r = static_cast<char*>(rendezvous_.Open(listenerSeed));
        if (!r) return;
        unsigned seed = 0;
        shm_.reset(QZ::Shm::Create(&seed));
        if (!shm_) return;
        auto* state = reinterpret_cast<std::uint32_t*>(r);
        auto* posted = reinterpret_cast<std::uint32_t*>(r + 4);
        std::uint32_t expected = QZ::ShmConnector::kFree;
        if (!__atomic_compare_exchange_n(state, &expected, QZ::ShmConnector::kClaimed, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE)) {
            shm_.reset();
            return;
        }
        __atomic_store_n(posted, seed, __ATOMIC_RELEASE);
        __atomic_store_n(state, QZ::ShmConnector::kPosted, __ATOMIC_RELEASE);
        for (int i = 0; i < 5000 && __atomic_load_n(state, __ATOMIC_ACQUIRE) == QZ::ShmConnector::kPosted; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (__atomic_load_n(state, __ATOMIC_ACQUIRE) != QZ::ShmConnector::kFree) shm_.reset();
    }
    bool Connected() const { return shm_ != nullptr; }
    bool SendText(const std::string& text) {
        QZ::Output out(QZ::Client(), QZ::toHeader(false), QZ::toBinary(text.data(), text.size()), nullptr);
        for (int i = 0; i < 2000; ++i) {
            if (shm_->Send(out)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    QZ::FileMapping rendezvous_;
    std::unique_ptr<QZ::Shm> shm_;
};

// Collects the published error lines of a context.
struct ContextErrors {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
    void Attach(QZ::Context& context) {
        context.RegisterErrors([this](const QZ::StringView&, const QZ::StringView& message) {
            std::lock_guard<std::mutex> g(mutex);
            lines.push_back(message.ToString());
            cv.notify_all();
        });
    }
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> g(mutex);
        return lines;
    }
    // Waits up to 10 s for a line containing text.
    bool WaitFor(const std::string& text) {
        std::unique_lock<std::mutex> g(mutex);
        return cv.wait_for(g, std::chrono::seconds(10), [&] {
            for (auto& l : lines)
                if (l.find(text) != std::string::npos) return true;
            return false;
        });
    }
};

inline QZ::Binary binaryOf(const std::string& bytes) {
    char* p = QZ::allocateArrayChar(bytes.size());
    std::copy(bytes.begin(), bytes.end(), p);
    return QZ::Binary(p, bytes.size(), QZ::Deleter(QZ::deallocateArrayChar));
}

}  // namespace QZTest

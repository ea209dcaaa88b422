// How nodes end and report errors, and the launcher forms: error lines of a
// node, the logger node's silence in the log, delayed callbacks dropped with
// their node, callback-mode and blocked nodes, and stop options.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logging/QZLogProvider.h"
#include "foundation/tests/QZRecordingLogContext.h"
#include "runtime/channels/QZChannelId.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/node/QZStopOptions.h"
#include "runtime/tests/NodeTestSupport.h"

using namespace QZ;
using QZTest::RecordingNode;
using QZTest::SocketPeer;

namespace {

using Errors = QZTest::ContextErrors;

std::size_t errorEvents(QZ::testing::RecordingLogContext& table) {
    std::size_t n = 0;
    for (auto& e : table.Take()) n += e.slot == 23;  // the framework's error event
    return n;
}

}  // namespace

TEST(NodeStop, ErrorsNameThePoolAndIdentifierAndOnlyNonLoggerNodesLogThem) {
    SetLogProvider(LogProvider::EventLibrary);
    QZ::testing::RecordingScope log;
    Context context{Context::noHypervisor{}};
    Errors errors;
    errors.Attach(context);
    {
        NodesLauncher launcher(context);
        NodeSettings withId;
        withId.SetIdentifier("7");
        auto* render = new RecordingNode("render", withId);
        auto* plain = new RecordingNode("plain", NodeSettings());
        ASSERT_TRUE(launcher.Launch(*render));
        ASSERT_TRUE(launcher.Launch(*plain));
        errorEvents(*log.table);
        getImpl(*render)->PublishError("can't listen on any socket ports");
        getImpl(*plain)->PublishError("went wrong");
        EXPECT_EQ(errorEvents(*log.table), 2u);
        getImpl(*plain)->PublishErrorWithoutLog("quietly");
        EXPECT_EQ(errorEvents(*log.table), 0u);

        // The logger node never raises the error event (it would log its own errors).
        auto* loggerImpl = new NodeImpl("qz.local.logger");
        auto* logger = new Node(*loggerImpl);
        ASSERT_TRUE(launcher.Launch(*logger));
        loggerImpl->PublishError("full disk");
        EXPECT_EQ(errorEvents(*log.table), 0u);
    }
    SetLogProvider(LogProvider::Off);
    EXPECT_EQ(errors.Get(), (std::vector<std::string>{
                                "A node from pool 'render' with the identifier '7' can't listen on any socket ports",
                                "A node from pool 'plain' went wrong", "A node from pool 'plain' quietly",
                                "A node from pool 'qz.local.logger' full disk"}));
}

TEST(NodeStop, DeletingANodeDropsItsDelayedCallbacksUncalled) {
    Context context{Context::noHypervisor{}};
    std::atomic<int> calls{0};
    {
        NodesLauncher launcher(context);
        auto* node = new RecordingNode("timers", NodeSettings());
        ASSERT_TRUE(launcher.Launch(*node));
        getImpl(*node)->AddDelayedCallable(1, [&calls] { calls.fetch_add(1); });
        getImpl(*node)->AddDelayedCallable(2, [&calls] { calls.fetch_add(1); });
    }
    EXPECT_EQ(calls.load(), 0);
}

TEST(NodeStop, CallbackNodesRunTheirInputsOnTheProgramsThread) {
    Context context{Context::noHypervisor{}};
    NodesLauncher launcher(context);
    NodeSettings settings;
    settings.SetConnectionType(ConnectionSocket).SetSocketRange("0").SetOnlyLocal();
    class Polled : public CallbackNode {
    public:
        using CallbackNode::CallbackNode;
        int OnText(const StringView& text, Channel&) override {
            texts.push_back(text.ToString());
            return 0;
        }
        std::vector<std::string> texts;  // the program's thread
    };
    auto* node = new Polled("polled", settings);
    ASSERT_TRUE(launcher.Launch(*node));
    const Url url = node->GetUrl(ConnectionSocket);
    auto* infos = dynamic_cast<SocketUrlInfos*>(getImpl(url));
    ASSERT_TRUE(infos);
    SocketPeer peer(infos->port);
    ASSERT_TRUE(peer.SendText("{\"polled\":true}"));
    for (int i = 0; i < 2000 && node->texts.empty(); ++i) {
        if (!node->Callback().treated) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(node->texts, (std::vector<std::string>{"{\"polled\":true}"}));
    EXPECT_EQ(node->Stop(), S_OK);
    launcher.WaitAll();
}

namespace {

struct PeerCounts {
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
};

// Counts its peers' arrivals and departures; in callback mode they are heard
// on the program's thread, in threaded mode on the compute thread.
template <class Base>
class PeerCounter : public Base {
public:
    PeerCounter(const char* name, const NodeSettings& settings, PeerCounts& counts)
        : Base(name, settings), counts_(counts) {}
    int OnNodeConnect(const ChannelId&, const ChannelInfos&) override {
        ++counts_.connects;
        return 0;
    }
    void OnNodeDisconnect(const ChannelId&) override { ++counts_.disconnects; }

private:
    PeerCounts& counts_;
};

// True once the node closed the peer's connection (within 10 s).
bool closedByNode(SocketPeer& peer) {
    std::string error;
    bool working = false;
    for (int i = 0; i < 5000; ++i) {
        if (peer.Socket().ReadStep([](char* data, std::size_t, std::size_t) { deallocateArrayChar(data); }, error,
                                   working))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Runs `step` (a callback node's program loop) until `done` or 10 s.
template <class Step, class Done>
bool pumpUntil(Step step, Done done) {
    for (int i = 0; i < 5000 && !done(); ++i)
        if (!step()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
}

}  // namespace

// A node that stops hears OnNodeDisconnect for every peer it was told of, in
// both modes (a callback node stepped by the thread that made it or by
// another) and whether the peers came over sockets or in process: the
// engine's I/O loop closing the connections before a callback node's program
// handles the close must not lose them, nor a program that stops stepping its
// node once it stopped it (it hears them when it ends the node).
TEST(NodeStop, EveryAnnouncedPeerIsHeardToGoWhenTheNodeStops) {
    enum Mode { threadedMode, callbackMode, callbackModeNoMoreSteps, callbackModeOtherThread };
    for (const ConnectionType transport : {ConnectionSocket, ConnectionInProcess}) {
    for (const Mode mode : {threadedMode, callbackMode, callbackModeNoMoreSteps, callbackModeOtherThread}) {
        SCOPED_TRACE(mode == threadedMode              ? "threaded"
                     : mode == callbackMode            ? "callback"
                     : mode == callbackModeNoMoreSteps ? "callback, no more steps"
                                                       : "callback, stepped by a thread of the program");
        SCOPED_TRACE(transport == ConnectionSocket ? "socket peers" : "in-process peers");
        Context context{Context::noHypervisor{}};
        NodesLauncher launcher(context);
        NodeSettings settings;
        settings.SetConnectionType(transport);
        if (transport == ConnectionSocket) settings.SetSocketRange("0").SetOnlyLocal();
        PeerCounts counts;
        CallbackNode* polled = nullptr;
        Node* node;
        if (mode != threadedMode) {
            polled = new PeerCounter<CallbackNode>("polled", settings, counts);
            node = polled;
            ASSERT_TRUE(launcher.Launch(*polled));
        } else {
            node = new PeerCounter<Node>("threaded", settings, counts);
            ASSERT_TRUE(launcher.Launch(*node));
        }
        // A program may also step its node from a thread of its own, every millisecond.
        std::atomic<bool> stepping{false};
        std::thread stepper;
        auto step = [&] { return polled && !stepper.joinable() ? polled->Callback().treated : false; };

        const Url url = node->GetUrl(transport);
        ASSERT_FALSE(url.IsEmpty());
        std::vector<std::unique_ptr<SocketPeer>> peers;
        RecordingNode* local = nullptr;
        std::vector<NodeId> handles(2);
        if (transport == ConnectionSocket) {
            auto* infos = dynamic_cast<SocketUrlInfos*>(getImpl(url));
            ASSERT_TRUE(infos);
            for (int i = 0; i < 2; ++i) {
                peers.push_back(std::make_unique<SocketPeer>(infos->port));
                ASSERT_TRUE(peers.back()->Connected());
                ASSERT_TRUE(peers.back()->SendText(
                    "{\"_\":\"setPool\",\"pool\":\"peers\",\"hypervisorId\":16777215,\"id\":0}", 2));
            }
        } else {
            // Two handles of a node of the same process; the connection
            // completes while the callback node's program steps it.
            local = new RecordingNode("peers", NodeSettings());
            ASSERT_TRUE(launcher.Launch(*local));
            for (NodeId& handle : handles) ASSERT_EQ(local->ConnectNode(url, handle), S_OK);
        }
        if (mode == callbackModeOtherThread) {
            stepping.store(true);
            stepper = std::thread([&] {
                while (stepping.load()) {
                    polled->Callback();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        EXPECT_TRUE(pumpUntil(step, [&] { return counts.connects == 2; }));

        EXPECT_EQ(node->Stop(), S_OK);
        // The node's I/O loop ends and closes the connections, here before
        // the program steps its node again.
        for (auto& peer : peers) EXPECT_TRUE(closedByNode(*peer));
        // The program goes on stepping its node until it has heard of both,
        // or ends it at once.
        if (mode != callbackModeNoMoreSteps) {
            EXPECT_TRUE(pumpUntil(step, [&] { return counts.disconnects == 2; }));
        }
        stepping.store(false);
        if (stepper.joinable()) stepper.join();
        if (local) local->Stop();
        launcher.WaitAll();
        EXPECT_EQ(counts.disconnects, 2);
    }
    }
}

TEST(NodeStop, BlockedNodesStartOnUnblock) {
    Context context{Context::noHypervisor{}};
    NodesLauncher launcher(context);
    auto* node = new BlockedNode("later");
    EXPECT_TRUE(launcher.Launch(*node));
    EXPECT_EQ(getImpl(context)->GetNodesCount(), 0u);
    EXPECT_EQ(launcher.Unblock(*node), S_OK);
    EXPECT_EQ(launcher.Unblock(*node), S_FALSE);
    EXPECT_EQ(getImpl(context)->GetNodesCount(), 1u);

    // A blocked node that cannot start stays with its caller.
    auto* reserved = new BlockedNode("qz.reserved");
    EXPECT_EQ(launcher.Unblock(*reserved), E_FAIL);
    delete reserved;
}

TEST(NodeStop, StopOptionsFlags) {
    struct Case {
        std::uint32_t flags;
        bool onlyIfNoNodes, waitProcesses, delayed;
    } cases[] = {{0, false, false, false}, {0x1, true, false, false}, {0x14, false, true, true},
                 {0xFFFFFFFF, true, true, true}, {0x2 | 0x8, false, false, false}};
    for (const auto& c : cases) {
        StopOptions o(c.flags);
        EXPECT_EQ(o.OnlyIfNoNodes(), c.onlyIfNoNodes) << c.flags;
        EXPECT_EQ(o.WaitProcesses(), c.waitProcesses) << c.flags;
        EXPECT_EQ(o.Delayed(), c.delayed) << c.flags;
        EXPECT_EQ(o.GetFlags(), c.flags);
        EXPECT_EQ(o.Timeout(), 0u);
    }
    StopOptions o(0);
    o.SetFlags(0x10);
    o.SetTimeout(30);
    EXPECT_TRUE(o.Delayed());
    EXPECT_EQ(o.Timeout(), 30u);
}

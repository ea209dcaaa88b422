// A node's life in a process without hypervisor: construction, launch,
// listening, messages from a peer on the compute thread, stop, wait and
// deletion by its launcher.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/json/QZJOStream.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/tests/LoopbackTcp.h"
#include "runtime/tests/NodeTestSupport.h"
#include "runtime/transport/QZSocketConnector.h"

using namespace QZ;
using QZTest::RecordingNode;
using QZTest::SocketPeer;

namespace {

// The default range "0" leaves the choice of port to the launch, so tests need no fixed port; the
// port really taken is read back afterwards with socketPort.
NodeSettings socketSettings(const char* range = "0") {
    NodeSettings s;
    s.SetConnectionType(ConnectionSocket).SetSocketRange(range).SetOnlyLocal();
    return s;
}

// Gives -1 when the node has no socket URL or when the URL's details are of another kind, so a
// caller can tell a missing listener from a real port by testing for a value above 0.
int socketPort(const Node& node) {
    Url url = node.GetUrl(ConnectionSocket);
    if (url.IsEmpty()) return -1;
    auto* infos = dynamic_cast<SocketUrlInfos*>(getImpl(url));
    return infos ? infos->port : -1;
}

using Errors = QZTest::ContextErrors;

}  // namespace

TEST(NodeLifecycle, ReservedAndEmptyNamesNeverRun) {
    // The reserved prefix includes its dot: "qz." and "qz.local.x" are stopped from construction,
    // while "qz" lacks the dot and "a.qz.b" has it further in, so both are ordinary names.
    struct Case {
        const char* name;
        bool stopped;
    } cases[] = {{"", true}, {"qz.", true}, {"qz.local.x", true}, {"qz", false}, {"a.qz.b", false}, {"render", false}};
    for (const auto& c : cases) {
        Node node(c.name);
        // No launcher is involved, so the state comes from the constructor alone. Stop reports
        // S_OK when it changes the state and S_FALSE when the node was already stopped.
        EXPECT_EQ(node.IsStopped(), c.stopped) << c.name;
        EXPECT_EQ(node.Stop(), c.stopped ? S_FALSE : S_OK) << c.name;
    }
}

TEST(NodeLifecycle, LaunchedNodeReceivesPeerMessagesOnItsComputeThreadAndStops) {
    Context context{Context::noHypervisor{}};
    // Declared outside the launcher's scope because the node is handed its address and the flag is
    // read after the launcher, and the node with it, is gone.
    bool deleted = false;
    {
        NodesLauncher launcher(context);
        auto* node = new RecordingNode("receiver", socketSettings(), &deleted);
        ASSERT_TRUE(launcher.Launch(*node));
        // Without hypervisor the node is "connected" at once, before its threads run.
        EXPECT_EQ(node->Count("hypervisorConnect"), 1u);
        EXPECT_TRUE(launcher.Launch(*node));  // a second launch starts nothing

        const int port = socketPort(*node);
        ASSERT_GT(port, 0);
        SocketPeer peer(port);
        ASSERT_TRUE(peer.Connected());
        ASSERT_TRUE(peer.SendText("{\"hello\":1}"));
        // The length 4 is passed explicitly because the third byte is zero: built from the literal
        // alone, the string would end after two bytes.
        ASSERT_TRUE(peer.Send(QZTest::binaryOf(std::string("\x01\x02\x00\x03", 4))));

        auto texts = node->WaitFor("text", 1);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].body, "{\"hello\":1}");
        EXPECT_TRUE(texts[0].onCompute);
        auto binaries = node->WaitFor("binary", 1);
        ASSERT_EQ(binaries.size(), 1u);
        EXPECT_EQ(binaries[0].body, std::string("\x01\x02\x00\x03", 4));
        EXPECT_TRUE(binaries[0].onCompute);

        EXPECT_EQ(node->Stop(), S_OK);
        EXPECT_EQ(node->Stop(), S_FALSE);
        // The node pointer stays valid after this wait, which is why IsStopped can still be asked;
        // it dangles once the inner scope closes.
        launcher.WaitAll();
        EXPECT_TRUE(node->IsStopped());
        EXPECT_FALSE(deleted);  // the launcher deletes its nodes when it goes
    }
    EXPECT_TRUE(deleted);
    EXPECT_EQ(getImpl(context)->GetNodesCount(), 0u);
}

TEST(NodeLifecycle, SharedMemoryListenerReceivesFromAPeerProcessSegment) {
    Context context{Context::noHypervisor{}};
    // Declared after the context, so it is destroyed first, while the context its nodes use still
    // exists. The test has no Stop of its own: the launcher's destructor ends the node.
    NodesLauncher launcher(context);
    NodeSettings settings;
    settings.SetConnectionType(ConnectionSharedMemory);
    auto* node = new RecordingNode("shm", settings);
    ASSERT_TRUE(launcher.Launch(*node));
    Url url = node->GetUrl(ConnectionSharedMemory);
    ASSERT_FALSE(url.IsEmpty());
    auto* infos = dynamic_cast<ShmUrlInfos*>(getImpl(url));
    ASSERT_TRUE(infos);
    ASSERT_NE(infos->seed, 0u);
    EXPECT_TRUE(node->GetUrl(ConnectionSocket).IsEmpty());  // not asked for

    // The peer is given nothing but the seed read from the node's URL, so the URL is enough to
    // reach the listener.
    QZTest::ShmPeer peer(infos->seed);
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(peer.SendText("{\"over\":\"shm\"}"));
    auto texts = node->WaitFor("text", 1);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].body, "{\"over\":\"shm\"}");
    EXPECT_TRUE(texts[0].onCompute);
}

TEST(NodeLifecycle, StopWithMessagesInFlightEndsCleanly) {
    Context context{Context::noHypervisor{}};
    NodesLauncher launcher(context);
    auto* node = new RecordingNode("busy", socketSettings());
    ASSERT_TRUE(launcher.Launch(*node));
    const int port = socketPort(*node);
    std::vector<std::unique_ptr<SocketPeer>> peers;
    // Every peer connects before a sender starts. A failed ASSERT returns from the test, and
    // destroying a joinable std::thread would terminate the process; growing the vector later
    // would also invalidate the references the senders capture.
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<SocketPeer>(port));
        ASSERT_TRUE(peers.back()->Connected());
    }
    std::atomic<bool> go{true};
    std::vector<std::thread> senders;
    for (auto& p : peers)
        senders.emplace_back([&go, &p] {
            // Three senders offer up to 600 messages, far more than the 20 awaited below, so
            // traffic is likely still flowing when the node stops. A failed send ends the loop
            // early.
            for (int i = 0; i < 200 && go.load(); ++i)
                if (!p->SendText("{\"n\":" + std::to_string(i) + "}")) break;
        });
    node->WaitFor("text", 20);
    EXPECT_EQ(node->Stop(), S_OK);
    launcher.WaitAll();
    // Cleared after the wait, not before, so that the shutdown itself meets live senders. The
    // joins must follow before go and peers leave scope, since the threads use both by reference.
    go.store(false);
    for (auto& t : senders) t.join();
    EXPECT_TRUE(node->IsStopped());
}

TEST(NodeLifecycle, NodesOfOneLauncherAreWaitedForAndDeletedWithoutTouchingOthers) {
    Context context{Context::noHypervisor{}};
    bool deletedA = false, deletedB = false, deletedOther = false;
    // Held by pointer so that the test can end this launcher at a chosen moment, after the inner
    // one has gone.
    auto other = std::make_unique<NodesLauncher>(context);
    auto* o = new RecordingNode("other", NodeSettings(), &deletedOther);
    ASSERT_TRUE(other->Launch(*o));
    {
        NodesLauncher launcher(context);
        launcher.WaitAll();  // nothing launched: returns at once
        auto* a = new RecordingNode("a", NodeSettings(), &deletedA);
        auto* b = new RecordingNode("b", NodeSettings(), &deletedB);
        ASSERT_TRUE(launcher.Launch(*a));
        ASSERT_TRUE(launcher.Launch(*b));
        // The context counts nodes across launchers: "other", "a" and "b" make 3.
        EXPECT_EQ(getImpl(context)->GetNodesCount(), 3u);
        // The stops come from a second thread because this one blocks in WaitAll. They may land
        // before or during the wait, and the join keeps a and b from being deleted while the
        // thread still uses them.
        std::thread stopper([a, b] {
            a->Stop();
            b->Stop();
        });
        launcher.WaitAll();
        stopper.join();
    }
    EXPECT_TRUE(deletedA);
    EXPECT_TRUE(deletedB);
    EXPECT_FALSE(deletedOther);
    EXPECT_FALSE(o->IsStopped());
    EXPECT_EQ(getImpl(context)->GetNodesCount(), 1u);
    other.reset();  // stops, joins and deletes the running node
    EXPECT_TRUE(deletedOther);
}

TEST(NodeLifecycle, AFailedStartIsPublishedAndTheNodeDeleted) {
    Context context{Context::noHypervisor{}};
    Errors errors;
    // Attached before the launch, since the error is published while Launch runs and is read
    // straight after it.
    errors.Attach(context);
    // Hold a port so that a range of only that port cannot be reserved.
    int held = 0;
    std::unique_ptr<SocketConnector> holder(SocketConnector::Create(held, false, true));
    ASSERT_TRUE(holder);
    const std::string range = std::to_string(holder->GetPort());
    bool deleted = false;
    NodesLauncher launcher(context);
    auto* node = new RecordingNode("blocked", socketSettings(range.c_str()), &deleted);
    // A failed launch has already deleted the node when it returns, so the node pointer must not
    // be used from here on.
    EXPECT_FALSE(launcher.Launch(*node));
    EXPECT_TRUE(deleted);
    auto lines = errors.Get();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "A node from pool 'blocked' can't start. Cannot listen on any port within the range \"" +
                            range + "\"");
    EXPECT_EQ(getImpl(context)->GetNodesCount(), 0u);
}

TEST(NodeLifecycle, SettingsCopyKeepsTheReservedPort) {
    Context context{Context::noHypervisor{}};
    NodesLauncher launcher(context);
    NodeSettings settings = socketSettings("0");
    auto* node = new RecordingNode("ports", settings);
    ASSERT_TRUE(launcher.Launch(*node));
    const int port = socketPort(*node);
    // If the launch reserved port 40123, the node's own range now reads "40123" instead of "0".
    EXPECT_EQ(getImpl(*node)->GetSettings().GetSocketRange(), std::to_string(port));
    EXPECT_EQ(settings.GetSocketRange(), "0");  // the caller's settings are not changed
}

// Node operations that tie a node to its hypervisor and peers: the message
// monitor, the stopping notice between peers, the closing of a web-added
// peer, leaving the hypervisor after "webAdded" and coming back on demand,
// the secret request, requests in flight at stop, delayed callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/auth/QZCASSession.h"
#include "runtime/engine/QZMonitorMessage.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZCredentialsNode.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZNodePool.h"
#include "runtime/tests/WiredNode.h"
#include "tests/fixtures/QZCasFixture.h"
#include "zulsys/ZULSysCookie.h"

using namespace QZ;
using QZTest::eventually;
using QZTest::Grid;
using QZTest::listeningOn;
using QZTest::waitStatus;
using QZTest::WiredNode;

namespace {

// A selection of pool in node's pools, resolved (or not) by the hypervisor.
NodeId selectIn(WiredNode& node, const char* pool, const Criterion& criterion = Criterion()) {
    NodePool p;
    NodeId id;
    EXPECT_EQ(node.Connect(pool, p), S_OK);
    EXPECT_EQ(p.Select(id, criterion), S_OK);
    return id;
}

// Everything the hypervisor sent before a ping was handled when its pong came.
bool pingPong(Grid& grid, int node) {
    const std::size_t before = grid.hv.Count("pong");
    return grid.hv.Ping(node) && eventually([&] { return grid.hv.Count("pong") > before; });
}

}  // namespace

// "monitorMessages", or a "setId" asking for monitoring, selects the monitor
// node of the hypervisor once; the node's records then reach it.
TEST(NodeWiring, MonitorIsSelectedOnceAndReceivesTheRecords) {
    Grid grid;
    int watchedId = 0;
    WiredNode* watched = grid.Launch("watched", listeningOn(ConnectionSocket), &watchedId);
    ASSERT_TRUE(watched);
    auto* monitorImpl = new NodeImpl(MonitorMessage::kPool, listeningOn(ConnectionSocket), true);
    ASSERT_TRUE(grid.Add(new WiredNode(*monitorImpl), MonitorMessage::kPool));

    ASSERT_TRUE(grid.hv.Send(watchedId, std::string("{\"_\":\"monitorMessages\"}")));
    JSON::JOStream setId;
    setId.Add("_", "setId");
    setId.Add("uuid", StringView(grid.hv.Uid()));
    setId.Add("id", watchedId);
    setId.Add("monitor", true);
    ASSERT_TRUE(grid.hv.Send(watchedId, setId));
    ASSERT_TRUE(pingPong(grid, watchedId));

    std::size_t asked = 0;
    for (auto& r : grid.hv.Messages("id?"))
        if (r.node == watchedId && r.Json().ReadStringView("pool").ToString() == MonitorMessage::kPool) ++asked;
    EXPECT_EQ(asked, 1u);

    // A free-text record goes to the monitor node once it is connected.
    ASSERT_TRUE(eventually([&] { return getImpl(*watched)->IsMonitorEnabled(); }));
    getImpl(*watched)->Monitor("checkpoint reached", 7);
    auto* monitor = grid.nodes.back();
    ASSERT_TRUE(monitor->WaitFor("text"));
    JSON::JIStream record;
    ASSERT_TRUE(record.Parse(StringView(monitor->Events("text")[0].body), true));
    EXPECT_EQ(record.ReadInteger("type"), 4);
    EXPECT_EQ(record.ReadStringView("message").ToString(), "checkpoint reached");
    EXPECT_EQ(record.ReadInteger("hresult"), 7);
}

// A delayed stop of one node's hypervisor reaches the node itself
// (OnHypervisorStopping) and, once, each peer of its pools (OnNodeStopping,
// on the connection to the stopping node).
TEST(NodeWiring, PeersHearOnceThatTheHypervisorOfANodeStops) {
    Grid grid;
    int idA = 0, idB = 0, idC = 0;
    WiredNode* a = grid.Launch("alpha", NodeSettings(), &idA);
    WiredNode* b = grid.Launch("beta", listeningOn(ConnectionSocket), &idB);
    WiredNode* c = grid.Launch("gamma", listeningOn(ConnectionSocket), &idC);
    ASSERT_TRUE(a && b && c);
    grid.hv.Connect(idA, idB, "beta");
    grid.hv.Connect(idA, idC, "gamma");
    ASSERT_TRUE(a->WaitFor("connect", 2));

    ASSERT_TRUE(grid.hv.HypervisorStopping(idA, 0x10, 30));
    ASSERT_TRUE(a->WaitFor("hypervisorStopping"));
    EXPECT_EQ(a->Events("hypervisorStopping")[0].body, "30");
    for (WiredNode* peer : {b, c}) {
        ASSERT_TRUE(peer->WaitFor("nodeStopping")) << QZTest::received(grid.hv) << " errors: "
                                                     << (grid.errors.Get().empty() ? "" : grid.errors.Get()[0]);
        const auto stopping = peer->Events("nodeStopping");
        EXPECT_EQ(stopping[0].body, "30");
        EXPECT_EQ(ClientId::GetId(stopping[0].client), idA);  // the connection to the stopping node
    }
    ASSERT_TRUE(pingPong(grid, idB));
    EXPECT_EQ(b->Count("nodeStopping"), 1u);
    EXPECT_EQ(c->Count("nodeStopping"), 1u);
    EXPECT_EQ(a->Count("nodeStopping"), 0u);
    EXPECT_FALSE(a->IsStopped());  // the application decides; this one does not stop
}

// Over WebSocket, the accepting node reports the connection ("webAdded");
// the hypervisor's "webAdded" lets the connecting node leave it.  Closing
// the handle then goes to the peer directly, which reports "webRemoved".  A
// later selection rebuilds the link to the hypervisor.
TEST(NodeWiring, WebAddedPeerLetsTheNodeLeaveItsHypervisorUntilTheNextSelection) {
    Grid grid;
    grid.hv.SetConnectionType(3);
    grid.hv.SetKeepPeersOnLoss(true);
    int idA = 0, idB = 0;
    WiredNode* a = grid.Launch("alpha", NodeSettings(), &idA);
    WiredNode* b = grid.Launch("beta", listeningOn(ConnectionWebSocket), &idB);
    ASSERT_TRUE(a && b);
    const std::string uuidA = grid.hv.Node(idA)->uuid;

    NodeId first = selectIn(*a, "beta");
    ASSERT_TRUE(waitStatus(first, 1));
    auto added = grid.hv.WaitFor("webAdded", 5000, idB);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->Json().ReadInteger("id"), idA);
    // A selection on a live link does not make a second one.
    NodeId second = selectIn(*a, "beta");
    ASSERT_TRUE(waitStatus(second, 1));
    EXPECT_EQ(grid.hv.Count("createNode"), 2u);

    // The hypervisor confirms: the node leaves it but keeps its peer.
    JSON::JOStream confirm;
    confirm.Add("_", "webAdded");
    confirm.Add("hypervisorId", 0);
    confirm.Add("id", idB);
    ASSERT_TRUE(grid.hv.Send(idA, confirm));
    ASSERT_TRUE(grid.hv.WaitForDisconnect(idA));
    EXPECT_FALSE(a->IsStopped());
    ASSERT_EQ(a->SendText(first, Message("still here")), S_OK);
    ASSERT_TRUE(b->WaitFor("text"));

    // Closed through the peer itself; it tells the hypervisor.
    ASSERT_EQ(first.Close(), S_OK);
    auto removed = grid.hv.WaitFor("webRemoved", 5000, idB);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->Json().ReadInteger("id"), idA);
    EXPECT_EQ(removed->Json().ReadInteger("hypervisorId"), 0);

    // The next selection registers the node again (same uid) and is served.
    NodeId third = selectIn(*a, "beta");
    ASSERT_TRUE(waitStatus(third, 1));
    auto again = grid.hv.WaitFor("createNode", 5000, -1, 3);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->Json().ReadStringView("uuid").ToString(), uuidA);
    EXPECT_EQ(a->Count("hypervisorConnect"), 1u);  // once per node, not per link
    ASSERT_EQ(a->SendText(third, Message("echo:again")), S_OK);
    ASSERT_TRUE(b->WaitFor("text", 2));
    EXPECT_EQ(b->Events("text")[1].body, "echo:again");
}

// The CAS service secret of the hypervisor, asked by a node of the
// credentials pool; the session logs in with it.
TEST(NodeWiring, SecretRequestLogsInWithTheHypervisorsSecret) {
    QZTest::CasFixture cas;
    ZULSysClearCookies();
    ASSERT_TRUE(cas.Start(R"({"service_secrets": {"svc": "s3cr3t"}})"));
    Grid grid;
    grid.hv.SetSecret("svc", "s3cr3t");

    std::string name, key;
    bool empty = true;
    EXPECT_EQ(CredentialsNode::RequestSecret(*getImpl(grid.context), name, key, empty), S_OK);
    EXPECT_EQ(name, "svc");
    EXPECT_EQ(key, "s3cr3t");
    EXPECT_FALSE(empty);
    auto asked = grid.hv.Messages("secret?");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(grid.hv.Node(asked[0].node)->pool, CredentialsNode::kPool);
    EXPECT_EQ(getImpl(grid.context)->GetNodesCount(), 0u);  // the node is gone

    ConnectionInfos infos(getImpl(grid.context), std::string("acme-1"), nullptr);
    ASSERT_TRUE(infos.CASValidate(
        "<cas:serviceResponse xmlns:cas='http://www.yale.edu/tp/cas'><cas:authenticationSuccess>"
        "<cas:user>alice</cas:user></cas:authenticationSuccess></cas:serviceResponse>",
        cas.Url(), "https://svc"));
    std::unique_ptr<CASSession> session = infos.RequestCASSessionBySecret();
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->HasTGC());
    for (const std::string& line : grid.errors.Get()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

TEST(NodeWiring, SecretRequestWithoutHypervisorOrSecretFindsNone) {
    std::string name = "stale", key = "stale";
    bool empty = true;
    Context alone{Context::noHypervisor{}};
    EXPECT_EQ(CredentialsNode::RequestSecret(*getImpl(alone), name, key, empty), E_FAIL);
    EXPECT_TRUE(name.empty() && key.empty());

    // A hypervisor without a configured secret answers empty texts.
    Grid grid;
    EXPECT_EQ(CredentialsNode::RequestSecret(*getImpl(grid.context), name, key, empty), S_OK);
    EXPECT_TRUE(name.empty() && key.empty());
    EXPECT_FALSE(empty);
    EXPECT_EQ(grid.hv.Count("secret?"), 1u);
}

// A node stopped while one of its threads waits for an answer: the wait
// ends, the peer's late answer goes nowhere.
TEST(NodeWiring, StopEndsAWaitForAnAnswerInFlight) {
    Grid grid;
    int idA = 0, idB = 0;
    WiredNode* a = grid.Launch("alpha", NodeSettings(), &idA);
    WiredNode* b = grid.Launch("beta", listeningOn(ConnectionSocket), &idB);
    ASSERT_TRUE(a && b);
    struct Releaser {  // b's compute thread must not stay held whatever happens
        WiredNode* node;
        ~Releaser() { node->Release(); }
    } releaser{b};
    NodeId toB = selectIn(*a, "beta");
    ASSERT_TRUE(waitStatus(toB, 1));
    auto waiting = std::async(std::launch::async, [&] { return a->SendTextAndWait(toB, Message("hold")); });
    ASSERT_TRUE(b->WaitFor("text"));
    EXPECT_EQ(a->Stop(), S_OK);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    waiting.get();
}

// Delayed callbacks run in the order they fall due, on the compute thread;
// a cleared one never runs.
TEST(NodeWiring, DelayedCallbacksRunByDueTimeAndClearedOnesNever) {
    Context context{Context::noHypervisor{}};
    NodesLauncher launcher(context);
    auto* node = new WiredNode("timers", NodeSettings());
    ASSERT_TRUE(launcher.Launch(*node));
    std::mutex mutex;
    std::vector<std::string> ran;
    auto record = [&](const char* what) {
        return [&, what] {
            std::lock_guard<std::mutex> g(mutex);
            ran.push_back(std::string(what) + (node->IsComputeThread() ? "" : " off the compute thread"));
        };
    };
    const std::uint64_t late = node->PushDelayedCallback(record("late"), 0.6);
    const std::uint64_t cleared = node->PushDelayedCallback(record("cleared"), 0.3);
    const std::uint64_t early = node->PushDelayedCallback(record("early"), 0.2);
    EXPECT_NE(late, 0u);
    EXPECT_TRUE(late != cleared && cleared != early && late != early);
    node->ClearDelayedCallback(cleared);
    node->ClearDelayedCallback(0);  // names nothing
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(mutex);
        return ran.size() >= 2;
    }));
    node->Stop();
    launcher.WaitAll();
    EXPECT_EQ(ran, (std::vector<std::string>{"early", "late"}));
}

// Graph nodes: construction, selection counters, stop, edges, web clients
// and the messages the graph writes to nodes.
#include <gtest/gtest.h>

#include <string>

#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/graph/QZDisconnectedNode.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/process/QZMachineFacts.h"

namespace {

using QZ::ClientId;
using QZ::GraphNode;

// Drives graph nodes from the test thread: vertices are built from JSON, their methods are called
// directly, and the outcome is read from accessors or from the messages kept by the recording
// transports. Reading messages consumes them: Sent() and SentWithKey() flush the engine's queue
// and empty that client's record, including messages with another key, so the order of the
// expectations matters. The first tests work without any configured pool. A second fixture
// declares pool "P" in the settings, to cover the estimates, time-outs and soft memory limit a
// vertex takes from its pool.
class GraphNodeTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  // The pid also goes into the uuid, so vertices with different pids get different uuids. The
  // extra text lands just before the closing brace and must therefore start with a comma.
  std::string Node(const char* pool, int pid, const char* extra = "") {
    return std::string("{\"pool\":\"") + pool + "\",\"hostname\":\"h\",\"user\":\"u\",\"pid\":" + std::to_string(pid) +
           ",\"uuid\":\"c" + std::to_string(pid) + "aaaaaaaaaaaaaaaaaaaaaaa\"" + extra + "}";
  }
  // A call can change what the next one shows: the session test below relies on a closed session
  // appearing in one report and being gone from the following one.
  JSON::JOStream UsageReport(int mode) {
    JSON::JOStream out;
    Settings().SerializeUsage(out, mode);
    return out;
  }
};

TEST_F(GraphNodeTest, CreationTimesTellPreDeclaredFromRegistered) {
  Make();
  // The message says pid 0 and the process given beside it says 4242. That pair makes a
  // pre-declared vertex: launched, but not yet registered by its node.
  GraphNode& launched = Local(1, Node("P", 0), QZ::ProcessInfo(4242));
  EXPECT_TRUE(launched.IsPreDeclared());
  EXPECT_TRUE(launched.WasProvisioned());
  EXPECT_EQ(launched.GetPid(), 4242);
  EXPECT_TRUE(launched.CanSetIdentifier());

  GraphNode& registered = Local(2, Node("P", 77, R"(,"identifier":"i","tenant":"T","java":true,"lfu":true)"));
  EXPECT_FALSE(registered.IsPreDeclared());
  EXPECT_FALSE(registered.WasProvisioned());
  EXPECT_NE(registered.GetStartTime(), 0u);
  EXPECT_EQ(registered.GetPid(), 77);
  EXPECT_EQ(registered.GetIdentifier(), "i");
  EXPECT_EQ(registered.GetTenant(), "T");
  EXPECT_TRUE(registered.IsJava());
  EXPECT_TRUE(registered.IsLimitedToFirstCASUser());
  EXPECT_FALSE(registered.CanSetIdentifier());

  // The pre-declared vertex becomes running when its node registers.
  launched.UpdateClientAndSystemInfo(MakeClient(3), JSON::JIStream(JSON::JOStream()));
  EXPECT_FALSE(launched.IsPreDeclared());
  // The registration was an empty report without a pid, so the 4242 of the launch is not kept.
  EXPECT_EQ(launched.GetPid(), 0);

  // With process services the launched vertex is started at once.
  Settings().SetProcessServices(true);
  GraphNode& service = Local(4, Node("P", 0), QZ::ProcessInfo(4243));
  EXPECT_FALSE(service.IsPreDeclared());
  EXPECT_NE(service.GetProvisioningTime(), 0u);
  // Equality is exact here, so the two times must come from one value and not from two readings of
  // the clock.
  EXPECT_EQ(service.GetProvisioningTime(), service.GetStartTime());
}

TEST_F(GraphNodeTest, DistantVertexReadsItsFullForm) {
  Make();
  // Two ids are in play: 5 is the client id on this side, under hypervisor index 1, and 3 is the
  // distantId read from the message. Without an address in the message, the private IP is the
  // hostname.
  GraphNode& d = Distant(5, R"({"pool":"P","identifier":"x","hostname":"far","pid":-1,"distantId":3,)"
                            R"("hypervisorPort":2098,"start":1234,"web":true,"direct":true,"lft":true})");
  EXPECT_TRUE(d.IsDistant());
  EXPECT_EQ(d.GetDistantId(), 3);
  EXPECT_EQ(d.GetHypervisorPort(), 2098);
  EXPECT_EQ(d.GetStartTime(), 1234u);
  EXPECT_EQ(d.GetPrivateIP(), "far");
  EXPECT_TRUE(d.IsWeb());
  EXPECT_TRUE(d.IsDirect());
  EXPECT_TRUE(d.IsLimitedToFirstTenant());
  EXPECT_FALSE(d.IsPreDeclared());
  EXPECT_FALSE(d.CanSetIdentifier());
  EXPECT_EQ(d.GetPoolResource(), nullptr);
}

TEST_F(GraphNodeTest, SelectionCounters) {
  Make();
  GraphNode& v = Local(1, Node("P", 10));
  const std::uint64_t own = v.GetClient()->Get();
  const std::uint64_t a = ClientId::From(0, 20), b = ClientId::From(0, 21);

  v.IncrementSelects(own);  // a node never counts its own selection
  EXPECT_FALSE(v.HasBeenSelected());
  EXPECT_EQ(v.GetNbConnections(), 0u);

  for (int i = 0; i < 3; ++i) v.IncrementSelects(a);
  v.IncrementSelects(b);
  EXPECT_TRUE(v.HasBeenSelected());
  // The total adds up the counts, 3 for a and 1 for b, and is not the number of distinct clients.
  EXPECT_EQ(v.GetNbConnections(), 4u);

  // Takes one off a's count, 3 to 2. The result says whether there was an entry to decrement,
  // which is why the call after the full removal gives false.
  EXPECT_TRUE(v.DecrementSelects(a, false));
  EXPECT_EQ(v.GetSelects().at(a), 2);
  EXPECT_TRUE(v.DecrementSelects(a, true));  // all: gone whatever the count
  EXPECT_EQ(v.GetSelects().count(a), 0u);
  EXPECT_FALSE(v.DecrementSelects(a, false));
  EXPECT_TRUE(v.DecrementSelects(b, false));  // count 1: removed
  EXPECT_EQ(v.GetSelects().count(b), 0u);

  v.IncrementSelects(a);
  v.IncrementSelects(a);
  // This is not a pure query: each call takes one selection off. With a count of 2 the first call
  // answers no and the second, reaching the last one, answers yes. An id that never selected the
  // node can be closed at once.
  EXPECT_FALSE(v.CanCloseThisConnection(a));
  EXPECT_TRUE(v.CanCloseThisConnection(a));
  EXPECT_TRUE(v.CanCloseThisConnection(ClientId::From(0, 99)));
}

TEST_F(GraphNodeTest, StopTellsTheNodeAndEndsTheTimeout) {
  Make();
  GraphNode& v = Local(1, Node("P", 10));
  v.Stop();
  EXPECT_EQ(SentWithKey(v.GetClient(), "stop").size(), 1u);
  EXPECT_TRUE(v.IsStopped());
  EXPECT_FALSE(v.HasTimeout());
  v.EraseTimeout();
  // The value -1.0 stands for no running time-out.
  EXPECT_EQ(v.GetTimeout(), -1.0);
}

TEST_F(GraphNodeTest, EmitTextReachesLocalVerticesOnly) {
  QZ::HypervisorInterpreter& h = Make();
  JSON::JIStream local, distant;
  local.Parse(Node("P", 10).c_str(), false);
  distant.Parse(R"({"pool":"P","distantId":1,"hypervisorPort":2098})", false);
  // Client c has hypervisor index 1, which makes its vertex a distant one; a and b keep index 0.
  const QZ::Client a = MakeClient(1), b = MakeClient(2), c = MakeClient(3, false, false, 1);
  // The vertices go into the interpreter's graph, which takes them over, because EmitText works on
  // that graph. Local() would not do: it keeps its vertices in the fixture's own list and never
  // adds them to the graph.
  h.AddGraphNode(a, new GraphNode(Engine(), a, local, context_, Settings(), QZ::Criterion(), QZ::ProcessInfo()));
  h.AddGraphNode(b, new GraphNode(Engine(), b, local, context_, Settings(), QZ::Criterion(), QZ::ProcessInfo()));
  h.AddGraphNode(c, new GraphNode(Engine(), c, distant, context_, Settings()));
  // A second vertex under a taken key is refused (and freed).
  h.AddGraphNode(a, new GraphNode(Engine(), a, local, context_, Settings(), QZ::Criterion(), QZ::ProcessInfo()));
  EXPECT_EQ(h.GetGraph().size(), 3u);
  // The key is the pair of hypervisor index and id, so a key built from 1 and 3 finds the same
  // vertex as client c.
  EXPECT_EQ(h.GetNode(ClientId::From(1, 3)), h.GetNode(c));

  h.EmitText(QZ::Message("{\"_\":\"hello\"}"));
  EXPECT_EQ(SentWithKey(a, "hello").size(), 1u);
  EXPECT_EQ(SentWithKey(b, "hello").size(), 1u);
  EXPECT_TRUE(SentWithKey(c, "hello").empty());
}

// The free memory left for new nodes loses what a node's process has yet
// to take of its estimate.
TEST_F(GraphNodeTest, AdjustMemoryTakesWhatTheProcessHasNotUsedYet) {
  Make();
  unsigned used = 0;
  // The test measures its own process, whose memory it can read, and builds the estimates from
  // that figure.
  ASSERT_TRUE(QZ::getProcessMemoryInMB(used, QZ::getPid()));
  GraphNode& v = Local(1, Node("P", QZ::getPid()));
  std::uint32_t free = 1000;
  v.AdjustMemory(free);  // no estimate
  EXPECT_EQ(free, 1000u);
  // The process still has 300 MB of this estimate to take, so 1000 becomes 700. The tolerance is
  // there because its memory can change between the two readings.
  v.SetEstimatedMemory({used + 300, 0});
  v.AdjustMemory(free);
  EXPECT_NEAR(free, 700.0, 5.0);
  // With 30 left and 300 to take, the result stops at 0; an unsigned subtraction would otherwise
  // wrap to a huge value.
  free = 30;
  v.AdjustMemory(free);
  EXPECT_EQ(free, 0u);
  // An estimate below the present use takes nothing off. The fallback of 1 keeps it from being 0,
  // which would count as no estimate.
  v.SetEstimatedMemory({used > 2 ? used / 2 : 1, 0});  // already used
  free = 100;
  v.AdjustMemory(free);
  EXPECT_EQ(free, 100u);
  GraphNode& gone = Local(2, Node("P", 0x3FFFFFF0));  // memory unreadable: nothing changes
  gone.SetEstimatedMemory({500, 0});
  gone.AdjustMemory(free);
  EXPECT_EQ(free, 100u);
}

TEST_F(GraphNodeTest, GridWideClientIdNamesThisHypervisor) {
  QZ::HypervisorInterpreter& h = Make();
  JSON::JOStream out;
  // Index 0 is this hypervisor, so the id is written as a bare 5 next to the hypervisor's own
  // hostname and port.
  h.SerializeUniqueClientId(ClientId::From(0, 5), out);
  const JSON::JIStream id(out);
  EXPECT_EQ(id.ReadInteger("id"), 5);
  EXPECT_EQ(id.ReadStringView("hostname").ToString(), h.GetIdentifier().GetHostname());
  EXPECT_EQ(id.ReadUint32("port"), h.GetIdentifier().GetPort());
}

// ---- Edges ----

TEST_F(GraphNodeTest, ConnectGoesOutOnceTheListenerListens) {
  Make();
  GraphNode& listener = Local(1, Node("L", 10));
  GraphNode& r1 = Local(2, Node("R", 11));
  GraphNode& r2 = Local(3, Node("R", 12));
  GraphNode& r3 = Local(4, Node("R", 13));
  QZ::Adjacencies& edges = listener.GetAdjacencies();

  edges.Send(Settings(), listener, r1, QZ::ConnectionSocket, "n1");
  edges.Send(Settings(), listener, r2, QZ::ConnectionSocket, "n2");
  edges.Send(Settings(), listener, r3, QZ::ConnectionSharedMemory, "n3");
  // One "listen?" per transport, and nobody connects yet.
  const auto asked = SentWithKey(listener.GetClient(), "listen?");
  // Three edges give two requests: r1 and r2 both use a socket, so the second one joins the
  // request already made.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].ReadInteger("type"), 2);
  EXPECT_EQ(asked[1].ReadInteger("type"), 1);
  EXPECT_TRUE(SentWithKey(r1.GetClient(), "connect!").empty());
  // The edge is entered on both sides, so the connector knows its listener even before it is told
  // to connect.
  EXPECT_TRUE(r1.GetAdjacencies().Contains(&listener));

  // The same pair again changes nothing.
  edges.Send(Settings(), listener, r1, QZ::ConnectionSocket, "n1b");
  EXPECT_EQ(edges.GetEdges().size(), 3u);

  // The announcement releases the edges waiting for a socket. It leaves r3 alone, whose edge waits
  // for shared memory.
  listener.SocketListening(4000, false);
  const auto c1 = SentWithKey(r1.GetClient(), "connect!");
  ASSERT_EQ(c1.size(), 1u);
  EXPECT_EQ(c1[0].ReadInteger("port"), 4000);
  EXPECT_EQ(c1[0].ReadStringView("ip").ToString(), "h");
  // The name is still "n1": the repeated Send() with "n1b" did not rename the edge.
  EXPECT_EQ(c1[0].ReadStringView("uniqueName").ToString(), "n1");
  EXPECT_EQ(SentWithKey(r2.GetClient(), "connect!").size(), 1u);
  EXPECT_TRUE(SentWithKey(r3.GetClient(), "connect!").empty());  // shared memory still waits
  for (const QZ::Adjacency& e : edges.GetEdges()) EXPECT_EQ(e.pending, e.type == QZ::ConnectionSharedMemory);

  // Listening already: a new connector is told at once, and a second
  // announcement sends nothing more.
  GraphNode& r4 = Local(5, Node("R", 14));
  edges.Send(Settings(), listener, r4, QZ::ConnectionSocket, "n4");
  EXPECT_EQ(SentWithKey(r4.GetClient(), "connect!").size(), 1u);
  EXPECT_TRUE(SentWithKey(listener.GetClient(), "listen?").empty());
  listener.SocketListening(4000, false);
  EXPECT_TRUE(SentWithKey(r4.GetClient(), "connect!").empty());
}

TEST_F(GraphNodeTest, SelfConnectionAndDistantListeners) {
  Make();
  GraphNode& v = Local(1, Node("L", 10));
  v.GetAdjacencies().Send(Settings(), v, v, QZ::ConnectionInProcess, "self");
  // A vertex connected to itself holds one edge, not one for each end.
  EXPECT_EQ(v.GetAdjacencies().GetEdges().size(), 1u);
  EXPECT_EQ(SentWithKey(v.GetClient(), "listen?").size(), 1u);

  // A distant listener's hypervisor is asked for every connector.
  GraphNode& d = Distant(2, R"({"pool":"L","pid":-1,"distantId":1,"hypervisorPort":2098})");
  GraphNode& r1 = Local(3, Node("R", 11));
  GraphNode& r2 = Local(4, Node("R", 12));
  d.GetAdjacencies().Send(Settings(), d, r1, QZ::ConnectionSocket, "a");
  d.GetAdjacencies().Send(Settings(), d, r2, QZ::ConnectionSocket, "b");
  // A local listener gets one request per transport, but here two socket connectors give two
  // messages, since each one names its connector: 3 for r1 and 4 for r2.
  const auto ids = SentWithKey(d.GetClient(), "id?");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].ReadObject("distant").ReadInteger("id"), 3);
  EXPECT_EQ(ids[1].ReadObject("distant").ReadInteger("id"), 4);
}

TEST_F(GraphNodeTest, EarlyListenSkipsTheListenRequest) {
  Make();
  GraphNode& listener = Local(1, Node("L", 10));
  GraphNode& r = Local(2, Node("R", 11));
  // Set before the announcement, which comes here while the listener has no edge at all. The edge
  // added afterwards finds the socket listening and goes straight to "connect!".
  listener.SetEarlyListen();
  listener.SocketListening(4100, true);
  EXPECT_TRUE(listener.HasReceivedEarlyListen(QZ::ConnectionSocket));
  listener.GetAdjacencies().Send(Settings(), listener, r, QZ::ConnectionSocket, "n");
  EXPECT_TRUE(SentWithKey(listener.GetClient(), "listen?").empty());
  const auto c = SentWithKey(r.GetClient(), "connect!");
  ASSERT_EQ(c.size(), 1u);
  // The flag given to SocketListening() travels on to the connector, which learns from it to use
  // TLS.
  EXPECT_TRUE(c[0].ReadBoolean("ssl"));
}

TEST_F(GraphNodeTest, RemovingAPeerTellsTheNodeAndClosesTheSession) {
  // The pattern covers "P1" but neither "L" nor "W", so only edges towards the peer count as
  // sessions.
  Make(R"("usage":["P*"])");
  GraphNode& owner = Local(1, Node("L", 10));
  GraphNode& peer = Local(2, Node("P1", 11));
  GraphNode& web = Local(3, Node("W", 12, R"(,"web":true)"));
  // An edge to a pool with usage accounts opens a session.
  owner.ClientAdded(&peer, nullptr, QZ::ConnectionSocket, "n");
  // The edge back is added by hand, so that the removal below can be seen to touch one side only.
  peer.ClientAdded(&owner, nullptr, QZ::ConnectionSocket, "n");
  owner.IncrementSelects(peer.GetClient()->Get());
  const auto opened = JSON::JIStream(UsageReport(QZ::Usage::kCurrentSessions));
  EXPECT_EQ(opened.ReadObject("currentSessions").ReadObject("").ReadUint32("P1"), 1u);

  owner.ClientRemoved(&peer, &Interpreter(), false);
  EXPECT_FALSE(owner.GetAdjacencies().Contains(&peer));
  EXPECT_TRUE(peer.GetAdjacencies().Contains(&owner));  // the peer's edge back stays
  EXPECT_EQ(owner.GetSelects().size(), 0u);
  // Both messages are taken in one call, because a first SentWithKey() would have thrown the other
  // away. Their order is part of the test: "connect!" with an empty name comes before
  // "clientRemoved".
  const auto sent = Sent(owner.GetClient());
  ASSERT_EQ(sent.size(), 2u);
  JSON::JIStream connect, removed;
  connect.Parse(sent[0].c_str(), false);
  removed.Parse(sent[1].c_str(), false);
  EXPECT_EQ(connect.ReadStringView("_").ToString(), "connect!");
  EXPECT_EQ(connect.ReadInteger("type"), 4);
  EXPECT_EQ(connect.ReadStringView("uniqueName").ToString(), "");
  EXPECT_EQ(removed.ReadStringView("_").ToString(), "clientRemoved");
  EXPECT_EQ(removed.ReadInteger("id"), 2);
  const auto stats = JSON::JIStream(UsageReport(QZ::Usage::kCurrentSessions));
  EXPECT_EQ(stats.ReadObject("currentSessions").ReadObject("").ReadUint32("P1"), 1u);  // shows, then resets
  // The first report after the removal still shows 1 and the next one shows 0, so a session that
  // ended between two reports is not lost from the figures.
  EXPECT_EQ(JSON::JIStream(UsageReport(QZ::Usage::kCurrentSessions))
                .ReadObject("currentSessions")
                .ReadObject("")
                .ReadUint32("P1"),
            0u);

  // A web client is only told that the client went away.
  web.ClientAdded(&peer, nullptr, QZ::ConnectionWebSocket, "w");
  // Unlike the owner above, which got two messages, the web vertex gets one, without a "connect!".
  web.ClientRemoved(&peer, nullptr, false);
  const auto webSent = Sent(web.GetClient());
  ASSERT_EQ(webSent.size(), 1u);
  EXPECT_NE(webSent[0].find("clientRemoved"), std::string::npos);

  // A removed client with no edge left stays unless orphans are removed.
  peer.GetClient()->Close();
  peer.ConnectionRemoved(&owner);
  // An empty input queue shows that nothing was queued to remove the peer.
  EXPECT_EQ(Engine().GetInputsCount(), 0u);
}

TEST_F(GraphNodeTest, VertexLeavingTheGraphReleasesItsPeers) {
  Make();
  GraphNode& leaving = Local(1, Node("L", 10));
  GraphNode& a = Local(2, Node("A", 11));
  leaving.GetAdjacencies().Send(Settings(), leaving, a, QZ::ConnectionSocket, "n");
  // Clears the messages caused by making the edge, so that what follows counts only those of the
  // departure.
  DropSent();
  // This overload takes no peer: the vertex itself leaves, and the other end of its edge is both
  // cleaned up and told.
  leaving.ClientRemoved(&Interpreter());
  EXPECT_FALSE(a.GetAdjacencies().Contains(&leaving));
  EXPECT_EQ(SentWithKey(a.GetClient(), "clientRemoved").size(), 1u);
}

TEST_F(GraphNodeTest, EdgesMadeUnderAnotherIdentityAreIncompatible) {
  Make();
  GraphNode& owner = Local(1, Node("L", 10));
  GraphNode& candidate = Local(2, Node("R", 11));
  // The two records differ only in the user, so the host cannot explain a different answer.
  const QZ::ConnectionInfos alice("acme-1", "alice", "", "");
  const QZ::ConnectionInfos bob("acme-1", "bob", "", "");
  // With no edge between the two there is no earlier identity to disagree with.
  EXPECT_TRUE(owner.GetAdjacencies().IsCompatible(owner, candidate));  // no edge
  owner.GetAdjacencies().ClientAdded(nullptr, &candidate, &alice, QZ::ConnectionSocket, false, "n");
  // Neither side has a record now: an edge with one is not theirs.
  EXPECT_FALSE(owner.GetAdjacencies().IsCompatible(owner, candidate));
  // The client is given a record of its own on the heap, a copy of alice's. One side matching the
  // edge's record is enough while the other has none.
  candidate.GetClient()->Grant(new QZ::ConnectionInfos(alice));
  EXPECT_TRUE(owner.GetAdjacencies().IsCompatible(owner, candidate));
  // The owner now has an identity too, and it is not the edge's: the pair becomes incompatible
  // although the candidate still carries alice's.
  owner.GetClient()->Grant(new QZ::ConnectionInfos(bob));
  EXPECT_FALSE(owner.GetAdjacencies().IsCompatible(owner, candidate));
}

// ---- Web clients ----

TEST_F(GraphNodeTest, WebClientsCountTheirSelectionsUntilTheyLeave) {
  Make();
  GraphNode& node = Local(1, Node("N", 10));
  GraphNode& browser = Local(2, R"({"pool":"B","hostname":"b","web":true,"uuid":"cbbbbbbbbbbbbbbbbbbbbbbbb"})");
  node.GetAdjacencies().Send(Settings(), node, browser, QZ::ConnectionWebSocket, "w");
  // Two selections, so that the record made below has a count that can go down once without
  // ending.
  node.IncrementSelects(browser.GetClient()->Get());
  node.IncrementSelects(browser.GetClient()->Get());
  DropSent();

  // The browser's edge and selections are turned into a record on the node: both edges go, the
  // selection entry goes, and its count of 2 moves into the record.
  node.WebClientAdded(browser);
  EXPECT_FALSE(node.GetAdjacencies().Contains(&browser));
  EXPECT_FALSE(browser.GetAdjacencies().Contains(&node));
  EXPECT_TRUE(node.GetSelects().empty());
  // This pointer is good only while the record lasts. The removals below end it, so they look the
  // record up again by id.
  const QZ::DisconnectedNode* record = node.GetDisconnectedNode(browser.GetClient()->Get());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->GetNbConnections(), 2);
  EXPECT_EQ(record->GetPoolName(), "B");
  // The total is still 2 although the selections are empty, so it also counts what the records
  // hold.
  EXPECT_EQ(node.GetNbConnections(), 2u);
  const auto added = SentWithKey(browser.GetClient(), "webAdded");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].ReadInteger("id"), 1);

  const std::uint64_t id = browser.GetClient()->Get();
  // Each call with false takes one connection off: 2 to 1 silently, then 1 to 0, which drops the
  // record and sends the single "clientRemoved".
  node.WebClientRemoved(id, false);
  EXPECT_EQ(node.GetDisconnectedNode(id)->GetNbConnections(), 1);
  EXPECT_TRUE(SentWithKey(node.GetClient(), "clientRemoved").empty());
  node.WebClientRemoved(id, false);
  EXPECT_EQ(node.GetDisconnectedNode(id), nullptr);
  EXPECT_EQ(SentWithKey(node.GetClient(), "clientRemoved").size(), 1u);
  node.WebClientRemoved(id, true);  // nothing left: nothing happens
  EXPECT_TRUE(SentWithKey(node.GetClient(), "clientRemoved").empty());
}

TEST(DisconnectedNodeTest, DecrementTellsTheLastConnectionAndSerializes) {
  const QZ::ConnectionInfos record("acme-7", "carol", "", "");
  QZ::DisconnectedNode node(QZ::NodeUid(), "P", &record, "h:2097", 12, 2, {}, false, true);
  // The record starts with 2 connections. The result is true only for the decrement that reaches
  // 0, so the caller knows when to drop it.
  EXPECT_FALSE(node.Decrement());
  EXPECT_TRUE(node.Decrement());
  EXPECT_EQ(node.GetNbConnections(), 0);
  JSON::JOStream out;
  node.Serialize(out);
  const JSON::JIStream in(out);
  EXPECT_EQ(in.ReadStringView("casuser").ToString(), "carol");
  EXPECT_EQ(in.ReadStringView("host").ToString(), "acme-7");
  EXPECT_EQ(in.ReadUint32("start"), 12u);
  EXPECT_TRUE(in.ReadBoolean("web"));
  // A flag that is off is left out and not written as false, so its absence is what a reader has
  // to go by.
  EXPECT_FALSE(in.Exist("java"));
  EXPECT_TRUE(in.ReadBoolean("disconnected"));
}

}  // namespace

namespace {

// ---- With a pool resource ----

class GraphNodePoolTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  // Pool "P": time-outs 20 s (reduced 10 s), estimates, and a soft limit of softMB.
  void MakeWithPool(unsigned softMB, const char* flags = "") {
    // The flags text is added after the last value of the pool's object and so must start with a
    // comma, or the settings would not parse.
    Make(std::string(R"("processProvisioning":{"strategy":"linearDistribution","pools":[{"names":["P"],)") +
         R"("launcher":{"executable":"app","softMemoryLimitInMB":)" + std::to_string(softMB) + "}," +
         R"("timeoutInSeconds":20,"reducedTimeoutInSeconds":10,"estimatedMemoryInMB":300,)" +
         R"("estimatedGPUMemoryInMB":64)" + flags + "}]}");
  }
  std::string Node(int pid, const char* extra = "") {
    return R"({"pool":"P","hostname":"h","pid":)" + std::to_string(pid) + extra + "}";
  }
};

TEST_F(GraphNodePoolTest, ThePoolsResourceGivesEstimatesAndFlags) {
  MakeWithPool(0, R"(,"limitConnectionToFirstTenant":true)");
  GraphNode& v = Local(1, Node(10));
  ASSERT_NE(v.GetPoolResource(), nullptr);
  EXPECT_FALSE(v.IsLimitedToFirstCASUser());
  EXPECT_TRUE(v.IsLimitedToFirstTenant());
  // The pool sets only the tenant limit, so this flag can come only from the node's own message.
  EXPECT_TRUE(Local(4, Node(12, R"(,"lfu":true)")).IsLimitedToFirstCASUser());  // the node's own flag stays
  EXPECT_EQ(v.GetEstimatedMemory(), (QZ::EstimatedMemory{300, 64}));
  v.SetEstimatedMemory({0, 512});
  // The override works value by value: 0 leaves the pool's 300 MB in place, while 512 replaces its
  // 64.
  EXPECT_EQ(v.GetEstimatedMemory(), (QZ::EstimatedMemory{300, 512}));
  // Pool "Q" is not in the settings, and a vertex of such a pool has no resource. Code that uses
  // it must allow for null.
  EXPECT_EQ(Local(2, R"({"pool":"Q","pid":11})").GetPoolResource(), nullptr);
}

TEST_F(GraphNodePoolTest, IdleTimeoutPingsAndClearsTags) {
  MakeWithPool(0, R"(,"limitConnectionToFirstTenant":true)");
  GraphNode& v = Local(1, Node(10));
  // Both tags are set so that the time-out can be seen to clear one and keep the other, according
  // to the pool's flags.
  v.SetCasTag("alice");
  v.SetHostTag("acme-1");
  // Read before the call, so the due time cannot be less than this plus the 20 seconds of the
  // pool.
  const double before = QZ::getCurrentTime();
  const double due = v.SetTimeout(&Interpreter(), false);
  EXPECT_GE(due, before + 20.0);
  EXPECT_LT(due, before + 25.0);
  EXPECT_TRUE(v.HasTimeout());
  // Setting the time-out also makes the node unavailable; erasing it is a separate step from
  // SetAvailable(), hence the two calls further down.
  EXPECT_FALSE(v.IsAvailable());
  EXPECT_EQ(SentWithKey(v.GetClient(), "ping").size(), 1u);
  EXPECT_EQ(v.GetCasTag(), "");         // not limited to its first CAS user
  EXPECT_EQ(v.GetHostTag(), "acme-1");  // limited to its first tenant

  // The node's "full detail" shows the running time-out.
  std::vector<JSON::JOStream> nodes;
  std::vector<std::string> stores;
  v.Serialize(Interpreter(), nodes, stores, true, true);
  const JSON::JIStream shown(nodes.at(0));
  // The two keys differ: "timeoutInSeconds" is the full length, 20, and "timeout" is what remains,
  // so it is only given a lower bound.
  EXPECT_EQ(shown.ReadDouble("timeoutInSeconds"), 20.0);
  EXPECT_GT(shown.ReadDouble("timeout"), 15.0);
  EXPECT_TRUE(shown.ReadBoolean("unavailable"));

  v.EraseTimeout();
  v.SetAvailable();
  // True chooses the reduced time-out of 10 seconds in place of 20.
  EXPECT_NEAR(v.SetTimeout(&Interpreter(), true), QZ::getCurrentTime() + 10.0, 2.0);

  // Pre-declared or with an override: due at once, no ping.
  GraphNode& launched = Local(2, Node(0), QZ::ProcessInfo(4242));
  GraphNode& sized = Local(3, Node(11));
  sized.SetEstimatedMemory({100, 0});
  // Without this, messages from building the vertices could mix with what the loop looks for.
  DropSent();
  for (GraphNode* w : {&launched, &sized}) {
    EXPECT_NEAR(w->SetTimeout(&Interpreter(), false), QZ::getCurrentTime(), 1.0);
    EXPECT_TRUE(SentWithKey(w->GetClient(), "ping").empty());
  }
}

TEST_F(GraphNodePoolTest, SoftMemoryLimitIsReportedOnce) {
  MakeWithPool(1);  // this process uses more than 1 MB
  GraphNode& v = Local(1, Node(QZ::getPid()));
  // The first check over the limit does three things: it returns true, publishes the error and
  // notifies the node.
  EXPECT_TRUE(v.CheckSoftMemoryLimit(&Interpreter()));
  EXPECT_TRUE(errors_.Has("The process (pid=" + std::to_string(QZ::getPid()) +
                          ") from pool 'P' has reached the limit of 1 MB. It uses "));
  const auto notices = SentWithKey(v.GetClient(), "softMemLimitReached");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].ReadInteger("pid"), QZ::getPid());
  EXPECT_EQ(notices[0].ReadUint64("limit"), 1u);
  EXPECT_GT(notices[0].ReadUint64("mem"), 1u);
  // Empties the errors already seen, so that the silence of the second check can be observed. The
  // check still returns true: only the report is given once, not the answer.
  errors_.Clear();
  EXPECT_TRUE(v.CheckSoftMemoryLimit(&Interpreter()));
  EXPECT_TRUE(errors_.Lines().empty());
  EXPECT_TRUE(SentWithKey(v.GetClient(), "softMemLimitReached").empty());
  // Over its limit, an idle node is due at once.
  EXPECT_NEAR(v.SetTimeout(&Interpreter(), false), QZ::getCurrentTime(), 1.0);

  // Without an interpreter the flag is latched silently; an unreadable
  // process is never over its limit.
  GraphNode& quiet = Local(2, Node(QZ::getPid()));
  EXPECT_TRUE(quiet.CheckSoftMemoryLimit(nullptr));
  EXPECT_TRUE(SentWithKey(quiet.GetClient(), "softMemLimitReached").empty());
  GraphNode& unknown = Local(3, Node(0x3FFFFFF0));
  EXPECT_FALSE(unknown.CheckSoftMemoryLimit(&Interpreter()));
}

TEST_F(GraphNodePoolTest, SoftMemoryLimitNotReached) {
  // This is 2 to the power 30 megabytes, far above what a test process uses, so the limit is set
  // but out of reach.
  MakeWithPool(1u << 30);
  GraphNode& v = Local(1, Node(QZ::getPid()));
  EXPECT_FALSE(v.CheckSoftMemoryLimit(&Interpreter()));
  EXPECT_FALSE(v.IsSoftMemoryLimitReached());
  // The pool's estimate counts when no override is set.
  unsigned used = 0;
  ASSERT_TRUE(QZ::getProcessMemoryInMB(used, QZ::getPid()));
  std::uint32_t free = 10000;
  // With no override the pool's 300 MB apply. If the process uses 120 MB, 180 are still to come
  // and 10000 becomes 9820.
  v.AdjustMemory(free);
  // At 300 MB or more nothing is left to take, and the formula below would wrongly expect the free
  // memory to grow.
  if (used < 300) {
    EXPECT_NEAR(free, 10000.0 - (300.0 - used), 5.0);
  }
}

}  // namespace

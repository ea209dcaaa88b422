// Connection set-up between two graph nodes: the transport and listening
// side chosen, and the messages that carry it out.
#include <gtest/gtest.h>

#include <string>

#include "foundation/json/QZJIStream.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/pools/QZConstraint.h"

namespace {

using QZ::GraphNode;

// Checks which side of a node pair listens, over which transport, and which JSON messages carry
// that out. Nodes are built from JSON descriptions after Make(), which comes first in each test as
// the own port and settings are read from what it sets up. A test then reads either the decision
// of ComputeConnectWith or the messages recorded for a node's client. The exchange has an order: a
// listener is asked first with "listen?", and only its announcement, such as SocketListening or
// ShmListening, releases the message to the other side.
class GraphConnectTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  // The defaults give nodes the same pool, host and user, so a case differs only in what it
  // passes. The text of extra is pasted right after the pid and must bring its own leading comma:
  // Node(11, ",\"java\":true") ends in "pid":11,"java":true}.
  static std::string Node(int pid, const char* extra = "", const char* host = "h", const char* user = "u") {
    return std::string("{\"pool\":\"P\",\"hostname\":\"") + host + "\",\"user\":\"" + user +
           "\",\"pid\":" + std::to_string(pid) + extra + "}";
  }
  // Here id is the node's id on this hypervisor, while distantId, fixed at 1, is the one that
  // comes back as "distant" in the messages. The default pid 5 differs from the 10 of the local
  // requesters, so a shared host leads to shared memory and not to an in-process connection.
  GraphNode& DistantAt(int id, int port, const char* host, int pid = 5) {
    return Distant(id, std::string("{\"pool\":\"P\",\"user\":\"u\",\"hostname\":\"") + host + "\",\"pid\":" +
                           std::to_string(pid) + ",\"distantId\":1,\"hypervisorPort\":" + std::to_string(port) + "}");
  }
};

TEST_F(GraphConnectTest, TransportAndListenerChoice) {
  Make();
  const int own = context_.GetHypervisorPort();
  GraphNode& t = Local(1, Node(10));
  GraphNode& browser = Local(2, R"({"pool":"B","hostname":"h"})");
  GraphNode& directBrowser = Local(3, R"({"pool":"B","hostname":"h","direct":true})");
  GraphNode& samePid = Local(4, Node(10));
  GraphNode& otherPid = Local(5, Node(11));
  GraphNode& otherUser = Local(6, Node(11, "", "h", "w"));
  GraphNode& java = Local(7, Node(11, ",\"java\":true"));
  GraphNode& container = Local(8, Node(11, ",\"containerized\":true"));
  // Ports are taken relative to the own one, so the cases hold whatever its value. At own - 1 the
  // local t is expected to listen, at own + 1 the distant node.
  GraphNode& lower = DistantAt(9, own - 1, "h");
  GraphNode& higher = DistantAt(10, own + 1, "h");
  GraphNode& sameLow = DistantAt(11, own, "a");
  GraphNode& sameHigh = DistantAt(12, own, "z");

  // Swapped is true in just the rows where the listener is not the chosen node, so a new row must
  // keep these two columns in step.
  const struct {
    GraphNode* chosen;
    GraphNode* requester;
    GraphNode* listener;
    QZ::ConnectionType type;
    bool swapped;
  } cases[] = {
      {&t, &t, &t, QZ::ConnectionInProcess, false},
      {&t, &browser, &t, QZ::ConnectionWebSocket, false},
      {&t, &directBrowser, &t, QZ::ConnectionSocket, false},
      {&t, &samePid, &t, QZ::ConnectionInProcess, false},
      {&t, &otherPid, &t, QZ::ConnectionSharedMemory, false},
      {&t, &otherUser, &t, QZ::ConnectionSocket, false},
      {&t, &java, &t, QZ::ConnectionSocket, false},
      {&t, &container, &t, QZ::ConnectionSocket, false},
      // A distant chosen node: the hypervisor with the lower port listens.
      {&lower, &t, &t, QZ::ConnectionSharedMemory, true},
      {&higher, &t, &higher, QZ::ConnectionSharedMemory, false},
      // Equal ports: the host names decide (and, differing, ask for a socket).
      {&sameLow, &t, &t, QZ::ConnectionSocket, true},
      {&sameHigh, &t, &sameHigh, QZ::ConnectionSocket, false},
  };
  for (const auto& c : cases) {
    const GraphNode::ConnectDecision d = c.chosen->ComputeConnectWith(*c.requester);
    // The index is a pointer difference, which works only because the loop takes c by reference; a
    // copy would lie outside the array.
    const int index = static_cast<int>(&c - cases);
    EXPECT_EQ(d.listener, c.listener) << index;
    EXPECT_EQ(d.connector, d.listener == c.chosen ? c.requester : c.chosen) << index;
    EXPECT_EQ(d.type, c.type) << index;
    EXPECT_EQ(d.swapped, c.swapped) << index;
  }

  // In-process connections forbidden: the same process uses shared memory.
  auto* options = new QZ::ContextOptions;  // the context takes it
  options->allowLocalConnection = false;
  context_.SetOptions(options);
  EXPECT_EQ(t.ComputeConnectWith(samePid).type, QZ::ConnectionSharedMemory);
  options = new QZ::ContextOptions;
  // Set on a new object, so the false given to allowLocalConnection above does not carry over:
  // this flag alone turns the same-process pair to a socket.
  options->forceSocketConnection = true;
  context_.SetOptions(options);
  EXPECT_EQ(t.ComputeConnectWith(samePid).type, QZ::ConnectionSocket);
}

TEST_F(GraphConnectTest, DistantChoicesGoThroughTheirHypervisor) {
  Make();
  const int own = context_.GetHypervisorPort();
  GraphNode& requester = Local(1, Node(10));
  GraphNode& lower = DistantAt(2, own - 1, "h");
  lower.ConnectWith(requester, "u/1/x");
  // Swapped: the distant hypervisor is told the chosen node's id, and the
  // requester is asked to listen.
  const auto ids = SentWithKey(lower.GetClient(), "id!");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].ReadStringView("uniqueName").ToString(), "u/1/x");
  // 2 is the id the chosen node has here; the 1 below is its distantId.
  EXPECT_EQ(ids[0].ReadInteger("id"), 2);
  EXPECT_EQ(ids[0].ReadObject("distant").ReadInteger("id"), 1);
  EXPECT_EQ(SentWithKey(requester.GetClient(), "listen?").size(), 1u);

  // Not swapped: the distant hypervisor gets "id?" instead of "listen?",
  // and once the requester listens, the distant side gets "listen!".
  GraphNode& higher = DistantAt(3, own + 1, "h");
  // A second requester keeps this connection apart from the first, so the announcement of shared
  // memory 33 below can only complete the one between requester and lower.
  GraphNode& r2 = Local(4, Node(10));
  higher.ConnectWith(r2, "u/2/y");
  EXPECT_EQ(SentWithKey(higher.GetClient(), "id?").size(), 1u);
  requester.ShmListening(33);
  const auto listened = SentWithKey(lower.GetClient(), "listen!");
  ASSERT_EQ(listened.size(), 1u);
  EXPECT_EQ(listened[0].ReadUint32("shm"), 33u);
  EXPECT_EQ(listened[0].ReadObject("distant").ReadInteger("id"), 1);
}

TEST_F(GraphConnectTest, ListenAndConnectMessages) {
  Make(R"("network":{"socketRange":"5000-5100","publicAddress":"pub.example"},)"
       R"("authentication":{"tollbayURL":"https://cas.example/cas"})");
  // Both flags are set on the listener, yet only "lfu" is expected in "listen?". The tenant there
  // is the connector's, as the listener has none.
  GraphNode& listener = Local(1, Node(10, R"(,"lfu":true,"lft":true)"));
  listener.SetHostTag("acme-1");
  GraphNode& connector = Local(2, Node(11, R"(,"tenant":"acme")", "other"));
  connector.GetClient()->Grant(new QZ::ConnectionInfos("acme-1", "eve", "", ""));

  // Calling Send directly skips ComputeConnectWith, so the socket is imposed here and not derived
  // from the two nodes.
  listener.GetAdjacencies().Send(Settings(), listener, connector, QZ::ConnectionSocket, "n");
  const auto listen = SentWithKey(listener.GetClient(), "listen?");
  ASSERT_EQ(listen.size(), 1u);
  EXPECT_EQ(listen[0].ReadInteger("type"), 2);
  EXPECT_EQ(listen[0].ReadStringView("range").ToString(), "5000-5100");
  EXPECT_EQ(listen[0].ReadStringView("tenant").ToString(), "acme");
  EXPECT_TRUE(listen[0].ReadBoolean("lfu"));
  EXPECT_EQ(listen[0].ReadStringView("hostTag").ToString(), "acme-1");
  EXPECT_FALSE(listen[0].Exist("lft"));
  EXPECT_FALSE(listen[0].Exist("id"));

  // The announcement completes the connection that Send left waiting. In the resulting "connect!",
  // "id" 1 is the listener and "name" holds the connector's own id 2.
  listener.SocketListening(5050, false);
  const auto connect = SentWithKey(connector.GetClient(), "connect!");
  ASSERT_EQ(connect.size(), 1u);
  EXPECT_EQ(connect[0].ReadStringView("pool").ToString(), "P");
  EXPECT_EQ(connect[0].ReadInteger("id"), 1);
  EXPECT_EQ(connect[0].ReadObject("name").ReadInteger("id"), 2);
  EXPECT_EQ(connect[0].ReadObject("onBehalf").ReadStringView("host").ToString(), "acme-1");
  EXPECT_FALSE(connect[0].Exist("credentials"));

  // WebSocket: no "onBehalf", credentials while authentication is on, and
  // the address built from the public address when no url was announced.
  JSON::JOStream body;
  listener.PrepareWebSocketListening(6200, true);
  // The connector's grant is passed here as well, so "onBehalf" is missing because of the
  // transport and not for want of a granted user.
  connector.SerializeConnect(body, listener, QZ::ConnectionWebSocket, connector.GetConnectionInfos());
  const JSON::JIStream web(body);
  EXPECT_EQ(web.ReadStringView("url").ToString(), "wss://pub.example:6200");
  EXPECT_FALSE(web.Exist("onBehalf"));
  EXPECT_TRUE(web.ReadObject("credentials").ReadBoolean("waitingCredentials"));
  EXPECT_EQ(web.ReadObject("credentials").ReadStringView("from").ToString(), "P");
}

TEST_F(GraphConnectTest, ConnectToAllConnectsTheWholePoolOnce) {
  QZ::HypervisorInterpreter& h = Make();
  JSON::JIStream member;
  member.Parse(Node(20).c_str(), false);
  for (int id : {1, 2}) {
    const QZ::Client c = MakeClient(id);
    // ConnectToAll looks for the pool in the graph it is given, so both members must be entered
    // there first. They share one description, pid included, and differ by client and id.
    h.AddGraphNode(c, new GraphNode(Engine(), c, member, context_, Settings(), QZ::Criterion(), QZ::ProcessInfo()));
  }
  GraphNode& requester = Local(3, R"({"pool":"R","hostname":"h","user":"u","pid":30})");
  requester.ConnectToAll(h.GetGraph(), "P");
  EXPECT_EQ(requester.GetAdjacencies().GetEdges().size(), 2u);
  // Repeating the call must find the existing edges: connecting again without that check would
  // leave 4 instead of 2.
  requester.ConnectToAll(h.GetGraph(), "P");
  EXPECT_EQ(requester.GetAdjacencies().GetEdges().size(), 2u);
  EXPECT_TRUE(requester.GetPoolConnections().HasBalancer("P"));
}

TEST_F(GraphConnectTest, UniqueNamesAndOrder) {
  Make();
  GraphNode& a = Local(1, R"({"pool":"P","uuid":"caaaaaaaaaaaaaaaaaaaaaaaa","pid":1})");
  GraphNode& b = Local(2, R"({"pool":"P","uuid":"cbbbbbbbbbbbbbbbbbbbbbbbb","pid":2})");
  const QZ::Criterion k;
  const std::string id = std::to_string(QZ::Constraint::UniqueId(k));
  // Without a peer the name is the node's uuid, a slash and the criterion's id; with one, another
  // slash and the peer's uuid follow.
  EXPECT_EQ(a.GetUniqueName(k, nullptr), "caaaaaaaaaaaaaaaaaaaaaaaa/" + id);
  EXPECT_EQ(a.GetUniqueName(k, &b), "caaaaaaaaaaaaaaaaaaaaaaaa/" + id + "/cbbbbbbbbbbbbbbbbbbbbbbbb");
  GraphNode& far = DistantAt(3, context_.GetHypervisorPort() + 1, "h");
  // The local node comes before the distant one, and the reverse call must be false, as a strict
  // ordering requires.
  EXPECT_TRUE(a.Compare(far));
  EXPECT_FALSE(far.Compare(a));
}

}  // namespace

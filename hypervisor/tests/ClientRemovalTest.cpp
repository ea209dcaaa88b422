// Vertices leaving the graph and connections ending: closed and rejected
// clients, closed handles, linked hypervisors gone, duplicate identifiers
// and idle provisioned nodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ids/QZHypervisorIdentifier.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/provisioning/QZPoolResource.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/engine/QZDelayedEvents.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/process/QZProcess.h"

namespace {

using QZ::ClientId;
using QZ::GraphNode;

// Pool P has a resource (its nodes are launched by this hypervisor).
constexpr const char* kPool = R"("processProvisioning":{"strategy":"linearDistribution","pools":[)"
                              R"({"names":["P"],"launcher":{"executable":"app"}}]})";

class ClientRemovalTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  int Send(const QZ::Client& from, const std::string& text) {
    QZ::Channel none;
    return Interpreter().OnText(0, from, QZ::StringView(text), none);
  }
  // A registered node of pool on a new client.
  QZ::Client Register(const std::string& pool, const std::string& extra = "") {
    const QZ::Client client = MakeClient(next_++);
    EXPECT_EQ(Send(client, R"({"_":"createNode","pool":")" + pool + "\"" + extra + "}"), 0);
    return client;
  }
  GraphNode* Node(const QZ::Client& client) { return Interpreter().GetNode(client); }
  std::string Id(const QZ::Client& client) const {
    return R"("hypervisorId":0,"id":)" + std::to_string(ClientId::GetId(client->Get()));
  }
  GraphNode* Select(const GraphNode& requester) {
    QZ::HypervisorInterpreter& h = Interpreter();
    return h.GetIdSelector().Select(requester, h.GetGraph(), "P", QZ::Criterion(), nullptr, false);
  }
  // Links requester with peer as a selection does: an edge each way and
  // one select counted on peer.
  void Connect(GraphNode& requester, GraphNode& peer) {
    peer.ConnectWith(requester, requester.GetUniqueName(QZ::Criterion(), &peer));
    peer.IncrementSelects(requester.GetClient()->Get());
    DropSent();
  }

  int next_ = 100;
};

TEST_F(ClientRemovalTest, ClosedNodeLeavesTheGraphItsPeersAreToldAndTheSelectorKeepsRotating) {
  QZ::HypervisorInterpreter& h = Make();
  const QZ::Client requester = Register("R");
  std::vector<QZ::Client> pool;
  for (int i = 0; i < 4; ++i) pool.push_back(Register("P"));
  std::vector<GraphNode*> order;  // the pool's vertices in graph order
  for (const auto& [client, vertex] : h.GetGraph())
    if (vertex->GetPoolName() == "P") order.push_back(vertex);
  ASSERT_EQ(order.size(), 4u);

  GraphNode& r = *Node(requester);
  EXPECT_EQ(Select(r), order[0]);
  EXPECT_EQ(Select(r), order[1]);
  // The vertex just chosen closes: the rotation goes on with the next one
  // and never offers the closed one again.
  const QZ::Client gone = order[1]->GetClient();
  Connect(r, *order[1]);
  EXPECT_EQ(Send(gone, R"({"_":"clientClosed"})"), 0);
  EXPECT_EQ(Node(gone), nullptr);
  EXPECT_TRUE(gone->IsClosed());
  EXPECT_EQ(h.GetGraph().size(), 4u);
  EXPECT_EQ(Select(r), order[2]);
  EXPECT_EQ(Select(r), order[3]);
  EXPECT_EQ(Select(r), order[0]);
  EXPECT_EQ(Select(r), order[2]);

  // The requester forgot its edge and its node heard of the loss.
  EXPECT_TRUE(r.GetAdjacencies().IsEmpty());
  const auto removed = SentWithKey(requester, "clientRemoved");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].ReadInteger("id"), ClientId::GetId(gone->Get()));
}

TEST_F(ClientRemovalTest, ANodeIsCountedOutOnceAndIdleNodesStopUnlessThePoolNeedsThem) {
  QZ::HypervisorInterpreter& h = Make(kPool);
  QZ::PoolResource& resource = *h.GetPoolResource("P");
  const QZ::Client a = Register("P"), b = Register("P");
  EXPECT_EQ(resource.GetNumberOfNodes(), 2);

  // Idle: the node is asked to stop and counted out at once; its client
  // going later takes the vertex without counting it out again.
  Node(a)->SetTimeout(&h, false);
  EXPECT_EQ(Send(QZ::Client::Internal(), R"({"_":"checkTimeout",)" + Id(a) + "}"), 0);
  EXPECT_EQ(SentWithKey(a, "stop").size(), 1u);
  EXPECT_TRUE(Node(a)->IsStopped());
  EXPECT_EQ(resource.GetNumberOfNodes(), 1);
  Send(a, R"({"_":"clientClosed"})");
  EXPECT_EQ(Node(a), nullptr);
  EXPECT_EQ(resource.GetNumberOfNodes(), 1);

  // A vertex whose time-out was cleared meanwhile stays.
  EXPECT_EQ(Send(QZ::Client::Internal(), R"({"_":"checkTimeout",)" + Id(b) + "}"), 0);
  EXPECT_FALSE(Node(b)->IsStopped());

}

TEST_F(ClientRemovalTest, AnIdleNodeThePoolsMinimumNeedsStays) {
  QZ::HypervisorInterpreter& h =
      Make(R"("processProvisioning":{"strategy":"linearDistribution","pools":[)"
           R"({"names":["P"],"launcher":{"executable":"app"},"minNumberOfNodesForThisHypervisor":1}]})");
  const QZ::Client a = Register("P");
  Node(a)->SetTimeout(&h, false);
  Node(a)->SetAvailable();  // its node answered the time-out's ping
  Send(QZ::Client::Internal(), R"({"_":"checkTimeout",)" + Id(a) + "}");
  EXPECT_FALSE(Node(a)->IsStopped());
  EXPECT_FALSE(Node(a)->HasTimeout());
  EXPECT_TRUE(SentWithKey(a, "stop").empty());
  EXPECT_EQ(h.GetPoolResource("P")->GetNumberOfNodes(), 1);
}

TEST_F(ClientRemovalTest, AVertexLeftWithoutConnectionsArmsItsIdleCheck) {
  QZ::HypervisorInterpreter& h = Make(kPool);
  QZ::DelayedEvents& events = h.GetEngine().GetDelayedEvents();
  const QZ::Client requester = Register("R");
  // A launched node of P registers in place of its pre-declared vertex.
  const int index = h.IncrementClientCounter();
  JSON::JIStream launch;
  launch.Parse(R"({"pool":"P"})", false);
  h.PreDeclareGraphNode(launch, nullptr, QZ::Criterion(), QZ::ProcessInfo(4242));
  const QZ::Client node = MakeClient(next_++);
  ASSERT_EQ(Send(node, R"({"_":"createNode","pool":"P","index":)" + std::to_string(index) + "}"), 0);
  Connect(*Node(requester), *Node(node));

  // The requester goes: the node drops its select and, idle now, waits
  // for its "checkTimeout".
  const std::size_t before = events.Size();
  Send(requester, R"({"_":"clientClosed"})");
  EXPECT_TRUE(Node(node)->GetSelects().empty());
  EXPECT_TRUE(Node(node)->HasTimeout());
  EXPECT_EQ(events.Size(), before + 1);
}

TEST_F(ClientRemovalTest, ClosingTheHandleOfASelectedNode) {
  QZ::HypervisorInterpreter& h = Make(kPool);
  const QZ::Client requester = Register("R"), peer = Register("P");
  GraphNode& r = *Node(requester);
  GraphNode& p = *Node(peer);
  Connect(r, p);
  p.IncrementSelects(requester->Get());  // two handles on the same node

  // The first close leaves one handle: the connection stays.
  const std::string close = R"({"_":"closeId",)" + Id(peer) + "}";
  Send(requester, close);
  EXPECT_TRUE(p.GetAdjacencies().Contains(&r));
  EXPECT_EQ(SentWithKey(requester, "id!").size(), 1u);  // told the pool's node is disconnected
  Send(requester, close);
  EXPECT_FALSE(p.GetAdjacencies().Contains(&r));
  EXPECT_FALSE(r.GetAdjacencies().Contains(&p));
  const auto told = SentWithKey(requester, "id!");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].ReadInteger("status"), 2);
  EXPECT_EQ(told[0].ReadStringView("pool").ToString(), "P");

  // Naming no node: the node launched for the requester is the peer.
  const QZ::Criterion criterion;
  JSON::JOStream unnamed;
  unnamed.Add("_", "closeId");
  unnamed.Add("hypervisorId", 0);
  unnamed.Add("id", 9999);
  QZ::Constraint::Serialize(criterion, unnamed);
  const int index = h.IncrementClientCounter();
  JSON::JIStream launch;
  launch.Parse(R"({"pool":"L"})", false);
  h.PreDeclareGraphNode(launch, &r, criterion, QZ::ProcessInfo(4242));
  GraphNode* launched = h.GetNode(ClientId::From(0, index));
  ASSERT_TRUE(launched->HasFutureConnect(requester->Get(), criterion));
  Send(requester, unnamed.ToString());
  const auto disconnected = SentWithKey(requester, "id!");
  ASSERT_EQ(disconnected.size(), 1u);
  EXPECT_EQ(disconnected[0].ReadStringView("pool").ToString(), "L");

  // No node at all: the waiting request for the pool is dropped.
  launched->GetFutureConnects().clear();
  r.NeedANodeId("Q", criterion, nullptr);
  r.QueueCriterion("Q", criterion);
  ASSERT_EQ(r.NbPendingConnections(nullptr), 1u);
  unnamed.Add("pool", "Q");
  Send(requester, unnamed.ToString());
  EXPECT_EQ(r.NbPendingConnections(nullptr), 0u);
  EXPECT_EQ(SentWithKey(requester, "id!").size(), 1u);
}

TEST_F(ClientRemovalTest, ARejectionEndsTheConnectionAndPublishesItsReason) {
  Make();
  const QZ::Client requester = Register("R"), peer = Register("P");
  GraphNode& r = *Node(requester);
  GraphNode& p = *Node(peer);
  Connect(r, p);
  errors_.Clear();
  Send(peer, R"({"_":"clientRejected",)" + Id(requester) + R"(,"reason":"too busy"})");
  EXPECT_FALSE(p.GetAdjacencies().Contains(&r));
  EXPECT_FALSE(r.GetAdjacencies().Contains(&p));
  EXPECT_TRUE(errors_.Has("A node P has rejected a node R because of: too busy"));
  EXPECT_EQ(SentWithKey(requester, "clientRemoved").size(), 1u);
  // Both nodes stay in the graph.
  EXPECT_NE(Node(requester), nullptr);
  EXPECT_NE(Node(peer), nullptr);
}

TEST_F(ClientRemovalTest, OnlyAnEndOfAConnectionMayEndIt) {
  QZ::HypervisorInterpreter& h = Make();
  const QZ::NodeUid a(QZ::Cuid(QZ::Cuid::generate{})), b(QZ::Cuid(QZ::Cuid::generate{})),
      c(QZ::Cuid(QZ::Cuid::generate{}));
  auto registered = [&](const QZ::NodeUid& uid) {
    const std::string text = uid.GetStringView().ToString();
    return Register("P", R"(,"uuid":")" + text + R"(","uniqueName":")" + text + "/1\"");
  };
  const QZ::Client ca = registered(a), cb = registered(b), cc = registered(c);
  GraphNode& va = *Node(ca);
  GraphNode& vb = *Node(cb);
  Connect(va, vb);
  const std::string name = R"({"_":"connectionRemoved","uniqueName":")" + a.GetStringView().ToString() + "/7/" +
                           b.GetStringView().ToString() + "\"}";
  JSON::JIStream message;
  message.Parse(name.c_str(), false);
  EXPECT_EQ(h.ConnectionRemoved(message, cc), E_INVALIDARG);
  EXPECT_TRUE(vb.GetAdjacencies().Contains(&va));
  EXPECT_EQ(h.ConnectionRemoved(message, cb), 0);
  EXPECT_FALSE(vb.GetAdjacencies().Contains(&va));
  EXPECT_FALSE(va.GetAdjacencies().Contains(&vb));
}

TEST_F(ClientRemovalTest, ALinkedHypervisorGoneTakesEverythingThatCameThroughIt) {
  QZ::HypervisorInterpreter& h = Make();
  QZ::Client link(ClientId::From(5, 9), nullptr);
  const int index = h.GetHypervisors().Add(QZ::HypervisorIdentifier("other", 7000, QZ::NodeUid()), nullptr, "", "",
                                           -1, false);
  JSON::JIStream empty;
  empty.Parse("{}", false);
  h.GetHypervisors().SetHypervisor(index, link, empty, QZ::NodeUid());
  ASSERT_EQ(h.GetHypervisors().Size(""), 2);
  JSON::JIStream declaration;
  declaration.Parse(R"({"poolName":"D"})", false);
  h.DeclareUnknownPoolResources({declaration}, link);
  std::vector<QZ::Client> distant;
  for (int id = 1; id <= 3; ++id) {
    distant.push_back(MakeClient(id, false, false, index));
    JSON::JIStream form;
    form.Parse(R"({"pool":"D","distantId":1,"hypervisorPort":7000})", false);
    h.AddGraphNode(distant.back(), new GraphNode(Engine(), distant.back(), form, context_, Settings()));
  }
  const QZ::Client local = Register("P");

  // One distant vertex named by its grid-wide id.
  Send(link, R"({"_":"clientRemoved","distant":{"id":2,"hostname":"other","port":7000}})");
  EXPECT_EQ(Node(distant[1]), nullptr);
  EXPECT_EQ(h.GetGraph().size(), 3u);
  EXPECT_FALSE(link->IsClosed());

  // The link itself: its vertices, its pools and its table entry go.
  Send(link, R"({"_":"clientClosed"})");
  EXPECT_EQ(h.GetGraph().size(), 1u);
  EXPECT_NE(Node(local), nullptr);
  EXPECT_EQ(h.GetPoolResource("D"), nullptr);
  EXPECT_EQ(h.GetHypervisors().Size(""), 1);
}

TEST_F(ClientRemovalTest, ADuplicateIdentifierInTheGridRemovesTheNodeThatYields) {
  struct Case {
    int distantPort;
    const char* distantHost;
    bool localRemoved;
  };
  // Against a local vertex on host "m": the distant vertex's port relative
  // to this hypervisor's, and its host.
  const Case cases[] = {{1, "m", true}, {-1, "m", false}, {0, "z", true}, {0, "a", false}};
  QZ::HypervisorInterpreter& h = Make();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distantHost + std::to_string(c.distantPort));
    const std::string identifier = "x" + std::to_string(n++);
    const QZ::Client local = Register("P", R"(,"identifier":")" + identifier + R"(","hostname":"m")");
    const int port = Node(local)->GetHypervisorPort() + c.distantPort;
    GraphNode& distant = Distant(n, R"({"pool":"P","identifier":")" + identifier +
                                        R"(","distantId":1,"hostname":")" + c.distantHost +
                                        R"(","hypervisorPort":)" + std::to_string(port) + "}");
    errors_.Clear();
    h.LocalRemoveDuplicateIdentifier(distant);
    EXPECT_EQ(Node(local) == nullptr, c.localRemoved);
    EXPECT_EQ(errors_.Has("A node with this identifier already exists in the pool 'P': " + identifier),
              c.localRemoved);
  }
}

}  // namespace

// A node of this hypervisor closes its handle on a node of a linked
// hypervisor and at once selects that node again.  The close goes to the
// node's hypervisor, whose answer ("clientRejected") may come back before or
// after the new selection's "connectWith": either way the new selection is
// set up with that hypervisor and stays connected, and its own close later
// ends the connection.
TEST_F(ClientRemovalTest, ACloseAndASelectionOfTheSamePairEndAsIfOneCameAfterTheOther) {
  for (const bool answerFirst : {true, false}) {
    SCOPED_TRACE(answerFirst ? "the close answered first" : "the new selection first");
    QZ::HypervisorInterpreter& h = Make();
    int index = 0;
    const QZ::Client link = MakeLink(index, "other", 7000);
    const QZ::Client far = MakeClient(7, false, false, index);
    JSON::JIStream form;
    form.Parse(R"({"pool":"far","distantId":1,"hypervisorPort":7000})", false);
    h.AddGraphNode(far, new GraphNode(Engine(), far, form, context_, Settings()));
    const QZ::Client requester = Register("R");
    GraphNode& r = *Node(requester);
    GraphNode& d = *Node(far);
    Connect(r, d);  // selection 1
    const std::string farId = R"("hypervisorId":)" + std::to_string(index) + R"(,"id":7)";
    const std::string fromLink = R"("distant":{"id":7,"hostname":"other","port":7000},)" + Id(requester);
    const auto closeAndAnswer = [&](int uniqueId, bool answer) {
      const std::string u = std::to_string(uniqueId);
      Send(requester, R"({"_":"closeId","pool":"far","uniqueId":)" + u + "," + farId + "}");
      EXPECT_EQ(SentWithKey(far, "closeId").size(), 1u);  // through the link far came through
      if (answer) Send(link, R"({"_":"clientRejected","pool":"far","uniqueId":)" + u + "," + fromLink + "}");
    };

    closeAndAnswer(1, false);
    Send(requester, R"({"_":"id?","pool":"far","uniqueId":2})");
    EXPECT_EQ(AnswerForwards(link), 1);  // went to the link as "dispatch"
    DropSent();
    const std::string connectWith = R"({"_":"connectWith","pool":"far","uniqueId":2,)" + fromLink + "}";
    const std::string answer = R"({"_":"clientRejected","pool":"far","uniqueId":1,)" + fromLink + "}";
    Send(link, answerFirst ? answer : connectWith);
    Send(link, answerFirst ? connectWith : answer);

    EXPECT_TRUE(r.GetAdjacencies().Contains(&d));
    EXPECT_TRUE(d.GetAdjacencies().Contains(&r));
    // The node's hypervisor is asked to set up the new selection's connection.
    std::size_t asked = 0;
    std::vector<std::string> toOther = Sent(link);
    for (std::string& text : Sent(far)) toOther.push_back(std::move(text));
    for (const std::string& text : toOther)
      if (text.find(R"("_":"id?")") != std::string::npos || text.find(R"("_":"id!")") != std::string::npos) ++asked;
    EXPECT_EQ(asked, 1u);
    // The requester's node hears of no loss of that node after the new
    // selection's answer.
    bool resolved = false, lostAfter = false;
    for (const std::string& text : Sent(requester)) {
      JSON::JIStream m;
      ASSERT_TRUE(m.Parse(text.c_str(), false));
      const std::string key = m.ReadStringView("_").ToString();
      if (key == "id!" && m.ReadInteger("uniqueId") == 2 && !m.Exist("status")) resolved = true;
      if (resolved && key == "clientRemoved" && m.ReadInteger("id") == 7) lostAfter = true;
    }
    EXPECT_TRUE(resolved);
    EXPECT_FALSE(lostAfter);

    // Closing the new selection ends the connection once answered.
    closeAndAnswer(2, true);
    EXPECT_FALSE(r.GetAdjacencies().Contains(&d));
    EXPECT_FALSE(d.GetAdjacencies().Contains(&r));
  }
}

// Notices and questions of registered nodes, through the interpreter: a
// WebSocket requester that goes on talking to its node directly, a message
// balancer that wants every node of a pool, and where a distant pool is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/header/QZHeader.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/platform/QZClock.h"
#include "hypervisor/graph/QZDisconnectedNode.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/engine/QZDelayedEvents.h"
#include "runtime/pools/QZCriterion.h"

namespace {

using QZ::ClientId;
using QZ::GraphNode;

// Pool P has a resource whose idle time-out is long, and short once reduced;
// pool "far" is served by another hypervisor.
constexpr const char* kPools =
    R"("processProvisioning":{"strategy":"linearDistribution","pools":[)"
    R"({"names":["P"],"launcher":{"executable":"app"},"timeoutInSeconds":1000,"reducedTimeoutInSeconds":10},)"
    R"({"names":["far"],"distant":"10.0.0.2:8000"}]})";

class NodeNoticesTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  // A registered node of pool on a new client.
  QZ::Client Register(const std::string& pool, bool webSocket = false) {
    const QZ::Client client = MakeClient(next_++, !webSocket, webSocket);
    Send(client, R"({"_":"createNode","hostname":"h","pool":")" + pool + R"(","uuid":")" +
                     QZ::NodeUid().GetStringView().ToString() + "\"}");
    EXPECT_NE(Node(client), nullptr) << pool;
    return client;
  }
  // text from client as a request whose answers go back to client.
  void Send(const QZ::Client& from, const std::string& text) {
    QZ::Channel request(new QZ::ChannelImpl(from, QZ::toHeader(false, 1, 3), &Engine(), nullptr));
    Interpreter().OnText(0, from, QZ::StringView(text), request);
  }
  GraphNode* Node(const QZ::Client& client) { return Interpreter().GetNode(client); }
  static std::string Id(const QZ::Client& client) {
    return R"("hypervisorId":0,"id":)" + std::to_string(ClientId::GetId(client->Get()));
  }
  // requester selects node as a selection would: an edge each way and one
  // more select counted on node.
  void Select(const QZ::Client& requester, const QZ::Client& node) {
    GraphNode& r = *Node(requester);
    Node(node)->ConnectWith(r, r.GetUniqueName(QZ::Criterion(), Node(node)));
    Node(node)->IncrementSelects(requester->Get());
    DropSent();
  }

  int next_ = 100;
};

// The node reports that its WebSocket requester talks to it directly; it
// reports each handle of that requester closed, and the last one leaves it
// idle, with the reduced time-out when the notice says so.
TEST_F(NodeNoticesTest, WebClientsAreCountedFromTheirNodesNotices) {
  QZ::HypervisorInterpreter& h = Make(kPools);
  QZ::DelayedEvents& events = Engine().GetDelayedEvents();
  struct Case {
    const char* removal;  // the fields of the last "webRemoved"
    bool reduced;
  } cases[] = {{R"(,"force":false,"reduced":true)", true}, {R"(,"force":false)", false}};
  for (const Case& c : cases) {
    const QZ::Client node = Register("P"), browser = Register("B", true);
    Select(browser, node);
    Select(browser, node);
    const std::uint64_t browserId = browser->Get();
    GraphNode& n = *Node(node);

    Send(node, R"({"_":"webAdded",)" + Id(browser) + "}");
    ASSERT_NE(n.GetDisconnectedNode(browserId), nullptr) << c.removal;
    EXPECT_EQ(n.GetDisconnectedNode(browserId)->GetNbConnections(), 2);
    EXPECT_TRUE(n.GetSelects().empty());
    EXPECT_FALSE(n.GetAdjacencies().Contains(Node(browser)));
    EXPECT_FALSE(Node(browser)->GetAdjacencies().Contains(&n));
    const auto added = SentWithKey(browser, "webAdded");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].ReadInteger("id"), ClientId::GetId(node->Get()));

    // One handle of two closed: the record stays, the node hears nothing.
    Send(node, R"({"_":"webRemoved",)" + Id(browser) + "}");
    EXPECT_EQ(n.GetDisconnectedNode(browserId)->GetNbConnections(), 1);
    EXPECT_TRUE(SentWithKey(node, "clientRemoved").empty());
    EXPECT_FALSE(n.HasTimeout());

    // The last one: the node is told, and with nothing left it is idle.
    h.GetSettings().SetProcessServices(true);
    const std::size_t before = events.Size();
    Send(node, R"({"_":"webRemoved",)" + Id(browser) + c.removal + "}");
    EXPECT_EQ(n.GetDisconnectedNode(browserId), nullptr);
    const auto removed = SentWithKey(node, "clientRemoved");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].ReadInteger("id"), ClientId::GetId(browserId));
    ASSERT_TRUE(n.HasTimeout());
    EXPECT_EQ(n.GetTimeout() < QZ::getCurrentTime() + 500, c.reduced) << c.removal;
    EXPECT_EQ(events.Size(), before + 1);
    h.GetSettings().SetProcessServices(false);
  }
}

TEST_F(NodeNoticesTest, AForcedRemovalEndsTheRecordAtOnceAndStrayNoticesChangeNothing) {
  Make(kPools);
  const QZ::Client node = Register("P"), browser = Register("B", true), other = Register("P");
  Select(browser, node);
  Select(browser, node);
  Send(node, R"({"_":"webAdded",)" + Id(browser) + "}");
  DropSent();

  // A requester the graph does not hold, and a removal for a client that is
  // no web client of the sender: nothing changes.
  Send(node, R"({"_":"webAdded","hypervisorId":0,"id":9999})");
  Send(other, R"({"_":"webRemoved","force":true,)" + Id(browser) + "}");
  EXPECT_EQ(Node(node)->GetDisconnectedNode(browser->Get())->GetNbConnections(), 2);
  EXPECT_TRUE(Sent(browser).empty());
  EXPECT_TRUE(SentWithKey(other, "clientRemoved").empty());

  Send(node, R"({"_":"webRemoved","force":true,)" + Id(browser) + "}");
  EXPECT_EQ(Node(node)->GetDisconnectedNode(browser->Get()), nullptr);
  EXPECT_EQ(SentWithKey(node, "clientRemoved").size(), 1u);

  // These notices are for registered nodes only.
  const QZ::Client stranger = MakeClient(next_++);
  errors_.Clear();
  Send(stranger, R"({"_":"webAdded",)" + Id(browser) + "}");
  EXPECT_TRUE(errors_.Has("The hypervisor received a message from an unknown sender"));
}

// A balancer's node is connected to every node of the pool it names, once;
// a node of that pool registering later is connected to it as well.
TEST_F(NodeNoticesTest, ABalancerIsConnectedToEveryNodeOfItsPool) {
  Make();
  const QZ::Client a = Register("P"), b = Register("P"), q = Register("Q");
  const QZ::Client balancer = Register("R");
  DropSent();
  GraphNode& r = *Node(balancer);

  Send(balancer, R"({"_":"connect?","pool":"P"})");  // not for a balancer: nothing
  EXPECT_TRUE(r.GetAdjacencies().IsEmpty());
  EXPECT_FALSE(r.GetPoolConnections().HasBalancer("P"));

  Send(balancer, R"({"_":"connect?","pool":"P","balancer":true})");
  EXPECT_EQ(r.GetAdjacencies().GetEdges().size(), 2u);
  EXPECT_TRUE(r.GetAdjacencies().Contains(Node(a)));
  EXPECT_TRUE(r.GetAdjacencies().Contains(Node(b)));
  EXPECT_FALSE(r.GetAdjacencies().Contains(Node(q)));
  EXPECT_EQ(SentWithKey(a, "listen?").size(), 1u);
  EXPECT_EQ(SentWithKey(b, "listen?").size(), 1u);
  EXPECT_TRUE(Sent(q).empty());

  Send(balancer, R"({"_":"connect?","pool":"P","balancer":true})");
  EXPECT_EQ(r.GetAdjacencies().GetEdges().size(), 2u);
  EXPECT_TRUE(SentWithKey(a, "listen?").empty());

  const QZ::Client late = Register("P");
  EXPECT_TRUE(r.GetAdjacencies().Contains(Node(late)));
  EXPECT_EQ(SentWithKey(late, "listen?").size(), 1u);
}

TEST_F(NodeNoticesTest, DistantPoolsAreAnsweredWithTheirHypervisorsAddress) {
  Make(kPools);
  const QZ::Client node = Register("P");
  DropSent();
  const struct {
    const char* pool;
    const char* answer;
  } cases[] = {
      {"far", R"({"_":"isPoolDistant!","answer":1,"pool":"far","url":"10.0.0.2:8000"})"},
      {"P", R"({"_":"isPoolDistant!","answer":0,"pool":"P"})"},
      {"none", R"({"_":"isPoolDistant!","answer":0,"pool":"none"})"},
  };
  for (const auto& c : cases) {
    Send(node, std::string(R"({"_":"isPoolDistant","pool":")") + c.pool + "\"}");
    std::vector<std::string> answers;
    for (const std::string& text : Sent(node))
      if (text.find("isPoolDistant!") != std::string::npos) answers.push_back(text);
    EXPECT_EQ(answers, std::vector<std::string>{c.answer}) << c.pool;
  }

  // A sender that is not a registered node gets no answer.
  const QZ::Client stranger = MakeClient(next_++);
  Send(stranger, R"({"_":"isPoolDistant","pool":"far"})");
  EXPECT_TRUE(SentWithKey(stranger, "isPoolDistant!").empty());
  EXPECT_TRUE(errors_.Has("The hypervisor received a message from an unknown sender"));
}

}  // namespace

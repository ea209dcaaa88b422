// Messages that speak for a node of a linked hypervisor ("distant"): only the
// link that node came through may send them; another linked hypervisor or a
// plain peer naming the node changes nothing and is no known node.  Channels
// and connections named for removal or closing: only by the hypervisor
// itself or by an end of the connection.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZChannelUid.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZFlags.h"
#include "runtime/node/QZUniqueName.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"

namespace {

using QZ::ClientId;
using QZ::GraphNode;

class DistantSenderTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  // A hypervisor linked to "other":7000 (b) and "third":7001 (c), with a
  // node d of b (pool "far") that selected its local node n (pool "local").
  struct World {
    QZ::Client b, c, d, n;
    QZ::Client rogue;  // a peer of another host that registered nothing
  };
  static constexpr const char* kD = R"("distant":{"id":7,"hostname":"other","port":7000})";

  World Build() {
    Make();
    World w;
    int b = 0, c = 0;
    w.b = MakeLink(b, "other", 7000);
    w.c = MakeLink(c, "third", 7001);
    w.d = MakeClient(7, false, false, b);
    JSON::JIStream form;
    form.Parse(R"({"pool":"far","distantId":1,"hypervisorPort":7000})", false);
    Interpreter().AddGraphNode(w.d, new GraphNode(Engine(), w.d, form, context_, Settings()));
    w.n = Register("local");
    w.rogue = MakeClient(50, false);
    GraphNode& n = *Node(w.n);
    GraphNode& d = *Node(w.d);
    n.ConnectWith(d, d.GetUniqueName(QZ::Criterion(), &n));
    n.IncrementSelects(w.d->Get());
    DropSent();
    errors_.Clear();
    return w;
  }
  void Send(const QZ::Client& from, const std::string& text) {
    QZ::Channel none;
    Interpreter().OnText(0, from, QZ::StringView(text), none);
  }
  QZ::Client Register(const std::string& pool) {
    const QZ::Client client = MakeClient(next_++);
    Send(client, R"({"_":"createNode","pool":")" + pool + "\"}");
    return client;
  }
  GraphNode* Node(const QZ::Client& client) { return Interpreter().GetNode(client); }
  static std::string Named(const QZ::Client& client) {
    return R"("hypervisorId":0,"id":)" + std::to_string(ClientId::GetId(client->Get()));
  }
  bool Connected(const World& w) { return Node(w.n)->GetAdjacencies().Contains(Node(w.d)); }
  int next_ = 100;
};

// Each message is sent for d by a plain peer, by c and by b: only b's acts.
// Messages of graph nodes from a sender that speaks for no node of its own
// are published as coming from an unknown sender.
TEST_F(DistantSenderTest, OnlyTheLinkANodeCameThroughSpeaksForIt) {
  struct Case {
    std::string text;
    bool graphNodeMessage;  // routed only for a known node
    std::function<bool(const World&)> acted;
  };
  // Graph-node messages without an effect outside the sender's own vertex
  // show only whether the sender was taken for that node.
  const auto takenForTheNode = [this](const World&) {
    return !errors_.Has("unknown sender");
  };
  const std::string d = kD;
  const Case cases[] = {
      // d talks to n directly: n is told so.
      {R"({"_":"webAdded",)" + d + ",%n}", true,
       [this](const World& w) { return !SentWithKey(w.n, "webAdded").empty(); }},
      // d asks for a node of "local": n is offered to it through b.
      {R"({"_":"chooseHypervisor","pool":"local",)" + d + "}", true,
       [this](const World& w) { return !SentWithKey(w.b, "connectWith").empty(); }},
      // d closes its handle on n, or rejects n: the connection ends.
      {R"({"_":"closeId",)" + d + ",%n}", false,
       [this](const World& w) { return !Connected(w); }},
      {R"({"_":"clientRejected",)" + d + ",%n}", false,
       [this](const World& w) { return !Connected(w); }},
      // d is offered to n: the offer is taken and answered to the link.
      {R"({"_":"connectWith","pool":"far",)" + d + ",%n}", false,
       [this](const World& w) {
         return !SentWithKey(w.b, "connectWith").empty() || !SentWithKey(w.c, "connectWith").empty();
       }},
      {R"({"_":"pong",)" + d + "}", true, takenForTheNode},
      {R"({"_":"webRemoved","force":true,)" + d + ",%n}", true, takenForTheNode},
      {R"({"_":"connect?","balancer":true,"pool":"local",)" + d + "}", true, takenForTheNode},
      {R"({"_":"isPoolDistant","pool":"local",)" + d + "}", true, takenForTheNode},
  };
  for (const Case& c : cases) {
    for (const char* sender : {"plain peer", "other linked hypervisor", "d's hypervisor"}) {
      const World w = Build();
      std::string text = c.text;
      if (const auto at = text.find("%n"); at != std::string::npos) text.replace(at, 2, Named(w.n));
      SCOPED_TRACE(text + " from " + sender);
      const std::string from = sender;
      const bool owner = from == "d's hypervisor";
      Send(from == "plain peer" ? w.rogue : owner ? w.b : w.c, text);
      EXPECT_EQ(c.acted(w), owner);
      if (c.graphNodeMessage) {
        EXPECT_EQ(errors_.Has("from an unknown sender"), !owner);
      }
      // Nothing was relayed to the other linked hypervisor for d.
      EXPECT_TRUE(Sent(w.c).empty());
    }
  }
}

// "dispatch" names its requester by "origin".  The hypervisor re-offers its
// own nodes' requests, and a linked hypervisor forwards those of its own
// nodes: another link names none of them, nor a request of this one's
// nodes that was not forwarded to it; a plain peer names none.
TEST_F(DistantSenderTest, ARequestIsDispatchedOnlyForARequesterTheSenderMayName) {
  const struct {
    const char* sender;
    bool forD;  // for d, of pool "local"; else for n, of pool "far"
    bool acted;
  } cases[] = {
      {"plain peer", true, false},       {"d's hypervisor", true, true},    {"other linked hypervisor", true, false},
      {"own engine", true, true},        {"d's hypervisor", false, false}, {"own engine", false, true},
  };
  for (const auto& c : cases) {
    const World w = Build();
    const QZ::HypervisorIdentifier& self = Interpreter().GetIdentifier();
    const std::string origin = c.forD ? R"({"id":7,"hostname":"other","port":7000})"
                                      : R"({"id":)" + std::to_string(ClientId::GetId(w.n->Get())) +
                                            R"(,"hostname":")" + self.GetHostname() +
                                            R"(","port":)" + std::to_string(self.GetPort()) + "}";
    const std::string text = R"({"_":"dispatch","pool":")" + std::string(c.forD ? "local" : "far") +
                             R"(","origin":)" + origin + "}";
    SCOPED_TRACE(text + " from " + c.sender);
    const std::string sender = c.sender;
    Send(sender == "plain peer"                ? w.rogue
         : sender == "d's hypervisor"          ? w.b
         : sender == "other linked hypervisor" ? w.c
                                               : QZ::Client::Internal(),
         text);
    // Served: n is offered to d through b, or n's request goes on to b.
    std::vector<std::string> toB;
    const bool forwarded = AnswerForwards(w.b, &toB) > 0;
    EXPECT_EQ(forwarded || !toB.empty(), c.acted);
    EXPECT_EQ(errors_.Has("refused the message \"dispatch\""), sender != "own engine" && !c.acted);
  }
}

// A request of n that this hypervisor forwarded to b: only b (or n itself,
// or the hypervisor) may drop it with "id!" and a status, refuse it with
// "answerAutoScalingError" or hand it back with "dispatch"; c, to which it
// was not forwarded, and a plain peer may not, nor may b once its link went.
TEST_F(DistantSenderTest, OnlyTheLinkARequestWasForwardedToAnswersForIt) {
  const QZ::Criterion criterion = QZ::Criterion::Timeout(30);
  const int uniqueId = QZ::Constraint::UniqueId(criterion);
  enum Kind { kStatus, kRefusal, kHandBack };
  const struct {
    Kind kind;
    const char* sender;
    bool acted;
  } cases[] = {
      {kStatus, "b", true},         {kStatus, "c", false},         {kStatus, "plain peer", false},
      {kStatus, "n", true},         {kStatus, "own engine", true}, {kStatus, "b after its link went", false},
      {kRefusal, "b", true},        {kRefusal, "c", false},        {kRefusal, "plain peer", false},
      {kRefusal, "own engine", true}, {kHandBack, "b", true},      {kHandBack, "c", false},
      {kHandBack, "plain peer", false}, {kHandBack, "b after its link went", false},
  };
  for (const auto& c : cases) {
    const World w = Build();
    const std::string sender = c.sender;
    SCOPED_TRACE(std::string(c.kind == kStatus ? "status" : c.kind == kRefusal ? "refusal" : "hand-back") + " from " +
                 sender);
    // n asks for a node of "far": only d has one, so the request goes to b.
    JSON::JOStream ask;
    ask.Add("_", "id?");
    ask.Add("pool", "far");
    QZ::Constraint::Serialize(criterion, ask);
    Send(w.n, ask.ToString());
    ASSERT_EQ(AnswerForwards(w.b), 1);
    const auto held = [&] {
      bool found = false;
      Node(w.n)->GetPoolConnections().VisitRequest(
          "far", uniqueId, [&](const QZ::Criterion&, const QZ::ConnectionInfos*, double,
                               const std::shared_ptr<QZ::SelectTrace>&) { return found = true, false; });
      return found;
    };
    ASSERT_TRUE(held());
    if (sender == "b after its link went") Interpreter().ClientRemoved(w.b, JSON::JIStream());
    errors_.Clear();

    JSON::JOStream out;
    JSON::JOStream origin;
    Interpreter().SerializeUniqueClientId(w.n->Get(), origin);
    if (c.kind == kStatus) {
      out.Add("_", "id!");
      out.Add("status", 2);
      out.Add("id", ClientId::GetId(w.n->Get()));
    } else if (c.kind == kRefusal) {
      out.Add("_", "answerAutoScalingError");
      out.Add("origin", origin);
    } else {
      out.Add("_", "dispatch");
      out.Add("origin", origin);
    }
    out.Add("pool", "far");
    QZ::Constraint::Serialize(criterion, out);
    if (c.kind == kRefusal) out.Add("noProcess", true);
    Send(sender == "plain peer" ? w.rogue
         : sender == "c"        ? w.c
         : sender == "n"        ? w.n
         : sender == "own engine" ? QZ::Client::Internal()
                                  : w.b,
         out.ToString());
    if (c.kind == kHandBack) {
      // Handed back, the request is offered again: d is still the only
      // node of "far", so it goes to b once more.
      EXPECT_EQ(AnswerForwards(w.b) > 0, c.acted);
      EXPECT_EQ(errors_.Has("refused the message \"dispatch\""), !c.acted);
    } else {
      EXPECT_EQ(held(), !c.acted);
    }
    AnswerForwards(w.b);
  }
}

// A request of d that this hypervisor cannot serve and would hand to c (its
// only node of "third" is there) goes back to b, d's hypervisor, which
// hands it on: only a request's own hypervisor forwards it to others.
TEST_F(DistantSenderTest, ARequestOfAnotherHypervisorsNodeGoesBackToIt) {
  const World w = Build();
  const int cIndex = static_cast<int>(ClientId::GetHypervisorId(w.c->Get()));
  const QZ::Client e = MakeClient(8, false, false, cIndex);
  JSON::JIStream form;
  form.Parse((R"({"pool":"third","distantId":)" + std::to_string(cIndex) + R"(,"hypervisorPort":7001})").c_str(),
             false);
  Interpreter().AddGraphNode(e, new GraphNode(Engine(), e, form, context_, Settings()));
  DropSent();
  Send(w.b, R"({"_":"dispatch","pool":"third","origin":{"id":7,"hostname":"other","port":7000}})");
  EXPECT_EQ(AnswerForwards(w.c), 0);
  EXPECT_EQ(AnswerForwards(w.b), 1);
}

// A forward that a linked hypervisor did not take is tried again only
// while it can still serve: a request handed back to its own hypervisor (b)
// that no longer knows it ends there, and a request of this hypervisor's
// node only while it still waits here and within its time-out.  This
// hypervisor, b and c make three linked hypervisors.
TEST_F(DistantSenderTest, AForwardNotTakenIsRetriedOnlyWhileItsRequestLives) {
  enum End { kNone, kServed, kTimedOut };
  const struct {
    const char* name;
    bool handBack;  // d's request handed back to b; else n's request forwarded to b
    End end;        // what became of the request before b's answer
    bool retried;
  } cases[] = {
      {"handed back and unknown to its hypervisor", true, kNone, false},
      {"own request, still waiting", false, kNone, true},
      {"own request, served meanwhile", false, kServed, false},
      {"own request, past its time-out", false, kTimedOut, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const World w = Build();
    const QZ::Criterion criterion = QZ::Criterion::Timeout(c.end == kTimedOut ? 1 : 30);
    JSON::JOStream request;
    QZ::Constraint::Serialize(criterion, request);
    if (c.handBack) {
      // c holds the only node of "third": d's request goes back to b.
      const int cIndex = static_cast<int>(ClientId::GetHypervisorId(w.c->Get()));
      const QZ::Client e = MakeClient(8, false, false, cIndex);
      JSON::JIStream form;
      form.Parse((R"({"pool":"third","distantId":)" + std::to_string(cIndex) + R"(,"hypervisorPort":7001})").c_str(),
                 false);
      Interpreter().AddGraphNode(e, new GraphNode(Engine(), e, form, context_, Settings()));
      DropSent();
      request.Add("_", "dispatch");
      request.Add("pool", "third");
      JSON::JIStream origin;
      origin.Parse(R"({"id":7,"hostname":"other","port":7000})", false);
      request.Add("origin", JSON::JOStream(origin));
      Send(w.b, request.ToString());
    } else {
      request.Add("_", "id?");
      request.Add("pool", "far");
      Send(w.n, request.ToString());
    }
    if (c.end == kServed) Node(w.n)->GetPoolConnections().RemovePendingConnection("far", criterion, "served");
    if (c.end == kTimedOut) QZ::sleep(1100);
    ASSERT_EQ(AnswerForwards(w.b, nullptr, "dispatchUnknown"), 1);
    // Timers fire at once: a retry would be forwarded to b again.
    int again = 0;
    Pump([&] { return (again += AnswerForwards(w.b, nullptr, "dispatchUnknown")) > 0; }, 1000, true);
    EXPECT_EQ(again > 0, c.retried);
  }
}

// The switches are read once per process: this runs in a child process
// with the switches that let a message name a channel or a connection.
TEST_F(DistantSenderTest, NamedChannelsChild) {
  if (!std::getenv("QZ_DISTANT_SENDER_CHILD")) GTEST_SKIP();
  ASSERT_TRUE(QZ::Flags::QZC_REMOVE_ORPHAN_GRAPH_NODES());
  ASSERT_TRUE(QZ::Flags::QZC_REDIRECT_CLOSEID());
  ASSERT_TRUE(QZ::Flags::QZC_IDS_WITH_SELECTED());
  ASSERT_TRUE(QZ::Flags::QZC_REMOVE_CONNECTION());
  const World w = Build();
  const QZ::Client other = Register("local");

  // "clientRemoved" naming a channel: a peer or another node only removes
  // itself; the hypervisor's own input removes the orphaned node it names.
  auto channelOf = [&](const QZ::Client& client) {
    client->SetChannelUid(QZ::ChannelUid(QZ::NodeUid(QZ::Cuid(QZ::Cuid::generate{})), QZ::ChannelUid::generate{}));
    Engine().GetClients().Add(client);
    return R"({"_":"clientRemoved","uniqueName":")" + QZ::UniqueName::ToString(client->GetChannelUid(), std::nullopt) +
           "\"}";
  };
  const QZ::Client orphan = Register("local");
  const std::string removeOrphan = channelOf(orphan);
  for (const QZ::Client& from : {w.rogue, other}) {
    Send(from, removeOrphan);
    EXPECT_NE(Node(orphan), nullptr);
  }
  EXPECT_EQ(Node(other), nullptr);  // it removed itself
  orphan->Close();
  Interpreter().RemoveIfOrphaned(orphan);
  EXPECT_TRUE(Pump([&] { return Node(orphan) == nullptr; }));

  // A redirected "closeId" naming a connection: only one of its ends closes it.
  const QZ::NodeUid ru(QZ::Cuid(QZ::Cuid::generate{})), pu(QZ::Cuid(QZ::Cuid::generate{}));
  auto registered = [&](const QZ::NodeUid& uid) {
    const std::string text = uid.GetStringView().ToString();
    const QZ::Client client = MakeClient(next_++);
    Send(client, R"({"_":"createNode","pool":"P","uuid":")" + text + R"(","uniqueName":")" + text + "/1\"}");
    return client;
  };
  const QZ::Client r = registered(ru), p = registered(pu), third = Register("local");
  GraphNode& rv = *Node(r);
  GraphNode& pv = *Node(p);
  pv.ConnectWith(rv, rv.GetUniqueName(QZ::Criterion(), &pv));
  pv.IncrementSelects(r->Get());
  const std::string close = R"({"_":"closeId","uniqueName":")" + ru.GetStringView().ToString() + "/7/" +
                            pu.GetStringView().ToString() + "\"," + Named(p) + "}";
  for (const QZ::Client& from : {w.rogue, w.n, third}) {
    Send(from, close);
    EXPECT_TRUE(pv.GetAdjacencies().Contains(&rv));
  }
  Send(p, close);
  EXPECT_FALSE(pv.GetAdjacencies().Contains(&rv));

  // "id!" naming the connection (the selected form): only an end reports it.
  const std::string reported = R"({"_":"id!","uniqueName":")" + ru.GetStringView().ToString() + "/7/" +
                               pu.GetStringView().ToString() + "\"," + Named(p) + "}";
  Send(third, reported);
  EXPECT_FALSE(pv.GetAdjacencies().Contains(&rv));
  Send(r, reported);
  EXPECT_TRUE(pv.GetAdjacencies().Contains(&rv));

  // "connectionRemoved" from a linked hypervisor: only for a connection one
  // of whose ends came through its link.
  const QZ::NodeUid eu(QZ::Cuid(QZ::Cuid::generate{}));
  const QZ::Client e = MakeClient(8, false, false, ClientId::GetHypervisorId(w.b->Get()));
  JSON::JIStream form;
  const std::string formText =
      R"({"pool":"far","distantId":1,"hypervisorPort":7000,"uuid":")" + eu.GetStringView().ToString() + "\"}";
  form.Parse(formText.c_str(), false);
  GraphNode& ev = *Interpreter().AddGraphNode(e, new GraphNode(Engine(), e, form, context_, Settings()));
  pv.ConnectWith(ev, ev.GetUniqueName(QZ::Criterion(), &pv));
  ASSERT_TRUE(pv.GetAdjacencies().Contains(&ev));
  const std::string removed = R"({"_":"connectionRemoved","uniqueName":")" + eu.GetStringView().ToString() + "/7/" +
                              pu.GetStringView().ToString() + "\"}";
  Send(w.c, removed);
  EXPECT_TRUE(pv.GetAdjacencies().Contains(&ev));
  Send(w.b, removed);
  EXPECT_FALSE(pv.GetAdjacencies().Contains(&ev));
}

TEST_F(DistantSenderTest, AChannelOrAConnectionIsNamedOnlyByItsOwner) {
  const std::string command = std::string("env QZ_DISTANT_SENDER_CHILD=1 QZC_REMOVE_ORPHAN_GRAPH_NODES=1 "
                                          "QZC_REDIRECT_CLOSEID=1 QZC_IDS_WITH_SELECTED=1 QZC_REMOVE_CONNECTION=1 \"") +
                              QZ_TEST_PROGRAM + "\" --gtest_filter=DistantSenderTest.NamedChannelsChild";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

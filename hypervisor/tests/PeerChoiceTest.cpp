// Peer choice in the graph: which vertex may serve a requester, the rotating
// selector, and what the requester and the chosen vertex are told.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "hypervisor/graph/QZTmpGrantedIfOnBehalf.h"
#include "hypervisor/selection/QZIdSelector.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/engine/QZInputs.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/pools/QZConstraint.h"

namespace {

using QZ::Constraint;
using QZ::Criterion;
using QZ::GraphNode;

// Builds vertices from short JSON descriptions and calls the selection code on them directly,
// comparing the vertex it returns and the messages sent to the clients. Graph fills graph_ in a
// known order and Select runs the one selector_ over it; tests that need no walk use the fixture's
// numbered Local and Distant vertices, whose numbers come back as ids in the answers. The
// selector's start carries over between calls, so within a test the order of the Select calls
// affects the results. Make comes first, as the vertices are built with its engine and settings.
class PeerChoiceTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  // Declaring P here gives GetPoolResource("P") a resource to return, and its limit of two
  // connections per node is what the availability test counts up to.
  static constexpr const char* kPool = R"("processProvisioning":{"strategy":"linearDistribution","pools":[)"
                                       R"({"names":["P"],"launcher":{"executable":"app"},)"
                                       R"("maxNumConnectionsPerNode":2}]})";
  static std::string Node(const char* pool = "P", const char* extra = "") {
    return std::string(R"({"hostname":"h","pid":1,"pool":")") + pool + "\"" + extra + "}";
  }
  // One vertex per message, each on a client that sorts after the previous
  // one, so that graph positions follow the list.  A message with
  // "distantId" makes a distant vertex.
  std::vector<GraphNode*> Graph(const std::vector<std::string>& messages) {
    std::vector<QZ::Client> clients;
    // graph_ is ordered by client, and the number passed here need not decide that order, hence
    // the sort before any vertex is bound to a client. Adding graph_.size() keeps a second call
    // from reusing numbers.
    for (std::size_t i = 0; i < messages.size(); ++i)
      clients.push_back(MakeClient(100 + static_cast<int>(graph_.size() + i)));
    std::sort(clients.begin(), clients.end());
    std::vector<GraphNode*> vertices;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      JSON::JIStream m;
      m.Parse(messages[i].c_str(), false);
      // The distant constructor takes neither a launch criterion nor a process. For a local
      // vertex, process id 4242 instead of 0 is what makes it count as launched, which the
      // identifier test needs.
      if (m.ReadInteger("distantId") != 0)
        owned_.push_back(std::make_unique<GraphNode>(Engine(), clients[i], m, context_, Settings()));
      else
        owned_.push_back(std::make_unique<GraphNode>(Engine(), clients[i], m, context_, Settings(), Criterion(),
                                                     QZ::ProcessInfo(m.ReadBoolean("launched") ? 4242 : 0)));
      // graph_ holds plain pointers; owned_ keeps the vertices alive, even after a test erases one
      // from graph_.
      graph_[clients[i]] = owned_.back().get();
      vertices.push_back(owned_.back().get());
    }
    return vertices;
  }
  // The position of vertex in the graph.
  int Position(const GraphNode* vertex) const {
    int p = 0;
    for (const auto& entry : graph_) {
      if (entry.second == vertex) return p;
      ++p;
    }
    return -1;
  }
  GraphNode* Select(const GraphNode& requester, const Criterion& criterion, bool withResource = false,
                    bool allowSetIdentifier = false) {
    // Set on each call, since the selector keeps the flag and an earlier call could have left it
    // true.
    selector_.AllowSetIdentifier(allowSetIdentifier);
    QZ::PoolResource* resource = withResource ? Interpreter().GetPoolResource("P") : nullptr;
    return selector_.Select(requester, graph_, "P", criterion, resource, false);
  }
  static void GrantAs(const GraphNode& vertex, const std::string& user, const std::string& host = "acme-1") {
    vertex.GetClient()->Grant(new QZ::ConnectionInfos(host, user, "", ""));
  }

  std::map<QZ::Client, GraphNode*> graph_;
  QZ::IdSelector selector_;
};

TEST_F(PeerChoiceTest, SelectorRotatesOverThePoolAndPrefersTaggedVertices) {
  Make();
  GraphNode& requester = Local(1, Node("R"));
  const std::vector<GraphNode*> v = Graph({Node(), Node("Other"), Node(), Node()});
  const Criterion any;
  // Positions 0, 2, 3 belong to the pool: the start wraps to the first one.
  std::vector<int> chosen;
  // After a choice the start is one past it. Choosing 0 gives 1, but position 1 is in another
  // pool, so 2 comes next; after 3 the walk runs off the end and returns to 0.
  for (int i = 0; i < 4; ++i) chosen.push_back(Position(Select(requester, any)));
  EXPECT_EQ(chosen, (std::vector<int>{0, 2, 3, 0}));

  // A tagged vertex beats untagged ones, before and after the start.
  v[2]->SetCasTag("alice");
  // This walk starts at 1 and meets the tagged vertex first. The next one starts at 3 and meets an
  // untagged vertex first, yet goes on round to position 2.
  EXPECT_EQ(Select(requester, any), v[2]);
  EXPECT_EQ(selector_.GetStart("P"), 3u);
  EXPECT_EQ(Select(requester, any), v[2]);

  // The start follows its vertex when one enters or leaves before it.
  selector_.FixIndex(1, 1);
  EXPECT_EQ(selector_.GetStart("P"), 4u);
  // Position 4 is the start itself, not before it, so a removal there changes nothing.
  selector_.FixIndex(4, -1);
  EXPECT_EQ(selector_.GetStart("P"), 4u);

  // Nothing acceptable: null, start unchanged.
  const Criterion other = Criterion::Identifier("x");
  EXPECT_EQ(Select(requester, other), nullptr);
  EXPECT_EQ(selector_.GetStart("P"), 4u);
}

TEST_F(PeerChoiceTest, WithAResourceALocalVertexBeatsAnEarlierDistantOne) {
  Make(kPool);
  GraphNode& requester = Local(1, Node("R"));
  const std::vector<GraphNode*> v = Graph({Node("P", R"(,"distantId":1)"), Node()});
  // The start is 0, so the distant vertex is met first and is passed over for the local one behind
  // it.
  EXPECT_EQ(Select(requester, Criterion(), true), v[1]);
  // Without a resource the first acceptable vertex wins; policy 3 prefers
  // this hypervisor again.
  EXPECT_EQ(Select(requester, Criterion(), false), v[0]);
  EXPECT_EQ(Select(requester, Criterion::PreferMyHypervisor(), false), v[1]);
}

TEST_F(PeerChoiceTest, IdentifierPolicyPrefersTheExactIdentifier) {
  Make();
  GraphNode& requester = Local(1, Node("R"));
  // A launched vertex without identifier may take one; a later one has it.
  const std::vector<GraphNode*> v = Graph({Node("P", R"(,"launched":true)"), Node("P", R"(,"identifier":"a")")});
  ASSERT_TRUE(v[0]->CanSetIdentifier());

  const Criterion a = Criterion::Identifier("a");
  // Position 0 qualifies because it could be given the identifier a, but it is only a fallback:
  // the walk goes on and the exact match wins.
  EXPECT_EQ(Select(requester, a, false, true), v[1]);
  EXPECT_EQ(Select(requester, a, false, true), v[1]);  // after the start too
  EXPECT_EQ(Select(requester, a, false, false), v[1]);
  // Only the vertex that may take the identifier is left.
  graph_.erase(v[1]->GetClient());
  // With the flag the fallback is now the best candidate; without it the same graph offers nobody.
  EXPECT_EQ(Select(requester, a, false, true), v[0]);
  EXPECT_EQ(Select(requester, a, false, false), nullptr);
}

TEST_F(PeerChoiceTest, CriterionTestOfOneVertex) {
  Make();
  GraphNode& plain = Local(1, Node());
  GraphNode& named = Local(2, Node("P", R"(,"identifier":"a")"));
  GraphNode& selected = Local(3, Node());
  // One selection by client 77 is enough to make the vertex count as used, which rules it out for
  // a criterion that asks for memory.
  selected.IncrementSelects(77);
  GraphNode& withCmd = Local(4, Node(), QZ::ProcessInfo(), Criterion().WithCmdLine("run"));
  GraphNode& namedWithCmd = Local(5, Node("P", R"(,"identifier":"b")"), QZ::ProcessInfo(),
                                  Criterion().WithCmdLine("run"));
  GraphNode& distant = Distant(6, R"({"pool":"P","hostname":"h","distantId":1})");
  GraphNode& stopped = Local(7, Node());
  stopped.Stop();

  const Criterion any;
  const Criterion memory = std::move(Criterion().WithEstimatedMemoryInMB(100));
  const Criterion cmd = std::move(Criterion().WithCmdLine("run"));
  const Criterion b = Criterion::Identifier("b");
  const Criterion myself = Constraint::Myself();
  const Criterion notMine = Criterion::NotMyHypervisor();
  const Criterion onlyMine = Criterion::OnlyMyHypervisor();
  const int ownId = Constraint::UniqueId(any);
  const int otherId = ownId + 1000;

  // uniqueId is a pointer so that null can mean that no particular request is asked for. Several
  // rows differ from another in one thing: stopped fails any with null but passes it with ownId,
  // and withCmd fails any but passes cmd, which carries the same command line.
  const struct {
    const Criterion* criterion;
    GraphNode* vertex;
    const int* uniqueId;
    bool distantOnly;
    bool expected;
  } cases[] = {
      {&any, &plain, nullptr, false, true},
      {&any, &plain, nullptr, true, false},      // frozen: distant vertices only
      {&any, &distant, nullptr, true, true},
      {&any, &plain, &ownId, false, true},       // the unique id alone decides
      {&any, &stopped, &ownId, false, true},
      {&any, &plain, &otherId, false, false},
      {&myself, &stopped, nullptr, false, true},
      {&any, &stopped, nullptr, false, false},
      {&any, &named, nullptr, false, false},     // an empty identifier wants none
      {&memory, &plain, nullptr, false, true},
      {&memory, &selected, nullptr, false, false},  // memory asked: never a used vertex
      {&any, &selected, nullptr, false, true},
      {&any, &withCmd, nullptr, false, false},   // launched for a command line
      {&cmd, &withCmd, nullptr, false, true},
      {&cmd, &plain, nullptr, false, false},
      {&b, &namedWithCmd, nullptr, false, true},  // with an identifier the command line may differ
      {&notMine, &plain, nullptr, false, false},
      {&notMine, &distant, nullptr, false, true},
      {&onlyMine, &distant, nullptr, false, false},
      {&onlyMine, &plain, nullptr, false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Constraint::Check(*c.criterion, *c.vertex, c.uniqueId, c.distantOnly, false), c.expected)
        << static_cast<int>(&c - cases);

  // Policy 6 in a walk selects the requester itself and nothing else.
  Constraint state(myself);
  EXPECT_FALSE(state.Check(plain, selected, "P", 0, 0, false, false, false));
  EXPECT_TRUE(state.Check(selected, selected, "P", 1, 0, false, false, false));
  std::size_t start = 0;
  EXPECT_EQ(state.Select(start), &selected);
}

TEST_F(PeerChoiceTest, AvailabilityCountsSelectsAndWebClients) {
  Make(kPool);
  GraphNode& v = Local(1, Node());
  GraphNode& web = Local(2, Node("W", R"(,"web":true)"));
  EXPECT_TRUE(v.IsAvailable());
  EXPECT_TRUE(v.IsAvailableForAll());
  v.IncrementSelects(99);
  EXPECT_TRUE(v.IsAvailable());
  EXPECT_FALSE(v.IsAvailableForAll());  // selected once
  // The select has to come before WebClientAdded, which turns it into a record. With the select by
  // 99 the total is 1 + 1 = 2, the limit, and not 3.
  v.IncrementSelects(web.GetClient()->Get());
  v.WebClientAdded(web);  // the selection becomes a web-client record
  ASSERT_NE(v.GetDisconnectedNode(web.GetClient()->Get()), nullptr);
  EXPECT_FALSE(v.IsAvailable());  // 1 select + 1 web client of 2 allowed

  // Without resource a vertex is available until it stops; internal pools
  // are never free for all.
  GraphNode& monitor = Local(3, Node("qz.local.monitor"));
  EXPECT_TRUE(monitor.IsAvailable());
  EXPECT_FALSE(monitor.IsAvailableForAll());
  EXPECT_FALSE(Local(4, Node("qz.store.x")).IsAvailableForAll());
  GraphNode& tagged = Local(5, Node("Q"));
  tagged.SetHostTag("acme-1");
  EXPECT_FALSE(tagged.IsAvailableForAll());
  monitor.Stop();
  EXPECT_FALSE(monitor.IsAvailable());
}

TEST_F(PeerChoiceTest, CompatibilityAndTagging) {
  Make();
  GraphNode& webA = Local(1, Node("P", R"(,"web":true)"));
  GraphNode& webB = Local(2, Node("P", R"(,"web":true)"));
  GraphNode& alice = Local(3, Node());
  GraphNode& bob = Local(4, Node());
  GraphNode& alice2 = Local(5, Node());
  GraphNode& anonymous = Local(6, Node());
  GraphNode& firstUser = Local(7, Node("P", R"(,"lfu":true)"));
  GraphNode& firstTenant = Local(8, Node("P", R"(,"lft":true)"));
  GrantAs(alice, "alice");
  GrantAs(bob, "bob");
  GrantAs(alice2, "alice");
  firstUser.SetCasTag("alice");
  firstTenant.SetHostTag("acme-7");
  // The user name is the same as alice's but the host is another, so only the tenant can make
  // firstTenant refuse this vertex.
  GraphNode& otherTenant = Local(9, Node());
  GrantAs(otherTenant, "alice", "zeta-1");

  // A web vertex fails even against itself, while alice passes. alice and bob share a host, so
  // there the user decides, and an ungranted vertex fits bob. The tag acme-7 accepts a requester
  // from acme-1 but not one from zeta-1: the number after the dash does not count.
  const struct {
    GraphNode* a;
    GraphNode* b;
    bool expected;
  } cases[] = {
      {&webA, &webB, false},          {&webA, &webA, false}, {&alice, &alice, true},
      {&alice, &bob, false},          {&alice, &alice2, true}, {&anonymous, &bob, true},
      {&firstUser, &alice, true},     {&firstUser, &bob, false}, {&firstUser, &anonymous, true},
      {&firstTenant, &alice, true},   {&firstTenant, &otherTenant, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a->IsCompatible(*c.b), c.expected) << static_cast<int>(&c - cases);

  // Tagging takes the requester's identity where the tags are free or the
  // tenant is the same.
  anonymous.TagFor(bob);
  EXPECT_EQ(anonymous.GetCasTag(), "bob");
  EXPECT_EQ(anonymous.GetHostTag(), "acme-1");
  // zeta is another tenant than acme, so the tag stays. Below, acme-1 belongs to the same tenant
  // as acme-7, and alice's exact host replaces the tag.
  firstTenant.TagFor(otherTenant);
  EXPECT_EQ(firstTenant.GetHostTag(), "acme-7");
  firstTenant.TagFor(alice);
  EXPECT_EQ(firstTenant.GetHostTag(), "acme-1");
  GraphNode& untouched = Local(10, Node());
  untouched.TagFor(webA);  // no record: nothing
  EXPECT_FALSE(untouched.IsTagged());
}

TEST_F(PeerChoiceTest, GetIdAnswersAndCountsOutsideInternalPools) {
  Make();
  GraphNode& requester = Local(1, Node("R"));
  GraphNode& peer = Local(2, Node());
  GraphNode& logger = Local(3, Node("qz.local.logger"));
  const Criterion c;
  // GetId has two effects: it sends the requester an id! answer and counts a selection on the peer
  // under the requester's id. For the logger's internal pool only the answer remains.
  requester.GetId(peer, c, true, nullptr);
  requester.GetId(logger, c, true, nullptr);
  const auto answers = SentWithKey(requester.GetClient(), "id!");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].ReadStringView("pool").ToString(), "P");
  EXPECT_EQ(answers[0].ReadInteger("id"), 2);
  EXPECT_EQ(answers[0].ReadInteger("uniqueId"), Constraint::UniqueId(c));
  EXPECT_EQ(answers[0].ReadStringView("uniqueName").ToString(), requester.GetUniqueName(c, &peer));
  EXPECT_EQ(answers[1].ReadStringView("pool").ToString(), "qz.local.logger");
  EXPECT_EQ(peer.GetSelects().at(requester.GetClient()->Get()), 1);
  EXPECT_TRUE(logger.GetSelects().empty());

  // A requester that holds a web-client record of the pool is answered from it.
  GraphNode& web = Local(4, Node("W", R"(,"web":true)"));
  EXPECT_FALSE(web.WebClientSelect("P", c, nullptr));
  peer.IncrementSelects(web.GetClient()->Get());
  peer.WebClientAdded(web);
  // Clears the messages sent so far, so that the count of 1 below covers only the answer taken
  // from the record.
  DropSent();
  // The record lives on the node serving the web client: that node answers.
  EXPECT_TRUE(peer.WebClientSelect("W", c, nullptr));
  const auto fromRecord = SentWithKey(peer.GetClient(), "id!");
  ASSERT_EQ(fromRecord.size(), 1u);
  EXPECT_EQ(fromRecord[0].ReadInteger("id"), 4);
}

TEST_F(PeerChoiceTest, WaitingRequestsAreServedByANewVertex) {
  Make();
  GraphNode& requester = Local(1, Node("R"));
  // Two default criteria ask for the same thing but have separate unique ids, so they wait as two
  // requests.
  const Criterion first, second;
  const Criterion wantsA = Criterion::Identifier("a");
  requester.NeedANodeId("P", first, nullptr);
  requester.NeedANodeId("P", second, nullptr);
  requester.NeedANodeId("P", wantsA, nullptr);
  requester.NeedANodeId("P", Criterion(), nullptr);  // never queued: not served
  for (const Criterion* c : {&first, &second, &wantsA}) requester.QueueCriterion("P", *c);

  // This vertex has a process but no identifier: it satisfies the two plain requests as it is, and
  // could satisfy wantsA by taking the identifier a.
  GraphNode& launched = Local(2, Node(), QZ::ProcessInfo(4242));
  std::vector<QZ::Pending> exact, settable;
  // Sorts the queued requests this vertex could serve into those that match now and those that
  // match once it takes an identifier. The fourth request appears in neither list, as it was not
  // queued.
  requester.CollectPending(launched, exact, settable);
  ASSERT_EQ(exact.size(), 2u);
  EXPECT_EQ(exact[0].uniqueId, Constraint::UniqueId(first));
  EXPECT_EQ(exact[1].requester, &requester);
  ASSERT_EQ(settable.size(), 1u);
  EXPECT_EQ(settable[0].uniqueId, Constraint::UniqueId(wantsA));
  DropSent();

  // Both exact requests qualify: one connection, two answers.
  EXPECT_TRUE(requester.GetIdAndConnectWithIfNeeded(launched, nullptr, true));
  EXPECT_EQ(SentWithKey(requester.GetClient(), "id!").size(), 2u);
  EXPECT_EQ(launched.GetSelects().at(requester.GetClient()->Get()), 2);
  std::vector<JSON::JOStream> left;
  requester.GetPoolConnections().Serialize(left, false);
  EXPECT_EQ(left.size(), 1u);  // the identifier request waits on

  // By unique id: only that request, even when not queued.
  GraphNode& other = Local(3, Node());
  const int missing = 12345678;
  EXPECT_FALSE(requester.GetIdAndConnectWithIfNeeded(other, &missing, false));
  const int a = Constraint::UniqueId(wantsA);
  other.SetIdentifier("a");
  EXPECT_TRUE(requester.GetIdAndConnectWithIfNeeded(other, &a, false));
}

TEST_F(PeerChoiceTest, RemovingARequestTellsTheRequester) {
  Make();
  GraphNode& requester = Local(1, Node("R"));
  const Criterion c;
  requester.NeedANodeId("P", c, nullptr);
  requester.RemovePendingConnection("P", c, "gone");
  requester.RemovePendingConnection("P", c, "gone");  // nothing left: silent
  const auto answers = SentWithKey(requester.GetClient(), "id!");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].ReadInteger("status"), 2);

  // Through the interpreter, by client id, for a requester in the graph.
  QZ::HypervisorInterpreter& h = Interpreter();
  const QZ::Client client = MakeClient(9);
  JSON::JIStream m;
  m.Parse(Node("R").c_str(), false);
  // RemovePendingConnection below finds the requester by client id, so the vertex must be in the
  // interpreter's graph first. AddGraphNode is given the bare pointer, and the test does not
  // delete it.
  h.AddGraphNode(client, new GraphNode(Engine(), client, m, context_, Settings(), Criterion(), QZ::ProcessInfo()));
  h.GetNode(client)->NeedANodeId("P", c, nullptr);
  h.RemovePendingConnection("P", client->Get(), c);
  EXPECT_EQ(SentWithKey(client, "id!").size(), 1u);
}

TEST_F(PeerChoiceTest, FutureConnectsBecomeConnectWithOnThisHypervisor) {
  Make();
  GraphNode& requester = Local(1, Node("R"));
  GraphNode& chosen = Local(2, Node());
  const Criterion c;
  JSON::JIStream message;
  message.Parse(R"({"_":"id?","onBehalf":{"host":"acme-1"}})", false);
  chosen.AddFutureConnect(message, requester, c);
  EXPECT_TRUE(chosen.HasFutureConnect(requester.GetClient()->Get(), c));
  // An entry is found by requester and criterion together, and a new default criterion is a
  // different one because its unique id differs.
  EXPECT_FALSE(chosen.HasFutureConnect(requester.GetClient()->Get(), Criterion()));
  EXPECT_EQ(chosen.GetSelects().at(requester.GetClient()->Get()), 1);

  while (QZ::Input* in = Engine().Pop(false)) delete in;
  chosen.SendConnectWith(Interpreter().GetHypervisors());
  EXPECT_FALSE(chosen.HasFutureConnect(requester.GetClient()->Get(), c));
  QZ::Input* in = Engine().Pop(false);
  ASSERT_NE(in, nullptr);
  JSON::JIStream sent;
  ASSERT_TRUE(sent.Parse(QZ::StringView(static_cast<const char*>(in->body.GetData()), in->body.GetSize()), true));
  delete in;
  EXPECT_EQ(sent.ReadStringView("_").ToString(), "connectWith");
  EXPECT_EQ(sent.ReadStringView("pool").ToString(), "P");
  // The top-level id is the requester's and the one inside distant is the chosen vertex's, while
  // onBehalf is carried over from the id? message.
  EXPECT_EQ(sent.ReadInteger("id"), 1);
  EXPECT_EQ(sent.ReadInteger("hypervisorId"), 0);
  EXPECT_EQ(sent.ReadObject("onBehalf").ReadStringView("host").ToString(), "acme-1");
  EXPECT_EQ(sent.ReadObject("distant").ReadInteger("id"), 2);

  // A requester of a linked hypervisor that is gone: dropped.
  GraphNode& distant = Distant(3, R"({"pool":"R","hostname":"h","distantId":1})");
  chosen.AddFutureConnect(JSON::JIStream(), distant, c);
  // The requester's hypervisor is not among those passed in, so nothing is queued, and the entry
  // is removed instead of being kept for a later try.
  chosen.SendConnectWith(Interpreter().GetHypervisors());
  EXPECT_EQ(Engine().Pop(false), nullptr);
  EXPECT_TRUE(chosen.GetFutureConnects().empty());
}

TEST_F(PeerChoiceTest, LentCredentialsLastForTheScope) {
  Make();
  GraphNode& v = Local(1, Node());
  const QZ::ConnectionInfos record("acme-1", "alice", "", "");
  {
    // Lends the address of record, which therefore has to outlive lent. The destructor takes the
    // credentials back and leaves the client ungranted, as it was.
    QZ::TmpGrantedIfOnBehalf lent(v.GetClient(), &record);
    ASSERT_NE(v.GetConnectionInfos(), nullptr);
    EXPECT_EQ(v.GetConnectionInfos()->CASUser(), "alice");
  }
  EXPECT_EQ(v.GetConnectionInfos(), nullptr);
  EXPECT_FALSE(v.GetClient()->HasBeenGranted());
  GrantAs(v, "bob");
  {
    // The client has its own grant, so neither end of this scope may touch it; otherwise bob would
    // lose his credentials when kept is destroyed.
    QZ::TmpGrantedIfOnBehalf kept(v.GetClient(), &record);  // already granted: untouched
    EXPECT_EQ(v.GetConnectionInfos()->CASUser(), "bob");
  }
  EXPECT_EQ(v.GetConnectionInfos()->CASUser(), "bob");
}

}  // namespace

// Selection requests through the interpreter: a node of the pool at once,
// requests that wait and are served oldest first by a node that registers,
// refusals with their reasons, credentials lent on behalf of others, and
// the small pool questions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/tests/QZRecordingLogContext.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/selection/QZVisitedHypervisors.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/engine/QZInputs.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"

namespace {

using QZ::Criterion;
using QZ::GraphNode;

// Its launcher starts (and ends at once, never registering a node).
// The launched process outlives the test's requests: one that ended before
// its node registered would end the requests waiting for it.
constexpr const char* kOneConnection =
    R"("processProvisioning":{"strategy":"linearDistribution","pools":[)"
    R"({"names":["P"],"launcher":{"executable":"/bin/sleep 5"},"maxNumberOfNodesForThisHypervisor":4}]})";
// No node process may be started for P here.
constexpr const char* kNoProcess =
    R"("processProvisioning":{"strategy":"linearDistribution","pools":[)"
    R"({"names":["P"],"launcher":{"executable":"/bin/true"},"maxNumberOfNodesForThisHypervisor":0}]})";

class SelectionTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  // A registered node of pool on a new client (remote: not on this machine).
  QZ::Client Register(int id, const std::string& pool, bool remote = false) {
    const QZ::Client client = MakeClient(id, !remote);
    Send(client, R"({"_":"createNode","hostname":"h","pid":)" + std::to_string(id) + R"(,"pool":")" + pool +
                     R"(","uuid":")" + QZ::NodeUid().GetStringView().ToString() + "\"}");
    return client;
  }
  void Send(const QZ::Client& from, const std::string& text) {
    QZ::Channel none;
    Interpreter().OnText(0, from, QZ::StringView(text), none);
  }
  // "id?" of requester for pool under criterion, with extra keys.
  void Ask(const QZ::Client& requester, const std::string& pool, const Criterion& criterion,
           const std::string& extra = "") {
    JSON::JOStream message;
    message.Add("_", "id?");
    message.Add("pool", pool.c_str());
    QZ::Constraint::Serialize(criterion, message);
    std::string text = message.ToString();
    if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
    Send(requester, text);
  }
  // Hands every queued input of the hypervisor's engine to it, as its
  // compute thread would.
  void Drain() {
    while (QZ::Input* in = Engine().Pop(false)) {
      Send(in->client, std::string(static_cast<const char*>(in->body.GetData()), in->body.GetSize()));
      delete in;
    }
  }
  // The ids named by the "id!" messages client received.
  std::vector<int> Ids(const QZ::Client& client) {
    std::vector<int> ids;
    for (const JSON::JIStream& m : SentWithKey(client, "id!")) ids.push_back(m.Exist("status") ? -1 : m.ReadInteger("id"));
    return ids;
  }
  static int IdOf(const QZ::Client& client) { return QZ::ClientId::GetId(client->Get()); }
};

TEST_F(SelectionTest, ANodeOfThePoolAnswersAtOnceAndTheSelectorRotates) {
  Make();
  const QZ::Client a = Register(100, "P");
  const QZ::Client b = Register(101, "P");
  const QZ::Client requester = Register(102, "R");
  DropSent();

  Ask(requester, "P", Criterion());
  Ask(requester, "P", Criterion());
  Ask(requester, "P", Criterion());
  const std::vector<int> ids = Ids(requester);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], ids[1]);  // the second request starts after the first one's node
  EXPECT_EQ(ids[0], ids[2]);
  EXPECT_TRUE(ids[0] == IdOf(a) || ids[0] == IdOf(b));
  EXPECT_TRUE(ids[1] == IdOf(a) || ids[1] == IdOf(b));
  // Each chosen node is asked to listen for the requester.
  EXPECT_FALSE(SentWithKey(a, "listen?").empty());
  EXPECT_FALSE(SentWithKey(b, "listen?").empty());
  EXPECT_EQ(Interpreter().GetNode(requester)->GetPoolConnections().NbPendingConnections(nullptr), 0u);

  // A pool without any node and without resource: the request waits.
  Ask(requester, "Q", Criterion::Timeout(30));
  Drain();
  EXPECT_TRUE(Ids(requester).empty());
  EXPECT_EQ(Interpreter().GetNode(requester)->GetPoolConnections().NbPendingConnections(nullptr), 1u);
}

// Requests that found no node wait; a node that registers serves them
// oldest first, as far as it can take connections.
TEST_F(SelectionTest, WaitingRequestsAreServedOldestFirstByANodeThatRegisters) {
  Make(kNoProcess);
  const QZ::Client first = Register(100, "R");
  const QZ::Client second = Register(101, "R");
  Ask(second, "P", Criterion::Timeout(30));
  Ask(first, "P", Criterion::Timeout(30));
  Drain();  // no node process can be started here: both wait
  EXPECT_TRUE(Ids(first).empty());
  EXPECT_TRUE(Ids(second).empty());
  Interpreter().ComputeLoad();
  EXPECT_EQ(Interpreter().GetPendingConnectionsPerPool().at("P"), 2);

  // One connection per node of P: the request of second, the older, gets it.
  const QZ::Client node = Register(102, "P");
  EXPECT_EQ(Ids(second), std::vector<int>{IdOf(node)});
  EXPECT_TRUE(Ids(first).empty());
  EXPECT_EQ(Interpreter().GetNode(second)->GetPoolConnections().NbPendingConnections(nullptr), 0u);
  EXPECT_EQ(Interpreter().GetNode(first)->GetPoolConnections().NbPendingConnections(nullptr), 1u);

  // The next node takes the other one.
  const QZ::Client next = Register(103, "P");
  EXPECT_EQ(Ids(first), std::vector<int>{IdOf(next)});
}

// A request that cannot wait is refused: the requester hears "id!" with a
// status and nothing stays queued.
TEST_F(SelectionTest, RequestsThatCannotWaitAreRefusedWithTheirReason) {
  struct Case {
    const char* reason;  // empty: the request waits
    Criterion criterion;
    int maxQueue;
    bool published;  // the grid-full text
  };
  const std::string full = "Impossible to spawn a new process for the pool P, the grid is full.";
  const Case cases[] = {
      {"no queueing", Criterion::Timeout(0), 50000, false},  // does not wait: not a full grid
      {"no queueing", Criterion::Timeout(30).WithoutQueuing(), 50000, false},  // not a full grid either
      {"no process creation", Criterion::NoProcessCreation().WithTimeout(30), 50000, false},
      {"grid full", Criterion::Timeout(30), 0, true},
      {"", Criterion::Timeout(30), 1, false},
  };
  QZ::testing::RecordingScope recording;
  QZ::SetLogProvider(QZ::LogProvider::EventLibrary);
  Make(kOneConnection);
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reason) + " " + std::to_string(QZ::Constraint::Timeout(c.criterion)));
    Settings().SetMaxQueueSize(c.maxQueue);
    errors_.Clear();
    const QZ::Client requester = Register(id++, "R");
    DropSent();
    GraphNode& vertex = *Interpreter().GetNode(requester);
    vertex.NeedANodeId("P", c.criterion, nullptr);
    const int result = Interpreter().PendingSelect(vertex, "P", c.criterion, false, nullptr);
    const bool waits = *c.reason == 0;
    EXPECT_EQ(result, waits ? 0 : E_ABORT);
    EXPECT_EQ(vertex.GetPoolConnections().NbPendingConnections(nullptr), waits ? 1u : 0u);
    EXPECT_EQ(Ids(requester), waits ? std::vector<int>{} : std::vector<int>{-1});
    EXPECT_EQ(errors_.Has(full), c.published);
    std::vector<std::string> reasons;
    for (const auto& event : recording.table->Take())
      if (event.values.size() == 5 && event.values[1] == "P") reasons.push_back(event.values[4]);
    EXPECT_EQ(reasons, waits ? std::vector<std::string>{} : std::vector<std::string>{c.reason});
    // Queued once: a second call changes nothing.
    if (waits) {
      EXPECT_EQ(Interpreter().PendingSelect(vertex, "P", c.criterion, false, nullptr), 1);
    }
  }
  QZ::SetLogProvider(QZ::LogProvider::Off);
}

// Credentials sent on behalf of a user are believed only from a peer that
// is itself trusted: with authentication on, a remote peer that never
// authenticated cannot reserve nodes for a tenant it names.
TEST_F(SelectionTest, OnBehalfCredentialsCountOnlyFromATrustedPeer) {
  const std::string onBehalf = R"("onBehalf":{"host":"acme-1"})";
  struct Case {
    const char* name;
    bool authentication;
    bool remote;
    const char* tag;
  };
  const Case cases[] = {
      {"local peer", true, false, "acme-1"},
      {"remote peer, authentication on", true, true, ""},
      {"remote peer, authentication off", false, true, "acme-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hypervisor_.reset();  // one hypervisor per context at a time
    Make(c.authentication ? R"("authentication":{"tollbayURL":"https://cas.example/cas"})" : "");
    const QZ::Client node = Register(100, "P");
    const QZ::Client requester = Register(101, "R", c.remote);
    Ask(requester, "P", Criterion(), onBehalf);
    EXPECT_EQ(Ids(requester), std::vector<int>{IdOf(node)});
    EXPECT_EQ(Interpreter().GetNode(node)->GetHostTag(), c.tag);
    EXPECT_FALSE(requester->HasBeenGranted());  // lent for the decision only
  }
}

// With no node of a provisioned pool here, the request is refused here for
// the reason the record of visited hypervisors or the criterion gives, and
// waits on its own hypervisor.
TEST_F(SelectionTest, RefusalsHereFollowTheVisitsAndThePolicy) {
  QZ::testing::RecordingScope recording;
  QZ::SetLogProvider(QZ::LogProvider::EventLibrary);
  Make(kOneConnection);
  JSON::JOStream own;
  Interpreter().GetIdentifier().Serialize(own);
  const auto visited = [&](unsigned count) {
    JSON::JOStream entry(own);
    entry.Add("count", count);
    return R"("visited":[)" + entry.ToString() + "]";
  };
  struct Case {
    const char* name;
    Criterion criterion;
    std::string extra;
    std::vector<std::string> reasons;  // of the select-refused events
    bool dropped;                      // the request may not wait either: the requester hears so
  };
  const Case cases[] = {
      {"excluded", Criterion::Timeout(30), visited(0xFFFFFFFFu), {"Hypervisor is excluded"}, false},
      {"visited twice: tries here", Criterion::Timeout(30), visited(2), {}, false},
      {"not my hypervisor", Criterion::NotMyHypervisor().WithTimeout(30), "", {"notMyHypervisor constraint"}, false},
      // Refused here, then at once on its own hypervisor (this one).
      {"no process", Criterion::NoProcessCreation().WithTimeout(30), "",
       {"Can not create process (noProcess constraint)", "no process creation"}, true},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QZ::Client requester = Register(id++, "R");
    recording.table->Take();
    Ask(requester, "P", c.criterion, c.extra);
    std::vector<std::string> reasons;
    for (const auto& event : recording.table->Take())
      if (event.values.size() == 5 && event.values[1] == "P") reasons.push_back(event.values[4]);
    EXPECT_EQ(reasons, c.reasons);
    Drain();
    EXPECT_EQ(Ids(requester), c.dropped ? std::vector<int>{-1} : std::vector<int>{});
  }
  QZ::SetLogProvider(QZ::LogProvider::Off);
}

// The request is dropped by the hypervisor itself or by the requester;
// another node, a plain peer or a linked hypervisor it was not forwarded to
// naming it changes nothing (DistantSenderTest covers the one it was).
TEST_F(SelectionTest, StatusAnswersDropTheWaitingRequest) {
  Make();
  int index = 0;
  const QZ::Client link = MakeLink(index);
  const QZ::Client requester = Register(100, "R"), other = Register(101, "R");
  const QZ::Client peer = MakeClient(102, false);
  const Criterion criterion = Criterion::Timeout(30);
  const struct {
    const char* sender;
    QZ::Client from;
    bool dropped;
  } cases[] = {{"plain peer", peer, false},
               {"another node", other, false},
               {"own engine", QZ::Client::Internal(), true},
               {"linked hypervisor it was not forwarded to", link, false},
               {"requester", requester, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    Ask(requester, "Q", criterion);
    ASSERT_EQ(Interpreter().GetNode(requester)->GetPoolConnections().NbPendingConnections(nullptr), 1u);
    JSON::JOStream status;
    status.Add("_", "id!");
    status.Add("status", 2);
    status.Add("pool", "Q");
    status.Add("id", IdOf(requester));
    QZ::Constraint::Serialize(criterion, status);
    Send(c.from, status.ToString());
    EXPECT_EQ(Interpreter().GetNode(requester)->GetPoolConnections().NbPendingConnections(nullptr),
              c.dropped ? 0u : 1u);
  }
}

TEST_F(SelectionTest, PoolCountsAndGraphQueries) {
  Make(kOneConnection);
  const QZ::Client a = Register(100, "P");
  Register(101, "Other");
  Register(102, "qz.local.monitor");
  JSON::JOStream out;
  Interpreter().GetNbNodesPerPool(out);
  EXPECT_EQ(out.ToString(), R"({"pools":{"Other":[1,0],"P":[1,4]}})");

  std::string text;
  EXPECT_TRUE(Interpreter().HasNodes(&text));
  EXPECT_TRUE(text == "Other P " || text == "P Other ") << text;  // in graph order
  EXPECT_EQ(Interpreter().GetPoolNameForAMessage(a), " from a node 'P'");
  EXPECT_EQ(Interpreter().GetPoolNameForAMessage(MakeClient(500)), "");
  GraphNode* vertex = Interpreter().GetNode(a);
  EXPECT_EQ(Interpreter().GetNode(vertex->GetUid()), vertex);
  JSON::JOStream grid;
  Interpreter().SerializeUniqueClientId(a->Get(), grid);
  EXPECT_EQ(Interpreter().GetNode(JSON::JIStream(grid)), vertex);

  vertex->SetHostTag("acme-1");
  vertex->SetCasTag("ann");
  int tenant = 0, user = 0;
  Interpreter().GetNbNodes("ann", "ACME", tenant, user);
  EXPECT_EQ(tenant, 1);
  EXPECT_EQ(user, 1);
  tenant = user = 0;
  Interpreter().GetNbNodes("bob", "ACME", tenant, user);
  EXPECT_EQ(tenant, 1);
  EXPECT_EQ(user, 0);
}

TEST(VisitedHypervisorsTest, CountsExclusionsAndTheirJsonForm) {
  const QZ::HypervisorIdentifier a("a", 1, QZ::NodeUid()), b("b", 2, QZ::NodeUid());
  QZ::VisitedHypervisors visited;
  visited.IncrementCount(a);
  EXPECT_FALSE(visited.HasReachedMaxVisitedCount(a));
  visited.IncrementCount(a);
  EXPECT_TRUE(visited.HasReachedMaxVisitedCount(a));
  visited.DecrementCount(b);  // created at 0
  EXPECT_EQ(visited.GetCount(b), 0u);
  visited.SetExclude(b, true);
  visited.IncrementCount(b);
  visited.DecrementCount(b);
  EXPECT_TRUE(visited.IsExcluded(b));
  EXPECT_FALSE(visited.HasReachedMaxVisitedCount(b));
  visited.SetExclude(a, false);  // not excluded: left alone
  EXPECT_EQ(visited.GetCount(a), 2u);

  JSON::JOStream out;
  visited.Serialize(out);
  const QZ::VisitedHypervisors read{JSON::JIStream(out)};
  EXPECT_EQ(read.GetCount(a), 2u);
  EXPECT_TRUE(read.IsExcluded(b));
  QZ::VisitedHypervisors again = read;
  again.SetExclude(b, false);
  EXPECT_EQ(again.GetCount(b), 0u);
  EXPECT_TRUE(QZ::VisitedHypervisors(JSON::JIStream()).GetCount(a) == 0);
}

}  // namespace

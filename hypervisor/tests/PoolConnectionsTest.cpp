// The selection requests a graph node waits for: queuing, re-offering,
// time-outs and what the graph shows of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "hypervisor/graph/QZPoolConnections.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZInputs.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/pools/QZConstraint.h"

namespace {

class PoolConnectionsTest : public ::testing::Test, public QZTest::GraphFixture {};

TEST_F(PoolConnectionsTest, OnlyQueuedRequestsAreCountedShownAndReOffered) {
  Make();
  QZ::GraphNode& v = Local(1, R"({"pool":"R","pid":10})");
  QZ::PoolConnections& pc = v.GetPoolConnections();
  const QZ::Criterion first, second, internal;
  const QZ::ConnectionInfos record("acme-2", "dave", "", "");
  pc.NeedANodeId("P", first, &record, nullptr);
  pc.NeedANodeId("P", second, nullptr, nullptr);
  pc.NeedANodeId("qz.local.x", internal, nullptr, nullptr);

  // Created, not queued: invisible and not re-offered.
  EXPECT_EQ(v.NbPendingConnections(nullptr), 0u);
  std::vector<JSON::JOStream> shown;
  pc.Serialize(shown, false);
  EXPECT_TRUE(shown.empty());
  v.Dispatch(Interpreter(), nullptr);
  EXPECT_EQ(Engine().GetInputsCount(), 0u);

  EXPECT_TRUE(v.QueueCriterion("P", first));
  EXPECT_FALSE(v.QueueCriterion("P", first));  // already waiting
  EXPECT_FALSE(v.QueueCriterion("none", first));
  EXPECT_TRUE(v.QueueCriterion("qz.local.x", internal));
  std::map<std::string, int> perPool;
  EXPECT_EQ(v.NbPendingConnections(&perPool), 1u);  // internal pools are not counted
  EXPECT_EQ(perPool["P"], 1);

  pc.Serialize(shown, true);
  ASSERT_EQ(shown.size(), 1u);
  const JSON::JIStream entry(shown[0]);
  EXPECT_EQ(entry.ReadStringView("pool").ToString(), "P");
  EXPECT_EQ(entry.ReadStringView("casuser").ToString(), "dave");
  EXPECT_EQ(entry.ReadStringView("host").ToString(), "acme-2");
  shown.clear();
  pc.Serialize(shown, false);
  EXPECT_EQ(shown.size(), 2u);

  // Each queuing allows one re-offer.
  v.Dispatch(Interpreter(), nullptr);
  EXPECT_EQ(Engine().GetInputsCount(), 2u);
  v.Dispatch(Interpreter(), nullptr);
  EXPECT_EQ(Engine().GetInputsCount(), 2u);
  v.QueueCriterion("P", first);
  const std::string other = "other";
  v.Dispatch(Interpreter(), &other);
  EXPECT_EQ(Engine().GetInputsCount(), 2u);
  const std::string p = "P";
  v.Dispatch(Interpreter(), &p);
  EXPECT_EQ(Engine().GetInputsCount(), 3u);

  EXPECT_TRUE(pc.RemovePendingConnection("P", first, "gone"));
  EXPECT_FALSE(pc.RemovePendingConnection("P", first, "gone"));
  EXPECT_EQ(v.NbPendingConnections(nullptr), 0u);
}

TEST_F(PoolConnectionsTest, QueuedRequestsExpireStrictlyAfterTheirTimeout) {
  Make(R"("usage":["P"])");
  QZ::GraphNode& v = Local(1, R"({"pool":"R","pid":10})");
  QZ::PoolConnections& pc = v.GetPoolConnections();
  QZ::Criterion timed = QZ::Criterion::Timeout(5);
  const QZ::Criterion forever;
  pc.NeedANodeId("P", timed, nullptr, nullptr);
  pc.NeedANodeId("P", forever, nullptr, nullptr);
  v.QueueCriterion("P", timed);
  v.QueueCriterion("P", forever);
  double queuedAt = 0.0;
  pc.Visit(
      "P",
      [&](const QZ::Criterion&, const QZ::ConnectionInfos*, double time, const auto&) {
        if (queuedAt == 0.0) queuedAt = time;  // the timed request, first in order
        return false;
      },
      false);

  v.CheckCriterionTimeout(queuedAt + 5.0);  // not after yet
  EXPECT_EQ(v.NbPendingConnections(nullptr), 2u);
  v.CheckCriterionTimeout(queuedAt + 1000.0);
  EXPECT_EQ(v.NbPendingConnections(nullptr), 1u);  // a request without time-out stays
  const auto told = SentWithKey(v.GetClient(), "id!");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].ReadInteger("status"), 2);
  EXPECT_EQ(told[0].ReadStringView("pool").ToString(), "P");
  JSON::JOStream usage;
  Settings().SerializeUsage(usage, QZ::Usage::kCurrentUsage);
  EXPECT_EQ(JSON::JIStream(usage).ReadObject("currentUsage").ReadObject("").ReadObject("P").ReadUint32("#timeout"), 1u);

  // The node's end reports what still waits as aborted.
  pc.AbortedSelects(Settings());
  JSON::JOStream after;
  Settings().SerializeUsage(after, QZ::Usage::kCumulativeUsage);
  EXPECT_EQ(JSON::JIStream(after).ReadObject("cumulativeUsage").ReadObject("").ReadObject("P").ReadUint32("#aborted"),
            1u);
}

// A request on its way elsewhere (forwarded, agreed on, scaled out: made,
// never queued) ends by its time-out as well, and every request, waiting
// or not, ends when its hypervisor goes: the node hears of each.
TEST_F(PoolConnectionsTest, EveryRequestEndsByItsTimeoutOrWithItsHypervisor) {
  Make();
  QZ::GraphNode& v = Local(1, R"({"pool":"R","pid":10})");
  QZ::PoolConnections& pc = v.GetPoolConnections();
  const QZ::Criterion onItsWay = QZ::Criterion::Timeout(5);
  pc.NeedANodeId("P", onItsWay, nullptr, nullptr);
  const double madeAt = QZ::getCurrentTime();
  v.CheckCriterionTimeout(madeAt + 1000.0);
  EXPECT_FALSE(pc.Holds("P", QZ::Constraint::UniqueId(onItsWay)));
  auto told = SentWithKey(v.GetClient(), "id!");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].ReadInteger("status"), 2);

  const QZ::Criterion waiting, forever;
  pc.NeedANodeId("P", waiting, nullptr, nullptr);
  pc.NeedANodeId("Q", forever, nullptr, nullptr);
  v.QueueCriterion("P", waiting);
  pc.EndAll(v, "stopped");
  EXPECT_FALSE(pc.Holds("P", QZ::Constraint::UniqueId(waiting)));
  EXPECT_FALSE(pc.Holds("Q", QZ::Constraint::UniqueId(forever)));
  EXPECT_EQ(v.NbPendingConnections(nullptr), 0u);
  told = SentWithKey(v.GetClient(), "id!");
  EXPECT_EQ(told.size(), 2u);
}

TEST_F(PoolConnectionsTest, VisitErasesWhatTheVisitorTakes) {
  Make();
  QZ::GraphNode& v = Local(1, R"({"pool":"R","pid":10})");
  QZ::PoolConnections& pc = v.GetPoolConnections();
  const QZ::Criterion a, b, c;
  for (const QZ::Criterion* k : {&a, &b, &c}) pc.NeedANodeId("P", *k, nullptr, nullptr);
  v.QueueCriterion("P", a);
  v.QueueCriterion("P", c);

  int seen = 0;
  pc.Visit(
      "P",
      [&](const QZ::Criterion&, const QZ::ConnectionInfos*, double, const auto&) {
        ++seen;
        return false;
      },
      false);
  EXPECT_EQ(seen, 2);  // queued ones only

  // With all, the visit stops after the first entry taken.
  pc.Visit(
      "P", [&](const QZ::Criterion&, const QZ::ConnectionInfos*, double, const auto&) { return true; }, true);
  std::vector<int> left;
  pc.Visit(
      "P",
      [&](const QZ::Criterion& k, const QZ::ConnectionInfos*, double, const auto&) {
        left.push_back(QZ::Constraint::UniqueId(k));
        return false;
      },
      true);
  EXPECT_EQ(left, (std::vector<int>{QZ::Constraint::UniqueId(b), QZ::Constraint::UniqueId(c)}));

  EXPECT_TRUE(pc.ConnectToAll("P"));
  EXPECT_FALSE(pc.ConnectToAll("P"));
  EXPECT_TRUE(pc.HasBalancer("P"));
  EXPECT_FALSE(pc.HasBalancer("Q"));
}

}  // namespace

// Requests waiting over the whole graph: one entry per request however
// often it is asked, every pool counted toward the queue limit, and the
// count kept as vertices come and go.
class PendingCountTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  QZ::GraphNode& Requester(int id) {
    const QZ::Client client = MakeClient(id);
    JSON::JIStream m;
    m.Parse(R"({"pool":"R","hostname":"h"})", false);
    return *Interpreter().AddGraphNode(
        client, new QZ::GraphNode(Engine(), client, m, context_, Settings(), QZ::Criterion(), QZ::ProcessInfo()));
  }
  int Ask(QZ::GraphNode& requester, const std::string& pool, const QZ::Criterion& criterion) {
    requester.NeedANodeId(pool, criterion, nullptr);
    return Interpreter().PendingSelect(requester, pool, criterion, false, nullptr);
  }
};

TEST_F(PendingCountTest, EveryPoolCountsTowardTheLimitOnce) {
  Make();
  Settings().SetMaxQueueSize(3);
  QZ::GraphNode& a = Requester(1);
  QZ::GraphNode& b = Requester(2);
  const QZ::Criterion c1 = QZ::Criterion::Timeout(60), c2 = QZ::Criterion::Timeout(60),
                      c3 = QZ::Criterion::Timeout(60), c4 = QZ::Criterion::Timeout(60);
  EXPECT_EQ(Ask(a, "qz.local.x", c1), 0);
  EXPECT_EQ(Ask(a, "qz.local.x", c1), 1);  // the same request again: held once
  EXPECT_EQ(Ask(b, "qz.local.y", c2), 0);
  EXPECT_EQ(Ask(b, "P", c3), 0);
  EXPECT_EQ(Interpreter().GetQueuedTotal(), 3);
  EXPECT_EQ(a.NbPendingConnections(nullptr) + b.NbPendingConnections(nullptr), 1u);  // the load counts user pools

  // The framework pools' requests fill the queue as well.
  EXPECT_EQ(Ask(a, "P", c4), E_ABORT);
  EXPECT_EQ(Interpreter().GetQueuedTotal(), 3);

  // A request that ends, and a requester that goes, leave the count.
  EXPECT_TRUE(a.GetPoolConnections().RemovePendingConnection("qz.local.x", c1, "gone"));
  EXPECT_EQ(Interpreter().GetQueuedTotal(), 2);
  Interpreter().ClientRemoved(b.GetClient(), JSON::JIStream());
  EXPECT_EQ(Interpreter().GetQueuedTotal(), 0);
  EXPECT_EQ(Ask(a, "P", c4), 0);
}

// A loop re-offers every waiting request once, a slice at a time: each slice
// pushes a bounded number of re-offers and then its continuation, so that
// what arrives meanwhile is handled between slices.
TEST_F(PendingCountTest, ALoopReOffersEveryRequestOnceInSlices) {
  Make();
  QZ::GraphNode& a = Requester(1);
  QZ::GraphNode& b = Requester(2);
  constexpr int kRequests = 1000;
  std::vector<QZ::Criterion> criteria(kRequests);
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(Ask(i % 2 ? a : b, "P", criteria[i]), 0);

  QZ::Channel none;
  const auto send = [&](const std::string& text) {
    Interpreter().OnText(0, QZ::Client::Internal(), QZ::StringView(text), none);
  };
  send(R"({"_":"loop"})");
  std::map<int, int> offered;  // unique id -> re-offers
  int slices = 0, largest = 0, pending = 0;
  while (QZ::Input* input = Engine().Pop(false)) {
    const std::string text(static_cast<const char*>(input->body.GetData()), input->body.GetSize());
    delete input;
    JSON::JIStream m;
    ASSERT_TRUE(m.Parse(QZ::StringView(text), true)) << text;
    const std::string key = m.ReadStringView("_").ToString();
    if (key == "dispatch") {
      ++offered[m.ReadInteger("uniqueId")];
      ++pending;
    } else if (key == "redispatch") {
      ++slices;
      largest = std::max(largest, pending);
      pending = 0;
      send(text);
    }
  }
  largest = std::max(largest, pending);
  EXPECT_EQ(offered.size(), static_cast<std::size_t>(kRequests));
  for (const auto& [id, count] : offered) EXPECT_EQ(count, 1) << id;
  EXPECT_GE(slices, 3);
  EXPECT_LE(largest, 256);
}

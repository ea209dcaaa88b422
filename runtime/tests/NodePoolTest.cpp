// A pool's table of selections, driven through a fake node: real peer
// handles on an engine that is not running, hypervisor answers played by
// the test.
#include "runtime/pools/QZNodePoolImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineFixture.h"
#include "FakePoolNode.h"
#include "foundation/QZResult.h"
#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/channels/QZNodeId.h"
#include "foundation/header/QZHeader.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/node/QZUniqueName.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZMultiplexer.h"
#include "runtime/pools/QZNodePool.h"

using namespace QZ;
using namespace QZTest;

namespace {

struct PoolFixture {
  PoolFixture() : pool(new NodePoolImpl("workers", &node)) { node.engine = running.engine; }
  ~PoolFixture() {
    pool->Close();
    pool->Release();
  }
  // The peer a selection resolves to.
  Client Peer(int id) {
    Client c(ClientId::From(0, id), nullptr);
    running.engine->GetClients().Add(c);
    return c;
  }
  RunningEngine running{false};
  FakePoolNode node;
  NodePoolImpl* pool;
};

// Records the status changes a handle reports.
struct StatusLog {
  std::vector<std::string> seen;
  StatusCallback Callback() {
    return [this](const NodeId& id, const StringView& pool) {
      seen.push_back(pool.ToString() + ":" + std::to_string(id.GetStatus()));
    };
  }
};

}  // namespace

TEST(NodePool, SelectionsAreFiledOncePerCriterion) {
  PoolFixture f;
  Criterion criterion = Criterion::Timeout(5);
  const int first = Constraint::UniqueId(criterion);
  NodeId a;
  ASSERT_EQ(f.pool->Select(a, criterion), S_OK);
  EXPECT_EQ(a.GetStatus(), 0);
  EXPECT_EQ(f.node.selects, std::vector<int>{first});
  EXPECT_NE(Constraint::UniqueId(criterion), first);  // ready for the next selection
  EXPECT_TRUE(f.pool->HasPending());

  // The same selection again (a copy keeps its id) is refused.
  Criterion again(std::make_unique<CriterionImpl>(first, 0, "", "", 5, false, false, 0, 0));
  NodeId b;
  EXPECT_EQ(f.pool->Select(b, again), E_FAIL);
  // Reusing the renewed criterion is a new selection.
  EXPECT_EQ(f.pool->Select(b, criterion), S_OK);
  EXPECT_EQ(f.pool->GetSelectionCount(), 2u);

  // An identifier criterion without identifier asks for nothing.
  NodeId c;
  EXPECT_EQ(f.pool->Select(c, Criterion::Identifier("")), E_FAIL);
  EXPECT_EQ(f.node.selects.size(), 2u);

  // Nothing once the node has stopped.
  f.node.stopped = true;
  EXPECT_EQ(f.pool->Select(c, Criterion()), E_FAIL);
}

TEST(NodePool, ResolutionConnectsTheHandleAndClearsItsTimeout) {
  PoolFixture f;
  StatusLog log;
  Criterion criterion;
  const Criterion filed = criterion;  // the pool's key, before the caller's id is renewed
  NodeId id;
  id.OnStatusChange(log.Callback());
  ASSERT_EQ(f.pool->Select(id, criterion), S_OK);
  ASSERT_TRUE(getImpl(id)->Send(toHeader(false, 0), Message("early"), nullptr, SendOptions()));

  Client peer = f.Peer(4);
  f.pool->SetClient(peer, filed, UniqueName());
  EXPECT_EQ(id.GetStatus(), 1);
  EXPECT_TRUE(id.IsEqual(peer));
  EXPECT_EQ(getImpl(id)->CacheSize(), 0u);  // the kept message went out
  EXPECT_EQ(log.seen, std::vector<std::string>{"workers:1"});
  EXPECT_EQ(f.node.clearedTimeouts, std::vector<int>{Constraint::UniqueId(filed)});
  EXPECT_FALSE(f.pool->HasPending());

  // A time-out that comes anyway leaves a connected handle alone.
  f.pool->SelectTimeout(filed);
  EXPECT_EQ(id.GetStatus(), 1);
  EXPECT_TRUE(f.node.closeIds.empty());

  // The peer goes away: the selection is dropped and its owner told.
  f.pool->Remove(peer);
  EXPECT_EQ(f.pool->GetSelectionCount(), 0u);
  EXPECT_EQ(id.GetStatus(), 2);
  EXPECT_EQ(log.seen.back(), "workers:2");
}

TEST(NodePool, TimeoutClosesAPendingSelectionThroughTheNode) {
  PoolFixture f;
  Criterion criterion = Criterion::Timeout(1);
  const Criterion filed = criterion;
  NodeId id;
  ASSERT_EQ(f.pool->Select(id, criterion), S_OK);
  f.pool->SelectTimeout(filed);
  EXPECT_EQ(id.GetStatus(), 2);
  ASSERT_EQ(f.node.closeIds.size(), 1u);
  const std::string& closeId = f.node.closeIds[0];
  EXPECT_NE(closeId.find("\"_\":\"closeId\""), std::string::npos) << closeId;
  EXPECT_NE(closeId.find("\"pool\":\"workers\""), std::string::npos) << closeId;
  EXPECT_NE(closeId.find("\"uniqueId\":" + std::to_string(Constraint::UniqueId(filed))), std::string::npos)
      << closeId;
  EXPECT_EQ(closeId.find("\"hypervisorId\""), std::string::npos) << closeId;  // no client yet

  // The hypervisor confirms with "id!" status 2: the selection goes.
  f.pool->Disconnect(filed);
  EXPECT_EQ(f.pool->GetSelectionCount(), 0u);
  EXPECT_EQ(f.node.removedRequests, 1);
  // A handle the pool no longer holds cannot be closed through it.
  JSON::JOStream message;
  EXPECT_EQ(f.pool->CloseId(*getImpl(id), Client(), message), E_FAIL);
}

TEST(NodePool, AnswerForASelectionClosedWhilePendingClosesItAgain) {
  PoolFixture f;
  Criterion criterion;
  const Criterion filed = criterion;
  NodeId id;
  ASSERT_EQ(f.pool->Select(id, criterion), S_OK);
  id.Close();
  EXPECT_EQ(id.GetStatus(), 2);
  ASSERT_EQ(f.node.closeIds.size(), 1u);

  Client peer = f.Peer(9);
  f.pool->SetClient(peer, filed, UniqueName());
  ASSERT_EQ(f.node.closeIds.size(), 2u);  // closed again at once, now naming the peer
  EXPECT_NE(f.node.closeIds[1].find("\"id\":9"), std::string::npos) << f.node.closeIds[1];
  EXPECT_EQ(f.node.clearedTimeouts.size(), 1u);
}

// Closing the pool drops every selection; the owners' status callbacks run
// after the pool's lock is released (here one asks the pool a question).
TEST(NodePool, CloseDropsSelectionsAndCallsBackOutsideTheLock) {
  PoolFixture f;
  std::vector<std::size_t> countsSeen;
  NodeId a, b;
  for (NodeId* id : {&a, &b}) {
    id->OnStatusChange([&](const NodeId&, const StringView&) { countsSeen.push_back(f.pool->GetSelectionCount()); });
    ASSERT_EQ(f.pool->Select(*id, Criterion()), S_OK);
  }
  f.pool->Close();
  EXPECT_EQ(countsSeen, (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(a.GetStatus(), 2);
  EXPECT_EQ(b.GetStatus(), 2);
  NodeId c;
  EXPECT_EQ(f.pool->Select(c, Criterion()), E_FAIL);
}

TEST(NodePool, MembersHearOfTheStopAndHandlesBeginWithTheHypervisorAndPool) {
  PoolFixture f;
  Client member = f.Peer(3);
  f.pool->StopPending(member, 30);
  ASSERT_EQ(f.node.greetings.size(), 1u);
  EXPECT_EQ(f.node.greetings[0], "3 stopping {\"_\":\"callOnNodeStopping\",\"delayedTimeout\":30}");
  f.pool->StopPending(Client(), 30);  // no client, nobody to tell
  EXPECT_EQ(f.node.greetings.size(), 1u);

  BinaryWriter writer;
  f.pool->WriteHypervisorInfo(writer);
  const Binary written = writer.CreateBinary(true);
  BinaryReader reader(written);
  std::string hypervisor, pool;
  ASSERT_EQ(reader.ReadString(hypervisor), S_OK);
  ASSERT_EQ(reader.ReadString(pool), S_OK);
  EXPECT_EQ(hypervisor, "hypervisor-uid");
  EXPECT_EQ(pool, "workers");

  JSON::JOStream out;
  f.pool->Serialize(out);
  EXPECT_EQ(out.ToString(), "{\"pool\":\"workers\"}");
}

TEST(NodePool, HandleWithoutNodeRefusesEverything) {
  NodePool pool;
  NodeId id;
  MessageBalancer balancer;
  Multiplexer multiplexer;
  EXPECT_EQ(pool.Select(id, Criterion()), E_FAIL);
  EXPECT_EQ(pool.Select(id, SelectOptions()), E_FAIL);
  EXPECT_EQ(pool.CreateMessageBalancer(balancer), E_FAIL);
  EXPECT_EQ(pool.ConnectToAll(Message("a"), Message("b")), E_FAIL);
  EXPECT_EQ(pool.BroadcastBinary(Message("x"), multiplexer), E_FAIL);
  JSON::JOStream message;
  EXPECT_EQ(getImpl(pool)->CloseId(*getImpl(id), Client(), message), E_FAIL);
  BinaryWriter writer;
  getImpl(pool)->WriteHypervisorInfo(writer);
  EXPECT_EQ(writer.GetSize(), 0u);

  // Copies share the pool; assignment lets the old one go.
  NodePool copy = pool;
  EXPECT_EQ(getImpl(copy), getImpl(pool));
  copy = NodePool();
  EXPECT_NE(getImpl(copy), getImpl(pool));
}

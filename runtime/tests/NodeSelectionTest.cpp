// Selections of real nodes through a fake hypervisor: "id?" answered by
// "connect!" (or "id!"), time-outs, failures, and the refusal without
// hypervisor.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZNodePool.h"
#include "runtime/pools/QZNodePoolImpl.h"
#include "runtime/pools/QZSelectOptions.h"
#include "runtime/tests/FakeHypervisor.h"
#include "runtime/tests/NodeTestSupport.h"

using namespace QZ;
using QZTest::RecordingNode;
using QZTest::waitStatus;

namespace {

NodeSettings socketSettings() {
  NodeSettings s;
  s.SetConnectionType(ConnectionSocket).SetSocketRange("0").SetOnlyLocal();
  return s;
}

// Records status changes as "pool:status", for example "worker:1". The callback holds a pointer to
// this object, so the log must outlive the handles and pools that can still call it. The mutex
// lets the nodes' threads write while the test reads.
struct StatusLog {
  std::mutex mutex;
  std::vector<std::string> seen;
  StatusCallback Callback() {
    return [this](const NodeId& id, const StringView& pool) {
      std::lock_guard<std::mutex> g(mutex);
      seen.push_back(pool.ToString() + ":" + std::to_string(id.GetStatus()));
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(mutex);
    return seen;
  }
};

// A hypervisor and a launcher whose nodes connect to it.
struct Grid {
  // Relies on the order of the members below: the hypervisor must exist before the context takes
  // its port, and the context before the launcher takes it.
  Grid() : context(hv.Port()), launcher(context) {}
  RecordingNode* Launch(const char* pool) {
    auto* node = new RecordingNode(pool, socketSettings());
    // Null means that the launch failed or that the hypervisor gave the node no positive id. The
    // last wait is for the node's own view of the connection, so a test starts with both ends
    // connected.
    if (!launcher.Launch(*node)) return nullptr;
    if (hv.WaitForNode(pool) <= 0) return nullptr;
    node->WaitFor("hypervisorConnect", 1);
    return node;
  }
  // Runs before the members are destroyed, so hypervisor and context are still there while the
  // nodes end. The nodes are told to stop first, then waited for.
  ~Grid() {
    for (NodeImpl* n : launched) n->Stop();
    launcher.WaitAll();
  }
  QZTest::FakeHypervisor hv;
  Context context;
  NodesLauncher launcher;
  // The nodes the destructor stops. Launch does not fill it: each test assigns it after its
  // launches.
  std::vector<NodeImpl*> launched;
};

}  // namespace

TEST(NodeSelection, WithoutHypervisorNothingIsSelected) {
  Context context{Context::noHypervisor{}};
  NodesLauncher launcher(context);
  auto* node = new RecordingNode("alone", NodeSettings());
  ASSERT_TRUE(launcher.Launch(*node));
  NodePool pool;
  ASSERT_EQ(node->Connect("others", pool), S_OK);
  NodeId id;
  // The handle's implementation is remembered to show that a failed Select leaves the caller's
  // handle as it was and adds nothing to the pool's selections.
  NodeIdImpl* before = getImpl(id);
  EXPECT_EQ(pool.Select(id, Criterion()), E_FAIL);
  EXPECT_EQ(getImpl(id), before);  // no handle made
  EXPECT_EQ(getImpl(pool)->GetSelectionCount(), 0u);
  node->Stop();
  launcher.WaitAll();
}

// The hypervisor's "id!" names a connection the node already has: the
// pending handle resolves to it and what was sent meanwhile goes out.
TEST(NodeSelection, AnswerResolvesThePendingHandleToAnExistingConnection) {
  StatusLog log;  // outlives the nodes, whose pools call back when they close
  Grid grid;
  grid.hv.SetServeSelections(false);  // the test answers
  RecordingNode* worker = grid.Launch("worker");
  RecordingNode* client = grid.Launch("client");
  ASSERT_TRUE(worker && client);
  grid.launched = {getImpl(*worker), getImpl(*client)};
  const int workerId = grid.hv.WaitForNode("worker");
  const int clientId = grid.hv.WaitForNode("client");
  Engine& clientEngine = getImpl(*client)->GetEngine();
  Engine& workerEngine = getImpl(*worker)->GetEngine();
  // The connection client -> worker, as a "connect!" would have made it.
  clientEngine.LocalConnect(&workerEngine, ClientId::From(0, workerId), ClientId::From(0, workerId),
                            ClientId::From(0, clientId));

  NodePool pool;
  ASSERT_EQ(client->Connect("worker", pool), S_OK);
  NodeId id;
  id.OnStatusChange(log.Callback());
  ASSERT_EQ(pool.Select(id, Criterion::Timeout(30)), S_OK);
  // The handle is still pending, so nothing can go out yet: the message is kept and reaches the
  // worker once the handle is connected.
  ASSERT_TRUE(getImpl(id)->Send(toHeader(false, 0), Message("{\"early\":1}"), &clientEngine, SendOptions()));
  auto request = grid.hv.WaitFor("id?");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->Json().ReadStringView("pool").ToString(), "worker");
  EXPECT_EQ(request->Json().ReadInteger("timeout"), 30);
  EXPECT_EQ(id.GetStatus(), 0);

  // The answer starts as a copy of the question, which brings back the fields the node sent with
  // it. It then names hypervisor 0 and workerId, the same pair under which the connection was made
  // above, so no new connection is needed.
  JSON::JOStream answer(request->Json());
  answer.Add("_", "id!");
  answer.Add("hypervisorId", 0);
  answer.Add("id", workerId);
  ASSERT_TRUE(grid.hv.Send(clientId, answer));
  ASSERT_TRUE(waitStatus(id, 1));
  auto texts = worker->WaitFor("text", 1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].body, "{\"early\":1}");
  // Exactly one entry: the handle went from pending (0) to connected (1) once, and the callback
  // set before Select followed it.
  EXPECT_EQ(log.Get(), std::vector<std::string>{"worker:1"});
  EXPECT_FALSE(getImpl(pool)->HasPending());
}

TEST(NodeSelection, WithoutHypervisorTheNodeReachesItself) {
  Context context{Context::noHypervisor{}};
  NodesLauncher launcher(context);
  auto* node = new RecordingNode("self", NodeSettings());
  ASSERT_TRUE(launcher.Launch(*node));
  NodeId me;
  // Resolved within the call: the status is 1 at once, with no hypervisor to ask, and the text
  // sent to the handle comes back to the same node's OnText events.
  ASSERT_EQ(node->SelectMyself(me, SelectOptions()), S_OK);
  EXPECT_EQ(me.GetStatus(), 1);
  ASSERT_EQ(node->SendText(me, Message("{\"to\":\"me\"}")), S_OK);
  auto texts = node->WaitFor("text", 1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].body, "{\"to\":\"me\"}");
  node->Stop();
  launcher.WaitAll();
}

// Two selections wait in the same pool and neither is answered. Only the one with a time-out of 1
// second ends, with status 2 and a "closeId" to the hypervisor; the other must still be pending
// afterwards, so a time-out does not touch its neighbours.
TEST(NodeSelection, UnansweredSelectionTimesOutAndIsClosedThroughTheHypervisor) {
  Grid grid;
  grid.hv.SetServeSelections(false);
  RecordingNode* client = grid.Launch("client");
  ASSERT_TRUE(client);
  grid.launched = {getImpl(*client)};
  NodePool pool;
  ASSERT_EQ(client->Connect("silent", pool), S_OK);
  NodeId forever, soon;
  ASSERT_EQ(pool.Select(forever, Criterion()), S_OK);  // no time-out: waits without limit
  ASSERT_EQ(pool.Select(soon, Criterion::Timeout(1)), S_OK);
  ASSERT_TRUE(waitStatus(soon, 2));
  auto closeId = grid.hv.WaitFor("closeId");
  ASSERT_TRUE(closeId.has_value());
  EXPECT_EQ(closeId->Json().ReadStringView("pool").ToString(), "silent");
  EXPECT_EQ(forever.GetStatus(), 0);
}

TEST(NodeSelection, RefusedSelectionClosesTheHandle) {
  StatusLog log;  // outlives the nodes, whose pools call back when they close
  Grid grid;
  grid.hv.SetFailUnknownPools(true);
  RecordingNode* client = grid.Launch("client");
  ASSERT_TRUE(client);
  grid.launched = {getImpl(*client)};
  NodePool pool;
  ASSERT_EQ(client->Connect("nobody", pool), S_OK);
  NodeId id;
  id.OnStatusChange(log.Callback());
  // S_OK says only that the question was accepted for sending. The refusal arrives later and shows
  // as status 2, not as a result of Select.
  ASSERT_EQ(pool.Select(id, Criterion()), S_OK);
  ASSERT_TRUE(waitStatus(id, 2));
  // The pool's count is polled apart from the status, as the two need not change at the same
  // moment. The limit is 2000 times 10 ms, about 20 seconds.
  for (int i = 0; i < 2000 && getImpl(pool)->GetSelectionCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(getImpl(pool)->GetSelectionCount(), 0u);
  EXPECT_EQ(log.Get(), std::vector<std::string>{"nobody:2"});
}

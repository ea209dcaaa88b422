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
#include "runtime/channels/QZNodeId.h"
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

namespace {

NodeSettings socketSettings() {
  NodeSettings s;
  s.SetConnectionType(ConnectionSocket).SetSocketRange("0").SetOnlyLocal();
  return s;
}

// Waits (up to 20 s) until the handle reaches the status.
bool waitStatus(const NodeId& id, int status) {
  for (int i = 0; i < 2000; ++i) {
    if (id.GetStatus() == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return id.GetStatus() == status;
}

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
  Grid() : context(hv.Port()), launcher(context) {}
  RecordingNode* Launch(const char* pool) {
    auto* node = new RecordingNode(pool, socketSettings());
    if (!launcher.Launch(*node)) return nullptr;
    if (hv.WaitForNode(pool) <= 0) return nullptr;
    node->WaitFor("hypervisorConnect", 1);
    return node;
  }
  ~Grid() {
    for (NodeImpl* n : launched) n->Stop();
    launcher.WaitAll();
  }
  QZTest::FakeHypervisor hv;
  Context context;
  NodesLauncher launcher;
  std::vector<NodeImpl*> launched;
};

}  // namespace

TEST(NodeSelection, WithoutHypervisorNothingIsSelected) {
  Context context{Context::noHypervisor{}};
  NodesLauncher launcher(context);
  auto* node = new RecordingNode("alone", NodeSettings());
  ASSERT_TRUE(launcher.Launch(*node));
  NodePool pool;
  ASSERT_EQ(getImpl(*node)->Connect("others", pool), S_OK);
  NodeId id;
  NodeIdImpl* before = getImpl(id);
  EXPECT_EQ(pool.Select(id, Criterion()), E_FAIL);
  EXPECT_EQ(getImpl(id), before);  // no handle made
  EXPECT_EQ(getImpl(pool)->GetSelectionCount(), 0u);
  node->Stop();
  launcher.WaitAll();
}

TEST(NodeSelection, UnansweredSelectionTimesOutAndIsClosedThroughTheHypervisor) {
  Grid grid;
  grid.hv.SetServeSelections(false);
  RecordingNode* client = grid.Launch("client");
  ASSERT_TRUE(client);
  grid.launched = {getImpl(*client)};
  NodePool pool;
  ASSERT_EQ(getImpl(*client)->Connect("silent", pool), S_OK);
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
  Grid grid;
  grid.hv.SetFailUnknownPools(true);
  RecordingNode* client = grid.Launch("client");
  ASSERT_TRUE(client);
  grid.launched = {getImpl(*client)};
  NodePool pool;
  ASSERT_EQ(getImpl(*client)->Connect("nobody", pool), S_OK);
  StatusLog log;
  NodeId id;
  id.OnStatusChange(log.Callback());
  ASSERT_EQ(pool.Select(id, Criterion()), S_OK);
  ASSERT_TRUE(waitStatus(id, 2));
  for (int i = 0; i < 2000 && getImpl(pool)->GetSelectionCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(getImpl(pool)->GetSelectionCount(), 0u);
  EXPECT_EQ(log.Get(), std::vector<std::string>{"nobody:2"});
}

// Node-level uses of peers: an emission that waits for every subscriber's
// answers, and a peer handle written into a message and read back by
// another node.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "foundation/QZResult.h"
#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContext.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZNodePool.h"
#include "runtime/pools/QZNodePoolImpl.h"
#include "runtime/tests/FakeHypervisor.h"
#include "runtime/tests/NodeTestSupport.h"

using namespace QZ;
using QZTest::RecordingNode;
using QZTest::RunningEngine;
using QZTest::eventually;

namespace {

}  // namespace

// The emitter waits for every subscriber: one answers at once, the other
// keeps its request open and then goes away; its departure ends the wait,
// and the answer that did come reached the node's own callback.
TEST(EmitBinaryAndWait, WaitsForEverySubscriberAndEndsWhenOneLeaves) {
  Context context{Context::noHypervisor{}};
  NodesLauncher launcher(context);
  auto* node = new RecordingNode("publisher", NodeSettings());
  ASSERT_TRUE(launcher.Launch(*node));
  Engine& engine = getImpl(*node)->GetEngine();
  {
    RunningEngine quick, slow;
    auto [quickInNode, nodeInQuick] = QZTest::connect(engine, *quick.engine, 1, 10);
    auto [slowInNode, nodeInSlow] = QZTest::connect(engine, *slow.engine, 2, 10);
    quick.recorder.hook = [](int type, const std::string& text, Channel& channel) {
      if (type == 3) channel.AnswerText(Message(("quick:" + text).c_str()));
    };
    std::mutex held;
    std::optional<Channel> slowRequest;  // keeps the slow subscriber's answers open
    slow.recorder.hook = [&](int type, const std::string&, Channel& channel) {
      if (type != 3) return;
      std::lock_guard<std::mutex> g(held);
      slowRequest = channel;
    };
    const Message key("news");
    quick.engine->PushOutput(nodeInQuick, toHeader(false, 9), key);
    slow.engine->PushOutput(nodeInSlow, toHeader(false, 9), key);
    ASSERT_TRUE(eventually([&] { return engine.GetSubscribers().Count(key) == 2; }));

    EXPECT_EQ(node->EmitBinaryAndWait(Message("nobody"), Message("x")), S_FALSE);  // at once

    std::atomic<bool> finished{false};
    int rc = -1;
    std::thread emitter([&] {
      rc = node->EmitBinaryAndWait(key, Message("e1"));
      finished = true;
    });
    ASSERT_EQ(node->WaitFor("text", 1).size(), 1u);
    ASSERT_EQ(slow.recorder.WaitFor(1).size(), 1u);
    EXPECT_FALSE(finished.load());  // the slow subscriber has not ended its answers

    // The slow subscriber's connection is lost, as its transport reports it.
    engine.PushInput(slowInNode, toHeader(false, 1), Message("{\"_\":\"clientClosed\"}"), nullptr, nullptr);
    emitter.join();
    EXPECT_EQ(rc, S_OK);
    EXPECT_EQ(node->WaitFor("text", 1)[0].body, "quick:e1");
    EXPECT_EQ(engine.GetResultsHandlers().Size(), 0u);
    EXPECT_EQ(engine.GetSubscribers().Count(key), 1u);  // the departed subscriber's entry went with it
    std::lock_guard<std::mutex> g(held);
    slowRequest.reset();  // its end of answers now finds nothing waiting
  }
  node->Stop();
  launcher.WaitAll();
}

namespace {

NodeSettings socketSettings() {
  NodeSettings s;
  s.SetConnectionType(ConnectionSocket).SetSocketRange("0").SetOnlyLocal();
  return s;
}

struct Grid {
  Grid() : context(hv.Port()), launcher(context) {}
  RecordingNode* Launch(const char* pool) {
    auto* node = new RecordingNode(pool, socketSettings());
    if (!launcher.Launch(*node)) return nullptr;
    if (hv.WaitForNode(pool) <= 0) return nullptr;
    node->WaitFor("hypervisorConnect", 1);
    launched.push_back(getImpl(*node));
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

// A connected handle of node on a member of pool.
bool select(RecordingNode& node, const char* pool, NodeId& id) {
  NodePool p;
  if (node.Connect(pool, p) != S_OK || p.Select(id, Criterion()) != S_OK) return false;
  return eventually([&] { return id.GetStatus() == 1; });
}

}  // namespace

// The owner of a handle on the worker writes it into a message to the
// reader; the reader, which never worked with the worker's pool, reads it
// back as a pending handle of that pool, which the hypervisor resolves to
// the worker, and the reader reaches the worker through it.
TEST(NodeIdBinaryForm, TravelsInAMessageAndResolvesToTheSamePeer) {
  Grid grid;
  RecordingNode* worker = grid.Launch("worker");
  RecordingNode* owner = grid.Launch("owner");
  RecordingNode* reader = grid.Launch("reader");
  ASSERT_TRUE(worker && owner && reader);
  const int workerId = grid.hv.WaitForNode("worker");
  const int readerId = grid.hv.WaitForNode("reader");
  ASSERT_EQ(getImpl(*reader)->FindNodePool("worker"), nullptr);

  NodeId toWorker, toReader;
  ASSERT_TRUE(select(*owner, "worker", toWorker));
  ASSERT_TRUE(select(*owner, "reader", toReader));
  BinaryWriter out;
  out.WriteInt32(7);
  ASSERT_EQ(out.WriteNodeId(toWorker), S_OK);
  out.WriteInt32(8);
  ASSERT_EQ(getImpl(*owner)->SendBinary(toReader, out.CreateBinary(true), SendOptions()), S_OK);
  auto got = reader->WaitFor("binary", 1);
  ASSERT_EQ(got.size(), 1u);

  const Binary body = QZTest::binaryOf(got[0].body);
  BinaryReader in(body);
  std::int32_t before = 0, after = 0;
  NodeId read;
  ASSERT_EQ(in.ReadInt32(before), S_OK);
  ASSERT_EQ(in.ReadNodeId(read, *reader), S_OK);
  ASSERT_EQ(in.ReadInt32(after), S_OK);
  EXPECT_EQ(before, 7);
  EXPECT_EQ(after, 8);
  EXPECT_EQ(read.GetStatus(), 0);  // pending until the hypervisor resolves it
  ASSERT_NE(getImpl(*reader)->FindNodePool("worker"), nullptr);  // opened on first use

  auto ask = grid.hv.WaitFor("unserializeId", 5000, readerId);
  ASSERT_TRUE(ask.has_value());
  const JSON::JIStream json = ask->Json();
  EXPECT_EQ(json.ReadStringView("uuid").ToString(), grid.hv.Uid());
  EXPECT_EQ(json.ReadStringView("pool").ToString(), "worker");
  EXPECT_EQ(json.ReadInteger("hypervisorId"), 0);
  EXPECT_EQ(json.ReadInteger("id"), workerId);
  EXPECT_TRUE(json.Exist("uniqueId"));

  // The hypervisor's answer names the worker, to which the reader is connected.
  Engine& readerEngine = getImpl(*reader)->GetEngine();
  readerEngine.LocalConnect(&getImpl(*worker)->GetEngine(), ClientId::From(0, workerId), ClientId::From(0, workerId),
                            ClientId::From(0, readerId));
  JSON::JOStream answer(json);
  answer.Add("_", "id!");
  ASSERT_TRUE(grid.hv.Send(readerId, answer));
  ASSERT_TRUE(eventually([&] { return read.GetStatus() == 1; }));
  ASSERT_EQ(getImpl(*reader)->SendBinary(read, Message("through the read handle"), SendOptions()), S_OK);
  auto texts = worker->WaitFor("text", 1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].body, "through the read handle");
}

// What cannot be written or read leaves the writer, the pool and the
// caller's handle as they were.
TEST(NodeIdBinaryForm, RefusedFormsChangeNothing) {
  Grid grid;
  RecordingNode* node = grid.Launch("reader");
  ASSERT_TRUE(node);
  NodePool pool;
  ASSERT_EQ(node->Connect("known", pool), S_OK);

  BinaryWriter out;
  EXPECT_EQ(out.WriteNodeId(NodeId()), E_FAIL);  // a closed handle has no form
  EXPECT_EQ(out.GetSize(), 0u);

  auto form = [](const char* poolName, bool complete) {
    BinaryWriter w;
    w.WriteString("uuid");
    w.WriteString(poolName);
    if (complete) {
      w.WriteInt32(0);
      w.WriteInt32(3);
    }
    return w.CreateBinary(true);
  };
  struct Case {
    const char* what;
    Binary bytes;
  } cases[] = {
      {"ends after the pool name", form("known", false)},
      {"ends after the hypervisor id", [&] {
         BinaryWriter w;
         w.WriteString("uuid");
         w.WriteString("known");
         w.WriteInt32(0);
         return w.CreateBinary(true);
       }()},
  };
  for (auto& c : cases) {
    NodeId id;
    NodeIdImpl* before = getImpl(id);
    BinaryReader in(c.bytes);
    EXPECT_EQ(in.ReadNodeId(id, *node), E_FAIL) << c.what;
    EXPECT_EQ(getImpl(id), before) << c.what;
  }
  EXPECT_EQ(getImpl(pool)->GetSelectionCount(), 0u);
  EXPECT_EQ(grid.hv.Count("unserializeId"), 0u);
}

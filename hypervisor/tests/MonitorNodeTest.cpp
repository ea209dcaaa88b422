// The monitor node: a monitoring client that asks for messages gets binary
// records of what the nodes send, receive and say, and of the hypervisor's
// own texts, until it stops asking; records of linked hypervisors travel
// one hop only.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/header/QZHeader.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/monitoring/QZMonitorNode.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/GraphFixture.h"
#include "hypervisor/tests/NpmWebSocketPeer.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "hypervisor/tests/WiredEchoPair.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/tests/FakeHypervisor.h"
#include "runtime/tests/NodeTestSupport.h"

namespace {

using RecordReader = QZTest::MonitorRecordReader;

class MonitorNodeTest : public ::testing::Test {
 protected:
  MonitorNodeTest() : context_(std::make_shared<QZ::ContextImpl>("")), errors_(*context_) {}

  std::shared_ptr<QZ::ContextImpl> context_;
  QZTest::PublishedErrors errors_;
  QZTest::TempFolder folder_;
};

TEST_F(MonitorNodeTest, AMonitoringClientFollowsWhatTheNodesSendAndReceive) {
  QZ_REQUIRE_NPM_WS();
  QZ::HypervisorSettings settings;
  ASSERT_TRUE(QZ::getImpl(settings)->LoadFromFile(
      folder_.Write("h.json", R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,)"
                              R"("webSocketRange":"0"}})"),
      context_.get()));
  QZ::HypervisorImpl h(*context_, QZ::getImpl(settings));
  int wsPort = -1, port = -1;
  ASSERT_EQ(h.ListenOnWebSocket(wsPort), 0);
  ASSERT_EQ(h.Start(port), 0);

  std::mutex mutex;
  std::condition_variable cv;
  bool subscribed = false;
  std::vector<std::string> records;
  std::string output;
  std::thread console([&] {
    output = QZTest::runNpmWsScript(folder_.Path() + "/monitor.js", QZTest::kMonitorConsoleScript,
                                    "ws://127.0.0.1:" + std::to_string(wsPort) + " 'Store creation: s1'",
                                    [&](const std::string& line) {
                                      std::lock_guard<std::mutex> g(mutex);
                                      if (line.rfind("answer ", 0) == 0) subscribed = true;
                                      if (line.rfind("record ", 0) == 0)
                                        records.push_back(QZTest::fromHexText(line.substr(7, line.size() - 8)));
                                      cv.notify_all();
                                    });
    std::lock_guard<std::mutex> g(mutex);
    subscribed = true;  // ended: nobody waits any more
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> g(mutex);
    cv.wait_for(g, std::chrono::seconds(20), [&] { return subscribed; });
  }
  EXPECT_TRUE(h.GetInterpreter()->GetMonitor().IsRunning());
  {
    // The nodes share the hypervisor's process context, as the nodes of one
    // process do: the monitor node reaches them in process.
    QZ::Context context{context_};
    QZ::NodesLauncher launcher{context};
    QZTest::WiredEchoPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Start(launcher));
    // The records of the exchange reach the console before the store's creation below.
    std::unique_lock<std::mutex> g(mutex);
    cv.wait_for(g, std::chrono::seconds(20), [&] {
      int seen = 0;
      for (const std::string& r : records) seen += r.find("echo:ping") != std::string::npos;
      return seen >= 2;
    });
    g.unlock();
    pair.client->Stop();
    pair.server->Stop();
    launcher.WaitAll();
  }

  // The hypervisor's own texts: a hosted store comes into being.
  auto store = QZTest::FramedPeer::ConnectTo(port);
  ASSERT_TRUE(store);
  store->Send(R"({"_":"createNode","pool":"qz.local.store.s1","uuid":"u"})");
  console.join();
  EXPECT_NE(output.find("closed"), std::string::npos) << output;

  bool sent = false, received = false, created = false, nodeCreated = false, nodeDestroyed = false;
  for (const std::string& r : records) {
    RecordReader in(r);
    const std::uint8_t type = in.U8();
    const std::string node = in.Node();
    if (type == 0 && node == "client" && r.size() > 9 && r.substr(r.size() - 9) == "echo:ping") sent = true;
    if (type == 1) {
      in.U32();
      if (node == "client" && in.Node() == "server") received = true;
    }
    if (type == 4 && node == "hypervisor") {
      in.U32();
      in.U32();
      const std::uint32_t code = in.U32();
      const std::string text = in.String();
      if (text == "Store creation: s1") created = code == 0 && in.AtEnd();
      nodeCreated = nodeCreated || text.rfind("Node creation: client (index:", 0) == 0;
      nodeDestroyed = nodeDestroyed || text.rfind("Node destruction: client (index:", 0) == 0;
    }
  }
  EXPECT_TRUE(sent) << records.size() << " records";
  EXPECT_TRUE(received);
  EXPECT_TRUE(created);
  EXPECT_TRUE(nodeCreated);
  EXPECT_TRUE(nodeDestroyed);
  // The console's last "graph" had no "messages": nobody subscribes, the node ended.
  EXPECT_FALSE(h.GetInterpreter()->GetMonitor().IsRunning());
  EXPECT_EQ(h.Stop(QZ::StopOptions()), 0);
}

class MonitorFanOutTest : public ::testing::Test, public QZTest::GraphFixture {};

// A record made here reaches the local subscribers and, once each, every
// linked hypervisor with subscribers; a record that came from a link
// reaches the local subscribers only.
TEST_F(MonitorFanOutTest, RecordsTravelOneHop) {
  QZ::HypervisorInterpreter& h = Make();
  const int index =
      h.GetHypervisors().Add(QZ::HypervisorIdentifier("other", 7000, QZ::NodeUid()), nullptr, "", "", -1, false);
  const QZ::Client link = MakeClient(-2, false, false, index);
  const QZ::Client local = MakeClient(40, false);
  Engine().GetClients().Add(link);
  Engine().GetClients().Add(local);
  QZ::MonitorNode& monitor = h.GetMonitor();
  monitor.Start(h.GetContext(), local->Get());
  monitor.Start(h.GetContext(), QZ::ClientId::From(index, 12));
  monitor.Start(h.GetContext(), QZ::ClientId::From(index, 13));
  DropSent();

  monitor.EmitBinary(QZ::Message("made-here"), false);
  auto atLocal = SentWithHeaders(local);
  auto atLink = SentWithHeaders(link);
  ASSERT_EQ(atLocal.size(), 1u);
  EXPECT_EQ(atLocal[0].second, "made-here");
  EXPECT_TRUE(QZ::Header::isBinary(atLocal[0].first));
  EXPECT_EQ(QZ::Header::type(atLocal[0].first), 4);
  ASSERT_EQ(atLink.size(), 1u);  // once for both of its subscribers

  monitor.EmitBinary(QZ::Message("from-link"), true);
  EXPECT_EQ(SentWithHeaders(local).size(), 1u);
  EXPECT_TRUE(Sent(link).empty());

  // The link goes: its subscribers go with it; the local one stays.
  EXPECT_TRUE(monitor.Stop(link));
  EXPECT_EQ(monitor.GetSubscribers(), std::set<std::uint64_t>{local->Get()});
  EXPECT_FALSE(monitor.Stop(local->Get()));
  EXPECT_FALSE(monitor.IsRunning());
}

// The node descriptions of records: the hypervisor itself, a vertex, a
// client without vertex, and the full name of a node in texts.
TEST_F(MonitorFanOutTest, NodesAreDescribedByHypervisorIdAndPool) {
  QZ::HypervisorInterpreter& h = Make();
  const QZ::Client five = MakeClient(5);
  QZ::Channel none;
  h.OnText(0, five, QZ::StringView(R"({"_":"createNode","pool":"P","uuid":"u5"})"), none);
  struct Case {
    std::uint64_t id;
    std::string pool;
  };
  const Case cases[] = {{QZ::ClientId::From(0, -2), "hypervisor"},
                        {five->Get(), "P"},
                        {QZ::ClientId::From(0, 999), "A node"}};
  for (const Case& c : cases) {
    QZ::BinaryWriter out;
    h.Serialize(c.id, out, nullptr);
    RecordReader in(out.CreateStdString());
    EXPECT_EQ(in.Node(), c.pool);
    EXPECT_TRUE(in.AtEnd());
  }
  EXPECT_EQ(QZ::HypervisorInterpreter::FullName("P", "", QZ::ClientId::From(0, 7)), "P (index:7)");
  EXPECT_EQ(QZ::HypervisorInterpreter::FullName("P", "ab", QZ::ClientId::From(0, 7)), "P (identifier:ab, index:7)");
}

}  // namespace

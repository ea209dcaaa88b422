// The hypervisor as a program runs it: started from a settings file, talked
// to over its real socket port, stopped with its stop report.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/monitoring/QZHypervisorErrors.h"
#include "hypervisor/monitoring/QZRecorder.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/process/QZStopReport.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "hypervisor/tests/WiredEchoPair.h"
#include "runtime/engine/QZDelayedEvents.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZNodePool.h"
#include "runtime/tests/FakeHypervisor.h"
#include "runtime/tests/NodeTestSupport.h"
#include "runtime/tests/WiredNode.h"
#include "runtime/transport/QZFileMapping.h"

namespace {

constexpr const char* kLoopback = "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true}}";

class HypervisorProcessTest : public ::testing::Test {
 protected:
  HypervisorProcessTest() : context_(std::make_unique<QZ::ContextImpl>("")), errors_(*context_) {}

  // Settings read from text, handed to the hypervisor (which keeps its own reference).
  QZ::HypervisorSettings Settings(const std::string& text) {
    QZ::HypervisorSettings settings;
    EXPECT_TRUE(QZ::getImpl(settings)->LoadFromFile(folder_.Write("s.json", text), context_.get()));
    return settings;
  }
  // The answer to one message sent from a local socket peer.
  static std::optional<QZTest::FramedMessage> Ask(QZTest::FramedPeer& peer, const std::string& text) {
    peer.Send(text);
    return peer.Receive(10000);
  }

  std::unique_ptr<QZ::ContextImpl> context_;
  QZTest::PublishedErrors errors_;
  QZTest::TempFolder folder_;
};

TEST_F(HypervisorProcessTest, StartsFromItsSettingsFileAnswersAndStops) {
  QZTest::ScopedEnv env("QZ_HYPERVISOR_SETTINGS", folder_.Write("h.json", kLoopback));
  QZ::HypervisorImpl h(*context_, nullptr);
  int port = -1;
  ASSERT_EQ(h.Start(port), 0);
  ASSERT_GT(port, 0);
  EXPECT_EQ(h.Start(port), 1);
  EXPECT_EQ(h.Declare(port), 1);

  auto peer = QZTest::FramedPeer::ConnectTo(port);
  ASSERT_TRUE(peer);
  auto revision = Ask(*peer, "{\"_\":\"revision\"}");
  ASSERT_TRUE(revision);
  EXPECT_EQ(revision->text, "{\"answer\":428260212}");
  auto count = Ask(*peer, "{\"_\":\"nbHypervisors\"}");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Json().ReadInteger("answer"), 1);
  auto settings = Ask(*peer, "{\"_\":\"settings?\"}");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->text, kLoopback);

  // A socket peer's text may be of any size.
  auto large = Ask(*peer, "{\"_\":\"revision\",\"pad\":\"" + std::string(70000, 'x') + "\"}");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->Json().ReadInteger("answer"), 428260212);

  // A message is answered without publishing its text.
  auto later = Ask(*peer, "{\"_\":\"elasticScalability\",\"serviceTicket\":\"ST-1-secret\"}");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Json().ReadStringView("message").ToString(),
            "ElasticScalability is not defined into Hypervisor settings");
  peer->Send("{\"_\":\"bogus\",\"ticket\":\"ST-2-secret\"}");
  peer->Send("not json ST-3-secret");
  auto usage = Ask(*peer, "{\"_\":\"usage?\",\"mode\":1}");
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->Json().Exist("cumulativeUsage"));
  EXPECT_TRUE(errors_.Has("The hypervisor received a message from an unknown sender: a message \"bogus\" of"));
  EXPECT_TRUE(errors_.Has("The hypervisor received an invalid message: a message of 20 bytes"));
  EXPECT_FALSE(errors_.Has("secret"));

  EXPECT_EQ(h.Stop(QZ::StopOptions()), 0);
  EXPECT_TRUE(h.IsStopped());
}

// The keys that drive the hypervisor's own life come only from its own
// engine: a socket peer of this host that sends them is refused at once,
// and the hypervisor keeps answering, runs one loop and stops on request.
TEST_F(HypervisorProcessTest, APeerCannotDriveTheHypervisorsOwnWork) {
  QZTest::ScopedEnv env("QZ_HYPERVISOR_SETTINGS", folder_.Write("h.json", kLoopback));
  QZ::HypervisorImpl h(*context_, nullptr);
  int port = -1;
  ASSERT_EQ(h.Start(port), 0);
  QZ::DelayedEvents& events = h.GetInterpreter()->GetEngine().GetDelayedEvents();
  auto peer = QZTest::FramedPeer::ConnectTo(port);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(Ask(*peer, "{\"_\":\"revision\"}"));
  const std::size_t scheduled = events.Size();

  std::vector<std::string> keys(50, "loop");
  for (const char* key : {"pingNode", "init", "checkTimeout", "checkProcess", "stopTimeout", "timeoutForStop", "close"})
    keys.emplace_back(key);
  for (const std::string& key : keys) peer->Send("{\"_\":\"" + key + "\",\"id\":1,\"pid\":1}");
  for (const std::string& key : keys) {
    auto refused = peer->Receive(5000);
    ASSERT_TRUE(refused) << key;
    EXPECT_EQ(refused->text, "ERROR: The hypervisor refused the message \"" + key +
                                 "\" from a peer: only the hypervisor itself sends it");
  }
  auto revision = Ask(*peer, "{\"_\":\"revision\"}");
  ASSERT_TRUE(revision);
  EXPECT_EQ(revision->Json().ReadInteger("answer"), 428260212);
  // No loop or ping of the peer's was scheduled (the own loop may have moved on).
  EXPECT_LE(events.Size(), scheduled + 1);
  EXPECT_FALSE(h.IsStopped());
  EXPECT_EQ(h.Stop(QZ::StopOptions()), 0);
  EXPECT_TRUE(h.IsStopped());
}

// Nodes of a real process register with the running hypervisor and get
// their ids; a node refused at registration gets no id.
TEST_F(HypervisorProcessTest, NodesRegisterAndGetTheirIds) {
  QZTest::ScopedEnv env("QZ_HYPERVISOR_SETTINGS", folder_.Write("h.json", kLoopback));
  QZ::HypervisorImpl h(*context_, nullptr);
  int port = -1;
  ASSERT_EQ(h.Start(port), 0);
  {
    QZ::Context context{port};
    QZ::NodesLauncher launcher{context};
    auto* alpha = new QZTest::WiredNode("alpha", QZ::NodeSettings());
    auto* beta = new QZTest::WiredNode("beta", QZ::NodeSettings());
    launcher.Launch(*alpha);
    launcher.Launch(*beta);
    ASSERT_TRUE(alpha->WaitFor("hypervisorConnect"));
    ASSERT_TRUE(beta->WaitFor("hypervisorConnect"));
    const int a = getImpl(*alpha)->GetId(), b = getImpl(*beta)->GetId();
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    EXPECT_NE(a, b);
    alpha->Stop();
    beta->Stop();
    launcher.WaitAll();
  }

  // A raw peer sees the "setId" answer itself; an empty pool gets none.
  auto peer = QZTest::FramedPeer::ConnectTo(port);
  ASSERT_TRUE(peer);
  auto setId = Ask(*peer, "{\"_\":\"createNode\",\"pool\":\"gamma\",\"uuid\":\"u\"}");
  ASSERT_TRUE(setId);
  EXPECT_EQ(setId->Name(), "setId");
  EXPECT_EQ(setId->Json().ReadInteger("id"), 3);
  EXPECT_EQ(setId->Json().ReadInteger("hypervisorId"), 0);
  EXPECT_EQ(setId->Json().ReadStringView("uuid").ToString(), h.GetInterpreter()->GetUid().GetStringView().ToString());
  auto refused = QZTest::FramedPeer::ConnectTo(port);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(Ask(*refused, "{\"_\":\"createNode\",\"pool\":\"\"}"));

  EXPECT_EQ(h.Stop(QZ::StopOptions()), 0);
}

// The nodes load of this hypervisor as "load?" answers it.
double nodesLoad(QZTest::FramedPeer& peer) {
  peer.Send("{\"_\":\"load?\"}");
  const auto answer = peer.Receive(10000);
  return answer ? answer->Json().ReadDouble("nodesLoad") : -1.0;
}

// A connection that registers again stays one node of its pool: the pool's
// count moves once, and back when the connection goes.
TEST_F(HypervisorProcessTest, ARepeatedRegistrationCountsOnce) {
  QZTest::ScopedEnv env("QZ_HYPERVISOR_SETTINGS",
                        folder_.Write("h.json",
                                      "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true},"
                                      "\"processProvisioning\":{\"strategy\":\"cloud\",\"pools\":[{\"names\":[\"P\"],"
                                      "\"launcher\":{\"executable\":\"app\"},\"maxNumberOfNodesForThisHypervisor\":10}]}}"));
  QZ::HypervisorImpl h(*context_, nullptr);
  int port = -1;
  ASSERT_EQ(h.Start(port), 0);
  auto tool = QZTest::FramedPeer::ConnectTo(port);
  ASSERT_TRUE(tool);
  EXPECT_DOUBLE_EQ(nodesLoad(*tool), 0.0);
  {
    auto node = QZTest::FramedPeer::ConnectTo(port);
    ASSERT_TRUE(node);
    for (int i = 0; i < 5; ++i) {
      auto setId = Ask(*node, R"({"_":"createNode","pool":"P","uuid":"u"})");
      ASSERT_TRUE(setId);
      EXPECT_EQ(setId->Name(), "setId");
      EXPECT_EQ(setId->Json().ReadInteger("id"), 1);
    }
    EXPECT_DOUBLE_EQ(nodesLoad(*tool), 0.1);
  }
  double load = -1.0;
  for (int i = 0; i < 500 && (load = nodesLoad(*tool)) != 0.0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_DOUBLE_EQ(load, 0.0);
  EXPECT_EQ(h.Stop(QZ::StopOptions()), 0);
}

// Whether the running hypervisor's graph holds a node of the pools "busy"
// or "idle", as "nbOfNodesPerPool?" counts them.
bool hasNodes(QZTest::FramedPeer& peer) {
  peer.Send("{\"_\":\"nbOfNodesPerPool?\"}");
  const auto answer = peer.Receive(10000);
  if (!answer) return true;
  const JSON::JIStream pools = answer->Json().ReadObject("pools");
  for (const char* pool : {"busy", "idle"}) {
    const std::vector<int> counts = pools.ReadIntegers(pool);
    if (!counts.empty() && counts[0] != 0) return true;
  }
  return false;
}

bool waitForNoNodes(QZTest::FramedPeer& peer) {
  for (int i = 0; i < 500; ++i) {
    if (!hasNodes(peer)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A node that stops leaves the graph; an idle node of a provisioned pool is
// stopped by its time-out and leaves it too.
TEST_F(HypervisorProcessTest, StoppedAndIdleNodesLeaveTheGraph) {
  QZTest::ScopedEnv env("QZ_HYPERVISOR_SETTINGS",
                        folder_.Write("h.json",
                                      "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true},"
                                      "\"processServices\":{},\"processProvisioning\":{\"strategy\":\"cloud\","
                                      "\"pools\":[{\"names\":[\"idle\"],\"timeoutInSeconds\":0,"
                                      "\"minNumberOfAvailableNodesForThisHypervisor\":0}]}}"));
  QZ::HypervisorImpl h(*context_, nullptr);
  int port = -1;
  ASSERT_EQ(h.Start(port), 0);
  auto peer = QZTest::FramedPeer::ConnectTo(port);
  ASSERT_TRUE(peer);
  {
    QZ::Context context{port};
    QZ::NodesLauncher launcher{context};
    auto* busy = new QZTest::WiredNode("busy", QZ::NodeSettings());
    launcher.Launch(*busy);
    ASSERT_TRUE(busy->WaitFor("hypervisorConnect"));
    EXPECT_TRUE(hasNodes(*peer));
    busy->Stop();
    launcher.WaitAll();
    EXPECT_TRUE(waitForNoNodes(*peer));

    // Nothing ever selects this one: its time-out stops it at once.
    auto* idle = new QZTest::WiredNode("idle", QZ::NodeSettings());
    launcher.Launch(*idle);
    launcher.WaitAll();
    EXPECT_TRUE(waitForNoNodes(*peer));
  }
  EXPECT_EQ(h.Stop(QZ::StopOptions()), 0);
}

// A client node selects a pool through the hypervisor: the node of the pool
// that is there serves it at once; a selection made before any node of its
// pool exists waits and is served by the node that registers.  Each handle
// gets connected and a request through it gets the server's answer.
TEST_F(HypervisorProcessTest, AClientSelectsAPoolAndTalksToItsNode) {
  QZTest::ScopedEnv env("QZ_HYPERVISOR_SETTINGS", folder_.Write("h.json", kLoopback));
  QZ::HypervisorImpl h(*context_, nullptr);
  int port = -1;
  ASSERT_EQ(h.Start(port), 0);
  {
    QZ::Context context{port};
    QZ::NodesLauncher launcher{context};
    QZTest::WiredEchoPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Start(launcher));
    QZTest::WiredNode* const client = pair.client;
    EXPECT_EQ(client->Events("text")[0].body, "server got echo:ping");

    // Nothing of pool "late" yet: the selection waits for its first node.
    QZ::NodePool lates;
    ASSERT_EQ(client->Connect("late", lates), S_OK);
    QZ::NodeId waiting;
    ASSERT_EQ(lates.Select(waiting, QZ::Criterion::Timeout(30)), S_OK);
    auto* late = new QZTest::WiredNode("late", QZ::NodeSettings());
    launcher.Launch(*late);
    ASSERT_TRUE(QZTest::waitStatus(waiting, 1));
    EXPECT_EQ(client->SendTextAndWait(waiting, QZ::Message("echo:again")), S_OK);
    ASSERT_TRUE(client->WaitFor("text", 2));
    EXPECT_EQ(client->Events("text")[1].body, "late got echo:again");

    client->Stop();
    pair.server->Stop();
    late->Stop();
    launcher.WaitAll();
  }

  // A forwarded request for a requester this hypervisor does not know.
  auto peer = QZTest::FramedPeer::ConnectTo(port);
  ASSERT_TRUE(peer);
  auto unknown = Ask(*peer, R"({"_":"dispatch","pool":"server","origin":{"id":77,"hostname":"nowhere","port":1}})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->text, "dispatchUnknown");

  // A registered raw peer asks whether pools can be provisioned: without a
  // pool resource, never, whatever the policy.
  ASSERT_TRUE(Ask(*peer, R"({"_":"createNode","pool":"gamma","uuid":"u"})"));
  for (const int policy : {0, 1, 2}) {
    auto provisionable =
        Ask(*peer, R"({"_":"isPoolProvisionable","pool":"server","policy":)" + std::to_string(policy) + "}");
    ASSERT_TRUE(provisionable);
    EXPECT_EQ(provisionable->text, R"({"_":"isPoolProvisionable!","answer":0,"pool":"server"})");
  }
  auto counts = Ask(*peer, R"({"_":"nbOfNodesPerPool?"})");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->text, R"({"pools":{"gamma":[1,0]}})");
  EXPECT_EQ(h.Stop(QZ::StopOptions()), 0);
}

// With a logger section the hypervisor hosts its logger node: the nodes of
// its process reach it by selecting its pool.
TEST_F(HypervisorProcessTest, HostsItsLoggerNodeForTheNodesToSelect) {
  QZTest::ScopedEnv env("QZ_HYPERVISOR_SETTINGS",
                        folder_.Write("h.json",
                                      "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true},"
                                      "\"logger\":{\"level\":\"info\",\"directory\":\"" +
                                          folder_.Path() + "\"}}"));
  QZ::HypervisorImpl h(*context_, nullptr);
  int port = -1;
  ASSERT_EQ(h.Start(port), 0);
  auto* client = new QZTest::WiredNode("client", QZ::NodeSettings());
  QZ::NodeImpl* impl = getImpl(*client);
  ASSERT_GE(impl->ExecuteAsync(*context_, impl, nullptr), 0);  // a node of the hypervisor's own context
  ASSERT_TRUE(client->WaitFor("hypervisorConnect"));
  {
    QZ::NodePool loggers;
    ASSERT_EQ(impl->Connect("qz.local.logger", loggers), S_OK);  // a framework pool
    QZ::NodeId logger;
    ASSERT_EQ(loggers.Select(logger, QZ::Criterion::Timeout(30)), S_OK);
    EXPECT_TRUE(QZTest::waitStatus(logger, 1));
  }
  client->Stop();
  impl->Join();
  QZ::deleteNode(*client);
  EXPECT_FALSE(errors_.Has("logger node"));
  EXPECT_EQ(h.Stop(QZ::StopOptions()), 0);
}

// With the record file named, the hypervisor records from its start and
// writes the file when it stops.  Nodes without a process id are asked to
// report their messages; nothing is recorded while no monitoring client
// reports any, so the file holds its format byte alone.
TEST_F(HypervisorProcessTest, RecordsWhileTheRecordFileIsNamedAndWritesItAtStop) {
  QZTest::ScopedEnv settings("QZ_HYPERVISOR_SETTINGS", folder_.Write("h.json", kLoopback));
  const std::string base = folder_.Path() + "/session";
  QZTest::ScopedEnv record(QZ::Recorder::kVariable, base);
  QZ::HypervisorImpl h(*context_, nullptr);
  int port = -1;
  ASSERT_EQ(h.Start(port), 0);

  const struct {
    const char* fields;
    bool monitor;
  } cases[] = {{R"("pool":"web","uuid":"u1")", true}, {R"("pool":"app","uuid":"u2","pid":4242)", false}};
  for (const auto& c : cases) {
    auto peer = QZTest::FramedPeer::ConnectTo(port);
    ASSERT_TRUE(peer);
    auto setId = Ask(*peer, std::string(R"({"_":"createNode",)") + c.fields + "}");
    ASSERT_TRUE(setId) << c.fields;
    EXPECT_EQ(setId->Name(), "setId");
    EXPECT_EQ(setId->Json().ReadBoolean("monitor"), c.monitor) << c.fields;
    EXPECT_TRUE(Ask(*peer, R"({"_":"revision"})"));
  }
  EXPECT_FALSE(std::filesystem::exists(base + ".qzr"));

  EXPECT_EQ(h.Stop(QZ::StopOptions()), 0);
  std::ifstream file(base + ".qzr", std::ios::binary);
  ASSERT_TRUE(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), std::string(1, '\x01'));
}

TEST_F(HypervisorProcessTest, StopWritesTheStopReportAndRunReturnsTheFlags) {
  QZ::HypervisorSettings settings = Settings(kLoopback);
  QZ::HypervisorImpl h(*context_, QZ::getImpl(settings));
  int port = -1;
  ASSERT_EQ(h.Declare(port), 0);
  std::atomic<int> result{-100};
  std::thread run([&] { result = h.Run(); });

  QZ::FileMapping report;
  std::uint32_t seed = 0;
  auto* words = static_cast<std::uint32_t*>(report.Create(QZ::StopReport::kPrefix, seed, 8));
  ASSERT_NE(words, nullptr);
  // Another segment of this host with the same seed (a process's or a
  // listener's) is no stop report: the stop leaves it alone.
  QZ::FileMapping other;
  std::uint32_t otherSeed = seed;
  auto* otherWords = static_cast<std::uint32_t*>(other.Create(otherSeed, 8));
  ASSERT_NE(otherWords, nullptr);
  // An error published from another thread reaches the list through the engine.
  h.GetInterpreter()->PublishError("published from outside", false);
  auto peer = QZTest::FramedPeer::ConnectTo(port);
  ASSERT_TRUE(peer);
  peer->Send("{\"_\":\"stop\",\"stopOptions\":2,\"seed\":" + std::to_string(seed) + "}");
  run.join();
  EXPECT_EQ(result.load(), 2);
  EXPECT_EQ(__atomic_load_n(&words[0], __ATOMIC_SEQ_CST), 1u);
  EXPECT_EQ(__atomic_load_n(&words[1], __ATOMIC_SEQ_CST), 0u);
  EXPECT_EQ(__atomic_load_n(&otherWords[0], __ATOMIC_SEQ_CST), 0u);

  JSON::JOStream listed;
  std::uint64_t seen = 0;
  h.GetInterpreter()->GetErrors()->Serialize(listed, seen);
  EXPECT_NE(listed.ToString().find("published from outside"), std::string::npos);
}

// A pool defined both as distant and with a launcher (in two entries, which
// the settings file accepts) is reported when the hypervisor is made, and
// the hypervisor still starts.
TEST_F(HypervisorProcessTest, APoolBothDistantAndLaunchedIsReported) {
  QZ::HypervisorSettings settings = Settings(
      "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true},"
      "\"processProvisioning\":{\"strategy\":\"cloud\",\"pools\":["
      "{\"names\":[\"A\"],\"distant\":\"127.0.0.1:1\"},{\"names\":[\"A\",\"B\"],\"launcher\":{\"executable\":\"app\"}}]}}");
  EXPECT_FALSE(errors_.Has("mutually exclusive"));
  QZ::HypervisorImpl h(*context_, QZ::getImpl(settings));
  EXPECT_TRUE(errors_.Has("The keys distant and launcher are mutually exclusive, fix the pool: A"));
  EXPECT_FALSE(errors_.Has("fix the pool: B"));
  int port = -1;
  EXPECT_EQ(h.Start(port), 0);
  EXPECT_EQ(h.Stop(QZ::StopOptions()), 0);
}

TEST_F(HypervisorProcessTest, InvalidSettingsLeaveAStoppedHypervisor) {
  QZTest::ScopedEnv env("QZ_HYPERVISOR_SETTINGS", folder_.Path() + "/absent.json");
  QZ::HypervisorImpl h(*context_, nullptr);
  EXPECT_TRUE(errors_.Has("The hypervisor can't start because the settings are invalid"));
  int port = 0;
  EXPECT_EQ(h.Start(port), E_FAIL);
  EXPECT_EQ(h.Declare(port), E_FAIL);
  EXPECT_EQ(h.ListenOnWebSocket(port), E_FAIL);
  EXPECT_EQ(h.Run(), E_FAIL);
}

TEST_F(HypervisorProcessTest, WebSocketListenerOpensOnce) {
  QZ::HypervisorSettings settings = Settings(
      "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true,\"webSocketRange\":\"0\"}}");
  QZ::HypervisorImpl h(*context_, QZ::getImpl(settings));
  int port = -1;
  ASSERT_EQ(h.ListenOnWebSocket(port), 0);
  EXPECT_GT(port, 0);
  int again = -1;
  EXPECT_EQ(h.ListenOnWebSocket(again), 1);
  EXPECT_EQ(again, port);
}

// Start gives up when the hypervisor never becomes ready (its authentication
// node has nothing to reach), says so, and leaves it stopped.
TEST_F(HypervisorProcessTest, StartGivesUpWhenNeverReady) {
  QZ::HypervisorSettings settings =
      Settings("{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true},"
               "\"authentication\":{\"tollbayURL\":\"https://cas.example/cas\",\"useSubProcess\":true}}");
  QZ::HypervisorImpl h(*context_, QZ::getImpl(settings));
  h.SetReadyTimeout(0.5);
  int port = -1;
  EXPECT_EQ(h.Start(port), E_ABORT);
  EXPECT_TRUE(errors_.Has("The hypervisor did not become ready within"));
  EXPECT_TRUE(h.IsStopped());
}

TEST_F(HypervisorProcessTest, StopMessageForms) {
  QZ::StopOptions wait(4);
  wait.SetTimeout(30);
  EXPECT_EQ(QZ::HypervisorImpl::StopMessage(wait), "{\"_\":\"stop\",\"stopOptions\":4,\"waitProcessesTimeout\":30}");
  QZ::StopOptions delayed(20);
  delayed.SetTimeout(5);
  EXPECT_EQ(QZ::HypervisorImpl::StopMessage(delayed), "{\"_\":\"stop\",\"delayedTimeout\":5,\"stopOptions\":20}");
  EXPECT_EQ(QZ::HypervisorImpl::StopMessage(QZ::StopOptions(8)), "{\"_\":\"stop\",\"stopOptions\":8}");
}

// A launcher that watched the hypervisor and is gone stops it in order,
// with a status that says so, instead of ending the whole process.
TEST_F(HypervisorProcessTest, VanishedLauncherStopsTheHypervisorWithAFailure) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  QZTest::ScopedEnv launcher("ZXQTR_PID", std::to_string(child));
  QZ::HypervisorSettings settings = Settings(kLoopback);
  QZ::HypervisorImpl h(*context_, QZ::getImpl(settings));
  EXPECT_EQ(h.Run(), E_ABORT);
  EXPECT_TRUE(errors_.Has("is gone"));
  EXPECT_TRUE(h.IsStopped());
}

}  // namespace

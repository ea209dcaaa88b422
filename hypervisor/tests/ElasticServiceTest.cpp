// The elastic-scalability service as a hypervisor runs it: a stand-in
// program put on PATH under the service's name is started for the service
// pool, hears the load, answers the operator's actions through the
// hypervisor, and a service that keeps failing is stopped by process
// supervision.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/json/QZJIStream.h"
#include "hypervisor/elastic/QZElasticScalability.h"
#include "hypervisor/grid/QZHypervisorsInfo.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/remote/QZController.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/LinkRecorder.h"
#include "hypervisor/tests/RunningHypervisor.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZStopOptions.h"
#include "runtime/tests/FakeHypervisor.h"
#include "runtime/tests/NodeTestSupport.h"
#include "runtime/transport/QZIPC.h"
#include "runtime/transport/QZOutputs.h"

namespace {

using QZTest::parseJson;

const std::string kStandIn = std::string(QZ_BINARY_DIR) + "/bin/QZElasticServiceStandIn";

// PATH with dir in front for the test's scope, put back afterwards.
class PathFront {
 public:
  explicit PathFront(const std::string& dir) {
    const char* old = std::getenv("PATH");
    if (old) old_ = old;
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathFront() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class ElasticServiceTest : public ::testing::Test {
 protected:
  ElasticServiceTest()
      : context_(std::make_unique<QZ::ContextImpl>("")),
        errors_(*context_),
        launcher_("ZXQTR_PID", std::to_string(::getpid())),  // a fast loop, watched by this process
        log_(folder_.Path() + "/service.log"),
        logEnv_("QZ_ELASTIC_STANDIN_LOG", log_) {}

  static constexpr const char* kOrdinary =
      R"({"hypervisorSettingsVersion":2,"group":"eu","network":{"onlyLocalConnection":true},
          "elasticScalability":{"pool":"p","function":"f","version":4,"updateInSeconds":1}})";

  // The hypervisor of settings (by default of group "eu" with the ordinary
  // arrangement); the service's program is service (a path) under the
  // service's name.
  void Start(const std::string& service, const std::string& settings = kOrdinary) {
    const std::string bin = folder_.Path() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(service, bin + "/" + QZ::ElasticScalability::kServiceProgram);
    path_ = std::make_unique<PathFront>(bin);
    settingsEnv_ = std::make_unique<QZTest::ScopedEnv>(
        "QZ_HYPERVISOR_SETTINGS",
        folder_.Write("h.json", settings));
    h_ = std::make_unique<QZ::HypervisorImpl>(*context_, nullptr);
    ASSERT_EQ(h_->Start(port_), 0);
    peer_ = QZTest::FramedPeer::ConnectTo(port_);
    ASSERT_TRUE(peer_);
  }
  void TearDown() override {
    peer_.reset();
    if (h_) h_->Stop(QZ::StopOptions());
    h_.reset();
  }
  JSON::JIStream Ask(const std::string& text) {
    peer_->Send(text);
    const std::optional<QZTest::FramedMessage> answer = peer_->Receive(10000);
    EXPECT_TRUE(answer) << text;
    return answer ? answer->Json() : JSON::JIStream();
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits (bounded) until the log holds part count times.
  bool WaitLog(const std::string& part, int count, int ms = 15000) {
    for (int waited = 0; waited < ms; waited += 50) {
      const std::string text = Log();
      int found = 0;
      for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
      if (found >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  QZTest::TempFolder folder_;
  std::unique_ptr<QZ::ContextImpl> context_;
  QZTest::PublishedErrors errors_;
  QZTest::ScopedEnv launcher_;
  std::string log_;
  QZTest::ScopedEnv logEnv_;
  std::unique_ptr<PathFront> path_;
  std::unique_ptr<QZTest::ScopedEnv> settingsEnv_;
  std::unique_ptr<QZ::HypervisorImpl> h_;
  std::unique_ptr<QZTest::FramedPeer> peer_;
  int port_ = -1;
};

TEST_F(ElasticServiceTest, TheServiceHearsTheLoadAndAnswersTheOperator) {
  Start(kStandIn);
  // Started by identifier for the group, with the section's arguments and the settings file.
  ASSERT_TRUE(WaitLog("\"load!\"", 1)) << Log();
  const std::string text = Log();
  EXPECT_NE(text.find("args: eu " + std::to_string(::getpid()) + " 4 p f 0 " + folder_.Path() + "/h.json"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"rollingUpgradeIsRunning\":false"), std::string::npos) << text;

  // The service's scaling operation and its error reach the status answer once.
  JSON::JIStream status;
  for (int tries = 0; tries < 100; ++tries) {
    status = Ask(R"({"_":"elasticScalability","action":"-status"})");
    if (status.Exist("errors")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(status.ReadBoolean("responsive"));
  EXPECT_EQ(status.ReadStringView("status").ToString(), "running");
  EXPECT_EQ(status.ReadInteger("count"), 1);
  EXPECT_EQ(status.ReadStringView("type").ToString(), "Service controller");
  EXPECT_TRUE(status.ReadBoolean("expBackoff"));
  EXPECT_EQ(status.ReadObjects("errors").size(), 1u);  // kept once, though the hypervisor hears it too
  EXPECT_FALSE(Ask(R"({"_":"elasticScalability","action":"-status"})").Exist("errors"));  // drained

  const JSON::JIStream graph = Ask(R"({"_":"graph","scalability":true})");
  const std::vector<JSON::JIStream> history = graph.ReadObjects("scalability");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].ReadStringView("vmInstanceId").ToString(), "vm-1");
  EXPECT_EQ(history[0].ReadStringView("result").ToString(), "Succeeded at ");
  EXPECT_EQ(history[0].ReadDouble("responseTime"), 2.5);
  EXPECT_EQ(graph.ReadStringView("scalabilityStatus").ToString(), "running");

  // A stop closes the service's connection (the stand-in ends) and holds
  // until a start, which brings the service back at once.
  EXPECT_EQ(Ask(R"({"_":"elasticScalability","action":"-stop"})").ReadStringView("status").ToString(), "stopped");
  ASSERT_TRUE(WaitLog("disconnected", 1)) << Log();
  const JSON::JIStream stopped = Ask(R"({"_":"elasticScalability","action":"-status"})");
  EXPECT_EQ(stopped.ReadStringView("status").ToString(), "stopped");
  EXPECT_EQ(stopped.ReadInteger("count"), 1);
  EXPECT_FALSE(stopped.Exist("responsive"));
  EXPECT_EQ(Ask(R"({"_":"elasticScalability","action":"-start"})").ReadStringView("status").ToString(), "running");
  EXPECT_TRUE(WaitLog("args:", 2)) << Log();
  EXPECT_TRUE(WaitLog("\"load!\"", 2)) << Log();
  // Without the section the other arrangement says so.
  const JSON::JIStream from0 = Ask(R"({"_":"elasticScalabilityFrom0","action":"-status"})");
  EXPECT_EQ(from0.ReadStringView("message").ToString(),
            "ElasticScalabilityFrom0 is not defined into Hypervisor settings");
}

// A start after a stop reaches the service at the next loop, however long
// the update period.
TEST_F(ElasticServiceTest, AStartAfterAStopConnectsAtTheNextLoop) {
  Start(kStandIn, R"({"hypervisorSettingsVersion":2,"group":"eu","network":{"onlyLocalConnection":true},
    "elasticScalability":{"pool":"p","updateInSeconds":1000}})");
  EXPECT_EQ(Ask(R"({"_":"elasticScalability","action":"-stop"})").ReadStringView("status").ToString(), "stopped");
  EXPECT_FALSE(WaitLog("args:", 1, 1000));
  EXPECT_EQ(Ask(R"({"_":"elasticScalability","action":"-start"})").ReadStringView("status").ToString(), "running");
  EXPECT_TRUE(WaitLog("args:", 1)) << Log();
}

// A request for a pool of a group that has no machine makes the from-zero
// service hear the group.
TEST_F(ElasticServiceTest, ARequestForAPoolOfAnEmptyGroupAsksTheFromZeroService) {
  Start(kStandIn, R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true},
    "elasticScalabilityFrom0":{"version":3,"updateInSeconds":1,"groups":[{"group":"gpu","pools":["render"]}]}})");
  ASSERT_TRUE(WaitLog("args: _from0 " + std::to_string(::getpid()) + " 3 -startFrom0 " + folder_.Path() + "/h.json", 1))
      << Log();
  auto node = QZTest::FramedPeer::ConnectTo(port_);
  ASSERT_TRUE(node);
  node->Send(R"({"_":"createNode","hostname":"h","pool":"asker","uuid":"00000000-0000-0000-0000-000000000001"})");
  // Asked again until the client reached the service.
  bool heard = false;
  for (int tries = 0; tries < 100 && !heard; ++tries) {
    node->Send(R"({"_":"id?","pool":"render"})");
    heard = WaitLog(R"({"_":"load!","group":"gpu"})", 1, 200);
  }
  EXPECT_TRUE(heard) << Log();
  const JSON::JIStream status = Ask(R"({"_":"elasticScalabilityFrom0","action":"-status"})");
  EXPECT_TRUE(status.ReadBoolean("responsive"));
  EXPECT_EQ(status.ReadStringView("status").ToString(), "running");
  EXPECT_EQ(Ask(R"({"_":"elasticScalability","action":"-status"})").ReadStringView("message").ToString(),
            "ElasticScalability is not defined into Hypervisor settings");
}

using ElasticLinkIPC = QZTest::KeepingLinkIPC;

// Without a service connection: the client's history and errors, the
// operator's actions relayed to the grid, and the grid's own messages
// refused from anyone else.
TEST_F(ElasticServiceTest, TheClientKeepsItsHistoryClassifiesErrorsAndRelaysActions) {
  Start(kStandIn, R"({"hypervisorSettingsVersion":2,"group":"eu","network":{"onlyLocalConnection":true},
    "elasticScalability":{"pool":"p","updateInSeconds":1000}})");
  Ask(R"({"_":"revision"})");  // "init", which starts the client node, was handled before
  QZ::ClientToElasticScalabilityNode* client = h_->GetInterpreter()->GetElastic().GetClient();
  ASSERT_NE(client, nullptr);
  QZ::Channel none;
  for (int i = 0; i <= 100; ++i)
    client->OnText(QZ::StringView(R"({"_":"requestScalability","requestTime":)" + std::to_string(i) +
                                  R"(,"diff":-1,"vmInstanceId":"vm"})"),
                   none);
  const std::vector<QZ::HistoryScalability> history = client->GetHistory();
  ASSERT_EQ(history.size(), 100u);
  EXPECT_EQ(history.front().requestTime, 100.0);
  EXPECT_EQ(history.back().requestTime, 1.0);

  // Each error text gives its type once, with the error list; a failed start
  // of the service's program also fails the newest operation.
  struct ErrorCase {
    const char* text;
    const char* type;
    bool expBackoff;
  };
  const ErrorCase cases[] = {
      {"Terminate ZEVuzuvivUzavarezozo now", "KVX function unresponsive", false},
      {"Too many failed attempts", "Service controller", true},
      {"Java return code is 3", "Service controller", false},
      {"anything else", "KVX function", false},
  };
  for (const ErrorCase& c : cases) {
    peer_->Send(std::string(R"({"_":"publishError","fromZEVuzuvivUzavarezozo":true,"message":")") + c.text + "\"}");
    const JSON::JIStream status = Ask(R"({"_":"elasticScalability","action":"-status"})");
    EXPECT_EQ(status.ReadStringView("status").ToString(), "error") << c.text;
    EXPECT_EQ(status.ReadStringView("message").ToString(),
              "ElasticScalability process is not connected to its Hypervisor");
    EXPECT_EQ(status.ReadStringView("type").ToString(), c.type) << c.text;
    EXPECT_EQ(status.ReadBoolean("expBackoff"), c.expBackoff) << c.text;
    EXPECT_EQ(status.ReadObjects("errors").size(), 1u) << c.text;
  }
  EXPECT_EQ(client->GetHistory().front().result, QZ::ResultScalability::failed);
  EXPECT_EQ(client->GetHistory().front().message, "Java return code is 3");

  // The grid's operation is taken over only when newer.
  EXPECT_TRUE(client->UpdateLastOperation(parseJson(R"({"zivudOp":{"time":10,"action":1}})")));
  EXPECT_FALSE(client->UpdateLastOperation(parseJson(R"({"zivudOp":{"time":5,"action":0}})")));
  EXPECT_FALSE(client->IsRunning());
  const JSON::JIStream stopped = Ask(R"({"_":"elasticScalability","action":"-status"})");
  EXPECT_EQ(stopped.ReadStringView("status").ToString(), "stopped");

  // A start goes to the linked hypervisors with the operation and this
  // hypervisor as the service's host.
  auto* ipc = new ElasticLinkIPC;
  QZ::Client link(QZ::ClientId::From(0, 0), ipc);
  QZ::HypervisorsInfo& table = h_->GetInterpreter()->GetHypervisors();
  const int index = table.Add(QZ::HypervisorIdentifier("far", 9, QZ::NodeUid()), nullptr, "eu", "vm-9", 1, false);
  table.SetHypervisor(index, link, parseJson("{}"), QZ::NodeUid());
  EXPECT_EQ(Ask(R"({"_":"elasticScalability","action":"-start"})").ReadStringView("status").ToString(), "running");
  ASSERT_TRUE(QZTest::eventually([&] { return !ipc->WithKey("dispatch_elasticScalability").empty(); }));
  const JSON::JIStream relayed = parseJson(ipc->WithKey("dispatch_elasticScalability").front());
  EXPECT_EQ(relayed.ReadStringView("action").ToString(), "-start");
  EXPECT_EQ(relayed.ReadObject("zivudOp").ReadInteger("action"), 0);
  EXPECT_GT(relayed.ReadObject("zivudOp").ReadDouble("time"), 10.0);
  EXPECT_EQ(relayed.ReadUint32("port"), h_->GetInterpreter()->GetIdentifier().GetPort());
  EXPECT_EQ(relayed.ReadInteger("distantId"), index);
  EXPECT_TRUE(client->IsRunning());

  // A rolling upgrade with no connected from-zero client does nothing here
  // but still starts on the linked hypervisors; the command gets no answer.
  peer_->Send(R"({"_":"elasticScalability","action":"-rollingUpgrade","newPodDefVersion":"v7"})");
  ASSERT_TRUE(QZTest::eventually([&] { return !ipc->WithKey("rollingUpgradeStart").empty(); }));
  EXPECT_EQ(parseJson(ipc->WithKey("rollingUpgradeStart").front()).ReadStringView("newPodDefVersion").ToString(),
            "v7");
  EXPECT_TRUE(ipc->WithKey("rollingUpgradeStatus").empty());

  // The grid's messages from a peer that is not a linked hypervisor.
  for (const char* key : {"dispatch_elasticScalability", "dispatch_elasticScalability_answer", "requestScaleFrom0",
                          "rollingUpgradeStart", "rollingUpgradeStatus"}) {
    peer_->Send(std::string(R"({"_":")") + key + R"(","action":"-stop","running":true,"newPodDefVersion":"v9"})");
    const std::optional<QZTest::FramedMessage> refused = peer_->Receive(10000);
    ASSERT_TRUE(refused) << key;
    EXPECT_EQ(refused->text.rfind("ERROR: The hypervisor refused the message", 0), 0u) << refused->text;
  }
  EXPECT_TRUE(client->IsRunning());
  EXPECT_FALSE(h_->GetInterpreter()->GetElastic().GetRollingUpgrade().IsRunning());
}

// Both sections: two private service pools and two clients, whose records
// both reach a monitoring answer (the from-zero status is the one kept).
TEST_F(ElasticServiceTest, BothArrangementsHaveTheirPoolAndClient) {
  Start(kStandIn, R"({"hypervisorSettingsVersion":2,"group":"eu","network":{"onlyLocalConnection":true},
    "elasticScalability":{"pool":"p","updateInSeconds":1000},
    "elasticScalabilityFrom0":{"updateInSeconds":1000,"groups":[{"group":"gpu","pools":["render"]}]}})");
  const JSON::JIStream pools = Ask(R"({"_":"nbOfNodesPerPool?"})").ReadObject("pools");
  EXPECT_EQ(pools.ReadIntegers("rw_elasticscalabilityeu"), (std::vector<int>{0, 1}));
  EXPECT_EQ(pools.ReadIntegers("rw_elasticscalability_from0"), (std::vector<int>{0, 1}));
  EXPECT_EQ(Ask(R"({"_":"elasticScalability","action":"-stop"})").ReadStringView("status").ToString(), "stopped");
  const JSON::JIStream graph = Ask(R"({"_":"graph","scalability":true})");
  EXPECT_TRUE(graph.Exist("scalability"));
  EXPECT_TRUE(graph.Exist("scalabilityFrom0"));
  EXPECT_EQ(graph.ReadStringView("scalabilityStatus").ToString(), "running");
  EXPECT_FALSE(Ask(R"({"_":"graph"})").Exist("scalability"));
}

// Two linked hypervisors of one group: the one without the service relays
// the operator's stop to the one that hosts it and answers with its answer;
// the link carries the last operation to a hypervisor that links later.
TEST_F(ElasticServiceTest, AStopOnAnotherHypervisorOfTheGroupIsRelayedToTheServicesHost) {
  Start(kStandIn);
  ASSERT_TRUE(WaitLog("\"load!\"", 1)) << Log();

  // The other hypervisors of the group never start the service themselves.
  const std::string member = R"({"hypervisorSettingsVersion":2,"group":"eu","network":{"onlyLocalConnection":true},
        "elasticScalability":{"pool":"p","version":4,"updateInSeconds":1000}})";
  const auto id = [](int port) { return R"({"hostname":"127.0.0.1","port":)" + std::to_string(port) + "}"; };
  const auto linkToHost = [&](const QZTest::RunningHypervisor& other) {
    other.Ask(R"({"_":"link","links":[)" + id(other.port) + "," + id(port_) + R"(],"linkto":)" + id(port_) +
              R"(,"myself":)" + id(other.port) + "}");
  };
  QZTest::RunningHypervisor second;
  ASSERT_NO_FATAL_FAILURE(second.Start(folder_.Write("h2.json", member)));
  linkToHost(second);
  ASSERT_TRUE(QZTest::eventually([&] { return second.Ask(R"({"_":"graph"})").find("rw_elasticscalabilityeu") !=
                                              std::string::npos; }));

  const JSON::JIStream stopped = parseJson(second.Ask(R"({"_":"elasticScalability","action":"-stop"})"));
  EXPECT_EQ(stopped.ReadStringView("status").ToString(), "stopped");
  EXPECT_FALSE(stopped.Exist("_"));
  EXPECT_TRUE(WaitLog("disconnected", 1)) << Log();
  // The host took the stop over.
  EXPECT_EQ(Ask(R"({"_":"elasticScalability","action":"-status"})").ReadStringView("status").ToString(), "stopped");
  second.hypervisor->Stop(QZ::StopOptions());

  // A third hypervisor of the group learns the stop when it links.
  QZTest::RunningHypervisor third;
  ASSERT_NO_FATAL_FAILURE(third.Start(folder_.Write("h3.json", member)));
  linkToHost(third);
  EXPECT_TRUE(QZTest::eventually(
      [&] { return !third.hypervisor->GetInterpreter()->GetElastic().GetClient()->IsRunning(); }));
  third.hypervisor->Stop(QZ::StopOptions());
}

TEST_F(ElasticServiceTest, AServiceThatKeepsFailingIsStopped) {
  const std::string failing = folder_.Write("failing.sh", "exit 1\n");
  ::chmod(failing.c_str(), 0755);
  // With authentication on: the stop comes from the hypervisor's own engine.
  Start(failing, R"({"hypervisorSettingsVersion":2,"group":"eu","network":{"onlyLocalConnection":true},
    "authentication":{"tollbayURL":"https://cas.example/cas","timeoutInSeconds":30},
    "elasticScalability":{"pool":"p","function":"f","version":4,"updateInSeconds":1}})");
  // Five failed starts within a minute: process supervision stops the service.
  JSON::JIStream status;
  for (int tries = 0; tries < 300; ++tries) {
    status = Ask(R"({"_":"elasticScalability","action":"-status"})");
    if (status.ReadStringView("status").ToString() == "stopped") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status.ReadStringView("status").ToString(), "stopped");
  EXPECT_EQ(status.ReadInteger("count"), 1);
  EXPECT_TRUE(errors_.Has("exited 5 times in 60 seconds"));
}

}  // namespace

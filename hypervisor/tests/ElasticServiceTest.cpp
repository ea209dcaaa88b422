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
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/json/QZJIStream.h"
#include "hypervisor/elastic/QZElasticScalability.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZStopOptions.h"
#include "runtime/tests/FakeHypervisor.h"

namespace {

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

  // The hypervisor of group "eu" with the ordinary arrangement; the
  // service's program is service (a path) under the service's name.
  void Start(const std::string& service) {
    const std::string bin = folder_.Path() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(service, bin + "/" + QZ::ElasticScalability::kServiceProgram);
    path_ = std::make_unique<PathFront>(bin);
    settingsEnv_ = std::make_unique<QZTest::ScopedEnv>(
        "QZ_HYPERVISOR_SETTINGS",
        folder_.Write("h.json", R"({"hypervisorSettingsVersion":2,"group":"eu","network":{"onlyLocalConnection":true},
          "elasticScalability":{"pool":"p","function":"f","version":4,"updateInSeconds":1}})"));
    h_ = std::make_unique<QZ::HypervisorImpl>(*context_, nullptr);
    int port = -1;
    ASSERT_EQ(h_->Start(port), 0);
    peer_ = QZTest::FramedPeer::ConnectTo(port);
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

TEST_F(ElasticServiceTest, AServiceThatKeepsFailingIsStopped) {
  const std::string failing = folder_.Write("failing.sh", "exit 1\n");
  ::chmod(failing.c_str(), 0755);
  Start(failing);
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

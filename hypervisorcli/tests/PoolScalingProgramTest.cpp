// A provisioned pool as users run one: QZHypervisor started from a settings
// file whose pool launcher is the QZPoolNode program.  A client's request
// for the pool starts a node process that answers it; the idle node is
// stopped after the pool's time-out; a pool's minimum is started by the
// hypervisor on its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/remote/QZController.h"
#include "loggernode/tests/QZProgramTestSupport.h"
#include "runtime/node/QZStopOptions.h"

namespace {

namespace fs = std::filesystem;
using QZ::testing::Program;

const std::string kHypervisor = std::string(QZ_BINARY_DIR) + "/bin/QZHypervisor";
const std::string kPoolNode = std::string(QZ_BINARY_DIR) + "/bin/QZPoolNode";

class PoolScalingProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_poolscaling_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (port_ != 0) QZ::HypervisorImpl::Stop(port_, QZ::StopOptions());
    programs_.clear();
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // The hypervisor with one pool "echo" whose nodes are QZPoolNode servers
  // named by their process; pool holds the pool's further keys.
  int StartHypervisor(const std::string& pool) {
    std::ofstream(Path("h.json"))
        << R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":0},)"
        << R"("processProvisioning":{"strategy":"linearDistribution","pools":[{"names":["echo"],)"
        << R"("launcher":{"executable":")" << kPoolNode << R"( serve <QZ_POOL>","redirectOutput":")"
        << Path("node-<QZ_DATE>.txt") << "\"}" << pool << "}]}}";
    hypervisor_ = Start(kHypervisor, {"start", Path("h.json")}, "hypervisor.txt", {"WBS_QTR_TMP=" + dir_.string()});
    const std::string marker = "Listening on socket port '";
    if (!hypervisor_->WaitForStderr(marker, 20000)) return 0;
    const std::string out = hypervisor_->Stderr();
    port_ = std::atoi(out.c_str() + out.find(marker) + marker.size());
    return port_;
  }
  Program* Ask(const std::string& text, const std::string& output) {
    return Start(kPoolNode, {"ask", "echo", text, "-timeout", "20"}, output,
                 {"QZ_HYPERVISOR_PORT=" + std::to_string(port_)});
  }
  // The hypervisor's count of registered nodes of the pool; -1 on failure.
  int Nodes() const {
    std::string answer;
    if (QZ::Controller::SendMessageAndWait(QZ::HypervisorImpl::GetHypervisorUrl(port_),
                                           QZ::Message("{\"_\":\"nbOfNodesPerPool?\"}"), &answer, true, 10000) != 0)
      return -1;
    JSON::JIStream json;
    if (!json.Parse(answer.c_str(), false)) return -1;
    const std::vector<int> counts = json.ReadObject("pools").ReadIntegers("echo");
    return counts.empty() ? 0 : counts[0];
  }
  // Waits (bounded) until the pool counts n nodes.
  bool WaitNodes(int n, int ms) {
    for (int waited = 0; waited < ms; waited += 100) {
      if (Nodes() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  Program* Start(const std::string& exe, const std::vector<std::string>& args, const std::string& output,
                 const std::vector<std::string>& env) {
    programs_.push_back(std::make_unique<Program>(exe, args, Path(output), env, dir_.string()));
    EXPECT_TRUE(programs_.back()->Started()) << exe;
    return programs_.back().get();
  }

  fs::path dir_;
  int port_ = 0;
  Program* hypervisor_ = nullptr;
  std::vector<std::unique_ptr<Program>> programs_;
};

TEST_F(PoolScalingProgramTest, ARequestStartsANodeThatAnswersAndTheIdleNodeIsStopped) {
  ASSERT_GT(StartHypervisor(R"(,"timeoutInSeconds":2)"), 0) << hypervisor_->Stderr();
  EXPECT_EQ(Nodes(), 0);
  Program* client = Ask("ping", "client.txt");
  EXPECT_EQ(client->Wait(20000), 0) << client->Stderr() << hypervisor_->Stderr();
  EXPECT_NE(client->Stderr().find(" got ping\n"), std::string::npos) << client->Stderr();
  EXPECT_EQ(Nodes(), 1);
  // The node served its request and idles: after the pool's time-out the
  // hypervisor stops it.
  EXPECT_TRUE(WaitNodes(0, 20000)) << hypervisor_->Stderr();
}

TEST_F(PoolScalingProgramTest, APoolsMinimumIsStartedAndKept) {
  ASSERT_GT(StartHypervisor(R"(,"minNumberOfNodesForThisHypervisor":2)"), 0) << hypervisor_->Stderr();
  EXPECT_TRUE(WaitNodes(2, 20000)) << hypervisor_->Stderr();
  Program* client = Ask("hello", "client.txt");
  EXPECT_EQ(client->Wait(20000), 0) << client->Stderr();
  EXPECT_NE(client->Stderr().find(" got hello\n"), std::string::npos) << client->Stderr();
  EXPECT_EQ(Nodes(), 2);  // served by one of them: nothing more started
}

}  // namespace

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
  // named by their process (or run executable); pool holds the pool's
  // further keys, env the hypervisor's further variables.
  int StartHypervisor(const std::string& pool, const std::string& executable = kPoolNode + " serve <QZ_POOL>",
                      std::vector<std::string> env = {}) {
    std::ofstream(Path("h.json"))
        << R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":0},)"
        << R"("processProvisioning":{"strategy":"linearDistribution","pools":[{"names":["echo"],)"
        << R"("launcher":{"executable":")" << executable << R"(","redirectOutput":")"
        << Path("node-<QZ_DATE>.txt") << "\"}" << pool << "}]}}";
    env.push_back("WBS_QTR_TMP=" + dir_.string());
    hypervisor_ = Start(kHypervisor, {"start", Path("h.json")}, "hypervisor.txt", env);
    const std::string marker = "Listening on socket port '";
    if (!hypervisor_->WaitForStderr(marker, 20000)) return 0;
    const std::string out = hypervisor_->Stderr();
    port_ = std::atoi(out.c_str() + out.find(marker) + marker.size());
    return port_;
  }
  Program* Ask(const std::string& text, const std::string& output, const std::string& timeout = "20") {
    return Start(kPoolNode, {"ask", "echo", text, "-timeout", timeout}, output,
                 {"QZ_HYPERVISOR_PORT=" + std::to_string(port_)});
  }
  // A launcher that notes each of its runs in runs.txt and ends at once with status.
  std::string Launcher(int status) {
    std::ofstream(Path("launcher.sh")) << "echo run >> '" << Path("runs.txt") << "'\nexit " << status << "\n";
    return "/bin/sh " + Path("launcher.sh");
  }
  int Runs() const {
    std::ifstream in(Path("runs.txt"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // The hypervisor's graph (with its placeholders of launched processes).
  std::string Graph() const {
    std::string answer;
    QZ::Controller::SendMessageAndWait(QZ::HypervisorImpl::GetHypervisorUrl(port_),
                                       QZ::Message("{\"_\":\"graph\"}"), &answer, true, 10000);
    return answer;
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

// A pool whose node processes end before their node registers (failing or
// not) keeps its minimum only within bounds: each such end removes the
// process's placeholder, the relaunches for the minimum back off, and after
// five in a row the minimum is given up, once and said so; a request for
// the pool starts a node again.  The launcher variable names this test,
// which makes the back-off base half a second.
TEST_F(PoolScalingProgramTest, AMinimumWhoseProcessesEndBeforeRegisteringBacksOffAndIsGivenUp) {
  const std::string given = "gives up the minimum of nodes of the pool 'echo'";
  for (const int status : {1, 0}) {
    SCOPED_TRACE("launcher status " + std::to_string(status));
    fs::remove(Path("runs.txt"));
    ASSERT_GT(StartHypervisor(R"(,"minNumberOfNodesForThisHypervisor":1)", Launcher(status),
                              {"ZXQTR_PID=" + std::to_string(::getpid())}),
              0)
        << hypervisor_->Stderr();
    // 0.5 + 1 + 2 + 4 s of back-off between the five launches.
    ASSERT_TRUE(hypervisor_->WaitForStderr(given, 60000)) << hypervisor_->Stderr();
    EXPECT_EQ(Runs(), 5);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(Runs(), 5);
    const std::string out = hypervisor_->Stderr();
    EXPECT_EQ(out.find(given), out.rfind(given)) << out;
    // No placeholder of an ended process holds the pool.
    EXPECT_EQ(Graph().find("\"echo\""), std::string::npos) << Graph();

    // A request starts one again; its process ends too, which the request
    // hears well before its own time-out.
    const auto begin = std::chrono::steady_clock::now();
    Program* client = Ask("hi", "client" + std::to_string(status) + ".txt", "30");
    EXPECT_EQ(client->Wait(60000), 2) << client->Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    EXPECT_GE(Runs(), 6);
    QZ::HypervisorImpl::Stop(port_, QZ::StopOptions());
    EXPECT_EQ(hypervisor_->Wait(20000), 0);
    port_ = 0;
  }
}

}  // namespace

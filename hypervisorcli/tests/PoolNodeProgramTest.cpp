// A hypervisor, server nodes and client nodes, each in a process of its own
// as users run them: QZHypervisor started from a settings file on loopback,
// QZPoolNode servers of one pool and QZPoolNode clients that find them
// through the hypervisor, send a request and read the answer.  The
// hypervisor is stopped by the remote stop command, and its nodes with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/remote/QZController.h"
#include "loggernode/tests/QZProgramTestSupport.h"
#include "runtime/tests/FakeHypervisor.h"

namespace {

namespace fs = std::filesystem;
using QZ::testing::Program;

const std::string kHypervisor = std::string(QZ_BINARY_DIR) + "/bin/QZHypervisor";
const std::string kPoolNode = std::string(QZ_BINARY_DIR) + "/bin/QZPoolNode";
constexpr const char* kSettings =
    "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true,\"socketPort\":0}}";
constexpr const char* kPool = "echo";

class PoolNodeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_poolnode_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    programs_.clear();  // kills what is still running
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Starts the hypervisor and waits until it listens; its port, 0 on failure.
  int StartHypervisor() {
    std::ofstream(Path("h.json")) << kSettings;
    hypervisor_ = Start(kHypervisor, {"start", Path("h.json")}, "hypervisor.txt", {"WBS_QTR_TMP=" + dir_.string()});
    const std::string marker = "Listening on socket port '";
    if (!hypervisor_->WaitForStderr(marker, 20000)) return 0;
    const std::string out = hypervisor_->Stderr();
    port_ = std::atoi(out.c_str() + out.find(marker) + marker.size());
    return port_;
  }
  // A QZPoolNode process talking to the hypervisor.
  Program* PoolNode(const std::vector<std::string>& args, const std::string& output) {
    return Start(kPoolNode, args, output, {"QZ_HYPERVISOR_PORT=" + std::to_string(port_)});
  }
  // A server of the pool, once registered with the hypervisor; null otherwise.
  Program* Server(const std::string& name) {
    Program* p = PoolNode({"serve", kPool, "-name", name}, name + ".txt");
    servers_.push_back(p);
    return p->WaitForStderr("Serving pool '" + std::string(kPool) + "' as '" + name + "'", 20000) ? p : nullptr;
  }
  // The hypervisor's count of registered nodes of the pool, asked by a
  // remote command; -1 when the command fails.
  int NodesOfPool(const std::string& pool) const {
    std::string answer;
    if (QZ::Controller::SendMessageAndWait(QZ::HypervisorImpl::GetHypervisorUrl(port_),
                                           QZ::Message("{\"_\":\"nbOfNodesPerPool?\"}"), &answer, true, 10000) != 0)
      return -1;
    JSON::JIStream json;
    if (!json.Parse(answer.c_str(), false)) return -1;
    const std::vector<int> counts = json.ReadObject("pools").ReadIntegers(pool.c_str());
    return counts.empty() ? 0 : counts[0];
  }
  // Stops the hypervisor by the remote command, waiting for its report.
  int StopHypervisor() { return QZ::HypervisorImpl::Stop(port_, QZ::StopOptions(QZ::StopOptions::kWaitProcesses)); }
  // The stop command succeeds, and the hypervisor and every server still
  // running end with status 0: the servers stop with their hypervisor.
  void ExpectAllStop() {
    EXPECT_EQ(StopHypervisor(), 0);
    EXPECT_EQ(hypervisor_->Wait(20000), 0) << hypervisor_->Stderr();
    for (Program* server : servers_) {
      if (server->Wait(0) == 128 + SIGKILL) continue;  // killed by the test
      EXPECT_EQ(server->Wait(20000), 0) << server->Stderr();
    }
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
  std::vector<Program*> servers_;
  std::vector<std::unique_ptr<Program>> programs_;
};

TEST_F(PoolNodeProgramTest, ServerRegistersAndStopsWithItsHypervisor) {
  ASSERT_GT(StartHypervisor(), 0) << hypervisor_->Stderr();
  ASSERT_TRUE(Server("s1")) << programs_.back()->Stderr();
  ExpectAllStop();
  // Nothing listens there any more.
  EXPECT_EQ(StopHypervisor(), 1);
}

TEST_F(PoolNodeProgramTest, ClientGetsTheAnswerOfAServerOfThePool) {
  ASSERT_GT(StartHypervisor(), 0) << hypervisor_->Stderr();
  ASSERT_TRUE(Server("s1"));
  Program* client = PoolNode({"ask", kPool, "ping"}, "client.txt");
  EXPECT_EQ(client->Wait(15000), 0) << client->Stderr();
  EXPECT_NE(client->Stderr().find("s1 got ping\n"), std::string::npos) << client->Stderr();
  ExpectAllStop();
}

TEST_F(PoolNodeProgramTest, ClientWaitsForAServerThatStartsLater) {
  ASSERT_GT(StartHypervisor(), 0) << hypervisor_->Stderr();
  Program* client = PoolNode({"ask", kPool, "ping", "-timeout", "15"}, "client.txt");
  ASSERT_TRUE(client->WaitForStderr("Selecting a node of pool 'echo'", 10000)) << client->Stderr();
  // The request waits at the hypervisor until a node of the pool registers.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(client->Wait(0), -1);
  ASSERT_TRUE(Server("late"));
  EXPECT_EQ(client->Wait(15000), 0) << client->Stderr();
  EXPECT_NE(client->Stderr().find("late got ping\n"), std::string::npos) << client->Stderr();
  ExpectAllStop();
}

TEST_F(PoolNodeProgramTest, SuccessiveSelectionsReachBothServers) {
  ASSERT_GT(StartHypervisor(), 0) << hypervisor_->Stderr();
  ASSERT_TRUE(Server("a"));
  ASSERT_TRUE(Server("b"));
  EXPECT_EQ(NodesOfPool(kPool), 2);
  Program* client = PoolNode({"ask", kPool, "ping", "-count", "4"}, "client.txt");
  EXPECT_EQ(client->Wait(15000), 0) << client->Stderr();
  const std::string out = client->Stderr();
  EXPECT_NE(out.find("a got ping\n"), std::string::npos) << out;
  EXPECT_NE(out.find("b got ping\n"), std::string::npos) << out;
  ExpectAllStop();
}

TEST_F(PoolNodeProgramTest, SelectionWithoutServerFailsWithinItsTimeout) {
  ASSERT_GT(StartHypervisor(), 0) << hypervisor_->Stderr();
  Program* client = PoolNode({"ask", kPool, "ping", "-timeout", "1"}, "client.txt");
  // One second of time-out, checked by the hypervisor's loop: well within 8 s.
  EXPECT_EQ(client->Wait(8000), 2) << client->Stderr();
  EXPECT_NE(client->Stderr().find("ERROR: no node of pool 'echo' was selected"), std::string::npos)
      << client->Stderr();
  ExpectAllStop();
}

// A hypervisor that never answers the selection (nor ends it) does not
// hold the client for good: it gives up after the time-out and a grace.
TEST_F(PoolNodeProgramTest, ASelectionNeverAnsweredEndsAfterItsTimeout) {
  QZTest::FakeHypervisor silent;
  silent.SetServeSelections(false);
  port_ = silent.Port();
  ASSERT_GT(port_, 0);
  Program* client = PoolNode({"ask", kPool, "ping", "-timeout", "1"}, "client.txt");
  ASSERT_TRUE(silent.WaitFor("id?", 20000));
  EXPECT_EQ(client->Wait(60000), 2) << client->Stderr();
  EXPECT_NE(client->Stderr().find("ERROR: no node of pool 'echo' was selected"), std::string::npos)
      << client->Stderr();
}

TEST_F(PoolNodeProgramTest, ServerKilledInTheMiddleOfARequestFailsIt) {
  ASSERT_GT(StartHypervisor(), 0) << hypervisor_->Stderr();
  Program* server = Server("s1");
  ASSERT_TRUE(server);
  Program* client = PoolNode({"ask", kPool, "hold"}, "client.txt");
  ASSERT_TRUE(server->WaitForStderr("Holding a request", 10000)) << client->Stderr();
  server->Signal(SIGKILL);
  EXPECT_EQ(server->Wait(5000), 128 + SIGKILL);
  // The lost connection ends the request well before its 10 s time-out.
  EXPECT_EQ(client->Wait(8000), 3) << client->Stderr();
  EXPECT_NE(client->Stderr().find("ERROR: the request to pool 'echo' got no answer"), std::string::npos)
      << client->Stderr();
  // The hypervisor has removed the server from its graph (its lost
  // connection may reach the hypervisor a moment after the client's).
  int left = NodesOfPool(kPool);
  for (int tries = 0; left != 0 && tries < 300; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = NodesOfPool(kPool);
  }
  EXPECT_EQ(left, 0);
  ExpectAllStop();
}

TEST_F(PoolNodeProgramTest, HeldRequestEndsAtTheClientsTimeoutAndTheServerStopsWithItsHypervisor) {
  ASSERT_GT(StartHypervisor(), 0) << hypervisor_->Stderr();
  Program* server = Server("s1");
  ASSERT_TRUE(server);
  Program* client = PoolNode({"ask", kPool, "hold", "-timeout", "1"}, "client.txt");
  EXPECT_EQ(client->Wait(8000), 3) << client->Stderr();
  EXPECT_NE(client->Stderr().find("ERROR: the request to pool 'echo' got no answer within 1 s (-timeout)\n"),
            std::string::npos)
      << client->Stderr();
  // The held request leaves the server serving, and it stops with its
  // hypervisor, saying why.
  Program* again = PoolNode({"ask", kPool, "ping"}, "again.txt");
  EXPECT_EQ(again->Wait(15000), 0) << again->Stderr();
  ExpectAllStop();
  // Its stop notice, or the closed connection when no notice came first.
  const std::string err = server->Stderr();
  EXPECT_TRUE(err.find("The hypervisor stopped: 's1' stops serving pool 'echo'\n") != std::string::npos ||
              err.find("The hypervisor went away (its connection closed): 's1' stops serving pool 'echo'\n") !=
                  std::string::npos)
      << err;
}

TEST_F(PoolNodeProgramTest, MistakesAreNamedBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string first;  // the first line of the standard error
  };
  const std::vector<Case> cases = {
      {{"serve", "echo", "-bogus"}, {}, "ERROR: unknown option '-bogus'"},
      {{"serve", "echo", "-name"}, {}, "ERROR: the option -name needs a value"},
      {{"serve", ""}, {}, "ERROR: the pool name is empty"},
      {{"serve", "qz.hidden"}, {}, "ERROR: the pool name 'qz.hidden' begins with \"qz.\", which the framework keeps for its own pools"},
      {{"ask", "echo", "hi", "-count", "0"}, {}, "ERROR: -count must be a whole number from 1 to 1000000, found '0'"},
      {{"ask", "echo", "hi", "-timeout", "2s"}, {}, "ERROR: -timeout must be a whole number from 1 to 1000000, found '2s'"},
      {{"ask", "echo"}, {}, "ERROR: ask needs a pool name and a text"},
      {{"frobnicate"}, {}, "ERROR: unknown command 'frobnicate' (serve or ask)"},
      {{"ask", "echo", "hi"}, {"QZ_HYPERVISOR_PORT="},
       "ERROR: QZ_HYPERVISOR_PORT is not set: export QZ_HYPERVISOR_PORT=<the port of a running hypervisor>"},
      {{"serve", "echo"}, {"QZ_HYPERVISOR_PORT=1"},
       "ERROR: the node of pool 'echo' did not start: no hypervisor answers at QZ_HYPERVISOR_PORT=1 (start one with "
       "QZHypervisor start, or fix the port)"},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    Program* p = Start(kPoolNode, c.args, "mistake.txt", c.env);
    EXPECT_EQ(p->Wait(20000), 1) << what << "\n" << p->Stderr();
    const std::string err = p->Stderr();
    EXPECT_EQ(err.substr(0, err.find('\n')), c.first) << what;
  }
  // Help on request: the usage on standard output, status 0.
  Program help(kPoolNode, {"--help"}, Path("help-err.txt"), {}, dir_.string(), Path("help-out.txt"));
  EXPECT_EQ(help.Wait(10000), 0);
  EXPECT_EQ(help.Stdout().rfind("Usage:\n  QZPoolNode serve <pool> [-name text]\n", 0), 0u) << help.Stdout();
  EXPECT_EQ(help.Stderr(), "");
}

// The line of a command's output that holds its JSON answer, empty when none.
std::string jsonLine(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("{", 0) == 0) return line;
  return std::string();
}

TEST_F(PoolNodeProgramTest, GraphAndStopCommandsReadAndStopTheHypervisor) {
  ASSERT_GT(StartHypervisor(), 0) << hypervisor_->Stderr();
  ASSERT_TRUE(Server("s1"));
  const std::string port = std::to_string(port_);
  Program* graph = Start(kHypervisor, {"graph", port}, "graph.txt", {});
  EXPECT_EQ(graph->Wait(20000), 0) << graph->Stderr();
  JSON::JIStream answer;
  ASSERT_TRUE(answer.Parse(jsonLine(graph->Stderr()).c_str(), false)) << graph->Stderr();
  std::vector<std::string> pools;
  for (const JSON::JIStream& node : answer.ReadObjects("nodes")) pools.push_back(node.ReadStringView("pool").ToString());
  // The server is listed; the command's own internal sender is not.
  EXPECT_EQ(pools, std::vector<std::string>{kPool}) << graph->Stderr();
  EXPECT_EQ(answer.ReadUint32("port"), static_cast<std::uint32_t>(port_));

  Program* stop = Start(kHypervisor, {"stop", port}, "stop.txt", {});
  EXPECT_EQ(stop->Wait(20000), 0) << stop->Stderr();
  EXPECT_EQ(hypervisor_->Wait(20000), 0) << hypervisor_->Stderr();
  EXPECT_EQ(servers_[0]->Wait(20000), 0) << servers_[0]->Stderr();

  // Nothing listens there any more: both commands fail.
  for (const char* command : {"graph", "stop"}) {
    Program* late = Start(kHypervisor, {command, port}, std::string(command) + "-late.txt", {});
    EXPECT_NE(late->Wait(20000), 0) << command << ": " << late->Stderr();
  }
}

}  // namespace

// Monitoring across a grid as users run it: two QZHypervisor processes on
// 127.0.0.2 and 127.0.0.3 linked by the link command, a monitoring console
// (the npm package ws) on the first one's WebSocket port, and QZPoolNode
// processes on the second: the console gets one graph answer per
// hypervisor, and the records of the second hypervisor's nodes one hop away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hypervisor/tests/NpmWebSocketPeer.h"
#include "loggernode/tests/QZProgramTestSupport.h"

namespace {

namespace fs = std::filesystem;
using QZ::testing::Program;

const std::string kGridBin = std::string(QZ_BINARY_DIR) + "/bin";

class MonitorGridProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_monitorgrid_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    programs_.clear();  // kills what still runs
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::vector<std::string> Env() const {
    const char* path = ::getenv("PATH");
    return {"PATH=" + kGridBin + ":" + (path ? path : "/usr/bin:/bin"), "ZXQTR_PID=" + std::to_string(::getpid())};
  }
  Program* Start(const std::vector<std::string>& args, const std::string& output, std::vector<std::string> env,
                 const std::string& exe = kGridBin + "/QZHypervisor") {
    programs_.push_back(std::make_unique<Program>(exe, args, Path(output), env, dir_.string()));
    EXPECT_TRUE(programs_.back()->Started()) << exe;
    return programs_.back().get();
  }
  // The port printed after marker by p, 0 when it does not come.
  static int PortAfter(Program* p, const std::string& marker) {
    if (!p->WaitForStderr(marker, 20000)) return 0;
    const std::string out = p->Stderr();
    return std::atoi(out.c_str() + out.find(marker) + marker.size());
  }
  Program* Hypervisor(const std::string& name, const std::string& address, const std::vector<std::string>& extra) {
    std::ofstream(Path(name + ".json")) << R"({"hypervisorSettingsVersion":2,"network":{"privateIP":")" << address
                                        << R"(","socketPort":0}})";
    std::vector<std::string> args = {"start", Path(name + ".json")};
    args.insert(args.end(), extra.begin(), extra.end());
    return Start(args, name + ".txt", Env());
  }

  fs::path dir_;
  std::vector<std::unique_ptr<Program>> programs_;
};

TEST_F(MonitorGridProgramTest, RecordsOfALinkedHypervisorReachTheConsole) {
  QZ_REQUIRE_NPM_WS();
  Program* a = Hypervisor("a", "127.0.0.2", {"-listenOnWebSocket", "0"});
  Program* b = Hypervisor("b", "127.0.0.3", {});
  const int pa = PortAfter(a, "Listening on socket port '");
  const int pb = PortAfter(b, "Listening on socket port '");
  const int ws = PortAfter(a, "Listening on websocket port '");
  ASSERT_GT(pa, 0) << a->Stderr();
  ASSERT_GT(pb, 0) << b->Stderr();
  ASSERT_GT(ws, 0) << a->Stderr();
  Program link(kGridBin + "/QZHypervisor", {"link", std::to_string(pa), "127.0.0.3:" + std::to_string(pb)},
               Path("link.txt"), Env(), dir_.string());
  ASSERT_EQ(link.Wait(60000), 0) << link.Stderr();

  const std::vector<std::string> nodeEnv = {"QZ_HYPERVISOR_PORT=" + std::to_string(pb)};
  Program* server = Start({"serve", "echo", "-name", "s1"}, "server.txt", nodeEnv, kGridBin + "/QZPoolNode");
  ASSERT_TRUE(server->WaitForStderr("Serving pool 'echo'", 20000)) << server->Stderr();

  std::vector<std::string> answers, records;
  std::mutex mutex;
  std::string output;
  std::thread console([&] {
    output = QZTest::runNpmWsScript(Path("console.js"), QZTest::kMonitorConsoleScript,
                                    "ws://127.0.0.2:" + std::to_string(ws) + " grid-ping",
                                    [&](const std::string& line) {
                                      std::lock_guard<std::mutex> g(mutex);
                                      if (line.rfind("answer ", 0) == 0) answers.push_back(line.substr(7));
                                      if (line.rfind("record ", 0) == 0)
                                        records.push_back(QZTest::fromHexText(line.substr(7, line.size() - 8)));
                                    });
  });
  // Both hypervisors answered (b first, relayed by a): b's nodes now report.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mutex);
      if (answers.size() >= 2) break;
    }
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Each ask is a new node that reports from its registration on.
  for (int i = 0; i < 3; ++i) {
    Program ask(kGridBin + "/QZPoolNode", {"ask", "echo", "grid-ping"}, Path("ask.txt"), nodeEnv, dir_.string());
    EXPECT_EQ(ask.Wait(20000), 0) << ask.Stderr();
    std::lock_guard<std::mutex> g(mutex);
    bool seen = false;
    for (const std::string& r : records) seen = seen || r.find("grid-ping") != std::string::npos;
    if (seen) break;
  }
  console.join();
  ASSERT_EQ(answers.size(), 2u) << output;
  EXPECT_NE(answers[0].find("\"id\":1"), std::string::npos) << answers[0];  // b, by its index on a
  EXPECT_NE(answers[1].find("\"id\":0"), std::string::npos) << answers[1];
  bool fromB = false;
  for (const std::string& r : records) {
    if (r.find("grid-ping") == std::string::npos) continue;
    QZTest::MonitorRecordReader in(r);
    in.U8();
    std::string owner;
    in.Node(&owner);
    fromB = fromB || owner.find("127.0.0.3") != std::string::npos;
  }
  EXPECT_TRUE(fromB) << output;
}

}  // namespace

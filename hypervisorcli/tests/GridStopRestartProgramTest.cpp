// restart and stop on a grid of two real hypervisors, on 127.0.0.2 and
// 127.0.0.3, linked by the link command: a restarted hypervisor comes back
// linked, and a stopped one leaves the other alone in its grid.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/remote/QZController.h"
#include "hypervisorcli/tests/GridLinks.h"
#include "loggernode/tests/QZProgramTestSupport.h"
#include "tests/fixtures/QZFreePort.h"

namespace {

namespace fs = std::filesystem;
using QZ::testing::Program;
using QZ::testing::readFile;

const std::string kGridBin = std::string(QZ_BINARY_DIR) + "/bin";
const std::string kGridExe = kGridBin + "/QZHypervisor";

class GridStopRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_gridstop_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (const std::string& pidFile : {Path("a.pid"), Path("b.pid")}) {
      const int pid = std::atoi(readFile(pidFile).c_str());
      if (pid > 0 && QZ::isProcessRunning(pid)) ::kill(pid, SIGKILL);
    }
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // QZHypervisor on the PATH: the hypervisors start it to repair links.
  std::vector<std::string> Env() const {
    const char* path = ::getenv("PATH");
    return {"PATH=" + kGridBin + ":" + (path ? path : "/usr/bin:/bin")};
  }
  struct Outcome {
    int status;
    std::string out;
  };
  Outcome Command(const std::vector<std::string>& args) {
    Program p(kGridExe, args, Path("command.txt"), Env(), dir_.string());
    EXPECT_TRUE(p.Started());
    const int status = p.Wait(60000);
    return {status, p.Stderr()};
  }
  // A detached hypervisor at address:port with a pid file name.pid.
  void Hypervisor(const std::string& name, const std::string& address, int port) {
    std::ofstream(Path(name + ".json")) << R"({"hypervisorSettingsVersion":2,"network":{"privateIP":")" << address
                                        << R"(","socketPort":)" << port << "}}";
    const Outcome started = Command({"start", Path(name + ".json"), "-detach", "-p", Path(name + ".pid")});
    ASSERT_EQ(started.status, 0) << started.out;
  }
  static std::vector<std::string> Links(int port) { return QZTest::hypervisorLinks(port); }
  static bool WaitFor(const std::function<bool()>& done, int ms) { return QZTest::waitUntil(done, ms); }
  int Pid(const std::string& name) const { return std::atoi(readFile(Path(name + ".pid")).c_str()); }

  fs::path dir_;
};

TEST_F(GridStopRestartTest, RestartAndStopOnAGridOfTwo) {
  const int pa = QZTest::freeLoopbackPort(), pb = QZTest::freeLoopbackPort();
  const std::string a = std::to_string(pa), b = std::to_string(pb);
  Hypervisor("a", "127.0.0.2", pa);
  Hypervisor("b", "127.0.0.3", pb);
  const Outcome link = Command({"link", a, "127.0.0.3:" + b});
  ASSERT_EQ(link.status, 0) << link.out;
  ASSERT_TRUE(WaitFor([&] { return Links(pb) == std::vector<std::string>{"127.0.0.2:" + a}; }, 20000));

  // b restarts from its own command line, with its link to a.
  const int oldB = Pid("b");
  const Outcome restart = Command({"restart", b});
  EXPECT_EQ(restart.status, 0) << restart.out;
  EXPECT_NE(Pid("b"), oldB);
  EXPECT_TRUE(WaitFor([&] { return !QZ::isProcessRunning(oldB); }, 20000));
  EXPECT_TRUE(WaitFor([&] { return Links(pb) == std::vector<std::string>{"127.0.0.2:" + a}; }, 20000))
      << Links(pb).front();
  EXPECT_TRUE(WaitFor([&] { return Links(pa) == std::vector<std::string>{"127.0.0.3:" + b}; }, 20000));

  // a stops: b hears that it is wanted, and is left on its own.
  const int oldA = Pid("a");
  EXPECT_EQ(Command({"stop", a}).status, 0);
  EXPECT_TRUE(WaitFor([&] { return !QZ::isProcessRunning(oldA); }, 20000));
  EXPECT_TRUE(WaitFor([&] { return Links(pb).empty(); }, 20000));
  EXPECT_EQ(Command({"stopIfNoNodes", b}).status, 0);
  EXPECT_TRUE(WaitFor([&] { return !QZ::isProcessRunning(Pid("b")); }, 20000));
}

}  // namespace

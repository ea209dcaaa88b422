// QZHypervisor restart run as a user runs it, against real hypervisors and a
// fake one whose answers a test chooses: the remote form that relaunches the
// hypervisor's own command line, the local form that stops, ends the process
// of the pid file and starts again, and their exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/header/QZMessage.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/remote/QZController.h"
#include "loggernode/tests/QZProgramTestSupport.h"
#include "runtime/tests/FakeHypervisor.h"
#include "tests/fixtures/QZFreePort.h"

namespace {

namespace fs = std::filesystem;
using QZ::testing::Program;
using QZ::testing::readFile;

const std::string kHypervisorExe = std::string(QZ_BINARY_DIR) + "/bin/QZHypervisor";

class RestartProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_restart_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (int pid : started_)
      if (pid > 0 && QZ::isProcessAlive(pid)) ::kill(pid, SIGKILL);
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  struct Run {
    int status;
    std::string out;
  };
  // In dir (the test's folder when empty), without QZ_HYPERVISOR_PORT.
  Run Command(const std::vector<std::string>& args, const std::string& dir = "") {
    Program p(kHypervisorExe, args, Path("cmd.txt"), {"QZ_HYPERVISOR_PORT="}, dir.empty() ? dir_.string() : dir);
    EXPECT_TRUE(p.Started());
    const int status = p.Wait(60000);
    return {status, p.Stderr()};
  }
  static bool Answers(int port) {
    std::string answer;
    return QZ::Controller::SendMessageAndWait(QZ::HypervisorImpl::GetHypervisorUrl(port),
                                              QZ::Message("{\"_\":\"revision\"}"), &answer, false, 10000) == 0;
  }
  static bool WaitDead(int pid, int ms = 20000) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (!QZ::isProcessRunning(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Whether the pid file holds pid alone, as scripts read it.
  bool PidFileNames(const std::string& name, int pid) const {
    return readFile(Path(name)) == std::to_string(pid) + "\n";
  }
  // The lines of the stamp file beside a pid file: the pid, then the start
  // of its process.
  std::pair<std::string, std::string> StampLines(const std::string& name) const {
    std::istringstream text(readFile(Path(name + ".start")));
    std::string pid, start;
    std::getline(text, pid);
    std::getline(text, start);
    return {pid, start};
  }
  // The files of the folder whose names begin with prefix.
  std::vector<std::string> Files(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
  }

  fs::path dir_;
  std::vector<int> started_;  // processes the test started that may outlive it
};

// "restart port" asks the hypervisor for its command line, stops it and runs
// that line again; a detached start returns once the new hypervisor listens.
TEST_F(RestartProgramTest, RemoteRestartRunsTheHypervisorsOwnCommandLineAgain) {
  const std::string port = std::to_string(QZTest::freeLoopbackPort());
  const Run started = Command({"start", port, "-detach", "-p", Path("hv.pid")});
  ASSERT_EQ(started.status, 0) << started.out;
  const int first = std::atoi(readFile(Path("hv.pid")).c_str());
  started_.push_back(first);
  ASSERT_GT(first, 0);

  const Run restart = Command({"restart", port});
  EXPECT_EQ(restart.status, 0) << restart.out;
  const int second = std::atoi(readFile(Path("hv.pid")).c_str());
  started_.push_back(second);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(WaitDead(first));
  EXPECT_TRUE(Answers(std::stoi(port)));
  EXPECT_EQ(Command({"stop", port}).status, 0);
  EXPECT_TRUE(WaitDead(second));
}

// A remote restart run from another directory relaunches the hypervisor as
// it was started: its settings, pid and output files and the program itself
// were named relative to the directory of the start.  The new hypervisor
// runs detached, also when the old one ran in the foreground: the restart
// returns once it listens.
TEST_F(RestartProgramTest, RemoteRestartFromElsewhereRelaunchesAsStarted) {
  const int portA = QZTest::freeLoopbackPort();
  const std::string port = std::to_string(portA);
  fs::create_directories(Path("w"));
  fs::create_directories(Path("other"));
  std::ofstream(Path("w/hv.json")) << R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,)"
                                   << R"("socketPort":)" << port << "}}";
  fs::create_symlink(kHypervisorExe, Path("w/QZHypervisor"));
  auto restartFromElsewhere = [&](int oldPid) {
    const Run restart = Command({"restart", port}, Path("other"));
    EXPECT_EQ(restart.status, 0) << restart.out;
    const int newPid = std::atoi(readFile(Path("w/hv.pid")).c_str());
    started_.push_back(newPid);
    EXPECT_GT(newPid, 0);
    EXPECT_NE(newPid, oldPid);
    EXPECT_TRUE(QZ::isProcessRunning(newPid));
    EXPECT_TRUE(Answers(portA));
    EXPECT_FALSE(fs::exists(Path("other/hv.log")));
    return newPid;
  };

  // Detached, by a relative program path, its output in a file.
  {
    Program start("./QZHypervisor", {"start", "hv.json", "-detach", "-p", "hv.pid", "-o", "hv.log"}, Path("a.txt"),
                  {}, Path("w"));
    ASSERT_EQ(start.Wait(60000), 0) << start.Stderr();
  }
  const int first = std::atoi(readFile(Path("w/hv.pid")).c_str());
  started_.push_back(first);
  const int second = restartFromElsewhere(first);
  EXPECT_TRUE(WaitDead(first));
  const std::string log = readFile(Path("w/hv.log"));
  EXPECT_NE(log.find("Listening on socket port '" + port + "'"), log.rfind("Listening on socket port '" + port + "'"))
      << log;
  EXPECT_EQ(Command({"stop", port}).status, 0);
  EXPECT_TRUE(WaitDead(second));

  // In the foreground: its start command ends, the new one goes on.
  Program foreground(kHypervisorExe, {"start", "hv.json", "-p", "hv.pid"}, Path("f.txt"), {}, Path("w"));
  ASSERT_TRUE(foreground.WaitForStderr("Listening on socket port", 20000)) << foreground.Stderr();
  const int third = restartFromElsewhere(foreground.Pid());
  EXPECT_EQ(foreground.Wait(20000), 0) << foreground.Stderr();
  EXPECT_EQ(Command({"stop", port}).status, 0);
  EXPECT_TRUE(WaitDead(third));
}

// "restart port -p file" stops the hypervisor and starts a new one in its
// place, keeping the old pid and output files under a time suffix.  A pid
// file whose process is not the hypervisor that wrote it (its pid was given
// to another program, or to a hypervisor started later) kills nothing.
TEST_F(RestartProgramTest, LocalRestartKillsOnlyTheHypervisorOfItsPidFile) {
  const int portA = QZTest::freeLoopbackPort();
  const std::string port = std::to_string(portA);
  Program a(kHypervisorExe, {"start", port, "-p", Path("hv.pid"), "-o", Path("hv.out")}, Path("a.txt"), {},
            dir_.string());
  ASSERT_TRUE(a.Started());
  for (int i = 0; i < 1000 && !fs::exists(Path("hv.pid")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Answers(portA));
  // The pid alone in the pid file, as scripts read it; the process's start beside it.
  EXPECT_TRUE(PidFileNames("hv.pid", a.Pid())) << readFile(Path("hv.pid"));
  const auto [stampPid, startLine] = StampLines("hv.pid");
  EXPECT_EQ(stampPid, std::to_string(a.Pid()));
  EXPECT_EQ(startLine.rfind("started=", 0), 0u) << startLine;

  // Files whose pid was given to another process: two written before their
  // processes started (the file is older), and one written by the
  // hypervisor a, whose pid a hypervisor started later holds now.
  Program sleeper("/bin/sleep", {"30"}, Path("sleep.txt"), {}, dir_.string());
  Program later(kHypervisorExe, {"start", "0"}, Path("later.txt"), {}, dir_.string());
  ASSERT_TRUE(later.WaitForStderr("Listening on socket port", 20000)) << later.Stderr();
  struct Stranger {
    const Program* process;
    std::string startLine;
    int fileAgeS;
  };
  for (const Stranger& other : {Stranger{&sleeper, "", 10}, Stranger{&later, "", 10}, Stranger{&later, startLine, 0}}) {
    std::ofstream(Path("other.pid")) << other.process->Pid() << "\n";
    fs::remove(Path("other.pid.start"));
    if (!other.startLine.empty())
      std::ofstream(Path("other.pid.start")) << other.process->Pid() << "\n" << other.startLine << "\n";
    fs::last_write_time(Path("other.pid"), fs::file_time_type::clock::now() - std::chrono::seconds(other.fileAgeS));
    // No hypervisor at the first target: nothing to stop, and nothing killed.
    Program r(kHypervisorExe, {"restart", std::to_string(QZTest::freeLoopbackPort()), "-p", Path("other.pid"),
                               "-o", Path("other.out")},
              Path("r.txt"), {}, dir_.string());
    EXPECT_TRUE(r.WaitForStderr("is not the hypervisor that wrote that file: it is not killed", 20000))
        << r.Stderr();
    EXPECT_TRUE(QZ::isProcessRunning(other.process->Pid()));
  }
  EXPECT_EQ(Command({"stop", "0"}).status, 1);  // nothing was disturbed on the side

  // The real one: stopped, its files kept aside, and a new hypervisor in its place.
  Program r(kHypervisorExe, {"restart", port, "-p", Path("hv.pid"), "-o", Path("hv.out")}, Path("r.txt"), {},
            dir_.string());
  // It ends by itself, or is killed when it takes too long to end.
  const int endA = a.Wait(20000);
  EXPECT_TRUE(endA == 0 || endA == 128 + SIGKILL) << endA << a.Stderr();
  // The new hypervisor writes the pid file once it listens.
  for (int i = 0; i < 2000 && !PidFileNames("hv.pid", r.Pid()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(PidFileNames("hv.pid", r.Pid())) << readFile(Path("hv.pid"));
  EXPECT_EQ(StampLines("hv.pid").first, std::to_string(r.Pid()));
  EXPECT_EQ(Files("hv.pid_").size(), 1u);
  EXPECT_EQ(Files("hv.out_").size(), 1u);
  EXPECT_NE(readFile(Path("hv.out")).find("Listening on socket port '" + port + "'"), std::string::npos);
  EXPECT_TRUE(Answers(portA));
  EXPECT_EQ(Command({"stop", port}).status, 0);
  EXPECT_EQ(r.Wait(20000), 0) << r.Stderr();
}

// A pid file is known by the process start it names, whatever the file's
// time says (here: a clock set forward since it was written).  Its
// hypervisor, which the stop did not reach, is ended and a new one started.
TEST_F(RestartProgramTest, APidFileNamesItsHypervisorWhateverItsTime) {
  const int portA = QZTest::freeLoopbackPort();
  Program a(kHypervisorExe, {"start", std::to_string(portA), "-p", Path("hv.pid")}, Path("a.txt"), {},
            dir_.string());
  ASSERT_TRUE(a.WaitForStderr("Listening on socket port", 20000)) << a.Stderr();
  for (int i = 0; i < 1000 && !PidFileNames("hv.pid", a.Pid()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fs::last_write_time(Path("hv.pid"), fs::file_time_type::clock::now() - std::chrono::minutes(10));

  const int portB = QZTest::freeLoopbackPort();
  Program r(kHypervisorExe, {"restart", std::to_string(portB), "-p", Path("hv.pid")}, Path("r.txt"), {},
            dir_.string());
  EXPECT_EQ(a.Wait(20000), 128 + SIGKILL) << a.Stderr();
  EXPECT_TRUE(r.WaitForStderr("Listening on socket port '" + std::to_string(portB) + "'", 20000)) << r.Stderr();
  EXPECT_EQ(r.Stderr().find("is not the hypervisor that wrote that file"), std::string::npos) << r.Stderr();
  for (int i = 0; i < 1000 && !PidFileNames("hv.pid", r.Pid()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(PidFileNames("hv.pid", r.Pid())) << readFile(Path("hv.pid"));
  EXPECT_EQ(Command({"stop", std::to_string(portB)}).status, 0);
  EXPECT_EQ(r.Wait(20000), 0) << r.Stderr();
}

// A stop that the hypervisor refuses ends the restart: no second hypervisor
// is started beside it, no file is touched and no command line is run.
TEST_F(RestartProgramTest, AFailedStopEndsTheRestart) {
  QZTest::FakeHypervisor fake;
  fake.SetAnswer("stop", "ERROR: not now");
  fake.SetAnswer("revision", "{\"answer\":428260212}");  // still there
  fake.SetAnswer("restart", "/bin/touch " + Path("relaunched"));
  fake.SetAnswer("graph", "{\"links\":[]}");
  {
    std::ofstream(Path("hv.pid")) << "1";
  }
  const Run local = Command({"restart", fake.PortText(), "-p", Path("hv.pid")});
  EXPECT_EQ(local.status, 24) << local.out;
  EXPECT_NE(local.out.find("ERROR: The hypervisor at 127.0.0.1:" + fake.PortText() +
                           " did not stop: the restart is abandoned"),
            std::string::npos)
      << local.out;
  EXPECT_TRUE(fs::exists(Path("hv.pid")));
  EXPECT_TRUE(Files("hv.pid_").empty());

  const Run remote = Command({"restart", fake.PortText()});
  EXPECT_EQ(remote.status, 24) << remote.out;
  EXPECT_FALSE(fs::exists(Path("relaunched")));
}

// The relaunched line is the hypervisor's own without its old link list,
// with the links it has now and "-retry"; its exit status is the restart's.
TEST_F(RestartProgramTest, RemoteRestartRelaunchesWithTheCurrentLinks) {
  {
    std::ofstream(Path("record.sh")) << "#!/bin/sh\necho \"$@\" >> " << Path("args.txt") << "\nexit 3\n";
  }
  fs::permissions(Path("record.sh"), fs::perms::owner_all);
  const struct {
    std::string commandLine, graph, relaunched;
  } cases[] = {
      {Path("record.sh") + " start 5000 -linkWith a:1 b:2 -p f", R"({"links":[{"hostname":"h","port":7}]})",
       "start 5000 -p f -linkWith h:7 -retry -detach"},
      {Path("record.sh") + " start 5000 -retry -linkWith a:1 -detach", R"({"links":[]})", "start 5000 -retry -detach"},
  };
  for (const auto& c : cases) {
    QZTest::FakeHypervisor fake;
    fake.SetAnswer("restart", c.commandLine);
    fake.SetAnswer("graph", c.graph);
    fake.SetAnswer("stop", "");
    fs::remove(Path("args.txt"));
    const Run run = Command({"restart", fake.PortText()});
    EXPECT_EQ(run.status, 3) << run.out;
    EXPECT_NE(run.out.find("running its command line again failed (exit status 3)"), std::string::npos) << run.out;
    EXPECT_EQ(readFile(Path("args.txt")), c.relaunched + "\n") << c.commandLine;
    const auto stops = fake.Messages("stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].Json().ReadInteger("stopOptions"), 8);  // the old start keeps its pid file
  }
}

TEST_F(RestartProgramTest, RestartStatusesAndHelp) {
  const std::string idle = std::to_string(QZTest::freeLoopbackPort());
  const std::string free = std::to_string(QZTest::freeLoopbackPort());
  QZTest::FakeHypervisor busy;
  busy.SetAnswer("restart", "RESTART IN PROGRESS");
  QZTest::FakeHypervisor noGraph;
  noGraph.SetAnswer("restart", "QZHypervisor start 1");
  noGraph.SetAnswer("graph", "ERROR: no graph");
  {
    std::ofstream(Path("bad.json")) << "{\"hypervisorSettingsVersion\":2,\"nosuchkey\":1}";
  }
  const struct {
    std::vector<std::string> args;
    int status;
    std::string printed;
  } cases[] = {
      // Only the line that says what happened, no line of the sender node.
      {{"restart", free}, 21,
       "ERROR: restart: no hypervisor listens on 127.0.0.1:" + free +
           ": nothing was restarted (QZHypervisor start starts one)\n"},
      // A mistyped target starts nothing in place of what it did not find.
      {{"restart", idle, "-detach", "-p", Path("wrong.pid")}, 21,
       "ERROR: restart: no hypervisor listens on 127.0.0.1:" + idle +
           ": nothing was restarted (QZHypervisor start starts one)\n"},
      {{"restart"}, 21, "ERROR: restart needs the hypervisor's port: QZHypervisor restart <socketPort> "
                        "(QZ_HYPERVISOR_PORT is not set)\n"},
      {{"restart", "ws://127.0.0.1:1"}, 21, "ERROR: cannot connect to target hypervisor through websocket"},
      {{"restart", busy.PortText()}, 25, "Another restart is in progress.\n"},
      {{"restart", noGraph.PortText()}, 22, ""},
      {{"restart", Path("bad.json"), "-p", Path("x.pid")}, 23, "Invalid HypervisorSettings"},
      {{"help"}, 0, "restart (socketPort|file) [start options] [-p file] [-o file]\n"},
  };
  for (const auto& c : cases) {
    const Run run = Command(c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back() << "\n" << run.out;
    EXPECT_NE(run.out.find(c.printed), std::string::npos) << c.args.back() << "\n" << run.out;
    if (c.args.size() == 2 && c.args[1] == free) {
      EXPECT_EQ(run.out, c.printed);
    }
  }
  EXPECT_FALSE(Answers(std::stoi(idle)));
  EXPECT_FALSE(fs::exists(Path("wrong.pid")));
}

// The freeze commands reach the real hypervisor's freeze; a stop that asks
// for no node stops an idle hypervisor, whose start command then ends.
TEST_F(RestartProgramTest, FreezeAndStopCommandsOfARunningHypervisor) {
  const int portA = QZTest::freeLoopbackPort();
  const std::string port = std::to_string(portA);
  Program a(kHypervisorExe, {"start", port}, Path("a.txt"), {}, dir_.string());
  ASSERT_TRUE(a.WaitForStderr("Listening on socket port", 20000)) << a.Stderr();
  const std::string url = QZ::HypervisorImpl::GetHypervisorUrl(portA);
  auto frozen = [&] {
    std::string answer;
    QZ::Controller::SendMessageAndWait(
        url, QZ::Message(R"({"_":"checkInternals","check":"CHECK_HypervisorIsFrozen"})"), &answer, false, 10000);
    return answer == "OK";
  };
  EXPECT_EQ(Command({"freeze", port}).status, 0);
  EXPECT_TRUE(frozen());
  EXPECT_EQ(Command({"unfreeze", port}).status, 0);
  EXPECT_FALSE(frozen());
  const Run help = Command({"help"});
  for (const char* line : {"stop socketPort\n", "stopIfNoNodes socketPort\n", "restart [socketPort]\n"})
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  EXPECT_EQ(Command({"stopIfNoNodes", port, "-waitProcesses", "5"}).status, 0);
  EXPECT_EQ(a.Wait(20000), 0) << a.Stderr();
}

}  // namespace

// QZHypervisor run as a user runs it: its errors and exit statuses, and a
// hypervisor started with "start" from a settings file on loopback, asked for
// its status and stopped by remote commands.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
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

const std::string kExe = std::string(QZ_BINARY_DIR) + "/bin/QZHypervisor";
// A version-2 settings file: loopback only, a port the system chooses.
constexpr const char* kSettings =
    "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true,\"socketPort\":0}}";

// A loopback listener that holds a port the system picked: its descriptor
// (-1 when none could be made) and the port.
struct HeldPort {
  int fd = -1;
  int port = 0;
};
HeldPort holdPort() {
  HeldPort held;
  held.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(held.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(held.fd, 1) != 0 ||
      ::getsockname(held.fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    ::close(held.fd);
    return HeldPort{};
  }
  held.port = ntohs(a.sin_port);
  return held;
}

class HypervisorProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_hvprog_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A detached hypervisor that this test started and that is still there.
    if (detached_ > 0 && QZ::isProcessAlive(detached_)) ::kill(detached_, SIGKILL);
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name)) << text;
    return Path(name);
  }
  // Runs the program to its end: exit status and output.
  std::pair<int, std::string> Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    Program p(kExe, args, Path("out.txt"), env, dir_.string());
    EXPECT_TRUE(p.Started());
    const int status = p.Wait(30000);
    return {status, p.Stderr()};
  }
  // The same with the two streams apart.
  struct Streams {
    int status;
    std::string out, err;
  };
  Streams RunApart(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    Program p(kExe, args, Path("err.txt"), env, dir_.string(), Path("stdout.txt"));
    EXPECT_TRUE(p.Started());
    const int status = p.Wait(30000);
    return {status, p.Stdout(), p.Stderr()};
  }
  // The port a started hypervisor reports, 0 when none within ms.
  static int ListeningPort(const Program& p, int ms = 20000) {
    const std::string marker = "Listening on socket port '";
    if (!p.WaitForStderr(marker, ms)) return 0;
    const std::string out = p.Stderr();
    const std::size_t at = out.find(marker) + marker.size();
    if (out.find('\'', at) == std::string::npos) return 0;
    return std::atoi(out.c_str() + at);
  }
  static bool WaitGone(const std::string& path, int ms = 20000) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (!fs::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  fs::path dir_;
  int detached_ = 0;
};

TEST_F(HypervisorProgramTest, FrontEndErrorsAndExitStatuses) {
  const std::string settings = Write("h.json", kSettings);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string printed;  // found in the output
  };
  const std::vector<Case> cases = {
      {{}, {}, 1, "ERROR: Unknown command: ''\n\nBuild revision 428260212\nUsage:\n  QZHypervisor start"},
      {{"help"}, {}, 0, "  QZHypervisor help\n    Produce this help message.\n"},
      // Nothing listens on a port the system just handed out.
      {{"-q", "graph", std::to_string(QZTest::freeLoopbackPort())}, {}, 1, ""},
      {{"stop", "5000", "-waitProcesses", "1", "-maintainProcess", "x", "y", "z"}, {}, 1,
       "ERROR: Wrong number of arguments for 'stop'"},
      {{"start", "5000", settings}, {}, 14, ""},
      {{"start", "-p", "pid.txt", "5000"}, {}, 14, ""},
      {{"start", "5000", "-privateIP"}, {}, 12, "ERROR: privateIP is empty\n"},
      {{"start", "5000", "-publicAddress", ""}, {}, 13, "ERROR: publicAddress is empty\n"},
      {{"start", "5000", "-listenOnWebSocket", "5000"}, {}, 16, "ERROR: Same Socket and WebSocket port\n"},
      {{"start", "-o", Path("no/such/dir/out.txt")}, {}, 11, "ERROR: Impossible to redirect the output to "},
      {{"start", "-linkWith", "nocolon"}, {}, 31, "ERROR: The 'hostname:port' argument is incorrect: 'nocolon'"},
      {{"start", "missing.json"}, {}, 15, "Invalid HypervisorSettings"},
      {{"start", settings, "-p", Path("no/such/dir/pid.txt")}, {}, 17, "Impossible to write pid file "},
      // The child of a detached start turns "restart" into "start".
      {{"restart", "5000", "extra"}, {"QZRUN_DETACH_SEED=0"}, 14, ""},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    const auto [status, out] = Run(c.args, c.env);
    EXPECT_EQ(status, c.status) << what << "\n" << out;
    EXPECT_NE(out.find(c.printed), std::string::npos) << what << "\n" << out;
    if (c.args.size() > 1 && c.args[0] == "-q") {
      EXPECT_EQ(out, "") << what;
    }
  }
}

// What a user who mistypes or who has no hypervisor running is told: one
// line on standard error naming the argument, address or port at fault,
// with the exit statuses the commands have always had.
TEST_F(HypervisorProgramTest, MistakesAreNamedOnStandardError) {
  // A port where nothing listens: taken from the system, then released.
  const int idle = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return static_cast<int>(ntohs(a.sin_port));
  }();
  const HeldPort held = holdPort();
  ASSERT_GE(held.fd, 0);
  const std::string heldPort = std::to_string(held.port);
  const std::string idlePort = std::to_string(idle);
  const std::string noHypervisor = "ERROR: no hypervisor listens on 127.0.0.1:" + idlePort +
                                   ": start one (QZHypervisor start <socketPort or settings file>) or check the port\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err;  // the whole standard error
  };
  const std::vector<Case> cases = {
      {{"graph"}, {"QZ_HYPERVISOR_PORT="}, 1,
       "ERROR: graph needs the hypervisor's port: QZHypervisor graph <socketPort> (QZ_HYPERVISOR_PORT is not set)\n"},
      {{"stop"}, {"QZ_HYPERVISOR_PORT="}, 1,
       "ERROR: stop needs the hypervisor's port: QZHypervisor stop <socketPort> (QZ_HYPERVISOR_PORT is not set)\n"},
      {{"stop", ""}, {"QZ_HYPERVISOR_PORT="}, 1,
       "ERROR: stop needs the hypervisor's port: QZHypervisor stop <socketPort> (QZ_HYPERVISOR_PORT is not set)\n"},
      {{"graph", idlePort}, {}, 1, noHypervisor},
      {{"stop", idlePort}, {}, 1, noHypervisor},
      {{"stopIfNoNodes", idlePort}, {}, 1, noHypervisor},
      {{"-q", "graph", idlePort}, {}, 1, ""},  // -q keeps the command silent
      {{"start", "5176", "extra"}, {}, 14,
       "ERROR: start: unexpected argument 'extra': the socket port or settings file comes first, the options after "
       "it\n"},
      {{"start", "5176", "-frobnicate"}, {}, 14,
       "ERROR: start: unknown option '-frobnicate' (QZHypervisor start --help shows its usage)\n"},
      {{"start", "5180", "-linkWith"}, {}, 32, "ERROR: -linkWith needs at least one hostname:port after it\n"},
      {{"start", heldPort}, {}, 19,
       "ERROR: port " + heldPort +
           " is already in use: stop what listens there, or start on another port (0 lets the system pick one)\n"},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& arg : c.args) what += arg + " ";
    const Streams r = RunApart(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.out.find("qz.local"), std::string::npos) << what << "\n" << r.out;
  }
  ::close(held.fd);

  // The usual requests for help answer like "help", on standard output.
  for (const char* help : {"--help", "-h", "help"}) {
    const Streams r = RunApart({help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.out.rfind("Build revision 428260212\nUsage:\n  QZHypervisor start", 0), 0u) << help << r.out;
    EXPECT_EQ(r.err, "") << help;
  }
}

TEST_F(HypervisorProgramTest, SettingsFileFaultsSayWhatIsWrong) {
  struct Case {
    std::string text;    // the settings file
    int status;
    std::string detail;  // what the published line ends with
  };
  const std::vector<Case> cases = {
      {R"({"hypervisorSettingsVersion": 2, "network": {"socketPort": "abc"}})", 15,
       "Unknown key: socketPort (socketPort must be a number, found a string)"},
      {R"({"hypervisorSettingsVersion": "2", "network": {"socketPort": 0}})", 15,
       "Unknown key: hypervisorSettingsVersion (hypervisorSettingsVersion must be a number, found a string)"},
      {R"({"hypervisorSettingsVersion": 2, "network": {"socketPort": -1}})", 15,
       "The key socketPort must be a port from 0 to 65535 (0: a port the system picks), found -1"},
      {R"({"hypervisorSettingsVersion": 2, "network": {"webSocketPort": 70000}})", 15,
       "The key webSocketPort must be a port from 0 to 65535 (0: a port the system picks), found 70000"},
      {R"({"network": {"socketPort": 0}})", 15,
       "Invalid key for this version: network (the file has no hypervisorSettingsVersion and is read as version 0: "
       "add \"hypervisorSettingsVersion\": 2)"},
      {"{\"hypervisorSettingsVersion\": 2,\n \"network\": {\"socketPort\": 0,}}", 15,
       "Parse error (line 2, column 30: unexpected '}')"},
  };
  for (const Case& c : cases) {
    const std::string path = Write("h.json", c.text);
    const Streams r = RunApart({"start", path});
    EXPECT_EQ(r.status, c.status) << c.text << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(path + ". " + c.detail + "\n"), std::string::npos) << c.text << "\n" << r.out;
  }
  // A directory is no settings file.
  const Streams r = RunApart({"start", dir_.string()});
  EXPECT_EQ(r.status, 15);
  EXPECT_NE(r.out.find(dir_.string() + ". No such file (it is a directory, not a file)\n"), std::string::npos) << r.out;
}

TEST_F(HypervisorProgramTest, StartsFromSettingsAnswersAndStopsByRemoteCommands) {
  const std::string settings = Write("h.json", kSettings);
  Program p(kExe, {"start", settings, "-p", Path("hv.pid")}, Path("out.txt"), {"WBS_QTR_TMP=" + dir_.string()},
            dir_.string());
  ASSERT_TRUE(p.Started());
  const int port = ListeningPort(p);
  ASSERT_GT(port, 0) << p.Stderr();
  EXPECT_NE(p.Stderr().find("Using HypervisorSettings file '" + settings + "'\n"), std::string::npos);
  // The pid alone; the start of its process in the file beside it.
  EXPECT_EQ(readFile(Path("hv.pid")), std::to_string(p.Pid()) + "\n");
  EXPECT_EQ(readFile(Path("hv.pid.start")).rfind(std::to_string(p.Pid()) + "\nstarted=", 0), 0u)
      << readFile(Path("hv.pid.start"));
  const std::string ports = std::to_string(port);
  // The trap names the program by its full path: the script works from
  // any directory, without the program on the PATH.  It is written just
  // after the listening line.
  for (int i = 0; i < 1000 && readFile(Path("qz.sh")).find(" EXIT") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(readFile(Path("qz.sh")), "export QZ_HYPERVISOR_PORT=" + ports +
                                         "\nexport QZ_HYPERVISOR_WEBPORT=2097\ntrap \"'" +
                                         fs::canonical(kExe).string() + "' stop " + ports +
                                         " -waitProcesses || exit 1\" EXIT");

  const std::string url = QZ::HypervisorImpl::GetHypervisorUrl(port);
  std::string answer;
  EXPECT_EQ(QZ::Controller::SendMessageAndWait(url, QZ::Message("{\"_\":\"settings?\"}"), &answer, true, 10000), 0);
  EXPECT_EQ(answer, kSettings);
  EXPECT_EQ(QZ::Controller::SendMessageAndWait(url, QZ::Message("{\"_\":\"revision\"}"), &answer, true, 10000), 0);
  EXPECT_EQ(answer, "{\"answer\":428260212}");

  // A shell that sources the script stops the hypervisor when it exits,
  // run from another directory with a PATH that does not hold the program.
  Program shell("/bin/sh", {"-c", ". " + Path("qz.sh") + " && echo \"port $QZ_HYPERVISOR_PORT\""}, Path("sh.txt"),
                {"PATH=/usr/bin:/bin"}, "/");
  EXPECT_EQ(shell.Wait(60000), 0) << shell.Stderr();
  EXPECT_EQ(shell.Stderr().rfind("port " + ports + "\n", 0), 0u) << shell.Stderr();
  EXPECT_EQ(p.Wait(20000), 0) << p.Stderr();
  EXPECT_FALSE(fs::exists(Path("hv.pid")));
  EXPECT_FALSE(fs::exists(Path("hv.pid.start")));
  // Nothing listens there any more: a further stop is a failure.
  EXPECT_EQ(QZ::HypervisorImpl::Stop(port, QZ::StopOptions(QZ::StopOptions::kWaitProcesses)), 1);
}

// A stop that asks for no node refuses while one is connected and says why;
// a delayed stop tells the node at once and ends when it has gone.  The
// launcher variable names this test, which shortens the delayed stop's
// looks at the graph to one second.
TEST_F(HypervisorProgramTest, StopsWaitForConnectedNodesAndTellThem) {
  const std::string settings = Write("h.json", kSettings);
  const std::string launcher = "ZXQTR_PID=" + std::to_string(::getpid());
  Program p(kExe, {"start", settings}, Path("out.txt"), {launcher}, dir_.string());
  ASSERT_TRUE(p.Started());
  const int port = ListeningPort(p);
  ASSERT_GT(port, 0) << p.Stderr();
  const std::string ports = std::to_string(port);
  auto node = QZTest::FramedPeer::ConnectTo(port);
  ASSERT_TRUE(node);
  node->Send(R"({"_":"createNode","pool":"gamma","uuid":"u"})");
  auto setId = node->Receive(10000);
  ASSERT_TRUE(setId);
  ASSERT_EQ(setId->Name(), "setId");

  Program refused(kExe, {"stopIfNoNodes", ports}, Path("refused.txt"), {launcher}, dir_.string());
  EXPECT_EQ(refused.Wait(30000), 2) << refused.Stderr();
  EXPECT_NE(refused.Stderr().find("ERROR: Hypervisor not stopped as there is still Nodes connected to it ( gamma )."),
            std::string::npos)
      << refused.Stderr();
  std::string answer;
  const std::string url = QZ::HypervisorImpl::GetHypervisorUrl(port);
  EXPECT_EQ(QZ::Controller::SendMessageAndWait(url, QZ::Message("{\"_\":\"revision\"}"), &answer, true, 10000), 0);

  Program delayed(kExe, {"stop", ports, "-delayedTimeout", "60"}, Path("delayed.txt"), {launcher}, dir_.string());
  auto notice = node->Receive(10000);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Type(), 11);
  EXPECT_EQ(notice->Name(), "stop");
  EXPECT_EQ(notice->Json().ReadInteger("stopOptions"), 16);
  EXPECT_EQ(notice->Json().ReadInteger("delayedTimeout"), 60);
  // Still there while the node is.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(QZ::isProcessAlive(p.Pid()));
  node.reset();
  EXPECT_EQ(delayed.Wait(30000), 0) << delayed.Stderr();
  EXPECT_EQ(p.Wait(20000), 0) << p.Stderr();
}

// A refused stop leaves nothing behind: the end of a later launched process
// does not complete it.  A stop that is not delayed, waiting for the
// launched processes or not, tells the connected node before the
// hypervisor goes.
TEST_F(HypervisorProgramTest, ARefusedStopLeavesNothingArmedAndEveryStopTellsTheNodes) {
  const std::string settings = Write("h.json", kSettings);
  const std::string launcher = "ZXQTR_PID=" + std::to_string(::getpid());
  for (const std::vector<std::string>& stop :
       {std::vector<std::string>{"stop"}, std::vector<std::string>{"stop", "-waitProcesses"}}) {
    SCOPED_TRACE(stop.size());
    Program p(kExe, {"start", settings}, Path("out.txt"), {launcher}, dir_.string());
    ASSERT_TRUE(p.Started());
    const int port = ListeningPort(p);
    ASSERT_GT(port, 0) << p.Stderr();
    const std::string ports = std::to_string(port);
    auto node = QZTest::FramedPeer::ConnectTo(port);
    ASSERT_TRUE(node);
    node->Send(R"({"_":"createNode","pool":"gamma","uuid":"u"})");
    auto setId = node->Receive(10000);
    ASSERT_TRUE(setId);

    Program refused(kExe, {"stopIfNoNodes", ports, "-waitProcesses"}, Path("refused.txt"), {launcher},
                    dir_.string());
    EXPECT_EQ(refused.Wait(30000), 2) << refused.Stderr();
    Program run(kExe, {"execute", ports, "/bin/true"}, Path("execute.txt"), {launcher}, dir_.string());
    EXPECT_EQ(run.Wait(30000), 0) << run.Stderr();
    // Several loops of the hypervisor after the process's end.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string answer;
    EXPECT_EQ(QZ::Controller::SendMessageAndWait(QZ::HypervisorImpl::GetHypervisorUrl(port),
                                                 QZ::Message("{\"_\":\"revision\"}"), &answer, true, 10000),
              0);
    ASSERT_TRUE(QZ::isProcessAlive(p.Pid())) << p.Stderr();

    std::vector<std::string> args = stop;
    args.insert(args.begin() + 1, ports);
    Program stopping(kExe, args, Path("stop.txt"), {launcher}, dir_.string());
    // Every message that came before the connection closed, the notice among them.
    std::optional<QZTest::FramedMessage> notice;
    do {
      notice = node->Receive(20000);
      if (!notice) notice = node->Receive(0);  // read in the step that saw the close
    } while (notice && notice->Type() != 11);
    ASSERT_TRUE(notice) << p.Stderr();
    EXPECT_EQ(notice->Name(), "stop");
    EXPECT_EQ(stopping.Wait(30000), 0) << stopping.Stderr();
    EXPECT_EQ(p.Wait(20000), 0) << p.Stderr();
  }
}

TEST_F(HypervisorProgramTest, DetachedStartReturnsOnceTheChildListens) {
  const std::string settings = Write("h.json", kSettings);
  auto [status, out] = Run({"start", settings, "-detach", "-p", Path("hv.pid")}, {"WBS_QTR_TMP=" + dir_.string()});
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(fs::exists(Path("hv.pid")));
  detached_ = std::atoi(readFile(Path("hv.pid")).c_str());
  ASSERT_GT(detached_, 0);
  // Scripts read the pid file as one number: "kill $(cat file)", and a
  // reader that keeps its digits names the same pid.
  Program reader("/bin/sh",
                 {"-c", "set -e; kill -0 $(cat hv.pid); test \"$(tr -dc 0-9 < hv.pid)\" = \"$(cat hv.pid)\"; "
                        "test \"$(cat hv.pid)\" = " + std::to_string(detached_) + "; echo read"},
                 Path("script.txt"), {}, dir_.string());
  EXPECT_EQ(reader.Wait(20000), 0) << reader.Stderr();
  EXPECT_EQ(reader.Stderr(), "read\n");
  // The child wrote its port script before it told the parent it listens.
  const std::string script = readFile(Path("qz.sh"));
  const std::string exported = "export QZ_HYPERVISOR_PORT=";
  ASSERT_EQ(script.rfind(exported, 0), 0u) << script;
  const int port = std::atoi(script.c_str() + exported.size());
  ASSERT_GT(port, 0) << script;

  std::string answer;
  EXPECT_EQ(QZ::Controller::SendMessageAndWait(QZ::HypervisorImpl::GetHypervisorUrl(port),
                                               QZ::Message("{\"_\":\"revision\"}"), &answer, true, 10000),
            0);
  EXPECT_EQ(QZ::Controller::Stop(QZ::HypervisorImpl::GetHypervisorUrl(port), QZ::StopOptions()), 0);
  EXPECT_TRUE(WaitGone(Path("hv.pid")));
  EXPECT_TRUE(WaitGone(Path("hv.pid.start")));
}

// A hypervisor that fails before it listens ends a detached start with the
// status it failed with, the one the same start in the foreground ends
// with, and its reason reaches the terminal of the command.
TEST_F(HypervisorProgramTest, ADetachedStartEndsWithTheStatusOfItsFailure) {
  const std::string settings = Write("h.json", kSettings);
  const HeldPort held = holdPort();
  ASSERT_GE(held.fd, 0);
  const std::string heldSettings =
      Write("held.json", "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true,"
                         "\"socketPort\":" + std::to_string(held.port) + "}}");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string reason;  // found in the output
  };
  const std::vector<Case> cases = {
      {{"start", Path("nofile.json")}, 15, "Invalid HypervisorSettings"},
      {{"start", settings, "-p", Path("no/such/dir/pid.txt")}, 17, "Impossible to write pid file "},
      {{"start", heldSettings}, 19, "is already in use"},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& arg : c.args) what += arg + " ";
    const auto [foreground, foregroundOut] = Run(c.args);
    EXPECT_EQ(foreground, c.status) << what << "\n" << foregroundOut;
    std::vector<std::string> detachedArgs = c.args;
    detachedArgs.push_back("-detach");
    const auto [detached, out] = Run(detachedArgs);
    EXPECT_EQ(detached, c.status) << what << "-detach\n" << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << what << "-detach\n" << out;
    EXPECT_NE(out.find("ERROR: start: the hypervisor process ended with status " + std::to_string(c.status) +
                       " before it listened"),
              std::string::npos)
        << what << "-detach\n" << out;
  }
  ::close(held.fd);
}

}  // namespace

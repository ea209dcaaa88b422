// Hypervisors of a grid as users run them: QZHypervisor processes on the
// loopback addresses 127.0.0.2 to 127.0.0.4, linked by the link command
// (its help, progress lines and exit statuses), a node of one hypervisor
// selected by a client of another, a killed hypervisor whose links the grid
// repairs once it is back, and the start command's -linkWith.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/remote/QZController.h"
#include "hypervisorcli/tests/GridLinks.h"
#include "loggernode/tests/QZProgramTestSupport.h"
#include "runtime/tests/FakeHypervisor.h"
#include "tests/fixtures/QZFreePort.h"

namespace {

namespace fs = std::filesystem;
using QZ::testing::Program;
using QZ::testing::readFile;

const std::string kBin = std::string(QZ_BINARY_DIR) + "/bin";
const std::string kExe = kBin + "/QZHypervisor";
const std::string kPoolNode = kBin + "/QZPoolNode";

class LinkProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_link_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Stopped in order (with what they launched), then killed if still there.
    for (int port : ports_) QZ::HypervisorImpl::Stop(port, QZ::StopOptions());
    programs_.clear();
    // A repair command of a hypervisor may still end in the folder.
    std::error_code ec;
    for (int tries = 0; tries < 50 && fs::exists(dir_, ec); ++tries) {
      fs::remove_all(dir_, ec);
      if (fs::exists(dir_, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // The environment of the grid's programs: QZHypervisor on the PATH (the
  // hypervisors start it to repair their links) and this test as their
  // launcher (short loop period; they stop when the test is gone).
  std::vector<std::string> Env() const {
    const char* path = ::getenv("PATH");
    if (!programOnPath_) return {"PATH=/usr/bin:/bin", "ZXQTR_PID=" + std::to_string(::getpid())};
    return {"PATH=" + kBin + ":" + (path ? path : "/usr/bin:/bin"), "ZXQTR_PID=" + std::to_string(::getpid())};
  }
  Program* Start(const std::string& exe, const std::vector<std::string>& args, const std::string& output,
                 std::vector<std::string> env) {
    programs_.push_back(std::make_unique<Program>(exe, args, Path(output), env, dir_.string()));
    EXPECT_TRUE(programs_.back()->Started()) << exe;
    return programs_.back().get();
  }
  // A hypervisor whose private address is address, on port (0: the system
  // picks one); its port once it listens, 0 otherwise.
  int Hypervisor(const std::string& name, const std::string& address, int port = 0) {
    std::ofstream(Path(name + ".json")) << R"({"hypervisorSettingsVersion":2,"network":{"privateIP":")" << address
                                        << R"(","socketPort":)" << port << "}}";
    Program* p = Start(kExe, {"start", Path(name + ".json")}, name + "." + std::to_string(++starts_) + ".txt", Env());
    hypervisors_[name] = p;
    const std::string marker = "Listening on socket port '";
    if (!p->WaitForStderr(marker, 20000)) return 0;
    const std::string out = p->Stderr();
    ports_.push_back(std::atoi(out.c_str() + out.find(marker) + marker.size()));
    return ports_.back();
  }
  // Runs a QZHypervisor command to its end.
  struct Outcome {
    int status;
    std::string out;
  };
  Outcome Command(const std::vector<std::string>& args) {
    Program p(kExe, args, Path("command.txt"), Env(), dir_.string());
    EXPECT_TRUE(p.Started());
    const int status = p.Wait(60000);
    return {status, p.Stderr()};
  }
  static std::vector<std::string> Links(int port) { return QZTest::hypervisorLinks(port); }
  static bool WaitFor(const std::function<bool()>& done, int ms) { return QZTest::waitUntil(done, ms); }

  fs::path dir_;
  bool programOnPath_ = true;  // false: PATH holds no QZHypervisor
  int starts_ = 0;
  std::vector<int> ports_;
  std::map<std::string, Program*> hypervisors_;
  std::vector<std::unique_ptr<Program>> programs_;
};

TEST_F(LinkProgramTest, TheLinkCommandsHelpAndExitStatuses) {
  const Outcome help = Command({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("QZHypervisor link socketPort hostname:port [hostname:port ...] [-o file] [-maxTries n]"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("4 some hypervisors linked and others not"), std::string::npos) << help.out;

  const std::string idle = std::to_string(QZTest::freeLoopbackPort());
  const int a = Hypervisor("a", "127.0.0.2");
  const int b = Hypervisor("b", "127.0.0.3");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const std::string pa = std::to_string(a), pb = std::to_string(b);
  // Hypervisors that refuse getPrivateIP, and how the command tells what
  // each answered: what follows "ERROR:", or the answer whole when nothing
  // does.
  const struct {
    std::string answer, told;
  } refusals[] = {
      {"ERROR: The hypervisor refused the message \"getPrivateIP\": its sender proved no user",
       "The hypervisor refused the message \"getPrivateIP\": its sender proved no user"},
      {"ERROR:", "ERROR:"},
      {"ERROR:  ", "ERROR:  "},
      {"ERRORS", "ERRORS"},
  };
  std::vector<std::unique_ptr<QZTest::FakeHypervisor>> refusing;
  for (const auto& r : refusals) {
    refusing.push_back(std::make_unique<QZTest::FakeHypervisor>());
    refusing.back()->SetAnswer("getPrivateIP", r.answer);
  }

  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {{"link", idle, "127.0.0.3:" + pb}, 3, {"ERROR: link: the hypervisor"}},
      {{"link", pa}, 32, {}},
      {{"link", pa, "nocolon"}, 31, {"ERROR: The 'hostname:port' argument is incorrect: 'nocolon'"}},
      // Only the local hypervisor (by the name 127.0.0.1): no progress line.
      {{"link", pa, "127.0.0.1:" + pa}, 0, {}},
      // Nothing listens there: given up after its tries.
      {{"link", pa, "127.0.0.4:" + idle, "-maxTries", "2"},
       2,
       {pa + " Trying to link to 127.0.0.4:" + idle + ": failed try 1\n",
        pa + " Trying to link to 127.0.0.4:" + idle + ": KO\n"}},
      // One linked, one given up: the status says a link failed.
      {{"link", pa, "127.0.0.3:" + pb, "127.0.0.4:" + idle, "-maxTries", "1"},
       4,
       {pa + " Trying to link to 127.0.0.3:" + pb + ": ok\n", pa + " Trying to link to 127.0.0.4:" + idle + ": KO\n"}},
      // Linked already: answered at once.
      {{"link", pa, "127.0.0.3:" + pb}, 0, {pa + " Trying to link to 127.0.0.3:" + pb + ": ok\n"}},
  };
  // A hypervisor that answered is not said to be silent: its refusal is told.
  for (std::size_t i = 0; i < refusing.size(); ++i)
    cases.push_back({{"link", refusing[i]->PortText(), "127.0.0.3:" + pb},
                     3,
                     {"ERROR: link: the hypervisor 127.0.0.1:" + refusing[i]->PortText() + " answered: " +
                      refusals[i].told + "\n"}});
  for (const Case& c : cases) {
    const Outcome o = Command(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(o.status, c.status) << shown << "\n" << o.out;
    for (const std::string& line : c.lines) EXPECT_NE(o.out.find(line), std::string::npos) << shown << "\n" << o.out;
  }
  EXPECT_EQ(Links(a), std::vector<std::string>{"127.0.0.3:" + pb});
  // The given-up link was published by the local hypervisor.
  EXPECT_TRUE(hypervisors_["a"]->WaitForStderr("IMPOSSIBLE TO CONNECT to 127.0.0.4:" + idle, 5000))
      << hypervisors_["a"]->Stderr();
}

// Three hypervisors linked by one command form a full grid (the link the
// command does not make is made by the grid's repair, from the links each
// learns of the others), and a killed hypervisor is linked again by the
// grid once it is back on its port.
TEST_F(LinkProgramTest, AGridRepairsTheLinksItLacks) {
  const int a = Hypervisor("a", "127.0.0.2");
  const int b = Hypervisor("b", "127.0.0.3");
  const int c = Hypervisor("c", "127.0.0.4");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(c, 0);
  const std::string sa = "127.0.0.2:" + std::to_string(a), sb = "127.0.0.3:" + std::to_string(b),
                    sc = "127.0.0.4:" + std::to_string(c);

  const Outcome linked = Command({"link", std::to_string(a), sb, sc});
  EXPECT_EQ(linked.status, 0) << linked.out;
  EXPECT_NE(linked.out.find(std::to_string(a) + " Trying to link to " + sb + ": ok"), std::string::npos) << linked.out;
  EXPECT_NE(linked.out.find(std::to_string(a) + " Trying to link to " + sc + ": ok"), std::string::npos) << linked.out;
  auto full = [&] { return Links(a).size() == 2 && Links(b).size() == 2 && Links(c).size() == 2; };
  EXPECT_TRUE(WaitFor(full, 40000)) << Links(b).size() << " " << Links(c).size();

  // b killed and started again on its port: the new b knows nobody, the
  // others lost it against their will and link it again (before their
  // repairs back off far).
  hypervisors_["b"]->Signal(SIGKILL);
  EXPECT_EQ(hypervisors_["b"]->Wait(5000), 128 + SIGKILL);
  ASSERT_EQ(Hypervisor("b", "127.0.0.3", b), b) << hypervisors_["b"]->Stderr();
  EXPECT_TRUE(WaitFor(full, 40000)) << Links(a).size() << " " << Links(b).size() << " " << Links(c).size();
}

// A user whose PATH holds no QZHypervisor links a hypervisor with one
// that answers and one mistyped: the mistyped one is given up by the link
// command and never tried again, while the link that worked is repaired
// (by the hypervisor's own program) once its peer is back.
TEST_F(LinkProgramTest, OnlyLinksThatWorkedAreRepairedByTheHypervisorsOwnProgram) {
  programOnPath_ = false;
  const int a = Hypervisor("a", "127.0.0.2");
  const int b = Hypervisor("b", "127.0.0.3");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const std::string idle = std::to_string(QZTest::freeLoopbackPort());
  const std::string sb = "127.0.0.3:" + std::to_string(b);
  const Outcome linked = Command({"link", std::to_string(a), sb, "127.0.0.4:" + idle, "-maxTries", "1"});
  EXPECT_EQ(linked.status, 4) << linked.out;
  EXPECT_EQ(Links(a), std::vector<std::string>{sb});

  hypervisors_["b"]->Signal(SIGKILL);
  EXPECT_EQ(hypervisors_["b"]->Wait(5000), 128 + SIGKILL);
  ASSERT_EQ(Hypervisor("b", "127.0.0.3", b), b) << hypervisors_["b"]->Stderr();
  EXPECT_TRUE(WaitFor([&] { return Links(a) == std::vector<std::string>{sb}; }, 40000))
      << hypervisors_["a"]->Stderr();
  const std::string out = hypervisors_["a"]->Stderr();
  EXPECT_EQ(out.find("can't execute"), std::string::npos) << out;
  EXPECT_EQ(out.find("127.0.0.4:" + idle + " -maxTries"), std::string::npos) << out;
}

// Two linked hypervisors asked at the same moment for a node of the same
// identifier agree through the grid: only one of them starts it.
TEST_F(LinkProgramTest, LinkedHypervisorsStartANodeOfOneIdentifierOnce) {
  const std::string launches = Path("launches.txt");
  const std::string script = Path("node.sh");
  std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << launches << "'\nexec sleep 3\n";
  fs::permissions(script, fs::perms::owner_all);
  auto settings = [&](const std::string& name, const std::string& address) {
    std::ofstream(Path(name + ".json"))
        << R"({"hypervisorSettingsVersion":2,"network":{"privateIP":")" << address << R"(","socketPort":0},)"
        << R"("processProvisioning":{"strategy":"linearDistribution","pools":[{"names":["P"],)"
        << R"("launcher":{"executable":")" << script << R"( <QZ_OPTIONS>"}}]}})";
    Program* p = Start(kExe, {"start", Path(name + ".json")}, name + ".txt", Env());
    const std::string marker = "Listening on socket port '";
    if (!p->WaitForStderr(marker, 20000)) return 0;
    const std::string out = p->Stderr();
    ports_.push_back(std::atoi(out.c_str() + out.find(marker) + marker.size()));
    return ports_.back();
  };
  const int a = settings("a", "127.0.0.2"), b = settings("b", "127.0.0.3");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const Outcome linked = Command({"link", std::to_string(a), "127.0.0.3:" + std::to_string(b)});
  ASSERT_EQ(linked.status, 0) << linked.out;

  std::vector<std::unique_ptr<QZTest::FramedPeer>> requesters;
  for (int port : {a, b}) {
    requesters.push_back(QZTest::FramedPeer::ConnectTo(port));
    ASSERT_TRUE(requesters.back());
    requesters.back()->Send(R"({"_":"createNode","hostname":"h","pool":"req","uuid":"r)" + std::to_string(port) +
                            "\"}");
    ASSERT_TRUE(requesters.back()->Receive(10000));
  }
  for (auto& requester : requesters)
    requester->Send(R"({"_":"id?","pool":"P","uniqueId":1,"policy":0,"name":"alpha","timeout":10})");

  auto lines = [&] {
    std::ifstream in(launches);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  };
  ASSERT_TRUE(WaitFor([&] { return !lines().empty(); }, 15000));
  // Time for a second start, were there one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::vector<std::string> started = lines();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find("-id alpha"), std::string::npos) << started[0];
}

// The start command reports a failed -linkWith in its exit status, while the
// hypervisor it started keeps running.  Its output goes to a file; the
// failure reaches the terminal too.
TEST_F(LinkProgramTest, StartReportsAFailedLinkWith) {
  const std::string idle = std::to_string(QZTest::freeLoopbackPort());
  std::ofstream(Path("s.json")) << R"({"hypervisorSettingsVersion":2,"network":{"privateIP":"127.0.0.2","socketPort":0}})";
  Program start(kExe,
                {"start", Path("s.json"), "-linkWith", "127.0.0.3:" + idle, "-maxTries", "1", "-p", Path("pid"), "-o",
                 Path("hv.log")},
                Path("start.txt"), Env(), dir_.string());
  ASSERT_TRUE(start.Started());
  EXPECT_EQ(start.Wait(60000), 20) << start.Stderr();
  for (const std::string& output : {start.Stderr(), readFile(Path("hv.log"))})
    EXPECT_NE(output.find("linking it with -linkWith failed (link exit status 2)"), std::string::npos) << output;
  // The detached hypervisor runs: stopped by its pid.
  std::string pid;
  std::ifstream(Path("pid")) >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(::kill(std::atoi(pid.c_str()), SIGTERM), 0);
}

}  // namespace

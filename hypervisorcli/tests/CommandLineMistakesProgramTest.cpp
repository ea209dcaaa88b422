// QZHypervisor run with the usual mistakes, as a user makes them: each
// command's own help, options it does not take, a target left out (the
// hypervisor of QZ_HYPERVISOR_PORT), requests that would change nothing, and
// a start whose output goes to a file.  Each mistake is said, and a command
// refused for it sends nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loggernode/tests/QZProgramTestSupport.h"
#include "runtime/tests/FakeHypervisor.h"
#include "tests/fixtures/QZFreePort.h"

namespace {

namespace fs = std::filesystem;
using QZ::testing::Program;
using QZ::testing::readFile;

const std::string kExe = std::string(QZ_BINARY_DIR) + "/bin/QZHypervisor";

class CommandLineMistakesProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_hvmistakes_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name)) << text;
    return Path(name);
  }
  struct Streams {
    int status;
    std::string out, err;
  };
  // QZ_HYPERVISOR_PORT is unset unless env gives it.
  Streams Run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    if (env.empty()) env.push_back("QZ_HYPERVISOR_PORT=");
    Program p(kExe, args, Path("cmd.err"), env, dir_.string(), Path("cmd.out"));
    EXPECT_TRUE(p.Started());
    const int status = p.Wait(60000);
    return {status, p.Stdout(), p.Stderr()};
  }
  static std::string Line(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    return line;
  }

  fs::path dir_;
};

// "<command> --help" and "<command> -h" print that command's usage and exit
// 0; an option the command does not take is named on standard error, the
// command exits non-zero and sends nothing.
TEST_F(CommandLineMistakesProgramTest, EveryCommandHasItsHelpAndRefusesUnknownOptions) {
  QZTest::FakeHypervisor fake;
  const std::string P = fake.PortText();
  const std::vector<std::string> commands = {
      "start",   "restart",         "stop",     "stopIfNoNodes",      "listenOnWebSocket", "link",
      "execute", "graph",           "usage",    "settings",           "addProvisioning",   "removeProvisioning",
      "killProcesses", "transmit",  "authentication", "probes",       "grid",              "elasticScalability",
      "freeze",  "unfreeze",        "secret",   "addMonitoringUsers", "removeMonitoringUsers"};
  for (const std::string& command : commands) {
    for (const char* help : {"--help", "-h"}) {
      const Streams r = Run({command, help});
      EXPECT_EQ(r.status, 0) << command << " " << help << "\n" << r.out << r.err;
      EXPECT_EQ(r.out.rfind("Usage:\n  QZHypervisor " + command + " ", 0), 0u) << command << " " << help << r.out;
      EXPECT_EQ(r.out.find("\n\n"), std::string::npos) << command << ": its own usage only\n" << r.out;
      EXPECT_EQ(r.err, "") << command;
    }
  }
  // Also after the target.
  EXPECT_EQ(Run({"stop", P, "--help"}).out.rfind("Usage:\n  QZHypervisor stop ", 0), 0u);

  const std::string pools = Write("pools.json", R"({"pools":[]})");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // found on standard error
  };
  const std::vector<Case> cases = {
      {{"start", "0", "-frobnicate"}, 14, "start: unknown option '-frobnicate'"},
      {{"start", "-frobnicate"}, 14, "start: unknown option '-frobnicate'"},
      {{"start", "0", "-port", "7000"}, 14, "start: the option -port does not apply to this command"},
      {{"restart", P, "-frobnicate"}, 14, "restart: unknown option '-frobnicate'"},
      {{"restart", P, "-maxTries", "3"}, 14, "restart: the option -maxTries does not apply"},
      // The user asked to wait: a stop at once would not be what was asked.
      {{"stop", P, "-waitProcess"}, 1, "stop: unknown option '-waitProcess'"},
      {{"stopIfNoNodes", P, "-maintainProcesses"}, 1, "stopIfNoNodes: unknown option '-maintainProcesses'"},
      {{"listenOnWebSocket", P, "-x"}, 1, "listenOnWebSocket: unknown option '-x'"},
      {{"link", P, "127.0.0.1:1", "-maxTrie", "2"}, 1, "link: unknown option '-maxTrie'"},
      {{"link", P, "127.0.0.1:1", "-watchdog"}, 1, "link: the option -watchdog does not apply"},
      {{"execute", P, "-respwn", "prog"}, 1, "execute: unknown option '-respwn'"},
      {{"execute", P, "-showWindow", "-respawn", "-o", "f", "prog"}, 1, "execute: the option -o comes too late"},
      {{"graph", P, "-verbose"}, 1, "graph: unknown option '-verbose'"},
      {{"graph", P, "-maxTries", "3"}, 1, "graph: the option -maxTries does not apply"},
      {{"usage", P, "-q"}, 1, "usage: unknown option '-q'"},
      {{"settings", P, "-all"}, 1, "settings: unknown option '-all'"},
      {{"addProvisioning", P, pools, "-groups", "g"}, 1, "addProvisioning: unknown option '-groups'"},
      {{"removeProvisioning", P, "-grp", "g", "pool"}, 1, "removeProvisioning: unknown option '-grp'"},
      {{"killProcesses", P, "-pools", "a"}, 1, "killProcesses: unknown option '-pools'"},
      {{"transmit", P, "http://u", "80", "-x"}, 1, "transmit: unknown option '-x'"},
      {{"authentication", P, "-prot", "7000"}, 1, "authentication: unknown option '-prot'"},
      {{"probes", P, "-file", "p.json"}, 1, "probes: unknown option '-file'"},
      {{"grid", P, "-set", "h:1", "-force"}, 1, "grid: unknown option '-force'"},
      {{"elasticScalability", P, "-statuss"}, 1, "elasticScalability: unknown option '-statuss'"},
      {{"freeze", P, "-now"}, 1, "freeze: unknown option '-now'"},
      {{"unfreeze", P, "-now"}, 1, "unfreeze: unknown option '-now'"},
      {{"secret", "-name", "n", "k"}, 1, "secret: unknown option '-name'"},
      {{"addMonitoringUsers", P, "-user", "alice"}, 1, "addMonitoringUsers: unknown option '-user'"},
      {{"removeMonitoringUsers", P, "-user", "alice"}, 1, "removeMonitoringUsers: unknown option '-user'"},
  };
  for (const Case& c : cases) {
    const Streams r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << Line(c.args) << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("ERROR: " + c.err), std::string::npos) << Line(c.args) << "\n" << r.err;
  }
  // Nothing reached the hypervisor.
  EXPECT_TRUE(fake.Messages().empty()) << fake.Messages().front().message.text;

  // A plain argument too many is named with the usage.
  const Streams extra = Run({"graph", P, "verbose"});
  EXPECT_EQ(extra.status, 1);
  EXPECT_EQ(extra.out.rfind("ERROR: Wrong number of arguments for 'graph': unexpected argument 'verbose'\n\n"
                            "Usage:\n  QZHypervisor graph socketPort\n",
                            0),
            0u)
      << extra.out;
  // link without arguments shows its usage rather than asking an unnamed hypervisor.
  const Streams link = Run({"link"});
  EXPECT_EQ(link.status, 1);
  EXPECT_EQ(link.out.rfind("ERROR: Wrong number of arguments for 'link'\n\nUsage:\n  QZHypervisor link ", 0), 0u)
      << link.out << link.err;
}

// A missing or empty target is the hypervisor of QZ_HYPERVISOR_PORT, for
// every command; without that variable the command says so and sends nothing.
TEST_F(CommandLineMistakesProgramTest, AMissingTargetIsTheHypervisorOfTheEnvironment) {
  QZTest::FakeHypervisor fake;
  fake.SetAnswer("graph", "{}");
  fake.SetAnswer("settings?", "{}");
  fake.SetAnswer("usage?", "{}");
  fake.SetAnswer("freeze", "");
  fake.SetAnswer("stop", "");
  const std::vector<std::string> env = {"QZ_HYPERVISOR_PORT=" + fake.PortText()};
  const struct {
    std::vector<std::string> args;
    std::string key;  // the message the hypervisor receives
  } cases[] = {
      {{"graph"}, "graph"},   {{"settings", ""}, "settings?"}, {{"usage"}, "usage?"},
      {{"freeze", ""}, "freeze"}, {{"stop"}, "stop"},
  };
  for (const auto& c : cases) {
    const Streams r = Run(c.args, env);
    EXPECT_EQ(r.status, 0) << Line(c.args) << "\n" << r.out << r.err;
    EXPECT_TRUE(fake.WaitFor(c.key, 5000)) << Line(c.args);
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"graph"}, {"settings", ""}, {"stop"}, {"link", "", "h:1"}}) {
    const Streams r = Run(args);
    EXPECT_EQ(r.status, args[0] == "link" ? 3 : 1) << Line(args) << r.out << r.err;
    EXPECT_NE(r.err.find(args[0] + " needs the hypervisor's port: QZHypervisor " + args[0] +
                         " <socketPort> (QZ_HYPERVISOR_PORT is not set)"),
              std::string::npos)
        << Line(args) << r.err;
  }
}

// A request that would change nothing is said and does not exit 0.
TEST_F(CommandLineMistakesProgramTest, RequestsThatChangeNothingSaySo) {
  QZTest::FakeHypervisor fake;
  fake.SetAnswer("removeProvisioning", "");
  const std::string P = fake.PortText();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"probes", P, Path("nofile.json")}, 1, "probes: " + Path("nofile.json") + " does not exist"},
      {{"probes", P, Write("bad.json", "{")}, 1, "probes: " + Path("bad.json") + " is not a JSON object"},
      {{"secret", P, "name", ""}, 1, "secret needs a name and a key, neither empty: nothing was sent"},
      {{"secret", P, "", "key"}, 1, "secret needs a name and a key"},
      {{"addMonitoringUsers", P}, 1, "addMonitoringUsers needs at least one user: nothing was sent"},
      {{"removeMonitoringUsers", P}, 1, "removeMonitoringUsers needs at least one user"},
      {{"grid", P, "-add", "h:1"}, 1, "grid -add is not available: give the whole grid with -set"},
  };
  for (const auto& c : cases) {
    const Streams r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << Line(c.args) << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("ERROR: " + c.err), std::string::npos) << Line(c.args) << "\n" << r.err;
  }
  EXPECT_TRUE(fake.Messages("secret!").empty());
  EXPECT_TRUE(fake.Messages("addMonitoringUsers").empty());
  // "-group" is taken after the pool too, rather than left aside.
  EXPECT_EQ(Run({"removeProvisioning", P, "known", "-group", "G"}).status, 0);
  const auto removal = fake.WaitFor("removeProvisioning", 5000);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->Json().ReadStringView("group").ToString(), "G");
  EXPECT_EQ(removal->Json().ReadStringView("pool").ToString(), "known");
}

// With "-o file", start's own failures still reach the terminal: the final
// error line goes to the file and to the standard error the command had.
TEST_F(CommandLineMistakesProgramTest, StartFailuresReachTheTerminalDespiteTheOutputFile) {
  const std::string missing = Path("missing.json");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err;  // each found on the terminal
  };
  const std::vector<Case> cases = {
      {{"start", missing, "-o", Path("hv.log")}, 15, {"Invalid HypervisorSettings", missing + ". No such file"}},
      // Detached, with the status the hypervisor failed with.
      {{"start", missing, "-detach", "-o", Path("hv.log")},
       15,
       {missing + ". No such file", "ERROR: start: the hypervisor process ended with status 15 before it listened "
                                    "(its output is in " + Path("hv.log") + ")"}},
      {{"start", "0", "-o", Path("hv.log"), "-privateIP"}, 12, {"ERROR: privateIP is empty"}},
  };
  for (const Case& c : cases) {
    fs::remove(Path("hv.log"));
    const Streams r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << Line(c.args) << "\n" << r.out << r.err;
    for (const std::string& line : c.err) EXPECT_NE(r.err.find(line), std::string::npos) << Line(c.args) << r.err;
    if (c.status != 14) {
      EXPECT_NE(readFile(Path("hv.log")).find(c.err.front()), std::string::npos) << readFile(Path("hv.log"));
    }
  }
}

}  // namespace

namespace {

// start takes -watchdog and -deployCanary: the hypervisor starts; without
// -linkWith there is no link step to pass the version on, which is said.
TEST_F(CommandLineMistakesProgramTest, StartTakesWatchdogAndDeployCanary) {
  const std::string settings =
      Write("h.json", R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":0}})");
  Program p(kExe, {"start", settings, "-watchdog", "-deployCanary", "v7"}, Path("hv.err"), {}, dir_.string(),
            Path("hv.out"));
  ASSERT_TRUE(p.Started());
  const std::string marker = "Listening on socket port '";
  for (int i = 0; i < 2000 && p.Stdout().find(marker) == std::string::npos && p.Wait(0) < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string out = p.Stdout();
  ASSERT_NE(out.find(marker), std::string::npos) << out << p.Stderr();
  const int port = std::atoi(out.c_str() + out.find(marker) + marker.size());
  ASSERT_GT(port, 0) << out;
  EXPECT_NE(p.Stderr().find("WARNING: -deployCanary v7 is passed on when linking: without -linkWith no canary is "
                            "deployed"),
            std::string::npos)
      << p.Stderr();
  EXPECT_EQ(Run({"stop", std::to_string(port)}).status, 0);
  EXPECT_EQ(p.Wait(20000), 0) << p.Stderr();
}

// Each command's help shows the arguments the program takes and says what
// an option does, or that nothing acts on it; a second form of a command
// reads like the first, program name and indentation included.
TEST_F(CommandLineMistakesProgramTest, HelpTellsWhatTheProgramTakes) {
  struct Case {
    std::string command;
    std::vector<std::string> shown;   // lines found in "<command> --help"
    std::vector<std::string> absent;  // texts that must not be there
  };
  const std::vector<Case> cases = {
      {"start",
       {"\n      -watchdog           Accepted and kept in the command line; nothing in this build acts on it.\n"},
       {"Activate watchdog"}},
      {"probes", {"Usage:\n  QZHypervisor probes [socketPort] [file]\n"}, {}},
      {"transmit", {"Usage:\n  QZHypervisor transmit socketPort URI nodeWebPort [rc [privateIP]]\n"}, {}},
      {"restart",
       {"Usage:\n  QZHypervisor restart [socketPort]\n",
        "\n  QZHypervisor restart (socketPort|file) [start options] [-p file] [-o file]\n"},
       {"\nrestart "}},
  };
  for (const Case& c : cases) {
    const Streams r = Run({c.command, "--help"});
    EXPECT_EQ(r.status, 0) << c.command;
    for (const std::string& line : c.shown) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    for (const std::string& text : c.absent) EXPECT_EQ(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    // The whole help shows the same.
    const std::string help = Run({"help"}).out;
    for (const std::string& line : c.shown) {
      const std::string entry = line.rfind("Usage:\n", 0) == 0 ? line.substr(6) : line;
      EXPECT_NE(help.find(entry), std::string::npos) << entry;
    }
  }
}

}  // namespace

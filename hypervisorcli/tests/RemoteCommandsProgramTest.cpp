// The QZHypervisor commands that talk to a running hypervisor, run as a
// user runs them against a real hypervisor on loopback: their answers,
// exit statuses and usage texts; the secret's key kept out of sight; the
// probes and authentication commands beside a hypervisor.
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

#include "foundation/header/QZMessage.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/remote/QZController.h"
#include "loggernode/tests/QZProgramTestSupport.h"
#include "runtime/tests/FakeHypervisor.h"

namespace {

namespace fs = std::filesystem;
using QZ::testing::Program;
using QZ::testing::readFile;

const std::string kBin = std::string(QZ_BINARY_DIR) + "/bin";
const std::string kExe = kBin + "/QZHypervisor";
// Probe libraries are found by name along PATH.
const std::string kProbeLibrary = "QZProbeFixture";
std::string pathWithProbes() { return "PATH=" + std::string(QZ_BINARY_DIR) + "/lib:" + QZ::getEnvAsString("PATH"); }
// Loopback only, ports the system picks.
constexpr const char* kSettings =
    R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":0,"webSocketPort":0}})";

bool eventually(const std::function<bool()>& done, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class RemoteCommandsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz_hvcmd_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (hypervisor_ && port_ > 0) Run({"stop", std::to_string(port_)});
    if (hypervisor_) hypervisor_->Wait(20000);
    hypervisor_.reset();
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name)) << text;
    return Path(name);
  }
  // A hypervisor started from settings; its port, 0 when it did not listen.
  int StartHypervisor(const std::string& settings = kSettings, const std::vector<std::string>& env = {}) {
    hypervisor_ = std::make_unique<Program>(kExe, std::vector<std::string>{"start", Write("h.json", settings)},
                                            Path("hv.txt"), env, dir_.string());
    const std::string marker = "Listening on socket port '";
    if (!hypervisor_->WaitForStderr(marker, 20000)) return 0;
    const std::string out = hypervisor_->Stderr();
    port_ = std::atoi(out.c_str() + out.find(marker) + marker.size());
    return port_;
  }
  std::string HypervisorOutput() const { return hypervisor_ ? hypervisor_->Stderr() : std::string(); }

  struct Streams {
    int status;
    std::string out, err;
  };
  Streams Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    Program p(kExe, args, Path("cmd.err"), env, dir_.string(), Path("cmd.out"));
    EXPECT_TRUE(p.Started());
    const int status = p.Wait(40000);
    return {status, p.Stdout(), p.Stderr()};
  }
  // The help of one command as the whole help prints it.
  std::string HelpOf(const std::string& name) {
    const std::string help = Run({"help"}).out;
    const std::string entry = "\n  QZHypervisor " + name + " ";
    const std::size_t at = help.find(entry);
    if (at == std::string::npos) return "(no help for " + name + ")";
    const std::size_t end = help.find("\n\n", at + 1);
    return help.substr(at + 3, (end == std::string::npos ? help.size() : end + 1) - at - 3);
  }

  fs::path dir_;
  std::unique_ptr<Program> hypervisor_;
  int port_ = 0;
};

TEST_F(RemoteCommandsProgramTest, EachCommandAnswersWithItsExitStatus) {
  const int port = StartHypervisor();
  ASSERT_GT(port, 0) << HypervisorOutput();
  const std::string P = std::to_string(port);
  const std::string pools =
      Write("pools.json", R"({"pools":[{"names":["cmdpool"],"launcher":{"executable":"/bin/true"}}]})");
  Write("bad.json", "{\"pools\": [");
  // Files the hypervisor cannot use: each refusal comes back with its reason.
  const std::string noNames = Write("nonames.json", R"({"pools":[{"pool":"sleepy","min":0}]})");
  const std::string noPools = Write("nopools.json", R"({"pool":[{"names":["sleepy"]}]})");
  const std::string fewerMax = Write("fewermax.json", R"({"pools":[{"names":["mm"],"launcher":{"executable":"/bin/true"},)"
                                                      R"("minNumberOfNodesForThisHypervisor":4,)"
                                                      R"("maxNumberOfNodesForThisHypervisor":3}]})");
  const std::string misspelt = Write("misspelt.json", R"({"pools":[{"names":["warned"],)"
                                                      R"("launcher":{"executable":"/bin/true"},"timeoutInSecond":5}]})");
  const std::string notJson = Write("notjson.json", "{\"pools\": [\n  {\"names\": [\"x\"],}\n]}");
  const std::string touched = Path("touched");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out;        // found in the standard output
    std::string published;  // found in the hypervisor's output afterwards
  };
  const std::vector<Case> cases = {
      {{"settings", P}, {}, 0, kSettings, ""},
      {{"usage", P}, {}, 0, R"({"cumulativeUsage":)", ""},
      {{"graph", P}, {}, 0, R"("port":)" + P + R"(,"revision":428260212)", ""},
      {{"listenOnWebSocket", P}, {}, 0, "Listening on websocket port '", ""},
      {{"execute", P, "touch", touched}, {}, 0, "", ""},
      {{"execute", P, "-o", Path("echo.txt"), "echo", "from", "execute"}, {}, 0, "", ""},
      {{"execute", P, "qz-no-such-program"}, {}, 2, "ERROR: Executable not found 'qz-no-such-program'",
       "The hypervisor can't execute 'qz-no-such-program'"},
      // Inside a provisioned process, execute is refused and the hypervisor says why.
      {{"execute", P, "touch", Path("never")}, {"QZ_NODE_INDEX=1"}, 1, "",
       "Do not call QZHypervisor inside process provisioning"},
      {{"addProvisioning", P, pools}, {}, 0, "", ""},
      {{"addProvisioning", P, pools}, {}, 2, "ERROR: Duplicated provisioning pool: cmdpool\n", ""},
      {{"addProvisioning", P, noNames}, {}, 2, "ERROR: The key names must be set and not empty\n",
       "The key names must be set and not empty"},
      {{"removeProvisioning", P, "sleepy"}, {}, 2, "ERROR: Unknown provisioning pool: sleepy", ""},
      {{"addProvisioning", P, noPools}, {}, 2, "ERROR: No pool to add: the key pools must be an array of pool objects",
       ""},
      {{"addProvisioning", P, fewerMax}, {}, 2,
       "ERROR: The maxNumberOfNodesForThisHypervisor must be higher than the minNumberOfNodesForThisHypervisor\n", ""},
      {{"removeProvisioning", P, "mm"}, {}, 2, "ERROR: Unknown provisioning pool: mm", ""},
      // A key it does not know is said; the pool is added all the same.
      {{"addProvisioning", P, misspelt}, {}, 0, "WARNING: Unknown key: timeoutInSecond\n", ""},
      {{"removeProvisioning", P, "warned"}, {}, 0, "", ""},
      {{"addProvisioning", P, notJson}, {}, 1, "ERROR: invalid file: " + notJson + " (line 2, column 19: ", ""},
      {{"removeProvisioning", P, "cmdpool"}, {}, 0, "", ""},
      {{"removeProvisioning", P, "cmdpool"}, {}, 2, "ERROR: Unknown provisioning pool: cmdpool",
       "Unknown provisioning pool: cmdpool"},
      {{"addProvisioning", P, Path("missing.json")}, {}, 1, "ERROR: file not found: " + Path("missing.json"), ""},
      {{"addProvisioning", P, "-group", "G", Path("bad.json")}, {}, 1, "ERROR: invalid file: " + Path("bad.json"),
       ""},
      {{"removeProvisioning", P, ""}, {}, 1, "ERROR: empty pool name", ""},
      {{"killProcesses", P, "-pool", "cmdpool"}, {}, 0, "", ""},
      {{"transmit", P, "http://127.0.0.1:1/x", "1"}, {}, 0, "", ""},
      {{"grid", P, "-add", "h:1"}, {}, 1, "", ""},
      {{"grid", P, "-set", "nocolon"}, {}, 31, "ERROR: The 'hostname:port' argument is incorrect: 'nocolon'", ""},
      {{"grid", P, "-set", ":1"}, {}, 32, "", ""},
      {{"addMonitoringUsers", P, "alice", "bob"}, {}, 0, "", ""},
      {{"removeMonitoringUsers", P, "bob"}, {}, 0, "", ""},
      // An answer whose status is an error is an error.
      {{"elasticScalability", P, "-status"}, {}, 2,
       R"({"message":"ElasticScalability is not defined into Hypervisor settings","status":"error"})" "\n", ""},
      // A freeze without a virtual machine is not answered.
      {{"freeze", P}, {}, 0, "", ""},
      {{"unfreeze", P}, {}, 0, "", ""},
      {{"grid", P, "-set", "127.0.0.1:" + P}, {}, 0, "", ""},
      // A WebSocket address is refused before anything is sent.
      {{"settings", "ws://127.0.0.1:" + P}, {}, 1, "ERROR: cannot connect to target hypervisor through websocket: \n",
       ""},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    const Streams r = Run(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << what << "\n" << r.out;
    if (!c.published.empty()) {
      EXPECT_TRUE(eventually([&] { return HypervisorOutput().find(c.published) != std::string::npos; }))
          << what << "\n" << HypervisorOutput();
    }
  }
  // What the hypervisor ran, and did not run.
  EXPECT_TRUE(eventually([&] { return fs::exists(touched); }));
  EXPECT_TRUE(eventually([&] { return readFile(Path("echo.txt")) == "from execute\n"; })) << readFile(Path("echo.txt"));
  EXPECT_FALSE(fs::exists(Path("never")));
  EXPECT_EQ(HypervisorOutput().find("Unknown provisioning pool: cmdpool\n"),
            HypervisorOutput().rfind("Unknown provisioning pool: cmdpool\n"))
      << "the first removal found the added pool\n"
      << HypervisorOutput();
}

// Wrong arguments: nothing is sent, the command's usage is shown, exit 1.
TEST_F(RemoteCommandsProgramTest, WrongArgumentsShowTheCommandsUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"execute", "5000"},
      {"addProvisioning", "5000"},
      {"addProvisioning", "5000", "-group", "G"},
      {"removeProvisioning", "5000", "-group", "G"},
      {"killProcesses", "5000", "-pool"},
      {"transmit", "5000", "uri"},
      {"grid", "5000"},
      {"elasticScalability", "5000"},
  };
  for (const std::vector<std::string>& args : cases) {
    const Streams r = Run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "ERROR: Wrong number of arguments for '" + args[0] + "'\n\nUsage:\n  " + HelpOf(args[0]))
        << args[0];
  }
  // A plain argument too many is named.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"listenOnWebSocket", "5000", "extra"}, {"transmit", "5000", "uri", "1", "2", "3", "4"},
           {"grid", "5000", "set", "h:1"}}) {
    const Streams r = Run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out.rfind("ERROR: Wrong number of arguments for '" + args[0] + "': unexpected argument '", 0), 0u)
        << r.out;
  }
  // Every command of this front end has its usage in the help.
  const std::string help = Run({"help"}).out;
  for (const char* name : {"listenOnWebSocket", "execute", "graph", "usage", "settings", "addProvisioning",
                           "removeProvisioning", "killProcesses", "transmit", "authentication", "probes", "grid",
                           "elasticScalability", "freeze", "unfreeze", "secret", "addMonitoringUsers",
                           "removeMonitoringUsers"}) {
    EXPECT_NE(help.find(std::string("\n  QZHypervisor ") + name + " "), std::string::npos) << name;
    EXPECT_EQ(HelpOf(name).find("not available"), std::string::npos) << name;
  }
}

// The key of "secret" reaches the hypervisor, and nothing else: not the
// program's arguments as process listings show them, not its output, not
// its log.
TEST_F(RemoteCommandsProgramTest, SecretKeyReachesOnlyTheHypervisor) {
  const std::string key = "k3y-0f-the-service";
  {
    // A hypervisor that takes the message and never answers keeps the
    // command running while its arguments are read.
    QZTest::FakeHypervisor fake;
    Program p(kExe, {"secret", fake.PortText(), "svc", key}, Path("secret.txt"), {}, dir_.string());
    ASSERT_TRUE(p.Started());
    const auto received = fake.WaitFor("secret!", 10000);
    ASSERT_TRUE(received) << p.Stderr();
    EXPECT_EQ(received->Json().ReadStringView("key").ToString(), key);
    EXPECT_EQ(received->Json().ReadStringView("name").ToString(), "svc");
    const std::string cmdline = readFile("/proc/" + std::to_string(p.Pid()) + "/cmdline");
    EXPECT_EQ(cmdline.find(key), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find(std::string("svc\0", 4) + std::string(key.size(), '*')), std::string::npos) << cmdline;
    p.Signal(SIGKILL);
    p.Wait(5000);
  }

  const int port = StartHypervisor();
  ASSERT_GT(port, 0) << HypervisorOutput();
  fs::create_directories(Path("home"));
  const Streams r = Run({"secret", std::to_string(port), "svc", key}, {"QZLOG_HOME=" + Path("home"), "QZLOG_LEVEL=DEBUG"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string logged;
  for (const auto& entry : fs::recursive_directory_iterator(Path("home")))
    if (entry.is_regular_file()) logged += readFile(entry.path().string());
  EXPECT_NE(logged.find(" secret " + std::to_string(port) + " svc"), std::string::npos) << logged;
  // None of the hypervisor's answers shows it.
  const Streams graph = Run({"graph", std::to_string(port)});
  const Streams settings = Run({"settings", std::to_string(port)});
  for (const std::string& text : {r.out, r.err, logged, graph.out, settings.out, HypervisorOutput()})
    EXPECT_EQ(text.find(key), std::string::npos) << text;
}

// probes loads its probes and sends their values every second; a probe
// without a value is left out, a library or function that cannot be found
// is said once.  It ends with its hypervisor, as authentication does.
TEST_F(RemoteCommandsProgramTest, ProbesAndAuthenticationRunBesideTheirHypervisor) {
  const std::string probes = Write(
      "probes.json", R"({"probes":[{"name":"calls","library":")" + kProbeLibrary + R"(","function":"qzProbeCalls"},)"
                     R"({"name":"none","library":")" + kProbeLibrary + R"(","function":"qzProbeNothing"},)"
                     R"({"name":"lost","library":")" + kProbeLibrary + R"(","function":"qzNoSuchProbe"},)"
                     R"({"name":"gone","library":"qz-no-such-library"},)"
                     R"({"name":"bypath","library":"/no/such/dir/libQZProbeFixture.so","function":"qzProbeCalls"}]})");
  {
    QZTest::FakeHypervisor fake;
    Program p(kExe, {"probes", fake.PortText(), probes}, Path("probes.txt"), {pathWithProbes()}, dir_.string());
    ASSERT_TRUE(p.Started());
    const auto second = fake.WaitFor("probes", 10000, -1, 2);
    ASSERT_TRUE(second) << p.Stderr();
    const auto first = fake.WaitFor("probes", 100);
    EXPECT_EQ(first->message.text, R"({"_":"probes","calls":1})");
    EXPECT_EQ(second->message.text, R"({"_":"probes","calls":2})");
    EXPECT_NE(p.Stderr().find("can't find qzNoSuchProbe in " + kProbeLibrary), std::string::npos) << p.Stderr();
    EXPECT_NE(p.Stderr().find("can't load qz-no-such-library (libqz-no-such-library.so could not be loaded from PATH "
                              "or the system's library path)"),
              std::string::npos)
        << p.Stderr();
    // A path is not how a library is named, and the message says so.
    EXPECT_NE(p.Stderr().find("can't load /no/such/dir/libQZProbeFixture.so: a library is given by its name, not a "
                              "path (\"name\" loads libname.so found along PATH)"),
              std::string::npos)
        << p.Stderr();
    p.Signal(SIGKILL);
    p.Wait(5000);
  }
  // With a probes file that lists none, an empty message every second.
  {
    QZTest::FakeHypervisor fake;
    Program p(kExe, {"probes", fake.PortText(), Write("none.json", "{}")}, Path("probes.txt"), {}, dir_.string());
    const auto first = fake.WaitFor("probes", 10000);
    ASSERT_TRUE(first) << p.Stderr();
    EXPECT_EQ(first->message.text, R"({"_":"probes"})");
    p.Signal(SIGKILL);
    p.Wait(5000);
  }

  const int port = StartHypervisor();
  ASSERT_GT(port, 0) << HypervisorOutput();
  const std::string P = std::to_string(port);
  Program authentication(kExe, {"authentication", P}, Path("auth.txt"), {}, dir_.string());
  Program probing(kExe, {"probes", P, probes}, Path("probing.txt"), {pathWithProbes()}, dir_.string());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(authentication.Wait(0), -1) << authentication.Stderr();
  EXPECT_EQ(probing.Wait(0), -1) << probing.Stderr();
  // The hypervisor keeps the last values in its load record.
  std::string load;
  EXPECT_TRUE(eventually([&] {
    return QZ::Controller::SendMessageAndWait("127.0.0.1:" + P, QZ::Message(R"({"_":"load?"})"), &load, false,
                                              5000) == 0 &&
           load.find(R"("calls":)") != std::string::npos;
  })) << load;
  EXPECT_EQ(Run({"stop", P}).status, 0);
  EXPECT_EQ(authentication.Wait(20000), 0) << authentication.Stderr();
  EXPECT_EQ(probing.Wait(20000), 0) << probing.Stderr();
  port_ = 0;
  // Without a hypervisor neither starts.
  EXPECT_EQ(Run({"authentication", P}).status, 1);
  EXPECT_EQ(Run({"probes", P}).status, 1);
}

// A hypervisor runs this program for itself: in simulation mode 2 it starts
// the simulation server through "QZHypervisor execute", and it starts the
// probes command for the probes of its settings.
TEST_F(RemoteCommandsProgramTest, TheHypervisorRunsItsOwnCommands) {
  // A stand-in for the simulation server, found along PATH.
  const std::string started = Path("simul.started");
  Write("QZSimulServerNode", "#!/bin/sh\necho \"$QZ_HYPERVISOR_PORT\" > '" + started + "'\n");
  fs::permissions(Path("QZSimulServerNode"), fs::perms::owner_all);
  const std::string settings =
      R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":0},)"
      R"("simulation":{"simulMode":2},"probes":[{"name":"calls","library":")" + kProbeLibrary +
      R"(","function":"qzProbeCalls"}]})";
  const std::string path = "PATH=" + dir_.string() + ":" + kBin + ":" + pathWithProbes().substr(5);
  const int port = StartHypervisor(settings, {path});
  ASSERT_GT(port, 0) << HypervisorOutput();
  EXPECT_TRUE(eventually([&] { return readFile(started) == std::to_string(port) + "\n"; })) << HypervisorOutput();
  // The probes command runs as the hypervisor's child, on its settings file.
  const char nul = '\0';
  const std::string probes = std::string("QZHypervisor") + nul + "probes" + nul + nul + Path("h.json") + nul;
  EXPECT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string cmdline = readFile((entry.path() / "cmdline").string());
      if (cmdline.find(probes) != std::string::npos) return true;
    }
    return false;
  })) << HypervisorOutput();
  EXPECT_EQ(HypervisorOutput().find("refused the message \"execute\""), std::string::npos) << HypervisorOutput();
}

}  // namespace

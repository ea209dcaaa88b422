// Commands sent by address from another host that the hypervisor refuses,
// run as a user runs them on hosts of a private network: each ends at once
// with exit status 2 and one line that says why, never an internal line of
// its sender node, and a refused stop never waits for a stop report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/platform/QZPlatform.h"
#include "loggernode/tests/QZProgramTestSupport.h"
#include "tests/fixtures/QZNetHosts.h"

namespace {

namespace fs = std::filesystem;
using QZ::testing::Program;

const std::string kExe = std::string(QZ_BINARY_DIR) + "/bin/QZHypervisor";
// Inside the hosts' own namespaces any port is free.
const std::string kPort = "7301";
// Longer than a command that ends at once, shorter than the 30 s a stop
// waits for a report that will not come.
constexpr int kPromptMs = 20000;

class RefusedCommandsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    hosts_ = QZTest::NetHosts::Make(2, &why);
    if (!hosts_) GTEST_SKIP() << why;
    dir_ = fs::temp_directory_path() / ("qz_refused_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    hypervisor_.reset();
    hosts_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Target() const { return hosts_->Address(0) + ":" + kPort; }

  // A hypervisor on host 0 (A), with or without authentication.
  bool StartOnA(bool authentication) {
    std::string settings = R"({"hypervisorSettingsVersion":2,"network":{"socketPort":)" + kPort +
                           R"(,"privateIP":")" + hosts_->Address(0) + R"("})";
    // No ticket is ever validated here: the identity service is never asked.
    if (authentication) settings += R"(,"authentication":{"tollbayURL":"https://127.0.0.1:1/cas"})";
    settings += "}";
    std::ofstream(Path("a.json")) << settings;
    hypervisor_ = std::make_unique<Program>(QZTest::NetHosts::Runner(), hosts_->On(0, kExe, {"start", Path("a.json")}),
                                            Path("a.txt"), std::vector<std::string>{}, dir_.string());
    return hypervisor_->WaitForStderr("Listening on socket port '" + kPort, 20000);
  }

  struct Run {
    int status;
    std::string out;  // standard output and error
  };
  // The command on host `host`; status -1 when it had not ended in ms.
  Run Command(int host, const std::vector<std::string>& args, int ms = kPromptMs) {
    Program p(QZTest::NetHosts::Runner(), hosts_->On(host, kExe, args), Path("cmd.txt"), {}, dir_.string());
    EXPECT_TRUE(p.Started());
    const int status = p.Wait(ms);
    return {status, p.Stderr()};
  }
  std::string HypervisorOutput() const { return hypervisor_ ? hypervisor_->Stderr() : std::string(); }

  std::unique_ptr<QZTest::NetHosts> hosts_;
  fs::path dir_;
  std::unique_ptr<Program> hypervisor_;
};

int lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// With authentication on, a command line of host C proves no user: whatever
// it sends, it is answered that it was refused and why, and ends with 2;
// a refused stop that asked to wait does not wait.
TEST_F(RefusedCommandsProgramTest, CommandsOfAnotherHostUnderAuthenticationAreRefusedAtOnceSayingWhy) {
  ASSERT_TRUE(StartOnA(true)) << HypervisorOutput();
  const std::string A = Target();
  const std::string touched = Path("touched");
  const struct {
    std::vector<std::string> args;
    std::string key;
  } cases[] = {
      {{"stop", A, "-waitProcesses", "5"}, "stop"},
      {{"stop", A, "-delayedTimeout", "5"}, "stop"},
      {{"stop", A}, "stop"},
      {{"stopIfNoNodes", A, "-waitProcesses"}, "stop"},
      {{"settings", A}, "settings?"},
      {{"execute", A, "/bin/touch", touched}, "execute"},
      {{"addProvisioning", A, Path("a.json")}, "addProvisioning"},
  };
  for (const auto& c : cases) {
    const Run run = Command(1, c.args);
    EXPECT_EQ(run.status, 2) << c.args[0] << " " << c.args.back() << "\n" << run.out;
    EXPECT_EQ(run.out.rfind("ERROR: The hypervisor refused the message \"" + c.key +
                                "\": its sender proved no user (with authentication on, it serves only its own "
                                "host's user, linked hypervisors and peers that proved a CAS user)\n",
                            0),
              0u)
        << c.args[0] << " " << c.args.back() << "\n" << run.out;
    EXPECT_EQ(lines(run.out), 1) << run.out;
  }
  EXPECT_FALSE(fs::exists(touched));
  EXPECT_TRUE(QZ::isProcessAlive(hypervisor_->Pid()));
  // The hypervisor's own host is served as before.
  EXPECT_EQ(Command(0, {"stop", A, "-waitProcesses", "5"}).status, 0);
  EXPECT_EQ(hypervisor_->Wait(20000), 0) << HypervisorOutput();
}

// Without authentication, the keys that run programs, read the settings or
// take the secret are served only to the hypervisor's own host: from host
// C they are refused and said so; what any peer may do by address works.
TEST_F(RefusedCommandsProgramTest, LocalOnlyCommandsFromAnotherHostAreRefusedSayingWhy) {
  ASSERT_TRUE(StartOnA(false)) << HypervisorOutput();
  const std::string A = Target();
  const std::string touched = Path("touched");
  std::ofstream(Path("pools.json")) << R"({"pools":[{"names":["netpool"],"launcher":{"executable":"/bin/true"}}]})";
  const struct {
    int host;
    std::vector<std::string> args;
    int status;
    std::string printed;  // the first line printed
  } cases[] = {
      {1, {"settings", A}, 2,
       "ERROR: The hypervisor refused the message \"settings?\" from a sender of another host: it is served only to "
       "senders of the hypervisor's own host\n"},
      {1, {"secret", A, "name", "key"}, 2,
       "ERROR: The hypervisor refused the message \"secret!\" from a sender of another host: it is served only to "
       "senders of the hypervisor's own host\n"},
      {1, {"execute", A, "/bin/touch", touched}, 2,
       "ERROR: The hypervisor refused the message \"execute\" from a sender of another host: it is served only to "
       "senders of the hypervisor's own host\n"},
      // The address form the help shows.
      {1, {"addProvisioning", A, Path("pools.json")}, 0, ""},
      {1, {"removeProvisioning", A, "netpool"}, 0, ""},
      // The hypervisor's own host reads its settings.
      {0, {"settings", A}, 0, "{\n  \"hypervisorSettingsVersion\": 2,"},
  };
  for (const auto& c : cases) {
    const Run run = Command(c.host, c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << "\n" << run.out;
    EXPECT_EQ(run.out.rfind(c.printed, 0), 0u) << c.args[0] << "\n" << run.out;
    if (c.status != 0) {
      EXPECT_EQ(lines(run.out), 1) << run.out;
    }
  }
  EXPECT_FALSE(fs::exists(touched));
  EXPECT_EQ(Command(1, {"stop", A}).status, 0);
  EXPECT_EQ(hypervisor_->Wait(20000), 0) << HypervisorOutput();
}

}  // namespace

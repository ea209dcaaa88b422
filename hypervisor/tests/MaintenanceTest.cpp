// The hypervisor's answers to its command line and test harnesses: internal
// checks, restart, private IP, probes, the CAS service secret, and the end
// of a link repair command.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/QZResult.h"
#include "foundation/header/QZMessage.h"
#include "foundation/ids/QZHypervisorIdentifier.h"
#include "foundation/json/QZJIStream.h"
#include "hypervisor/grid/QZHypervisorsInfo.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/provisioning/QZProgramExecution.h"
#include "hypervisor/remote/QZController.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/RunningHypervisor.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZCredentialsNode.h"

namespace {

class MaintenanceTest : public QZTest::RunningHypervisorFixture {
 protected:
  MaintenanceTest()
      : RunningHypervisorFixture(
            "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true,\"privateIP\":\"127.0.0.1\"}}") {}
  std::string Check(const std::string& name) {
    return Ask("{\"_\":\"checkInternals\",\"check\":\"" + name + "\"}");
  }
};

TEST_F(MaintenanceTest, InternalChecksOfAnIdleHypervisor) {
  StartHypervisor();
  const struct {
    const char* check;
    const char* answer;
  } cases[] = {
      {"CHECK_HypervisorIsFrozen", "Error"},
      {"CHECK_HypervisorIsNotFrozen", "OK"},
      {"CHECK_NumProcesses", "0"},
      {"CHECK_RUNotRunning", "OK"},
      {"CHECK_NumPendingConnections", "0"},
      {"DO_NOT_CHECK_NumberOfNodesByHypervisor", "OK"},
      {"anything else", "OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.check), c.answer) << c.check;
  int pid = 0;
  ASSERT_EQ(hypervisor_->Execute("sleep 30", 0, QZ::ExecutePriority::normal, "", {}, pid), 0);
  EXPECT_EQ(Check("CHECK_NumProcesses"), "1");
  ::kill(pid, SIGKILL);
}

// "FORCE_RemoveHyp:" drops the table's entry of this host at that port, and
// never this hypervisor's own entry.
TEST_F(MaintenanceTest, ForcedRemovalOfATableEntry) {
  StartHypervisor();
  QZ::HypervisorsInfo& table = hypervisor_->GetInterpreter()->GetHypervisors();
  const QZ::HypervisorIdentifier& own = hypervisor_->GetInterpreter()->GetIdentifier();
  EXPECT_EQ(Check("FORCE_RemoveHyp:" + std::to_string(own.GetPort())), "OK");
  EXPECT_TRUE(table.Exists(own));
  EXPECT_EQ(table.Size(std::string()), 1);
}

TEST_F(MaintenanceTest, RestartAnswersTheCommandLineAndPrivateIP) {
  StartHypervisor();
  hypervisor_->DeclareCmdLine("QZHypervisor start 5000 -p hv.pid");
  EXPECT_EQ(Ask(R"({"_":"restart"})"), "QZHypervisor start 5000 -p hv.pid");
  EXPECT_EQ(Ask(R"({"_":"restart"})"), "QZHypervisor start 5000 -p hv.pid");  // the first one is over
  EXPECT_EQ(Ask(R"({"_":"getPrivateIP"})"), "127.0.0.1");
}

// The GPU memory in use is at least what the hypervisor's own nodes are
// expected to take; the probes travel in the load answer.
TEST_F(MaintenanceTest, ProbesBecomeTheHypervisorsOwn) {
  StartHypervisor();
  EXPECT_EQ(Ask(R"({"_":"probes","disk":7,"gpu":{"currentMemory":300,"totalMemory":1000}})"), "");
  JSON::JIStream load;
  ASSERT_TRUE(load.Parse(QZ::StringView(Ask(R"({"_":"load?"})")), true));
  const JSON::JIStream probes = load.ReadObject("probes");
  EXPECT_EQ(probes.ReadInteger("disk"), 7);
  EXPECT_FALSE(probes.Exist("_"));
  EXPECT_EQ(probes.ReadObject("gpu").ReadInteger("estimatedMemory"), 300);
  EXPECT_EQ(probes.ReadObject("gpu").ReadInteger("totalMemory"), 1000);
}

// The secret goes only to the credentials node of a process that this
// hypervisor started: a node of this process that names the same pool is
// refused, and the refusal is published.
TEST_F(MaintenanceTest, SecretOnlyForTheCredentialsNodeOfALaunchedProcess) {
  // The secret is kept by the authentication settings.
  const std::string text =
      "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true},"
      "\"authentication\":{\"tollbayURL\":\"https://cas.example/cas\"}}";
  ASSERT_TRUE(QZ::getImpl(settings_)->LoadFromFile(folder_.Write("a.json", text), context_.get()));
  JSON::JIStream secret;
  ASSERT_TRUE(secret.Parse(R"({"name":"svc","key":"k3y"})", true));
  QZ::getImpl(settings_)->SetSecret(secret);  // before the hypervisor's threads read it
  StartHypervisor();

  const std::string out = folder_.Path() + "/asker.out";
  int pid = 0;
  ASSERT_EQ(hypervisor_->Execute(std::string(QZ_BINARY_DIR) + "/bin/QZSecretAsker", 0, QZ::ExecutePriority::normal,
                                 out, {}, pid),
            0);
  std::string printed;
  for (int i = 0; i < 1000 && printed.find('\n') == std::string::npos; ++i) {
    ::usleep(10000);
    std::ifstream file(out);
    std::stringstream text;
    text << file.rdbuf();
    printed = text.str();
  }
  EXPECT_EQ(printed, "answered svc k3y\n");
  EXPECT_FALSE(errors_.Has("has requested the Secret"));

  QZ::ContextImpl own(url_);
  std::string name, key;
  bool empty = false;
  QZ::CredentialsNode::RequestSecret(own, name, key, empty);
  EXPECT_EQ(name, "");
  EXPECT_EQ(key, "");
  bool published = false;
  for (int i = 0; i < 200 && !published; ++i) {
    published = errors_.Has("An unauthorized node 'qz.local.credentials' has requested the Secret");
    if (!published) ::usleep(10000);
  }
  EXPECT_TRUE(published);
}

TEST(RepairCommandLineTest, OnlyTheHypervisorsOwnLinkRepairs) {
  const struct {
    const char* line;
    bool repair;
  } cases[] = {
      {"QZHypervisor -q link 5000 h:1 -repair", true},
      {"/opt/qz/bin/QZHypervisor -q link 5000 h:1 -maxTries 3 -repair", true},
      {"QZHypervisor -q link 5000 h:1", false},
      {"QZHypervisor link 5000 h:1 -repair", false},
      {"/opt/NotQZHypervisor -q link 5000 -repair", false},
      {"sh -c QZHypervisor -q link 5000 -repair", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(QZ::ProgramExecution::IsRepairCommandLine(c.line), c.repair) << c.line;
}

}  // namespace

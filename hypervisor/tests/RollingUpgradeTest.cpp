// The rolling upgrade's steps against a table of linked hypervisors: how
// many machines each group processes, the freeze and the service requests
// of a start, the scale-in cycle that waits for the removed machines, and
// the end after the grace time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/elastic/QZRollingUpgrade.h"
#include "hypervisor/grid/QZHypervisorsInfo.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/LinkRecorder.h"
#include "hypervisor/tests/RunningHypervisor.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZStopOptions.h"
#include "runtime/transport/QZIPC.h"
#include "runtime/transport/QZOutputs.h"

namespace {

using QZTest::parseJson;

// The service as the upgrade sees it: connected or not, and what it was sent.
class FakeService : public QZ::ElasticServiceLink {
 public:
  bool IsConnected() const override { return connected; }
  int Send(const QZ::Message& message) override {
    std::string text(static_cast<const char*>(message.GetData()), message.GetSize());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    sent.push_back(text);
    return 0;
  }
  bool connected = true;
  std::vector<std::string> sent;
};

using UpgradeLinkIPC = QZTest::KeepingLinkIPC;

class RollingUpgradeTest : public ::testing::Test {
 protected:
  RollingUpgradeTest() : qtr_("ZXQTR_PID", std::to_string(::getpid())) {}

  // A running hypervisor whose table and engine the upgrade uses (the test
  // thread plays the upgrade's compute thread), and settings whose
  // from-zero groups are groups.
  void Make(const std::string& groups, int limit) {
    ASSERT_NO_FATAL_FAILURE(own_.Start(
        folder_.Write("own.json", R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true}})")));
    ASSERT_TRUE(settings_.LoadFromFile(
        folder_.Write("s.json", R"({"hypervisorSettingsVersion":2,"elasticScalabilityFrom0":{"rollingUpgrade":)"
                                    R"({"vmToProcessInParallel":)" +
                                    std::to_string(limit) + R"(},"groups":)" + groups + "}}"),
        own_.context.get()));
    upgrade_.Init(&service_, &Table(), &settings_, &Engine());
  }
  QZ::HypervisorsInfo& Table() { return own_.hypervisor->GetInterpreter()->GetHypervisors(); }
  QZ::Engine& Engine() { return own_.hypervisor->GetInterpreter()->GetEngine(); }
  // A linked hypervisor of group at pod version, named vm-<port>.
  UpgradeLinkIPC* Link(const std::string& group, unsigned port, const std::string& version) {
    auto* ipc = new UpgradeLinkIPC;
    links_.emplace_back(QZ::ClientId::From(0, 0), ipc);
    const int index = Table().Add(QZ::HypervisorIdentifier("h", port, QZ::NodeUid()), nullptr, group,
                                  "vm-" + std::to_string(port), 1, false);
    Table().SetHypervisor(index, links_.back(), parseJson(R"({"podDefVersion":")" + version + "\"}"),
                          QZ::NodeUid());
    return ipc;
  }
  // What link got since the last look, once everything sent before now
  // has reached it.
  std::vector<std::string> Flushed(UpgradeLinkIPC& link) {
    JSON::JOStream marker;
    marker.Add("_", "marker");
    marker.Add("n", ++markers_);
    Table().SendText(Engine(), marker);
    const std::string expected = "\"n\":" + std::to_string(markers_) + "}";
    for (int i = 0; i < 1000; ++i) {
      const std::vector<std::string> sent = link.Sent();
      if (!sent.empty() && sent.back().find(expected) != std::string::npos) {
        std::vector<std::string> fresh;
        for (std::size_t k = seen_[&link]; k < sent.size(); ++k)
          if (sent[k].find("\"marker\"") == std::string::npos) fresh.push_back(sent[k]);
        seen_[&link] = sent.size();
        return fresh;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the link got nothing";
    return {};
  }
  void TearDown() override {
    if (own_.hypervisor) own_.hypervisor->Stop(QZ::StopOptions());
  }

  QZTest::TempFolder folder_;
  QZTest::RunningHypervisor own_;  // its context also reads settings_
  QZTest::ScopedEnv qtr_;
  QZ::HypervisorSettingsImpl settings_;
  FakeService service_;
  QZ::RollingUpgrade upgrade_;
  std::vector<QZ::Client> links_;
  int markers_ = 0;
  std::map<const UpgradeLinkIPC*, std::size_t> seen_;
};

TEST_F(RollingUpgradeTest, TheLimitIsSharedByTheGroupsInOrder) {
  Make(R"([{"group":"g1","pools":["a"]},{"group":"g2","pools":["b"]},{"group":"g3","pools":["c"]}])", 5);
  unsigned port = 100;
  for (const auto& [group, count] : std::vector<std::pair<std::string, int>>{{"g1", 4}, {"g2", 3}, {"g3", 2}})
    for (int i = 0; i < count; ++i) Link(group, ++port, "v1");
  Link("g1", ++port, "v2");  // already upgraded
  upgrade_.Start(parseJson(R"({"newPodDefVersion":"v2"})"));  // sets the version
  int total = -1;
  EXPECT_EQ(upgrade_.CountVMs(total), (std::vector<int>{4, 1, 0}));
  EXPECT_EQ(total, 5);
  // Without a connected service nothing counts.
  service_.connected = false;
  EXPECT_TRUE(upgrade_.CountVMs(total).empty());
  EXPECT_EQ(total, 0);
}

TEST_F(RollingUpgradeTest, StartFreezesAddsThenRemovesAndWaitsForTheRemovedMachines) {
  Make(R"([{"group":"g1","pools":["a"]},{"group":"g2","pools":["b"]}])", 2);
  UpgradeLinkIPC* old1 = Link("g1", 11, "v1");
  Link("g1", 12, "v2");
  UpgradeLinkIPC* old2 = Link("g2", 21, "v1");

  upgrade_.Start(parseJson(R"({"_":"elasticScalability","action":"-rollingUpgrade","newPodDefVersion":"v2"})"));
  EXPECT_TRUE(upgrade_.IsRunning());
  // The group's hypervisors are frozen; every linked one hears the upgrade runs.
  const std::vector<std::string> toOld1 = Flushed(*old1);
  ASSERT_EQ(toOld1.size(), 2u);
  EXPECT_EQ(toOld1[0], R"({"_":"rollingUpgradeStatus","distantId":1,"running":true})");
  EXPECT_EQ(toOld1[1], R"({"_":"freeze","distantId":1,"newVersion":"v2","status":true})");
  // New machines first, one per old one.
  ASSERT_EQ(service_.sent.size(), 2u);
  EXPECT_EQ(service_.sent[0], R"({"_":"rollingUpgrade","group":"g1","scaleout":1})");
  EXPECT_EQ(service_.sent[1], R"({"_":"rollingUpgrade","group":"g2","scaleout":1})");
  // A second start while running changes nothing.
  upgrade_.Start(parseJson(R"({"newPodDefVersion":"v3"})"));
  EXPECT_EQ(upgrade_.GetNewPodDefVersion(), "v2");

  // The scale-in step names the old machines, with their ports under a test launcher.
  service_.sent.clear();
  int phase = 1;
  std::vector<int> nVMs{1, 1};
  EXPECT_FALSE(upgrade_.Scale(phase, nVMs));
  ASSERT_EQ(service_.sent.size(), 2u);
  EXPECT_EQ(service_.sent[0], R"({"_":"rollingUpgrade","group":"g1","ports":[11],"scalein":["vm-11"]})");
  EXPECT_EQ(service_.sent[1], R"({"_":"rollingUpgrade","group":"g2","ports":[21],"scalein":["vm-21"]})");
  EXPECT_TRUE(upgrade_.SomethingToScalein());
  // While they are in the grid the step waits.
  service_.sent.clear();
  EXPECT_FALSE(upgrade_.Scale(phase, nVMs));
  EXPECT_TRUE(service_.sent.empty());
  EXPECT_EQ(Flushed(*old2).size(), 2u);  // the status and the freeze of its group
  // Once gone, the step adds the next machines (none are old any more).
  Table().Remove(links_[0], nullptr);
  Table().Remove(links_[2], nullptr);
  EXPECT_TRUE(upgrade_.Scale(phase, nVMs));
  EXPECT_EQ(phase, 2);
  EXPECT_EQ(nVMs, (std::vector<int>{0, 0}));
  EXPECT_FALSE(upgrade_.SomethingToScalein());
}

TEST_F(RollingUpgradeTest, NothingOldOrNoServiceStartsNothingAndTheGraceTimeEndsTheUpgrade) {
  Make(R"([{"group":"g1","pools":["a"]}])", 5);
  UpgradeLinkIPC* link = Link("g1", 11, "v2");
  upgrade_.Start(parseJson(R"({"newPodDefVersion":"v2"})"));
  EXPECT_FALSE(upgrade_.IsRunning());
  EXPECT_TRUE(Flushed(*link).empty());
  EXPECT_TRUE(service_.sent.empty());

  // A step that finds nothing old starts the grace time; past it the
  // upgrade ends, says so and schedules nothing more.
  upgrade_.SetIsRunning(true);
  upgrade_.Scale(parseJson(R"({"scale":2,"nVMs":[0]})"));
  EXPECT_NE(upgrade_.GetDeadline(), 0.0);
  EXPECT_TRUE(upgrade_.IsRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the grace time under a test launcher
  upgrade_.Scale(parseJson(R"({"scale":1,"nVMs":[0]})"));
  EXPECT_FALSE(upgrade_.IsRunning());
  EXPECT_EQ(upgrade_.GetDeadline(), 0.0);
  EXPECT_EQ(Flushed(*link), std::vector<std::string>{R"({"_":"rollingUpgradeStatus","distantId":1,"running":false})"});
}

}  // namespace

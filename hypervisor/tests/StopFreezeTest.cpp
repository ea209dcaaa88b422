// Freezing a hypervisor and what a stop tells: freeze and unfreeze with and
// without an answer, the time limit of a freeze, refusal while nodes remain,
// the canary of a rolling upgrade, and the freeze of a virtual machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/ids/QZHypervisorIdentifier.h"
#include "hypervisor/grid/QZGrid.h"
#include "hypervisor/grid/QZHypervisorsInfo.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/process/QZFreeze.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/remote/QZController.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/RunningHypervisor.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZClient.h"
#include "runtime/context/QZContextImpl.h"
#include "tests/fixtures/QZRemotePeer.h"

namespace {

using QZ::Controller;

// A running hypervisor of this process on a loopback port; its settings
// carry a pod-definition version.
class StopFreezeTest : public QZTest::RunningHypervisorFixture {
 protected:
  StopFreezeTest()
      : RunningHypervisorFixture(
            "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true},"
            "\"deploymentInfos\":{\"podDefVersion\":\"v1\"}}") {}
  bool Frozen() { return Ask(R"({"_":"checkInternals","check":"CHECK_HypervisorIsFrozen"})") == "OK"; }
};

// Only a freeze that names a virtual machine is answered; unfreezing is
// answered even when the hypervisor was not frozen.
TEST_F(StopFreezeTest, FreezeIsAnsweredOnlyWithAVirtualMachine) {
  StartHypervisor();
  EXPECT_FALSE(Frozen());
  EXPECT_EQ(Ask(R"({"_":"freeze","status":true})"), "");
  EXPECT_TRUE(Frozen());
  EXPECT_EQ(Ask(R"({"_":"checkInternals","check":"CHECK_HypervisorIsNotFrozen"})"), "Error");
  EXPECT_EQ(Ask(R"({"_":"freeze","status":false,"vmInstanceId":"vm-1"})"), "OK");
  EXPECT_FALSE(Frozen());
  EXPECT_EQ(Ask(R"({"_":"freeze","status":false,"vmInstanceId":"vm-1"})"), "OK");
  EXPECT_FALSE(Frozen());
}

// A freeze that names a virtual machine ends by itself after the freeze
// limit; an unfreeze cancels that end, so a later freeze is not cut short.
TEST_F(StopFreezeTest, FreezeOfAVirtualMachineEndsAfterItsLimit) {
  QZ::getImpl(settings_)->freezeLimit = 0.3;
  StartHypervisor();
  EXPECT_EQ(Ask(R"({"_":"freeze","status":true,"vmInstanceId":"vm-1"})"), "OK");
  EXPECT_TRUE(Frozen());
  bool unfrozen = false;
  for (int i = 0; i < 300 && !unfrozen; ++i) {
    ::usleep(10000);
    unfrozen = !Frozen();
  }
  EXPECT_TRUE(unfrozen);
  EXPECT_TRUE(errors_.Has("Unfreeze hypervisor because it was frozen for too long."));

  errors_.Clear();
  EXPECT_EQ(Ask(R"({"_":"freeze","status":true,"vmInstanceId":"vm-1"})"), "OK");
  EXPECT_EQ(Ask(R"({"_":"freeze","status":false,"vmInstanceId":"vm-1"})"), "OK");
  EXPECT_EQ(Ask(R"({"_":"freeze","status":true})"), "");  // silent: no limit of its own
  ::usleep(600000);
  EXPECT_TRUE(Frozen());
  EXPECT_FALSE(errors_.Has("frozen for too long"));
}

// A freeze carries stop options for its check only: the end of a launched
// process afterwards does not stop the hypervisor as a stop waiting for its
// processes would.
TEST_F(StopFreezeTest, AFreezeWithStopOptionsArmsNoStop) {
  StartHypervisor();
  for (const char* freeze : {R"({"_":"freeze","status":true,"stopOptions":20,"delayedTimeout":1})",
                             R"({"_":"freeze","status":false,"stopOptions":5})"}) {
    SCOPED_TRACE(freeze);
    Ask(freeze);
    Ask(R"({"_":"execute","executable":"/bin/true","flags":8})");
    Ask(R"({"_":"execute","executable":"/bin/true"})");
    ::usleep(500000);  // the background process ends and is collected
    EXPECT_EQ(Ask(R"({"_":"revision"})"), "{\"answer\":428260212}");
    EXPECT_FALSE(hypervisor_->IsStopped());
  }
}

// A stop tells the linked hypervisors that it is wanted, so that they do not
// repair the link, and ends as soon as they have answered rather than at
// the stop's time limit.
TEST(StopOfALinkedHypervisorTest, TheLinkedHypervisorMarksItStoppedAndAnswersAtOnce) {
  QZTest::TempFolder folder;
  struct Running {
    Running(const QZTest::TempFolder& folder, const std::string& name)
        : context(std::make_unique<QZ::ContextImpl>("")) {
      const std::string text = R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,)"
                               R"("privateIP":"127.0.0.1"}})";
      EXPECT_TRUE(QZ::getImpl(settings)->LoadFromFile(folder.Write(name + ".json", text), context.get()));
      hypervisor = std::make_unique<QZ::HypervisorImpl>(*context, QZ::getImpl(settings));
      EXPECT_EQ(hypervisor->Start(port), 0);
    }
    ~Running() { hypervisor->Stop(QZ::StopOptions()); }
    std::string Identifier() const { return R"({"hostname":"127.0.0.1","port":)" + std::to_string(port) + "}"; }
    std::string Ask(const std::string& text) const {
      return QZTest::askHypervisor(QZ::HypervisorImpl::GetHypervisorUrl(port), text);
    }
    std::unique_ptr<QZ::ContextImpl> context;
    QZ::HypervisorSettings settings;
    std::unique_ptr<QZ::HypervisorImpl> hypervisor;
    int port = 0;
  };
  Running a(folder, "a"), b(folder, "b");
  ASSERT_EQ(a.Ask(R"({"_":"link","links":[)" + a.Identifier() + "," + b.Identifier() + R"(],"linkto":)" +
                  b.Identifier() + R"(,"myself":)" + a.Identifier() + "}"),
            "SUCCEEDED");
  const QZ::HypervisorIdentifier aId("127.0.0.1", static_cast<unsigned>(a.port), QZ::NodeUid());
  QZ::HypervisorsInfo& bTable = b.hypervisor->GetInterpreter()->GetHypervisors();
  for (int i = 0; i < 500 && !bTable.Exists(aId); ++i) ::usleep(10000);
  ASSERT_TRUE(bTable.Exists(aId));
  EXPECT_FALSE(bTable.GetGrid().IsStopped(aId));

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Controller::Stop(QZ::HypervisorImpl::GetHypervisorUrl(a.port), QZ::StopOptions()), 0);
  for (int i = 0; i < 1000 && !a.hypervisor->IsStopped(); ++i) ::usleep(10000);
  EXPECT_TRUE(a.hypervisor->IsStopped());
  // Without b's answer the end would wait for the stop's 10 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(8));
  EXPECT_TRUE(bTable.GetGrid().IsStopped(aId));
}

// The interpreter alone, the test thread playing its compute thread.
class FreezeRulesTest : public ::testing::Test {
 protected:
  FreezeRulesTest() : errors_(context_) {}
  QZ::HypervisorInterpreter& Make(const std::string& deployment) {
    const std::string text = "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true}" +
                             (deployment.empty() ? std::string() : ",\"deploymentInfos\":" + deployment) + "}";
    QZ::HypervisorSettings settings;
    EXPECT_TRUE(QZ::getImpl(settings)->LoadFromFile(folder_.Write("s.json", text), &context_));
    hypervisor_ = std::make_unique<QZ::HypervisorImpl>(context_, QZ::getImpl(settings));
    return *hypervisor_->GetInterpreter();
  }
  void Send(const QZ::Client& from, const std::string& text) {
    QZ::Channel none;
    hypervisor_->GetInterpreter()->OnText(0, from, QZ::StringView(text), none);
  }

  QZ::NoHypervisorContextImpl context_;
  QZTest::PublishedErrors errors_;
  QZTest::TempFolder folder_;
  std::unique_ptr<QZ::HypervisorImpl> hypervisor_;
  QZ::Client peer_{QZ::ClientId::From(0, 5), new QZTest::RemoteIPC(false)};
  QZ::Client node_{QZ::ClientId::From(0, 6), new QZTest::RemoteIPC(false)};
};

// A freeze that asks for no connected node is refused like such a stop;
// pools of the framework and of the service do not count.
TEST_F(FreezeRulesTest, FreezeIsRefusedWhileNodesRemain) {
  QZ::HypervisorInterpreter& h = Make("");
  Send(node_, R"({"_":"createNode","pool":"ZEVuzuvivUzavarezozo","uuid":"u1"})");
  Send(peer_, R"({"_":"freeze","status":true,"stopOptions":1})");
  EXPECT_TRUE(h.IsFrozen());
  Send(peer_, R"({"_":"freeze","status":false})");

  const QZ::Client user(QZ::ClientId::From(0, 7), new QZTest::RemoteIPC(false));
  Send(user, R"({"_":"createNode","pool":"p","uuid":"u2"})");
  Send(peer_, R"({"_":"freeze","status":true,"stopOptions":1})");
  EXPECT_FALSE(h.IsFrozen());
  EXPECT_TRUE(errors_.Has("Hypervisor not stopped as there is still Nodes connected to it ( p )."));
  Send(peer_, R"({"_":"freeze","status":true})");
  EXPECT_TRUE(h.IsFrozen());
}

// A rolling upgrade freezes only the hypervisors at another version: the
// canary's version here, the pod definition for a new version.
TEST_F(FreezeRulesTest, CanaryAndNewVersionFreezeOnlyOtherVersions) {
  QZ::HypervisorInterpreter& h = Make(R"({"podDefVersion":"v1"})");
  const QZ::Client local = QZ::Client::Internal();
  Send(local, R"({"_":"deployCanary","version":"v2"})");
  EXPECT_EQ(h.GetFreeze().GetCanaryVersion(), "v2");
  EXPECT_FALSE(h.IsFrozen());  // the canary's own hypervisor keeps working

  const struct {
    const char* message;
    bool frozen;
  } cases[] = {
      {R"({"_":"freeze","version":"v2"})", false},
      {R"({"_":"freeze","version":"v3"})", true},
      {R"({"_":"freeze","status":true,"newVersion":"v1"})", false},
      {R"({"_":"freeze","status":true,"newVersion":"v2"})", true},
  };
  for (const auto& c : cases) {
    h.SetFrozen(false);
    Send(peer_, c.message);
    EXPECT_EQ(h.IsFrozen(), c.frozen) << c.message;
  }
  // The end of a freeze limit comes only from the hypervisor's own engine.
  h.SetFrozen(true);
  Send(peer_, R"({"_":"maxFreezeDelay"})");
  EXPECT_TRUE(h.IsFrozen());
  Send(local, R"({"_":"maxFreezeDelay"})");
  EXPECT_FALSE(h.IsFrozen());
}

// The service may not remove the first machine, nor one whose group is at
// its initial count; nothing is frozen then.
TEST_F(FreezeRulesTest, VirtualMachineZeroIsNeverFrozenForRemoval) {
  QZ::HypervisorInterpreter& h = Make(R"({"vmInstanceID":"vm-0","vmInstanceNumber":0,"vmInitialCount":1})");
  ASSERT_FALSE(h.ByIdentifier());
  Send(peer_, R"({"_":"freezeHypervisor","vmInstanceId":"vm-0","status":true})");
  EXPECT_FALSE(h.IsFrozen());
  Send(peer_, R"({"_":"freezeHypervisor","vmInstanceId":"vm-9","status":true})");
  EXPECT_FALSE(h.IsFrozen());
}

}  // namespace

// Commands sent to a running hypervisor by address: the answer and the exit
// status it gives, the stop with its stop report, and the hypervisor's own
// answer receivers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/interpreter/QZHypervisorResults.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/remote/QZController.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "runtime/channels/QZChannel.h"
#include "foundation/binary/QZStringView.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZNode.h"
#include "runtime/tests/FakeHypervisor.h"
#include "runtime/tests/NodeTestSupport.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/process/QZExecuteOptions.h"
#include "foundation/tracing/QZTraceContext.h"

namespace {

using QZ::Controller;

// A hypervisor of this process on a free loopback port; "group" carries a
// text with "ERROR" inside, which the settings answer repeats.
class RemoteCommandsTest : public ::testing::Test {
 protected:
  static constexpr const char* kSettings =
      "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true},"
      "\"group\":\"NO-ERROR-HERE\"}";

  RemoteCommandsTest() : context_(std::make_unique<QZ::ContextImpl>("")), errors_(*context_) {
    EXPECT_TRUE(QZ::getImpl(settings_)->LoadFromFile(folder_.Write("h.json", kSettings), context_.get()));
  }
  void StartHypervisor() {
    hypervisor_ = std::make_unique<QZ::HypervisorImpl>(*context_, QZ::getImpl(settings_));
    ASSERT_EQ(hypervisor_->Start(port_), 0);
    url_ = QZ::HypervisorImpl::GetHypervisorUrl(port_);
  }
  // Waits until the hypervisor's engine has stopped.
  bool WaitStopped(int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 10) {
      if (hypervisor_->IsStopped()) return true;
      ::usleep(10000);
    }
    return false;
  }

  std::unique_ptr<QZ::ContextImpl> context_;
  QZTest::PublishedErrors errors_;
  QZTest::TempFolder folder_;
  QZ::HypervisorSettings settings_;
  std::unique_ptr<QZ::HypervisorImpl> hypervisor_;
  int port_ = -1;
  std::string url_;
};

// A loopback port where a listener accepts connections but nobody answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port with nothing listening.
int deadPort() {
  SilentListener closed;
  return closed.Port();
}

TEST_F(RemoteCommandsTest, StatusComesFromTheAnswerNotFromTextInside) {
  StartHypervisor();
  struct Case {
    const char* message;
    int result;
    const char* answerPart;  // found in the answer
  };
  const Case cases[] = {
      {"{\"_\":\"revision\"}", 0, "428260212"},
      // An answer that merely contains "ERROR" is a success.
      {"{\"_\":\"settings?\"}", 0, "NO-ERROR-HERE"},
      // An error answer of the hypervisor.
      {"{\"_\":\"init\"}", 2, "ERROR: The hypervisor refused the message \"init\""},
  };
  for (const Case& c : cases) {
    std::string answer;
    EXPECT_EQ(Controller::SendMessageAndWait(url_, QZ::Message(c.message), &answer, false, 10000), c.result)
        << c.message;
    EXPECT_NE(answer.find(c.answerPart), std::string::npos) << c.message << ": " << answer;
  }
  // The context form, in a context of the caller; the answer printed.
  QZ::ContextImpl caller(url_);
  QZTest::PublishedErrors callerErrors(caller);
  testing::internal::CaptureStdout();
  EXPECT_EQ(Controller::SendMessageAndWait(caller, QZ::Message("{\"_\":\"revision\"}"), 10000, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"answer\":428260212}\n");
  // The sender registers before its message: the hypervisor answers "setId".
  EXPECT_FALSE(callerErrors.Has("received an invalid message"));

  // No answer text at all keeps the preset one, and its status.
  std::string preset = "ERROR ABORT";
  EXPECT_EQ(Controller::SendMessageAndWait(url_, QZ::Message("{\"_\":\"publishError\",\"message\":\"m\"}"), &preset,
                                           false, 10000),
            99);
  EXPECT_EQ(preset, "ERROR ABORT");
  std::string none;
  EXPECT_EQ(Controller::SendMessageAndWait(url_, QZ::Message("{\"_\":\"publishError\",\"message\":\"m\"}"), &none,
                                           false, 10000),
            0);
  EXPECT_EQ(none, "");
}

TEST(RemoteCommandsFailures, NoHypervisorOrNoAnswer) {
  std::string answer;
  EXPECT_EQ(Controller::SendMessageAndWait(QZ::HypervisorImpl::GetHypervisorUrl(deadPort()),
                                           QZ::Message("{\"_\":\"revision\"}"), &answer, false, 2000),
            1);
  // A hypervisor that registers the sender but never answers it.
  QZTest::FakeHypervisor silent;
  EXPECT_EQ(Controller::SendMessageAndWait(QZ::HypervisorImpl::GetHypervisorUrl(silent.Port()),
                                           QZ::Message("{\"_\":\"revision\"}"), &answer, false, 300),
            99);
  EXPECT_EQ(answer, "ERROR ABORT");
  testing::internal::CaptureStdout();
  EXPECT_EQ(Controller::SendMessageAndWait(QZ::HypervisorImpl::GetHypervisorUrl(silent.Port()),
                                           QZ::Message("{\"_\":\"revision\"}"), nullptr, false, 300),
            99);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR ABORT\n");
}

TEST(RemoteCommandsFailures, StopMessageCarriesOnlyTheTimeOutsItsFlagsUse) {
  struct Case {
    std::uint32_t flags, wait, delayed, seed;
  };
  const Case cases[] = {{0, 30, 30, 0}, {4, 0, 0, 7}, {6, 60, 0, 7}, {16, 10, 10, 9}, {20, 10, 0, 9}};
  for (const Case& c : cases) {
    JSON::JIStream got;
    ASSERT_TRUE(got.Parse(QZ::stopMessage(c.flags, c.wait, c.delayed, c.seed).c_str(), true));
    EXPECT_EQ(got.ReadUint32("stopOptions"), c.flags);
    EXPECT_EQ(got.ReadUint32("seed"), c.seed);
    EXPECT_EQ(got.Exist("waitProcessesTimeout"), (c.flags & 4) && c.wait != 0) << c.flags;
    EXPECT_EQ(got.Exist("delayedTimeout"), (c.flags & 16) && c.delayed != 0) << c.flags;
  }
}

TEST(RemoteCommandsFailures, UndeliveredWaitingStopFails) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(QZ::HypervisorImpl::Stop(deadPort(), QZ::StopOptions(QZ::StopOptions::kWaitProcesses)), 1);
  EXPECT_EQ(QZ::sendStop(QZ::HypervisorImpl::GetHypervisorUrl(deadPort()), QZ::StopOptions::kDelayed, 0, 5, false),
            1);
  testing::internal::GetCapturedStdout();
}

TEST_F(RemoteCommandsTest, WaitingStopReadsTheReport) {
  StartHypervisor();
  QZ::StopOptions options(QZ::StopOptions::kWaitProcesses);
  EXPECT_EQ(QZ::HypervisorImpl::Stop(port_, options), 0);
  EXPECT_TRUE(WaitStopped());
}

TEST_F(RemoteCommandsTest, PlainStopAnswersAtOnce) {
  StartHypervisor();
  EXPECT_EQ(Controller::Stop(url_, QZ::StopOptions()), 0);
  EXPECT_TRUE(WaitStopped());
}

// The hypervisor keeps running while a launched process lives, so its report
// never comes: once the deadline has passed the stop is a failure.
TEST_F(RemoteCommandsTest, WaitingStopWithoutReportByTheDeadlineFails) {
  StartHypervisor();
  QZ::HypervisorInterpreter& interpreter = *hypervisor_->GetInterpreter();
  // Supervised by the hypervisor's engine, so that the hypervisor counts it.
  const QZ::LaunchResult launched = context_->Launch("sleep 60", "", {}, 0, QZ::ExecutePriority::normal,
                                                     &interpreter.GetEngine(), nullptr, nullptr,
                                                     QZ::TraceContext::none);
  ASSERT_GT(launched.GetPid(), 0);
  ASSERT_TRUE(context_->HasProcess());
  QZ::MockTime clock;
  std::atomic<bool> done{false};
  std::thread forward([&] {
    // Time runs fast once the hypervisor has taken the stop (it freezes).
    while (!done.load()) {
      ::usleep(100000);
      if (interpreter.IsFrozen()) QZ::MockTime::FastForward(10.0);
    }
  });
  testing::internal::CaptureStdout();
  const int result = Controller::Stop(url_, QZ::StopOptions(QZ::StopOptions::kWaitProcesses));
  const std::string printed = testing::internal::GetCapturedStdout();
  done = true;
  forward.join();
  EXPECT_EQ(result, 99);
  EXPECT_NE(printed.find("ERROR: The hypervisor did not report its stop within 30 seconds"), std::string::npos)
      << printed;
  context_->Stop(true);  // kills the launched process
}

TEST_F(RemoteCommandsTest, ProvisioningAndMonitoringUsersByAddress) {
  // A settings object with one local pool.
  QZ::HypervisorSettings withPools;
  ASSERT_TRUE(QZ::getImpl(withPools)->LoadFromFile(
      folder_.Write("p.json",
                    "{\"hypervisorSettingsVersion\":2,\"processProvisioning\":{\"strategy\":\"cloud\",\"pools\":[{\"names\":[\"a\"],"
                    "\"launcher\":{\"executable\":\"app <QZ_OPTIONS>\"},\"timeoutInSeconds\":60}]}}"),
      context_.get()))
      << (errors_.Lines().empty() ? "" : errors_.Lines().back());
  StartHypervisor();
  testing::internal::CaptureStdout();
  JSON::JOStream pools;
  pools.Add("pools", JSON::JOStream());
  // Nothing to add, and no hypervisor of group g1 linked to add it: both are
  // published and answered as errors.
  EXPECT_EQ(QZ::HypervisorImpl::AddProvisioning(port_, pools, "g1"), 2);
  JSON::JIStream sent;
  ASSERT_TRUE(sent.Parse(pools.ToString().c_str(), true));
  EXPECT_EQ(sent.ReadStringView("_").ToString(), "addProvisioning");
  EXPECT_EQ(sent.ReadStringView("group").ToString(), "g1");
  // The pools of a settings object, sent the same way.
  EXPECT_EQ(QZ::HypervisorImpl::AddProvisioning(port_, *QZ::getImpl(withPools), ""), 0);
  EXPECT_EQ(QZ::HypervisorImpl::RemoveProvisioning(port_, "", "g1"), 1);
  // A removal that finds no such pool here is answered with an error.
  EXPECT_EQ(QZ::HypervisorImpl::RemoveProvisioning(port_, "p", ""), 2);
  EXPECT_TRUE(QZTest::eventually([&] { return errors_.Has("Unknown provisioning pool: p"); }));
  // Taken without an answer.
  EXPECT_EQ(QZ::HypervisorImpl::AddMonitoringUsers(port_, {}), 0);
  EXPECT_EQ(QZ::HypervisorImpl::RemoveMonitoringUsers(port_, {"u1"}), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("ERROR: empty pool name\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("ERROR: No pool to add: "), std::string::npos) << printed;
  EXPECT_NE(printed.find("\nERROR: No hypervisors belonging to group g1 were found\n"), std::string::npos) << printed;
}

// Receivers bound to the hypervisor: their end runs on its compute thread.
TEST_F(RemoteCommandsTest, HypervisorReceiversEndOnTheComputeThread) {
  QZ::HypervisorImpl h(*context_, QZ::getImpl(settings_));
  QZ::HypervisorInterpreter& interpreter = *h.GetInterpreter();
  QZ::Engine& engine = interpreter.GetEngine();

  // A receiver without an engine to stop lets answers go; one holding an
  // engine ends it with its next input ("timeoutForStop") when it ends.
  auto* quiet = new QZ::HypResults(interpreter, nullptr);
  EXPECT_EQ(getImpl(*quiet)->GetEngine(), &engine);
  quiet->AddRef();
  quiet->Release();
  QZ::NodeImpl other("other");
  const std::size_t inputs = other.GetEngine().GetInputsCount();
  auto* stopper = new QZ::HypResults(interpreter, &other.GetEngine());
  stopper->AddRef();
  stopper->Release();
  EXPECT_EQ(other.GetEngine().GetInputsCount(), inputs + 1);

  // The freeze collector tells its node whether the answer began with "OK".
  QZ::Node* client = new QZ::Node(*new QZ::NodeImpl("client"));
  struct Case {
    const char* answer;
    bool ok;
  };
  for (const Case& c : {Case{"OK frozen", true}, Case{"NOT OK", false}}) {
    auto* collector = new QZ::StopResults(interpreter, client);
    collector->AddRef();
    QZ::Channel none;
    collector->OnText(QZ::StringView(c.answer), none);
    EXPECT_EQ(collector->IsOkToStop(), c.ok) << c.answer;
    collector->Release();
  }
  delete client;
}

}  // namespace

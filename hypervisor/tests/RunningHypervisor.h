// Hypervisors of this process running on loopback ports, asked through their
// address as a remote command would: a test fixture whose settings the test
// may change before it starts the hypervisor, and a second hypervisor for
// tests that need more than one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/header/QZMessage.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/remote/QZController.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZStopOptions.h"

namespace QZTest {

// The answer text ("" when none) of one message sent to the hypervisor at
// url; the exit status of the exchange in *result when asked for.
inline std::string askHypervisor(const std::string& url, const std::string& message, int* result = nullptr) {
  std::string answer;
  const int rc = QZ::Controller::SendMessageAndWait(url, QZ::Message(message.c_str()), &answer, false, 10000);
  if (result) *result = rc;
  return answer;
}

// A fixture with a hypervisor of this process: settings_ is loaded from the
// text the derived fixture names; StartHypervisor() starts it on a free
// loopback port; it is stopped at the end of the test.
class RunningHypervisorFixture : public ::testing::Test {
 protected:
  explicit RunningHypervisorFixture(const std::string& settingsText)
      : context_(std::make_unique<QZ::ContextImpl>("")), errors_(*context_) {
    EXPECT_TRUE(QZ::getImpl(settings_)->LoadFromFile(folder_.Write("h.json", settingsText), context_.get()));
  }
  ~RunningHypervisorFixture() override {
    if (hypervisor_) hypervisor_->Stop(QZ::StopOptions());
  }
  void StartHypervisor() {
    hypervisor_ = std::make_unique<QZ::HypervisorImpl>(*context_, QZ::getImpl(settings_));
    ASSERT_EQ(hypervisor_->Start(port_), 0);
    url_ = QZ::HypervisorImpl::GetHypervisorUrl(port_);
  }
  // The answer text ("" when none) of one message.
  std::string Ask(const std::string& message, int* result = nullptr) { return askHypervisor(url_, message, result); }

  std::unique_ptr<QZ::ContextImpl> context_;
  PublishedErrors errors_;
  TempFolder folder_;
  QZ::HypervisorSettings settings_;
  std::unique_ptr<QZ::HypervisorImpl> hypervisor_;
  int port_ = 0;
  std::string url_;
};

// One more hypervisor of this process, with a context of its own; stopped
// when it goes (stopping it earlier is fine).
struct RunningHypervisor {
  std::unique_ptr<QZ::ContextImpl> context = std::make_unique<QZ::ContextImpl>("");
  QZ::HypervisorSettings settings;
  std::unique_ptr<QZ::HypervisorImpl> hypervisor;
  int port = -1;

  RunningHypervisor() = default;
  RunningHypervisor(const RunningHypervisor&) = delete;
  RunningHypervisor& operator=(const RunningHypervisor&) = delete;
  ~RunningHypervisor() {
    if (hypervisor) hypervisor->Stop(QZ::StopOptions());
  }
  // Starts it with the settings file at path.  Call it under ASSERT_NO_FATAL_FAILURE.
  void Start(const std::string& path) {
    ASSERT_TRUE(QZ::getImpl(settings)->LoadFromFile(path, context.get()));
    hypervisor = std::make_unique<QZ::HypervisorImpl>(*context, QZ::getImpl(settings));
    ASSERT_EQ(hypervisor->Start(port), 0);
  }
  std::string Ask(const std::string& message) const {
    return askHypervisor(QZ::HypervisorImpl::GetHypervisorUrl(port), message);
  }
};

}  // namespace QZTest

/*
 * Sends control messages to a hypervisor and turns the answer text, or the failure to get one,
 * into an exit status. The provisioning and monitoring commands build a JSON message and pass it
 * to the URL overload of SendMessageAndWait, which opens a context and hands over to the context
 * overload, where a sender node is started, used for one request and joined. A stop takes the same
 * path, but sendStop can first create a report segment whose seed travels in the message. It then
 * polls that report, and what it finds there replaces the status of the send.
 */
#include "hypervisor/remote/QZController.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/process/QZStopReport.h"
#include "hypervisor/remote/QZControllerNode.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/transport/QZFileMapping.h"

namespace QZ {

namespace {

// Both texts serve in two directions: they are stored as the answer when a send fails, and they
// are the prefixes by which an answer is recognised as an error.
constexpr const char* kError = "ERROR";
constexpr const char* kErrorAbort = "ERROR ABORT";
constexpr int kStopPollMs = 10;
constexpr std::uint32_t kStopReportSlackSeconds = 30;
constexpr std::uint32_t kStopReportSlackUnderTest = 300;  // Trowmark set

}  // namespace

// Writing with explicit sizes prints exactly the bytes of the view, so neither view has to end in
// a null character.
void displayOnCout(const StringView& header, const StringView& message) {
  std::cout.write(header.Data(), static_cast<std::streamsize>(header.Size()));
  std::cout.write(message.Data(), static_cast<std::streamsize>(message.Size()));
  std::cout << '\n' << std::flush;
}

// The longer prefix has to be tested first. "ERROR ABORT" also begins with "ERROR", so in the
// other order it would yield kRemoteError (2) instead of kRemoteAborted (99).
int remoteResultOf(const std::string& answer) {
  if (startsWith(answer, kErrorAbort)) return kRemoteAborted;
  if (startsWith(answer, kError)) return kRemoteError;
  return kRemoteOk;
}

// The node starts out holding the caller's text, so GetAnswer returns that text if the send
// succeeds without another one arriving. Both paths call Stop and Join before the node, a local
// object, is destroyed. When the node does not start, the function returns before it touches or
// prints the answer.
int Controller::SendMessageAndWait(ContextImpl& context, const Message& message, int timeoutMs,
                                   std::string* answer) {
  ControllerNode node(answer ? *answer : std::string());
  NodeImpl& impl = *getImpl(node);
  if (impl.ExecuteAsync(context, &impl, nullptr) < 0) {
    impl.Stop();
    impl.Join();
    return kRemoteNoNode;
  }
  const NodeId hypervisor = impl.GetNodeId(impl.GetHypervisor());
  const int rc = impl.SendTextAndWait(hypervisor, message, SendOptions(timeoutMs));
  impl.Stop();
  impl.Join();

  std::string text;
  int result;
  // E_ABORT is picked out before the general test for negative codes so that it keeps its own
  // status. In both failure cases the bare error word replaces whatever text the node held.
  if (rc == E_ABORT) {
    text = kErrorAbort;
    result = kRemoteAborted;
  } else if (rc < 0) {
    text = kError;
    result = kRemoteError;
  } else {
    text = node.GetAnswer();
    result = remoteResultOf(text);
  }
  if (answer)
    *answer = text;
  else if (!text.empty())
    std::cout << text << '\n' << std::flush;
  return result;
}

// remoteResultOf gives the same status for a bare "ERROR" and for "ERROR: no such pool"; this
// function separates them. Only the second counts here, because the comparison with the two
// constants is on the whole text.
bool isHypervisorsError(const std::string& answer) {
  return startsWith(answer, kError) && answer != kError && answer != kErrorAbort;
}

int Controller::SendMessageAndWait(const std::string& hypervisorUrl, const Message& message, std::string* answer,
                                   bool printErrors, int timeoutMs) {
  // What the sender node publishes while it runs (it cannot start, it has no
  // ticket to offer) is kept until the answer is known: an answer of the
  // hypervisor says what happened, and those lines are then left out.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> published;  // under mutex
  // The sink registered below holds references to mutex and published. Both are declared before
  // context, so they are destroyed after it.
  ContextImpl context(hypervisorUrl);
  if (printErrors)
    context.RegisterErrors([&mutex, &published](const StringView& header, const StringView& line) {
      std::lock_guard<std::mutex> g(mutex);
      published.emplace_back(header.ToString(), line.ToString());
    });
  // The inner call always gets a string to fill, so it never prints. Printing is left to the end
  // of this function, after any published lines.
  std::string text = answer ? *answer : std::string();
  const int result = SendMessageAndWait(context, message, timeoutMs, &text);
  context.RegisterErrors(ContextImpl::ErrorSink());
  // An error text from the hypervisor counts as an answer although its status is kRemoteError. A
  // bare "ERROR" or "ERROR ABORT" does not, and then the collected lines are shown as the
  // explanation.
  const bool answered = result == kRemoteOk || isHypervisorsError(text);
  if (!answered) {
    std::lock_guard<std::mutex> g(mutex);
    for (const auto& [header, line] : published) displayOnCout(StringView(header), StringView(line));
  }
  if (answer)
    *answer = text;
  else if (!text.empty())
    std::cout << text << '\n' << std::flush;
  return result;
}

std::string stopMessage(std::uint32_t flags, std::uint32_t waitProcessesTimeout, std::uint32_t delayedTimeout,
                        std::uint32_t seed) {
  JSON::JOStream message;
  message.Add("_", "stop");
  message.Add("stopOptions", flags);
  if ((flags & StopOptions::kDelayed) && delayedTimeout != 0) message.Add("delayedTimeout", delayedTimeout);
  if ((flags & StopOptions::kWaitProcesses) && waitProcessesTimeout != 0)
    message.Add("waitProcessesTimeout", waitProcessesTimeout);
  // Written even when it is 0, which is what sendStop passes when it has no report segment.
  message.Add("seed", seed);
  return message.ToString();
}

int sendStop(const std::string& hypervisorUrl, std::uint32_t flags, std::uint32_t waitProcessesTimeout,
             std::uint32_t delayedTimeout, bool printErrors, bool* reached) {
  FileMapping segment;
  std::uint32_t seed = 0;
  StopReport* report = nullptr;
  // The segment must exist before the message is built, because the message carries its seed. If
  // it cannot be created, the seed goes back to 0 and the stop becomes a plain send whose status
  // is returned without waiting.
  if (flags & (StopOptions::kWaitProcesses | StopOptions::kDelayed)) {
    report = static_cast<StopReport*>(segment.Create(StopReport::kPrefix, seed, sizeof(StopReport)));
    if (!report) seed = 0;
  }
  std::string answer;
  const int sent = Controller::SendMessageAndWait(
      hypervisorUrl, Message(stopMessage(flags, waitProcessesTimeout, delayedTimeout, seed)), &answer, printErrors,
      Controller::kTimeoutMs);
  // Printed before the wait below, which can last longer than the time-outs given by the caller.
  if (!answer.empty()) std::cout << answer << '\n' << std::flush;
  // Only a sender that could not start counts as not reached; a send that failed or timed out
  // still sets this to true.
  if (reached) *reached = sent != kRemoteNoNode;
  if (!report) return sent;

  // Not delivered (nothing to reach), or refused by the hypervisor: no report
  // will come.  A send that failed otherwise may have lost its link to a
  // hypervisor that is stopping: the report tells.
  const bool refused = isHypervisorsError(answer);
  int result = sent;
  if (sent != kRemoteNoNode && !refused) {
    // A stop that was not reported in time is not known to have happened.
    const std::uint32_t slack = isEnvSet("Trowmark") ? kStopReportSlackUnderTest : kStopReportSlackSeconds;
    // The larger time-out counts, not the sum: with 60 and 20 seconds and the normal slack, the
    // wait is 60 + 30 = 90 seconds.
    const std::uint32_t waitSeconds = std::max(waitProcessesTimeout, delayedTimeout) + slack;
    std::uint32_t sec = 0, usec = 0;
    getCurrentTime(sec, usec);
    // The sum is formed in 64 bits so that adding the wait to the current seconds cannot wrap
    // around.
    const std::uint64_t deadline = static_cast<std::uint64_t>(sec) + waitSeconds;
    bool done = false;
    while (static_cast<std::uint64_t>(sec) < deadline) {
      // failed is read only after done was seen as 1, so the reporting side has to store failed
      // before done.
      if (report->done.load() == 1) {
        done = true;
        break;
      }
      sleep(kStopPollMs);
      getCurrentTime(sec, usec);
    }
    if (!done) {
      std::cout << "ERROR: The hypervisor did not report its stop within " << waitSeconds << " seconds\n"
                << std::flush;
      // This replaces even a successful send status: the message was accepted, but the end of the
      // stop was not confirmed.
      result = kRemoteAborted;
    } else {
      // The report outweighs the send, so a send that ended in an error still gives 0 here when
      // the stop is reported without failure. The 1 for a failed process is the same number as
      // kRemoteNoNode; a caller that must tell them apart needs reached.
      result = report->failed.load() != 0 ? 1 : 0;
      if (result != 0)
        std::cout << "ERROR: At least one of the process executed by the Hypervisor has exited with rc != 0\n"
                  << std::flush;
    }
  }
  // Every path that created a segment comes through here, including a refused or undelivered stop;
  // the early return above is taken only without one.
  segment.Unlink();
  return result;
}

int Controller::Stop(const std::string& hypervisorUrl, const StopOptions& options) {
  // One time-out can fill both parameters because stopMessage drops the one whose flag is not set.
  return sendStop(hypervisorUrl, options.GetFlags(), options.Timeout(), options.Timeout(), false);
}

int Controller::AddProvisioning(const std::string& hypervisorUrl, JSON::JOStream& pools, const std::string& group) {
  // The keys go into the caller's own writer, so pools is changed by this call and should serve
  // for one send only.
  pools.Add("_", "addProvisioning");
  if (!group.empty()) pools.Add("group", StringView(group));
  return SendMessageAndWait(hypervisorUrl, pools.ToMessage(), nullptr, true, kTimeoutMs);
}

int Controller::RemoveProvisioning(const std::string& hypervisorUrl, const std::string& pool,
                                   const std::string& group) {
  if (pool.empty()) {
    std::cout << "ERROR: empty pool name\n" << std::flush;
    return kRemoteNoNode;
  }
  JSON::JOStream message;
  message.Add("_", "removeProvisioning");
  message.Add("pool", StringView(pool));
  if (!group.empty()) message.Add("group", StringView(group));
  return SendMessageAndWait(hypervisorUrl, message.ToMessage(), nullptr, true, kTimeoutMs);
}

namespace {

// key becomes the message type, the only difference between adding and removing users. An empty
// list is sent as it is.
std::string usersMessage(const char* key, const std::vector<std::string>& users) {
  JSON::JOStream message;
  message.Add("_", key);
  message.Add("users", users);
  return message.ToString();
}

}  // namespace

int Controller::AddMonitoringUsers(const std::string& hypervisorUrl, const std::vector<std::string>& users) {
  return SendMessageAndWait(hypervisorUrl, Message(usersMessage("addMonitoringUsers", users)), nullptr, true,
                            kTimeoutMs);
}

int Controller::RemoveMonitoringUsers(const std::string& hypervisorUrl, const std::vector<std::string>& users) {
  return SendMessageAndWait(hypervisorUrl, Message(usersMessage("removeMonitoringUsers", users)), nullptr, true,
                            kTimeoutMs);
}

}  // namespace QZ

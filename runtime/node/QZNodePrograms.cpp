/*
 * Starts external commands through the node's context and turns the launch result into a status, a
 * published error and a monitoring record. Usage counters take another road: they become a JSON
 * message sent on the node's hypervisor link. The node supplies all the state, so a stopped node
 * or a missing context ends an execution before anything is launched or recorded.
 */
#include "runtime/node/QZNodePrograms.h"

#include <cstdlib>

#include "foundation/QZResult.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZLaunchResult.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZNodeImpl.h"

namespace QZ {

int NodePrograms::Execute(const std::string& command, int policy, ExecutePriority priority,
                          const std::string& outputFile, const std::map<std::string, std::string>& environment,
                          int* status, std::atomic<int>* childPid) {
  ContextImpl* context = node_.GetContext();
  if (node_.IsStopped() || !context) return E_FAIL;
  // Stands for "nothing launched": with an empty command its error text leads into the same
  // failure branch as a failed launch.
  LaunchResult launched("can't execute ''", -1, Process::kLaunchFailed);
  if (!command.empty()) {
    launched = context->Launch(command, outputFile, environment, policy, priority, nullptr, nullptr, childPid,
                               TraceContext::none);
  } else if (childPid) {
    childPid->store(-1);
  }
  int rc = S_OK;
  // The error text is tested first, so a launch that has both a text and kLaunchFailed is
  // published once.
  if (!launched.GetError().empty()) {
    node_.PublishError(launched.GetError());
    rc = E_FAIL;
  } else if (launched.GetStatus() == Process::kLaunchFailed) {
    const char* path = std::getenv("PATH");
    node_.PublishError("can't execute '" + command + "'\nIt was not found in the $PATH: " + (path ? path : ""));
    rc = E_FAIL;
  }
  if (status) *status = launched.GetStatus();
  Monitor("Execute: " + command, rc);
  return rc;
}

void NodePrograms::Monitor(const std::string& text, int code) {
  Engine& engine = node_.GetEngine();
  if (engine.IsMonitorEnabled()) engine.Monitor(text, code);
}

bool NodePrograms::IsMonitorEnabled() const { return node_.GetEngine().IsMonitorEnabled(); }

void NodePrograms::DeclareUsage(const std::string& usage, bool increment) {
  if (!node_.IsUsageEnabled()) return;
  JSON::JOStream message;
  message.Add("_", "usage!");
  message.Add("usage", usage.c_str());
  message.Add("pool", node_.GetPoolName().c_str());
  // The key is left out, not sent as 0, when increment is false.
  if (increment) message.Add("increment", 1);
  node_.SendToHypervisor(message.ToMessage());
}

}  // namespace QZ

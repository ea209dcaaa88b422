/*
 * Decides when this hypervisor freezes or unfreezes, and passes freeze requests on to others.
 * OnFreeze splits an incoming message: with a status it goes to Apply, without one its version is
 * compared with the one DeployCanary remembered. FreezeHypervisor refuses a request, answers it at
 * once or forwards it, in which case the client hears the outcome through the results collector.
 * The frozen state and the stop flags are set on the interpreter; this class itself keeps just the
 * canary version.
 */
#include "hypervisor/process/QZFreeze.h"

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/tracing/QZTraceContext.h"
#include "hypervisor/grid/QZHypervisorsInfo.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/interpreter/QZHypervisorResults.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/pools/QZMultiplexer.h"

namespace QZ {

namespace {

// The stop options of a freeze that prepares a machine's removal: keep the
// process, and only when no node is connected.
constexpr std::uint32_t kFreezeForRemoval = 3;

constexpr const char* kVm0 = "VM0 can't be stopped.";
constexpr const char* kServiceRunsHere = "Hypervisor not stopped as ZEVuzuvivUzavarezozo is running on it.";
constexpr const char* kTooFewVms = "Hypervisor not stopped because VM count <= vmInitialCount.";

}  // namespace

Freeze::Freeze(HypervisorInterpreter& hypervisor) : h_(hypervisor) {}

void Freeze::OnFreeze(const JSON::JIStream& message, Channel& channel) {
  if (message.Exist("status")) {
    if (message.Exist("newVersion") &&
        message.ReadStringView("newVersion").ToString() == h_.GetSettings().GetPodDefVersion())
      return;  // already at the version the rolling upgrade brings
    Apply(message, channel);
    return;
  }
  // The canary of a linked hypervisor: a hypervisor that runs the same
  // version keeps working.  No answer and no time limit.
  if (message.ReadStringView("version").ToString() == canaryVersion_) return;
  h_.SetFrozen(true);
  Log::HypervisorFreeze("Freeze hypervisor by RollingUpgrade deployCanary");
}

void Freeze::Apply(const JSON::JIStream& message, Channel& channel) {
  const bool status = message.ReadBoolean("status");
  // The flags go in before CanStop is asked, because its verdict depends on the stop options of
  // this message.
  h_.SetStopFlags(message.ReadUint32("stopOptions"));
  if (status && !h_.CanStop(&channel)) return;
  // Drops the timer of an earlier freeze, which could otherwise end the new one too soon or fire
  // after an unfreeze.
  h_.CancelEvent("maxFreezeDelay");
  h_.SetFrozen(status);
  if (status)
    Log::HypervisorFreeze("Freeze hypervisor");
  else
    Log::HypervisorUnfreeze("Unfreeze hypervisor");
  // Without a vmInstanceId no "OK" is sent and no limit is set, so such a freeze doesn't end by
  // itself.
  if (message.ReadStringView("vmInstanceId").Size() == 0) return;
  if (channel.GetStatus() == 1) channel.AnswerText(Message("OK"));
  if (!status) return;
  // The limit is a delayed message of the hypervisor to itself; its name has to match the one that
  // CancelEvent is given above.
  JSON::JOStream limit;
  limit.Add("_", "maxFreezeDelay");
  h_.PushDelayedEvent(limit, h_.GetSettings().freezeLimit, TraceContext());
}

void Freeze::DeployCanary(const JSON::JIStream& message) {
  // Stored before the message goes out, and used again by OnFreeze: a canary message that names
  // this same version leaves this hypervisor working.
  canaryVersion_ = message.ReadStringView("version").ToString();
  JSON::JOStream freeze;
  freeze.Add("_", "freeze");
  freeze.Add("version", StringView(canaryVersion_));
  h_.GetHypervisors().SendText(h_.GetEngine(), freeze);
}

void Freeze::MaxFreezeDelay() {
  h_.PublishError("Unfreeze hypervisor because it was frozen for too long.", true);
  h_.SetFrozen(false);
}

void Freeze::TellClient(Node* client, bool okToStop) {
  if (!client) return;
  JSON::JOStream answer;
  answer.Add("_", "stopAnswer");
  answer.Add("okToStop", okToStop);
  getImpl(*client)->GetEngine().PushInput(answer.ToMessage());
}

void Freeze::ForwardFreeze(const JSON::JIStream& message, const std::string& vmInstanceId, Node* client) {
  JSON::JOStream freeze(message);
  freeze.Add("_", "freeze");
  freeze.Add("stopOptions", kFreezeForRemoval);
  // The collector tells the service when its requests end: at once when
  // nothing could be sent (no link, or a silent one).
  Multiplexer multiplexer(new StopResults(h_, client));
  HypervisorsInfo& table = h_.GetHypervisors();
  HypervisorInfo::SendText(table.FindByInstanceId(vmInstanceId), multiplexer, h_.GetEngine(), freeze);
}

void Freeze::FreezeHypervisor(const JSON::JIStream& message, Node* client) {
  const std::string vm = message.ReadStringView("vmInstanceId").ToString();
  if (vm.empty()) return;
  HypervisorsInfo& table = h_.GetHypervisors();
  const HypervisorInfo& target = table.FindByInstanceId(vm);
  const HypervisorInfo& own = table.FindInfo(h_.GetIdentifier());

  if (h_.ByIdentifier()) {
    h_.SetStopFlags(kFreezeForRemoval);
    // Index 0 is answered here without a message when CanStop agrees, judged by the flags just
    // set. When it refuses, or when there is no client to tell, the request is forwarded like the
    // others.
    if (target.index == 0 && client && h_.CanStop(nullptr)) {
      TellClient(client, true);
      return;
    }
    ForwardFreeze(message, vm, client);
    return;
  }

  // The group must hold more entries than vmInitialCount before one may go: with an initial count
  // of 3, a group of 4 lets the request through and a group of 3 refuses it.
  const int count = table.Size(target.group);
  const int initial = h_.GetSettings().vmInitialCount;
  const char* reason;
  if (vm == own.vmInstanceId) {
    // The machine this hypervisor runs on is refused in every case; the conditions only choose
    // which reason is logged.
    reason = target.vmInstanceNumber == 0 ? kVm0 : initial < count ? kServiceRunsHere : kTooFewVms;
  } else if (target.vmInstanceNumber == 0) {
    reason = kVm0;
  } else if (initial < count) {
    ForwardFreeze(message, vm, client);
    return;
  } else {
    reason = kTooFewVms;
  }
  // Only refusals get this far; the forwarded requests have returned above and are answered later.
  Log::Error(reason);
  TellClient(client, false);
}

}  // namespace QZ

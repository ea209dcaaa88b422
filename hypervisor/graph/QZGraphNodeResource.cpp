// The parts of a graph node that read its pool's resource: estimates, the
// idle time-out and the memory checks.
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/provisioning/QZPoolResource.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/node/QZNode.h"

namespace QZ {

// Supplies a node's memory estimates, idle time-out and memory checks from the resource of its
// pool, with fallbacks for a node that has none. copyPoolResource makes the copy, SetPoolResource
// gives it to the node, and the deleter frees it here, where PoolResource is a complete type.
// Values set on the node itself go before those of the pool. SetTimeout calls
// CheckSoftMemoryLimit, so a process over its limit gets no idle time.
void PoolResourceDeleter::operator()(PoolResource* resource) const { delete resource; }

// The node gets its own copy, so it does not depend on the entry in settings.pools staying there.
// An unknown pool gives null, which the node treats as having no resource.
PoolResourcePtr copyPoolResource(const HypervisorSettingsImpl& settings, const std::string& pool) {
  const auto it = settings.pools.find(pool);
  if (it == settings.pools.end()) return nullptr;
  return PoolResourcePtr(new PoolResource(it->second));
}

// Null takes the resource away, but limit flags already copied from an earlier one stay set.
void GraphNode::SetPoolResource(PoolResourcePtr resource) {
  poolResource_ = std::move(resource);
  if (!poolResource_) return;
  // A flag of the node's own wins; otherwise the pool's applies.
  if (!limitToFirstCASUser_) limitToFirstCASUser_ = poolResource_->IsLimitedToFirstCASUser();
  if (!limitToFirstTenant_) limitToFirstTenant_ = poolResource_->IsLimitedToFirstTenant();
}

bool GraphNode::HasPrivatePool() const { return poolResource_ && poolResource_->IsPrivate(); }

// Zero means not overridden, and the two figures are decided separately: an override of 512 for
// memory and 0 for GPU gives 512 and the pool's GPU estimate.
EstimatedMemory GraphNode::GetEstimatedMemory() const {
  if (!poolResource_) return estimatedMemoryOverride_;
  EstimatedMemory estimate;
  estimate.memory =
      estimatedMemoryOverride_.memory != 0 ? estimatedMemoryOverride_.memory : poolResource_->GetEstimatedMemoryInMB();
  estimate.gpuMemory = estimatedMemoryOverride_.gpuMemory != 0 ? estimatedMemoryOverride_.gpuMemory
                                                               : poolResource_->GetEstimatedGPUMemoryInMB();
  return estimate;
}

double GraphNode::TimeoutLengthInSeconds(bool reduced) const {
  if (!poolResource_) return 0.0;
  return reduced ? poolResource_->GetReducedTimeoutInSeconds() : poolResource_->GetTimeoutInSeconds();
}

// Returns an absolute time: a length of 30 set at time 1000 gives 1030, and a length of zero gives
// 1000, which is due at once.
double GraphNode::SetTimeout(HypervisorInterpreter* interpreter, bool reduced) {
  double length = TimeoutLengthInSeconds(reduced);
  // The order counts: for a pre-declared node the memory check, which may publish an error and
  // message the process, is not run.
  if (IsPreDeclared() || CheckSoftMemoryLimit(interpreter) || IsEstimatedMemoryOverride()) {
    length = 0.0;
  } else if (length > 0.0) {
    JSON::JOStream ping;
    ping.Add("_", "ping");
    SendText(ping);
  }
  available_ = false;
  timeout_ = getCurrentTime() + length;
  reducedTimeout_ = reduced;
  // A tag without its limit flag is dropped here, so the node is no longer tied to the last user
  // or tenant. With the flag set, the tag survives.
  if (!limitToFirstCASUser_) casTag_.clear();
  if (!limitToFirstTenant_) hostTag_.clear();
  return timeout_;
}

// The result is latched: once the limit was reached, later calls return true without measuring or
// reporting again.
bool GraphNode::CheckSoftMemoryLimit(HypervisorInterpreter* interpreter) {
  if (!poolResource_ || !client_->IsLocal() || softMemoryLimitReached_) return softMemoryLimitReached_;
  const std::uint64_t limit = poolResource_->GetSoftMemoryLimitInMB();
  std::uint64_t used = 0;
  // A limit of zero means none, and a failed reading counts as not reached. The limit itself is
  // still allowed: with 1000, a use of 1000 passes and 1001 does not.
  if (limit == 0 || !ReadUsedMemoryInMB(used) || used <= limit || startTime_ == 0) return false;
  if (interpreter) {
    interpreter->PublishError("The process (pid=" + std::to_string(GetPid()) + ") from pool '" + pool_ +
                              "' has reached the limit of " + std::to_string(limit) + " MB. It uses " +
                              std::to_string(used) + " MB.");
    MessageSoftMemoryLimitReached notice{GetPid(), used, limit};
    JSON::JOStream message;
    notice.ToJos("_", "softMemLimitReached", message);
    SendText(message);
  }
  softMemoryLimitReached_ = true;
  return true;
}

// Sets aside what the node is still expected to claim. With an estimate of 500 and 200 in use, 300
// is missing: 1000 free becomes 700, while 100 free becomes 0 because the unsigned subtraction
// would wrap.
void GraphNode::AdjustMemory(std::uint32_t& freeMB) const {
  const std::uint32_t estimate = estimatedMemoryOverride_.memory != 0 ? estimatedMemoryOverride_.memory
                                 : poolResource_                      ? poolResource_->GetEstimatedMemoryInMB()
                                                                      : 0;
  std::uint64_t used = 0;
  if (estimate == 0 || !client_->IsLocal() || !ReadUsedMemoryInMB(used)) return;
  if (used >= estimate) return;
  const std::uint64_t missing = estimate - used;
  freeMB = freeMB < missing ? 0 : static_cast<std::uint32_t>(freeMB - missing);
}

}  // namespace QZ

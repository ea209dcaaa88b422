// The parts of a graph node that read its pool's resource.  Pool resources
// are not part of the hypervisor yet: no vertex has one, so a vertex keeps
// its own estimates and flags, and starts no idle time-out of its own.
#include "foundation/platform/QZClock.h"
#include "hypervisor/graph/QZGraphNode.h"

namespace QZ {

// No resource can be made yet, so there is never one to delete.
void PoolResourceDeleter::operator()(PoolResource*) const {}

PoolResourcePtr copyPoolResource(const HypervisorSettingsImpl&, const std::string&) { return nullptr; }

void GraphNode::SetPoolResource(PoolResourcePtr resource) { poolResource_ = std::move(resource); }

bool GraphNode::HasPrivatePool() const { return false; }

EstimatedMemory GraphNode::GetEstimatedMemory() const { return estimatedMemoryOverride_; }

double GraphNode::TimeoutLengthInSeconds(bool) const { return 0.0; }

double GraphNode::SetTimeout(HypervisorInterpreter*, bool reduced) {
  available_ = false;
  timeout_ = getCurrentTime();
  reducedTimeout_ = reduced;
  if (!limitToFirstCASUser_) casTag_.clear();
  if (!limitToFirstTenant_) hostTag_.clear();
  return timeout_;
}

bool GraphNode::CheckSoftMemoryLimit(HypervisorInterpreter*) { return softMemoryLimitReached_; }

void GraphNode::AdjustMemory(std::uint32_t& freeMB) const {
  const std::uint32_t estimate = estimatedMemoryOverride_.memory;
  std::uint64_t used = 0;
  if (estimate == 0 || !client_->IsLocal() || !ReadUsedMemoryInMB(used) || used >= estimate) return;
  const std::uint64_t missing = estimate - used;
  freeMB = freeMB < missing ? 0 : static_cast<std::uint32_t>(freeMB - missing);
}

}  // namespace QZ

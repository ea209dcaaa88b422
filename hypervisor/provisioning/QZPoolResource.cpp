/*
 * Holds the settings and launch recipe of one pool, writes them as JSON and starts the pool's node
 * processes. The short JSON form and the compatibility test are two ends of one exchange: what one
 * hypervisor declares, another compares with its own copy of the pool. UseBoxing has to run before
 * Execute if the processes are to be confined, since a start hands over whatever box is set at
 * that moment, even none. Starting a process changes nothing in the pool itself, so keeping the
 * node count is left to the caller.
 */
#include "hypervisor/provisioning/QZPoolResource.h"

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/process/QZBoxing.h"

namespace QZ {

// The node count, the dispatch check, the box and the providers are not parameters: a new pool has
// no nodes, the check switched on, no box and an empty provider set.
PoolResource::PoolResource(const ExecuteAutoScalingOptions& launcher, const AutoScalingCriterion& criterion,
                           std::uint32_t estimatedMemoryInMB, std::uint32_t estimatedGPUMemoryInMB,
                           std::int32_t minNumberOfNodes, std::int32_t maxNumberOfNodes, bool limitedToFirstCASUser,
                           bool limitedToFirstTenant, bool ignoreOverload, bool forceKill, bool usage,
                           bool isPrivate, bool noWebSocket, bool noProcessCreationForWebSocket,
                           std::uint32_t hardMemoryLimitInMBForPool, std::int32_t minNumberOfAvailableNodes)
    : launcher_(launcher),
      criterion_(criterion),
      estimatedMemoryInMB_(estimatedMemoryInMB),
      estimatedGPUMemoryInMB_(estimatedGPUMemoryInMB),
      minNumberOfAvailableNodes_(minNumberOfAvailableNodes),
      minNumberOfNodes_(minNumberOfNodes),
      maxNumberOfNodes_(maxNumberOfNodes),
      limitedToFirstCASUser_(limitedToFirstCASUser),
      limitedToFirstTenant_(limitedToFirstTenant),
      ignoreOverload_(ignoreOverload),
      forceKill_(forceKill),
      usage_(usage),
      private_(isPrivate),
      noWebSocket_(noWebSocket),
      noProcessCreationForWebSocket_(noProcessCreationForWebSocket),
      hardMemoryLimitInMBForPool_(hardMemoryLimitInMBForPool) {}

void PoolResource::Serialize(JSON::JOStream& writer) const {
  JSON::JOStream criterion;
  criterion_.Serialize(criterion);
  writer.Add("criterion", criterion);
  // Flags are written only when set, so a reader has to take a missing key as false.
  if (usage_) writer.Add("usage", true);
  if (noWebSocket_) writer.Add("noWebSocket", true);
  if (noProcessCreationForWebSocket_) writer.Add("noProcessCreationForWebSocket", true);
}

void PoolResource::FullSerialize(JSON::JOStream& writer) const {
  launcher_.Serialize(writer);
  writer.Add("timeoutInSeconds", criterion_.GetTimeoutInSeconds());
  writer.Add("reducedTimeoutInSeconds", criterion_.GetReducedTimeoutInSeconds());
  if (estimatedMemoryInMB_ != 0) writer.Add("estimatedMemoryInMB", estimatedMemoryInMB_);
  if (estimatedGPUMemoryInMB_ != 0) writer.Add("estimatedGPUMemoryInMB", estimatedGPUMemoryInMB_);
  // A value of 1 or less is left out; 2 is the first that appears.
  if (criterion_.GetMaxNumConnectionsPerNode() > 1)
    writer.Add("maxNumConnectionsPerNode", criterion_.GetMaxNumConnectionsPerNode());
  // A maximum of exactly 1000 means no limit, so it leaves no key even when it was configured
  // explicitly.
  if (maxNumberOfNodes_ != kNoNodeLimit) writer.Add("maxNumberOfNodesForThisHypervisor", maxNumberOfNodes_);
  if (minNumberOfNodes_ != 0) writer.Add("minNumberOfNodesForThisHypervisor", minNumberOfNodes_);
  if (minNumberOfAvailableNodes_ != 0)
    writer.Add("minNumberOfAvailableNodesForThisHypervisor", minNumberOfAvailableNodes_);
  const std::pair<const char*, bool> flags[] = {
      {"limitConnectionToFirstCASUser", limitedToFirstCASUser_},
      {"limitConnectionToFirstTenant", limitedToFirstTenant_},
      {"usage", usage_},
      {"forceKill", forceKill_},
      {"noWebSocket", noWebSocket_},
      {"ignoreOverload", ignoreOverload_},
      {"noProcessCreationForWebSocket", noProcessCreationForWebSocket_},
  };
  for (const auto& [key, set] : flags)
    if (set) writer.Add(key, true);
  if (hardMemoryLimitInMBForPool_ != 0) writer.Add("hardMemoryLimitInMBForPool", hardMemoryLimitInMBForPool_);
}

// The flags must be equal in both directions: a declaration with noWebSocket set does not fit a
// pool without it, nor the reverse. The usage flag is declared by Serialize but not compared, so a
// difference in it alone keeps pools compatible.
bool PoolResource::IsCompatible(const JSON::JIStream& declaration) const {
  return criterion_.IsCompatible(declaration.ReadObject("criterion")) &&
         declaration.ReadBoolean("noWebSocket") == noWebSocket_ &&
         declaration.ReadBoolean("noProcessCreationForWebSocket") == noProcessCreationForWebSocket_;
}

void PoolResource::UseBoxing(const std::string& name, const std::shared_ptr<Boxing>& parent, int flags,
                             std::string& error) {
  // The limit for the whole pool goes in first, the launcher's own hard limit second. The member
  // is replaced before Init runs, so the new box stays in place even when Init reports an error.
  box_ = std::make_shared<Boxing>(name, parent, hardMemoryLimitInMBForPool_, launcher_.GetHardMemoryLimitInMB(), flags,
                                  nullptr);
  box_->Init(error);
}

int PoolResource::Execute(ProgramExecution& execution, const std::string& pool, const std::string& identifier,
                          const std::string& casUser, const std::string& tenant, const std::string& commandLine,
                          const std::string& hypervisorUrl, const Criterion& criterion, int index,
                          ProcessInfo& processInfo, const TraceContext& traceContext) const {
  // The pool's own launcher never changes: each start works on a copy.
  ExecuteAutoScalingOptions launcher = launcher_;
  const std::uint32_t memory = Constraint::EstimatedMemoryInMB(criterion);
  const std::uint32_t gpu = Constraint::EstimatedGPUMemoryInMB(criterion);
  // An estimate of 0 in the request's criterion means none, and memory and GPU memory are decided
  // separately. With a pool estimate of 512 MB, a request that asks for 2048 starts with 2048, and
  // one that asks for nothing starts with 512.
  launcher.ApplyModifiers(pool, identifier, limitedToFirstCASUser_, limitedToFirstTenant_,
                          memory != 0 ? memory : estimatedMemoryInMB_, gpu != 0 ? gpu : estimatedGPUMemoryInMB_,
                          casUser, tenant, commandLine);
  // Pool "p" with index 3 yields QZ_NODE_INDEX=p:3.
  if (index != 0) launcher.AddEnvironmentVariable("QZ_NODE_INDEX", pool + ":" + std::to_string(index));
  return launcher.Execute(execution, processInfo, box_, traceContext, hypervisorUrl);
}

}  // namespace QZ

// What a hypervisor knows about one provisionable pool: how a node process
// of the pool starts, its auto-scaling criterion, memory estimates and
// limits, node bounds and count, flags, and the hypervisors providing it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "hypervisor/provisioning/QZAutoScalingCriterion.h"
#include "hypervisor/provisioning/QZExecuteAutoScalingOptions.h"
#include "runtime/channels/QZClient.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Boxing;
class Criterion;
class ProcessInfo;
class ProgramExecution;
class TraceContext;

// A plain value used on the hypervisor's compute thread only; nothing locks.
// A copy shares the box and has its own provider set.
class PoolResource {
 public:
  static constexpr std::int32_t kNoNodeLimit = 1000;  // the settings' "no limit"

  PoolResource(const ExecuteAutoScalingOptions& launcher, const AutoScalingCriterion& criterion,
               std::uint32_t estimatedMemoryInMB, std::uint32_t estimatedGPUMemoryInMB, std::int32_t minNumberOfNodes,
               std::int32_t maxNumberOfNodes, bool limitedToFirstCASUser, bool limitedToFirstTenant,
               bool ignoreOverload, bool forceKill, bool usage, bool isPrivate, bool noWebSocket,
               bool noProcessCreationForWebSocket, std::uint32_t hardMemoryLimitInMBForPool,
               std::int32_t minNumberOfAvailableNodes);

  // Criterion.
  const AutoScalingStrategy& GetStrategy() const { return criterion_.GetStrategy(); }
  std::int32_t GetMaxNumConnectionsPerNode() const { return criterion_.GetMaxNumConnectionsPerNode(); }
  double GetTimeoutInSeconds() const { return criterion_.GetTimeoutInSeconds(); }
  double GetReducedTimeoutInSeconds() const { return criterion_.GetReducedTimeoutInSeconds(); }
  const AutoScalingCriterion& GetCriterion() const { return criterion_; }
  const ExecuteAutoScalingOptions& GetLauncher() const { return launcher_; }
  // Memory.
  std::uint32_t GetSoftMemoryLimitInMB() const { return launcher_.GetSoftMemoryLimitInMB(); }
  std::uint32_t GetHardMemoryLimitInMB() const { return launcher_.GetHardMemoryLimitInMB(); }
  std::uint32_t GetHardMemoryLimitInMBForPool() const { return hardMemoryLimitInMBForPool_; }
  std::uint32_t GetEstimatedMemoryInMB() const { return estimatedMemoryInMB_; }
  std::uint32_t GetEstimatedGPUMemoryInMB() const { return estimatedGPUMemoryInMB_; }
  // Nodes.
  std::int32_t GetNumberOfNodes() const { return numberOfNodes_; }
  std::int32_t GetMinNumberOfNodes() const { return minNumberOfNodes_; }
  std::int32_t GetMaxNumberOfNodes() const { return maxNumberOfNodes_; }
  std::int32_t GetMinNumberOfAvailableNodes() const { return minNumberOfAvailableNodes_; }
  bool HasMaxNumberOfNodes() const { return numberOfNodes_ >= maxNumberOfNodes_; }
  void IncrementNumberOfNodes() { ++numberOfNodes_; }
  void DecrementNumberOfNodes() {
    if (numberOfNodes_ > 0) --numberOfNodes_;
  }
  void ResetNumberOfNodes() { numberOfNodes_ = 0; }
  // Flags.
  bool IsLimitedToFirstCASUser() const { return limitedToFirstCASUser_; }
  bool IsLimitedToFirstTenant() const { return limitedToFirstTenant_; }
  bool HasIgnoreOverload() const { return ignoreOverload_; }
  bool HasForceKill() const { return forceKill_; }
  bool HasUsage() const { return usage_; }
  bool IsPrivate() const { return private_; }
  bool NoWebSocket() const { return noWebSocket_; }
  bool NoProcessCreationForWebSocket() const { return noProcessCreationForWebSocket_; }
  bool CheckDispatch() const { return checkDispatch_; }
  void SetCheckDispatch(bool v) { checkDispatch_ = v; }

  // Providers: the interpreter's internal client stands for this hypervisor.
  void AddHypervisor(const Client& client) { providers_.insert(client); }
  void RemoveHypervisor(const Client& client) { providers_.erase(client); }
  bool HasHypervisors() const { return !providers_.empty(); }
  bool HasThisHypervisor(const Client& client) const { return providers_.count(client) != 0; }

  // Declaration form (after the caller's "poolName"): "criterion" and the
  // WebSocket and usage flags that are set.
  void Serialize(JSON::JOStream& writer) const;
  // Full form: the launcher and every value that differs from its default.
  void FullSerialize(JSON::JOStream& writer) const;
  // declaration: one element of another hypervisor's declaration list.
  bool IsCompatible(const JSON::JIStream& declaration) const;

  // A new confinement group for the pool's processes.
  void UseBoxing(const std::string& name, const std::shared_ptr<Boxing>& parent, int flags, std::string& error);
  const std::shared_ptr<Boxing>& GetBox() const { return box_; }

  // Starts one node process of the pool for a request, from a copy of the
  // launcher filled for it: the criterion's memory estimates (else the
  // pool's), the request's values; index (when not 0) goes to the process
  // as QZ_NODE_INDEX.  Negative on failure.
  int Execute(ProgramExecution& execution, const std::string& pool, const std::string& identifier,
              const std::string& casUser, const std::string& tenant, const std::string& commandLine,
              const std::string& hypervisorUrl, const Criterion& criterion, int index, ProcessInfo& processInfo,
              const TraceContext& traceContext) const;

 private:
  ExecuteAutoScalingOptions launcher_;
  AutoScalingCriterion criterion_;
  std::shared_ptr<Boxing> box_;
  std::set<Client> providers_;
  std::uint32_t estimatedMemoryInMB_ = 0, estimatedGPUMemoryInMB_ = 0;  // 0: none
  std::int32_t numberOfNodes_ = 0;  // never negative
  std::int32_t minNumberOfAvailableNodes_ = 0, minNumberOfNodes_ = 0, maxNumberOfNodes_ = kNoNodeLimit;
  bool limitedToFirstCASUser_ = false, limitedToFirstTenant_ = false, ignoreOverload_ = false, forceKill_ = false,
       usage_ = false;
  bool checkDispatch_ = true;  // false while a dispatch check of the pool is under way
  bool private_ = false;       // a pool of the hypervisor's own services
  bool noWebSocket_ = false, noProcessCreationForWebSocket_ = false;
  std::uint32_t hardMemoryLimitInMBForPool_ = 0;  // 0: none
};

}  // namespace QZ

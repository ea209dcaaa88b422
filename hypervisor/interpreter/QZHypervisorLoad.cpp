// The hypervisor's own load: machine (or simulated) figures, memory its
// vertices reserved, and how full and how awaited its pools are; the node
// that fetches the simulated figures.
#include <algorithm>
#include <memory>
#include <string>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZCpu.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/load/QZSimulNode.h"
#include "hypervisor/provisioning/QZProgramExecution.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZNodeImpl.h"

namespace QZ {

namespace {
constexpr const char* kSimulNodeName = "qz.clientsimul";
// The execution flags of the hypervisor's helper programs (respawned among them).
constexpr int kSimulServerExecuteFlags = 34;
}  // namespace

LoadInfo HypervisorInterpreter::ComputeLoad() {
  LoadInfo load;
  if (settings_.GetSimulMode() == 1) {
    load.cpuLoad = simulCpuLoad_;
  } else {
    Cpu cpu;
    load.cpuLoad = context_.GetLoad(cpu);
  }
  GetRam(load.availableMemory, load.totalMemory);

  // The graph changes only on this thread: reading it needs no lock.
  pendingPerPool_.clear();
  for (const auto& entry : graph_) {
    entry.second->AdjustMemory(load.availableMemory);
    entry.second->NbPendingConnections(&pendingPerPool_);
  }

  // A machine whose memory could not be read counts as using none of it.
  const double ramPercent =
      load.totalMemory == 0 || load.availableMemory >= load.totalMemory
          ? 0.0
          : static_cast<double>(load.totalMemory - load.availableMemory) * 100.0 / load.totalMemory;
  load.hypervisorLoad = settings_.category.Load(load.cpuLoad, ramPercent);

  double maxPending = 0.0;
  for (const auto& [pool, pending] : pendingPerPool_) {
    const auto it = poolResources_.find(pool);
    if (pending == 0 || it == poolResources_.end() || it->second.IsPrivate()) continue;
    const PoolResource& resource = it->second;
    if (resource.GetMinNumberOfNodes() == resource.GetMaxNumberOfNodes()) continue;
    // Without a maximum, the nodes the pool has now stand for it.
    const std::int32_t divisor = resource.GetMaxNumberOfNodes() == PoolResource::kNoNodeLimit
                                     ? resource.GetNumberOfNodes()
                                     : resource.GetMaxNumberOfNodes();
    if (divisor == 0) continue;
    const double ratio = static_cast<double>(pending) / divisor;
    load.nodesLoadPerPool[pool] = ratio;
    maxPending = std::max(maxPending, ratio);
  }

  double maxFill = settings_.GetNodesLoad();
  for (const auto& [pool, resource] : poolResources_) {
    if (resource.IsPrivate() || resource.GetMaxNumberOfNodes() == 0 ||
        resource.GetMaxNumberOfNodes() == resource.GetMinNumberOfNodes())
      continue;
    const double fill = static_cast<double>(resource.GetNumberOfNodes()) / resource.GetMaxNumberOfNodes();
    load.nodesLoadPerPool[pool] += fill;
    maxFill = std::max(maxFill, fill);
  }
  load.nodesLoad = maxPending + maxFill;
  load.hasNodes = HasNodes(nullptr);
  load.freeze = frozen_.load();
  load.podDefVersion = settings_.podDefVersion;
  return load;
}

void HypervisorInterpreter::GetRam(std::uint32_t& available, std::uint32_t& total) const {
  if (settings_.GetSimulMode() == 1)
    GetRamSimul(available, total);
  else
    context_.GetRam(available, total);
}

void HypervisorInterpreter::GetRamSimul(std::uint32_t& available, std::uint32_t& total) const {
  available = simulAvailableMB_;
  total = simulTotalMB_;
}

void HypervisorInterpreter::SetSimulLoad(const JSON::JIStream& message) {
  if (settings_.GetSimulMode() != 1) return;
  simulCpuLoad_ = message.ReadDouble("cpuLoad");
  simulTotalMB_ = message.ReadUint32("totalMemoryInMB");
  const std::uint32_t used = message.ReadUint32("usedMemoryInMB");
  // A server that reports more in use than there is leaves nothing available.
  simulAvailableMB_ = used >= simulTotalMB_ ? 0 : simulTotalMB_ - used;
}

void HypervisorInterpreter::LaunchSimul() {
  auto* impl = new NodeImpl(kSimulNodeName);
  simulNode_ = std::make_unique<SimulNode>(*impl, engine_);
  if (impl->ExecuteAsync(context_, impl, nullptr) < 0)
    PublishError("The hypervisor's simulation node could not start", true);
  else
    simulNode_->DoConnect();
  if (settings_.GetSimulMode() == 2)
    Execute(ProgramExecution::CommandLine({ProgramExecution::OwnProgram(), "execute",
                                           std::to_string(context_.GetHypervisorPort()), "QZSimulServerNode"}),
            std::string(), kSimulServerExecuteFlags);
}

void HypervisorInterpreter::AskSimulLoad() {
  if (!simulNode_ || !simulNode_->IsReady()) return;
  JSON::JOStream question;
  question.Add("_", "getSimulLoad?");
  question.Add("totalMemoryInMB", settings_.GetSimulTotalMemoryInMB());
  question.Add("pid", getPid());
  question.Add("pids", context_.GetPids());
  simulNode_->Send(question.ToMessage());
}

}  // namespace QZ

/*
 * Decides whether a pool may get another node, starts its process, and computes the node counts
 * the external scaler is asked for. A request enters through Scale, which either starts the node
 * directly or asks the linked hypervisors for consent first; the message handled by OnDoScaling
 * leads to the same DoScaling. The result steers what follows: 1 means another hypervisor may
 * serve the request, a negative value is a refusal, and others mean it was taken care of here. The
 * scaler methods share one count per pool, taken from the local nodes of the graph.
 */
#include "hypervisor/provisioning/QZScaling.h"

#include <algorithm>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/tracing/QZTraceContext.h"
#include "hypervisor/graph/QZEstimatedMemory.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/graph/QZTmpGrantedIfOnBehalf.h"
#include "hypervisor/grid/QZScalingConsensus.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/provisioning/QZExternalScaler.h"
#include "hypervisor/provisioning/QZPoolResource.h"
#include "hypervisor/provisioning/QZProgramExecution.h"
#include "hypervisor/provisioning/QZProvisioning.h"
#include "hypervisor/selection/QZOverloadStatus.h"
#include "hypervisor/selection/QZVisitedHypervisors.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/process/QZProcess.h"

namespace QZ {

// A return of 0 can also mean that the consensus was asked and nothing has been started yet, so
// callers must not take it for a running node.
int Scaling::Scale(const std::string& identifier, PoolResource* resource, const std::string& pool,
                   const JSON::JIStream& request, const Criterion& criterion, GraphNode& requester,
                   const TraceContext& trace) {
  const HypervisorSettingsImpl& settings = h_.GetSettings();
  const bool authenticated = requester.GetConnectionInfos() != nullptr;
  // These cases depend on what other hypervisors hold: an identifier must not be given out twice,
  // and tenant limits add up nodes beyond this hypervisor. A requester without connection infos
  // and without an identifier goes straight to DoScaling, even when limits are set.
  if ((authenticated && settings.maxNodesByTenant > 0) || !identifier.empty() ||
      (authenticated && settings.maxNodesByTenantByUser > 0)) {
    h_.GetConsensus().AskScalingConsensus(identifier, pool, request, requester, trace);
    return 0;
  }
  std::string reason;
  const int result = DoScaling(resource, criterion, pool, request, &requester, trace, reason);
  // Only negative results are logged as refusals; 1 still leaves the request open for another
  // hypervisor.
  if (result < 0)
    Log::SelectRefused(trace, pool, requester.GetUniqueName(criterion, nullptr), h_.GetIdentifier().Stringify(),
                       "Scaling failed: " + reason);
  return result;
}

// The checks run from refusals that need no search to the load estimate, and nothing is counted or
// declared until the process has started. A refusal fills reason; when an existing node takes the
// request, 0 is returned and reason stays as it was.
int Scaling::DoScaling(PoolResource* resource, const Criterion& criterion, const std::string& pool,
                       const JSON::JIStream& request, GraphNode* requester, const TraceContext& trace,
                       std::string& reason) {
  if (h_.IsFrozen()) {
    reason = "Hypervisor is frozen";
    // Returning 1 instead of E_ABORT makes OnDoScaling dispatch the request again with this
    // hypervisor excluded, so a frozen one does not end the request.
    return 1;
  }
  if (!resource) {
    reason = "No pool resource";
    return E_ABORT;
  }
  if (resource->HasMaxNumberOfNodes()) {
    reason = "Pool resource has reached max number of nodes (" + std::to_string(resource->GetMaxNumberOfNodes()) + ")";
    return E_ABORT;
  }
  if (h_.GetStopSeed() != 0) {
    reason = "seed";
    return E_ABORT;
  }
  const HypervisorSettingsImpl& settings = h_.GetSettings();
  // The record is null for a launch without a requester and for a requester without connection
  // infos. User and tenant are then empty and the tenant limits below do not apply.
  const ConnectionInfos* record = requester ? requester->GetConnectionInfos() : nullptr;
  const std::string casUser = record ? record->CASUser() : std::string();
  const std::string tenantId = record ? record->TenantId() : std::string();
  const std::string& identifier = Constraint::Identifier(criterion);
  const std::string own = h_.GetIdentifier().Stringify();

  if (record && (settings.maxNodesByTenant > 0 || settings.maxNodesByTenantByUser > 0)) {
    int byTenant = request.ReadInt32("nbByTenant"), byUser = request.ReadInt32("nbByTenantByUser");
    int localTenant = 0, localUser = 0;
    h_.GetNbNodes(casUser, tenantId, localTenant, localUser);
    // The request brings the counts from elsewhere and the local ones are added. With a maximum of
    // 5, 3 from elsewhere and 2 here are refused (5 >= 5), while 3 and 1 leave room for one more
    // node.
    byTenant += localTenant;
    byUser += localUser;
    if (settings.maxNodesByTenant > 0 && byTenant >= settings.maxNodesByTenant) {
      reason = "The number of nodes by tenant exceeds the maximum (" + std::to_string(byTenant) +
               " >= " + std::to_string(settings.maxNodesByTenant) + ")";
      // Without an identifier the request may move on to another hypervisor; with one it is
      // refused, and OnDoScaling sends the refusal back to the origin.
      return identifier.empty() ? 1 : E_ABORT;
    }
    if (settings.maxNodesByTenantByUser > 0 && byUser >= settings.maxNodesByTenantByUser) {
      reason = "The number of nodes by tenant by user exceeds the maximum (" + std::to_string(byUser) +
               " >= " + std::to_string(settings.maxNodesByTenantByUser) + ")";
      return identifier.empty() ? 1 : E_ABORT;
    }
  }

  // A node that can take the request after all (the request waited).
  if (requester) {
    IdSelector& selector = h_.GetIdSelector();
    selector.AllowSetIdentifier(false);
    GraphNode* vertex = selector.Select(*requester, h_.GetGraph(), pool, criterion, resource, h_.IsFrozen());
    // The selector may also return a node of a linked hypervisor; only a local one ends the
    // request here, and otherwise the checks go on towards a new process.
    if (vertex && !vertex->IsDistant()) {
      Log::SelectAccepted(trace, pool, requester->GetUniqueName(criterion, vertex), own);
      // The selected node can be the requester itself, whose idle timeout is then left alone.
      if (vertex != requester) h_.ClearIdleTimeout(*vertex);
      // A pre-declared node has a process but has not registered, so the request is stored until
      // it does. For a distant requester it is stored as well, and the connect order goes out
      // through the linked hypervisors. Two connected local nodes are joined at once.
      if (vertex->IsPreDeclared()) {
        vertex->AddFutureConnect(request, *requester, criterion);
      } else if (requester->IsDistant()) {
        vertex->AddFutureConnect(request, *requester, criterion);
        vertex->SendConnectWith(h_.GetHypervisors());
      } else {
        const int uniqueId = Constraint::UniqueId(criterion);
        requester->GetIdAndConnectWithIfNeeded(*vertex, &uniqueId, true);
      }
      vertex->TagFor(*requester);
      return 0;
    }
  }

  if (!identifier.empty()) {
    const GraphNode* holder = h_.FindByIdentifier(pool, identifier);
    // A local node already holds the identifier but was not selected above. Starting another would
    // give two nodes the same identifier, so the request is refused; a distant holder does not
    // block it.
    if (holder && !holder->IsDistant()) {
      reason = "Found non-distant node";
      return E_ABORT;
    }
  }
  OverloadStatus status;
  // The memory is estimated from both the pool and the criterion, so the same pool can pass for
  // one request and fail for another. This is the last check before a process starts.
  if (!h_.CheckEstimatedLocalHypervisorLoad(resource, EstimatedMemory::From(resource, &criterion), status)) {
    reason = status.ToString();
    return E_ABORT;
  }

  if (requester) Log::SelectAccepted(trace, pool, requester->GetUniqueName(criterion, nullptr), own);
  const int index = h_.IncrementClientCounter();
  Log::NodeAutoscaled(pool, index);
  ProcessInfo process = ProcessInfo::none();
  const int result = resource->Execute(h_.GetExecution(), pool, identifier, casUser, tenantId,
                                       Constraint::CmdLine(criterion), h_.GetContext().GetHypervisorUrl(), criterion,
                                       index, process, trace);
  // The code is returned unchanged because OnDoScaling tells E_FAIL, a process that did not start,
  // from E_ABORT, a refusal by the checks above.
  if (result < 0) {
    reason = "The node process could not start";
    return result;
  }
  // The node counts from the start of its process, not from its registration. Otherwise the next
  // pass of LaunchNodes would find the same node missing and start it again, and the maximum could
  // be overrun.
  resource->IncrementNumberOfNodes();
  // A request is a reason to try the pool again, even one whose minimum
  // was given up after failed launches.
  if (requester) h_.GetProvisioning().ForgetLaunchFailures(pool);
  // Puts the process into the graph before its node connects, so that later requests can be stored
  // on it by the selection above. The requester may be null here.
  h_.PreDeclareGraphNode(request, requester, criterion, process);
  return result;
}

// Three outcomes: an existing node receives the identifier, a node is started or found through
// DoScaling, or nothing happens because the origin or the pool is unknown. All of them run on to
// ExitScaling.
void Scaling::OnDoScaling(const JSON::JIStream& message, const TraceContext& trace) {
  const std::string pool = message.ReadStringView("pool").ToString();
  PoolResource* resource = h_.GetPoolResource(pool);
  const Criterion criterion = Constraint::UnSerialize(message);
  GraphNode* requester = h_.GetNode(message.ReadObject("origin"));
  if (requester) {
    GraphNode* named =
        message.Exist("nodeToSetIdentifier") ? h_.GetNode(message.ReadObject("nodeToSetIdentifier")) : nullptr;
    if (named) {
      const std::string identifier = message.ReadStringView("identifier").ToString();
      named->SetIdentifier(identifier);
      // A pre-declared node has no connection to be told over, so only its graph entry gets the
      // identifier. A registered one is told itself, and the linked hypervisors are told about it.
      if (!named->IsPreDeclared()) {
        JSON::JOStream set;
        set.Add("_", "setIdentifier");
        set.Add("identifier", StringView(identifier));
        h_.GetEngine().SendText(named->GetClient(), set.ToMessage(), SendOptions(-1, Interruption::none, trace));
        JSON::JOStream distant;
        distant.Add("_", "setDistantNodeIdentifier");
        distant.Add("identifier", StringView(identifier));
        named->DistantSerialize(distant);
        h_.GetHypervisors().SendText(h_.GetEngine(), distant);
      }
      Channel none;
      // The identifier is already set, so the dispatch can find the named node by it. The empty
      // channel is passed because there is no caller to answer.
      h_.IdOrDispatchCommand("dispatch", message, *requester, none, h_.GetInternalClient());
    } else if (resource) {
      // Must be a named local: the grant lasts for the rest of this branch and covers DoScaling,
      // whereas an unnamed temporary would be gone after its own statement.
      const TmpGrantedIfOnBehalf granted(
          requester->GetClient(), message,
          TmpGrantedIfOnBehalf::MaySpeakForOthers(requester->GetClient(), h_.GetSettings().Authentication(nullptr)));
      std::string reason;
      const int result = DoScaling(resource, criterion, pool, message, requester, trace, reason);
      if (result == 1) {
        // Another hypervisor may serve it.
        JSON::JOStream again(message);
        again.Add("_", "dispatch");
        // The counts belong to the round that just ended; left in, they would be added to local
        // counts again in the next one.
        again.Delete("nbByTenant");
        again.Delete("nbByTenantByUser");
        VisitedHypervisors visited(message);
        // Excluding this hypervisor keeps the request from coming straight back. The old visited
        // list is deleted before the updated one is written in its place.
        visited.SetExclude(h_.GetIdentifier(), true);
        again.Delete("visited");
        visited.Serialize(again);
        h_.GetEngine().PushInput(again.ToMessage(), trace);
      } else if (result < 0) {
        JSON::JOStream refusal(message);
        refusal.Add("_", "answerAutoScalingError");
        refusal.Delete("nbByTenant");
        refusal.Delete("nbByTenantByUser");
        // Only a process that failed to start sets noProcess; refusals by limits or load leave the
        // key out.
        if (result == E_FAIL) refusal.Add("noProcess", true);
        h_.SendToHypervisor("origin", message, refusal, trace);
      }
    }
  }
  // Every path above falls through to this call. A return added earlier would skip it and leave
  // the scaling round open.
  h_.GetConsensus().ExitScaling();
}

// The map is cleared first, and an empty pool name selects all pools. A pool without local nodes
// gets no entry, so readers use operator[], which yields zeros for it.
void Scaling::ComputeLocalHypervisorStatsPerPool(std::map<std::string, PoolStats>& stats,
                                                 const std::string& pool) const {
  stats.clear();
  for (const auto& [client, vertex] : h_.GetGraph()) {
    if (vertex->IsDistant() || (!pool.empty() && vertex->GetPoolName() != pool)) continue;
    PoolStats& s = stats[vertex->GetPoolName()];
    ++s.nodes;
    if (vertex->IsAvailableForAll()) ++s.available;
  }
}

// Expects stats already filled for this pool. With 2 nodes, 1 pending connection, a minimum of 4
// and 3 wanted available of which 0 are, toLaunch is max(2, 3) = 3 and the result is 2 + 1 + 3 =
// 6.
int Scaling::GetWantedReplicas(const PoolResource& resource, std::map<std::string, PoolStats>& stats,
                               const std::string& pool, int& toLaunch) const {
  toLaunch = std::max(0, resource.GetMinNumberOfNodes() - resource.GetNumberOfNodes());
  const PoolStats& s = stats[pool];
  if (resource.GetMinNumberOfAvailableNodes() != 0)
    toLaunch = std::max(toLaunch, resource.GetMinNumberOfAvailableNodes() - s.available);
  const auto& pending = h_.GetPendingConnectionsPerPool();
  const auto it = pending.find(pool);
  return static_cast<int>(s.nodes) + (it == pending.end() ? 0 : it->second) + toLaunch;
}

// Asks for a total that includes the waiting connections, unlike LaunchNodes, which mentions them
// only in its reason text. toLaunch is already part of wanted and is repeated here just for that
// text.
void Scaling::ScaleOutForPending(const std::string& pool) {
  const PoolResource* resource = h_.GetPoolResource(pool);
  if (!resource) return;
  std::map<std::string, PoolStats> stats;
  ComputeLocalHypervisorStatsPerPool(stats, std::string());
  int toLaunch = 0;
  const int wanted = GetWantedReplicas(*resource, stats, pool, toLaunch);
  const auto& pending = h_.GetPendingConnectionsPerPool();
  const auto it = pending.find(pool);
  scaler_.CallScaler(wanted, "scaleout", pool,
                     "selectpending (minAvail=" + std::to_string(resource->GetMinNumberOfAvailableNodes()) +
                         ", avail=" + std::to_string(stats[pool].available) +
                         ", nodes=" + std::to_string(stats[pool].nodes) +
                         ", pending=" + std::to_string(it == pending.end() ? 0 : it->second) +
                         ", toLaunch=" + std::to_string(toLaunch) + ")",
                     std::string());
}

// Counts down from the last number requested, not from the nodes present: after a request for 5 it
// asks for 4. The pod id tells the scaler which node the change concerns.
void Scaling::ScaleInFor(const GraphNode& vertex) {
  const std::string& pool = vertex.GetPoolName();
  const PoolResource* resource = h_.GetPoolResource(pool);
  std::map<std::string, PoolStats> stats;
  ComputeLocalHypervisorStatsPerPool(stats, pool);
  // Arguments are evaluated before the lambda runs, so each call below needs its own null test on
  // resource; the lambda then prints Unknown in place of the substitute 0.
  const auto known = [resource](int value) { return resource ? std::to_string(value) : std::string("Unknown"); };
  const std::string reason =
      "clientremoved (minAvail=" + known(resource ? resource->GetMinNumberOfAvailableNodes() : 0) +
      ", nodes=" + known(resource ? resource->GetNumberOfNodes() : 0) +
      ", minNodes=" + known(resource ? resource->GetMinNumberOfNodes() : 0) +
      ", nbConnections=" + std::to_string(vertex.GetNbConnections()) +
      ", maxNumConnectionsPerNode=" + known(resource ? resource->GetMaxNumConnectionsPerNode() : 0) +
      ", nodeIsAvailable=" + (vertex.IsAvailableForAll() ? "1" : "0") + ")";
  scaler_.CallScaler(scaler_.GetLastRequested(pool) - 1, "scalein", pool, reason, vertex.GetPodId());
}

void Scaling::SerializeAutoScalingPool(JSON::JOStream& writer) const {
  // Reads the settings, not the live table, so pools declared by linked hypervisors are not passed
  // on as its own. Without pools the key is left out entirely; the entries have the form sent with
  // declarePools.
  const auto& pools = h_.GetSettings().pools;
  if (pools.empty()) return;
  std::vector<JSON::JOStream> list;
  for (const auto& [name, resource] : pools) {
    JSON::JOStream declaration;
    declaration.Add("poolName", StringView(name));
    resource.Serialize(declaration);
    list.push_back(std::move(declaration));
  }
  writer.Add("autoScalingPools", list);
}

}  // namespace QZ

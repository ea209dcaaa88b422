// Vertices leaving the graph and connections ending: closed, removed and
// rejected clients, closed handles, linked hypervisors gone, duplicate
// identifiers across the grid and idle provisioned nodes.
#include <iterator>
#include <string_view>
#include <utility>

#include "foundation/binary/QZStringView.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/platform/QZPlatform.h"
#include "foundation/tracing/QZTraceContext.h"
#include "hypervisor/gate/QZAuthenticationGate.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/grid/QZHypervisorLinks.h"
#include "hypervisor/interpreter/QZHypervisorDispatch.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/monitoring/QZMonitorNode.h"
#include "hypervisor/provisioning/QZProvisioning.h"
#include "hypervisor/provisioning/QZScaling.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZFlags.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/node/QZUniqueName.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"

namespace QZ {

namespace {

// message with "_" = key, "hypervisorId" 0 and "distant": from's distant form.
JSON::JOStream forwarded(const JSON::JIStream& message, const char* key, const GraphNode& from) {
  JSON::JOStream out(message);
  out.Add("_", key);
  out.Add("hypervisorId", 0);
  JSON::JOStream distant;
  from.DistantSerialize(distant);
  out.Add("distant", distant);
  return out;
}

}  // namespace

std::string HypervisorInterpreter::QuoteArgument(const std::string& value) {
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

void HypervisorInterpreter::RemoveClient(const Client& client) { ClientRemoved(client, JSON::JIStream()); }

int HypervisorInterpreter::ClientRemoved(const Client& client, const JSON::JIStream& message) {
  if (message.Exist("distant")) {
    // A linked hypervisor removes only the distant vertices of its own nodes.
    if (const GraphNode* vertex = GetDistantNodeOf(client, message.ReadObject("distant")))
      RemoveGraphNode(graph_.find(vertex->GetClient()));
    return 0;
  }

  Client removed = client;
  if (Flags::QZC_REMOVE_ORPHAN_GRAPH_NODES() && HypervisorDispatch::IsOwnEngine(client)) {
    // An orphaned vertex names its own, already closed, client through this
    // hypervisor's own input; a peer removes only itself.
    const UniqueName name = UniqueName::From(message);
    if (name.GetChannelUid() != ChannelUid::undefined) removed = engine_.FindClient(name.GetChannelUid());
  }

  links_->Forget(removed);
  // What it held while authenticating goes with it.
  if (gate_) gate_->Forget(removed);
  if (removed->IsHypervisor()) {
    // Requests forwarded over the link are no longer that link's to answer.
    const int index = ClientId::GetHypervisorId(removed->Get());
    for (const auto& entry : graph_) entry.second->GetPoolConnections().ForgetHypervisor(index);
    // Its nodes go in one batch: no walk of the graph per node.
    BeginGraphBatch();
    for (auto it = graph_.cbegin(); it != graph_.cend();) {
      const auto next = std::next(it);
      if (it->first->IsFromHypervisor(removed)) RemoveGraphNode(it);
      it = next;
    }
    EndGraphBatch();
    CleanPoolResources(removed);
    hypervisors_.Remove(removed, [this](const std::string& text) { Monitor(text, 0); });
    // Its monitoring clients no longer follow this hypervisor.
    monitoringActive_ = monitor_->Stop(removed);
  } else if (const auto it = graph_.find(removed); it != graph_.end()) {
    GraphNode& vertex = *it->second;
    if (settings_.HasReverseProxyUnmapper() && !vertex.GetUrl().empty())
      Execute(settings_.GetReverseProxyUnmapper() + " " + QuoteArgument(vertex.GetUrl()), std::string(), 0x20);
    if (!isInternalPool(vertex.GetPoolName()))
      Monitor("Node destruction: " + FullName(vertex.GetPoolName(), vertex.GetIdentifier(), removed->Get()), 0);
    Log::NodeDestruction(vertex.GetPoolName(), ClientId::GetId(removed->Get()));
    RemoveGraphNode(it);
  }
  engine_.ClientRemoved(removed);
  return 0;
}

void HypervisorInterpreter::RemoveGraphNode(std::map<Client, GraphNode*>::const_iterator entry) {
  GraphNode* vertex = entry->second;
  const std::uint64_t removedId = entry->first->Get();
  {
    std::lock_guard<std::mutex> g(graphMutex_);
    if (!batchAnchors_) idSelector_.FixIndex(static_cast<std::size_t>(std::distance(graph_.cbegin(), entry)), -1);
    vertex->ClientRemoved(this);
    DecrementNbNodes(*vertex);
    if (vertex->IsDistant()) {
      const auto count = distantNodes_.find(ClientId::GetHypervisorId(removedId));
      if (count != distantNodes_.end() && --count->second == 0) distantNodes_.erase(count);
    }
    graph_.erase(entry);
  }
  // Requesters waiting for this node (a launched process that never came)
  // are told it is gone instead of waiting for ever.
  vertex->RemovePendingConnections(*this);
  // A node of a pool with a minimum went: the minimum comes back.
  if (!vertex->IsDistant()) {
    const PoolResource* resource = GetPoolResource(vertex->GetPoolName());
    if (resource && (resource->GetMinNumberOfNodes() != 0 || resource->GetMinNumberOfAvailableNodes() != 0))
      provisioning_->LaunchNodes(TraceContext());
  }
  if (batchAnchors_)
    batchRemoved_.insert(removedId);
  else
    for (const auto& [client, other] : graph_)
      if (other->DecrementSelects(removedId, true)) UpdateAutoScalingIfNeeded(*other, false);
  delete vertex;
}

void HypervisorInterpreter::DecrementNbNodes(GraphNode& vertex) {
  if (vertex.IsStopped()) return;
  if (vertex.GetSystemInfo().HasPid() && !isInternalPool(vertex.GetPoolName()))
    hypervisors_.UpdateNbNodes(vertex.GetClient(), -1);
  if (vertex.IsDistant()) return;
  if (hypervisors_.Size(std::string()) >= 2) {
    JSON::JOStream removed;
    removed.Add("_", "clientRemoved");
    vertex.GetClient()->Serialize(removed);
    JSON::JOStream distant;
    vertex.DistantSerialize(distant);
    removed.Add("distant", distant);
    hypervisors_.SendText(engine_, removed);
  }
  if (PoolResource* resource = GetPoolResource(vertex.GetPoolName())) resource->DecrementNumberOfNodes();
}

// A node of a linked hypervisor ("distant") rejects or closes only through
// the link it came through.
int HypervisorInterpreter::ClientRejected(const Client& client, const JSON::JIStream& message) {
  GraphNode* rejecting =
      message.Exist("distant") ? GetDistantNodeOf(client, message.ReadObject("distant")) : FindNode(client);
  const std::uint64_t rejectedId = ClientId::From(message);
  GraphNode* rejected = GetNode(rejectedId);
  if (!rejected) {
    if (rejecting) rejecting->WebClientRemoved(rejectedId, true);
    return 0;
  }
  if (!rejecting) return 0;
  // The answer to a close this hypervisor forwarded for its own node (it
  // names that close's pool and criterion): a selection of the same pair
  // made since then has the connection now.
  if (message.Exist("distant") && message.Exist("pool") && !rejected->IsDistant() &&
      !rejected->TakeCloseAnswer(*rejecting, Constraint::UniqueId(Constraint::UnSerialize(message))))
    return 0;
  rejected->ClientRemoved(rejecting, this, false);
  rejecting->ClientRemoved(rejected, this, false);
  if (rejected->IsDistant()) {
    const JSON::JOStream out = forwarded(message, "clientRejected", *rejecting);
    engine_.SendText(rejected->GetClient(), out.ToMessage(), SendOptions());
  }
  if (!message.Exist("distant") && message.Exist("reason"))
    PublishError("A node " + rejecting->GetPoolName() + " has rejected a node " + rejected->GetPoolName() +
                     " because of: " + message.ReadStringView("reason").ToString(),
                 true);
  return 0;
}

int HypervisorInterpreter::ConnectionRemoved(const JSON::JIStream& message, const Client& client) {
  const auto [initiator, peer] = GetNodes(UniqueName::From(message));
  if (!initiator || !peer) return 0;
  if (!client->IsHypervisor()) {
    // Only one end of the connection may end it.
    const std::optional<NodeUid> sender = client->GetPeerUid();
    if (!sender || (*sender != initiator->GetUid() && *sender != peer->GetUid())) return E_INVALIDARG;
  } else {
    // A linked hypervisor passes on the end of a connection of its own
    // nodes: one end came through its link.
    const auto cameThrough = [&](const GraphNode* vertex) {
      return vertex->IsDistant() && vertex->GetClient()->IsFromHypervisor(client);
    };
    if (!cameThrough(initiator) && !cameThrough(peer)) return 0;
  }
  initiator->ConnectionRemoved(peer);
  peer->ConnectionRemoved(initiator);
  if (!client->IsHypervisor() && !(initiator->IsDistant() && peer->IsDistant())) {
    JSON::JOStream out(message);
    hypervisors_.SendText(engine_, out);
  }
  return 0;
}

int HypervisorInterpreter::CloseId(const Client& client, const JSON::JIStream& message) {
  GraphNode* requester =
      message.Exist("distant") ? GetDistantNodeOf(client, message.ReadObject("distant")) : FindNode(client);
  GraphNode* peer = GetNode(ClientId::From(message));
  const Criterion criterion = Constraint::UnSerialize(message);
  if (Flags::QZC_REDIRECT_CLOSEID() && message.Exist("uniqueName")) {
    const GraphNode* closing = requester;
    std::tie(requester, peer) = GetNodes(UniqueName::From(message));
    // Only an end of the named connection closes it.
    if (!closing || (closing != requester && closing != peer)) return 0;
  }
  if (!requester) return 0;
  if (!peer) {
    // A node launched for the request and not registered yet.
    for (const auto& [key, vertex] : graph_) {
      if (vertex->HasFutureConnect(requester->GetClient()->Get(), criterion)) {
        peer = vertex;
        break;
      }
    }
  }
  const std::string name = requester->GetUniqueName(criterion, peer);
  if (peer) {
    const std::string& pool = peer->GetPoolName();
    if (peer->IsDistant()) {
      Log::CloseIdForward(pool, name);
      const JSON::JOStream out = forwarded(message, "closeId", *requester);
      engine_.SendText(peer->GetClient(), out.ToMessage(), SendOptions());
      // The peer's hypervisor decides; its "clientRejected" ends the
      // connection here, unless the pair is selected again first.
      if (!requester->IsDistant() && requester->GetAdjacencies().Contains(peer))
        requester->CloseForwarded(*peer, Constraint::UniqueId(criterion));
    } else {
      const bool canClose = peer->CanCloseThisConnection(requester->GetClient()->Get());
      Log::CloseIdResolved(pool, name, canClose ? 1 : 0);
      if (canClose) {
        const bool reduced = message.ReadBoolean("reduced");
        peer->ClientRemoved(requester, this, reduced);
        requester->ClientRemoved(peer, this, reduced);
        if (requester->IsDistant()) {
          JSON::JOStream out = forwarded(message, "clientRejected", *peer);
          out.Add("id", ClientId::GetId(requester->GetClient()->Get()));
          engine_.SendText(requester->GetClient(), out.ToMessage(), SendOptions());
        }
      }
    }
    if (!requester->IsDistant()) requester->SendDisconnected(pool, criterion);
  } else if (message.Exist("pool")) {
    const std::string pool = message.ReadStringView("pool").ToString();
    Log::CloseIdResolved(pool, name, 1);
    requester->RemovePendingConnection(pool, criterion, "disconnected");
  }
  return 0;
}

void HypervisorInterpreter::RemoveIfOrphaned(const Client& client) {
  if (GraphNode* vertex = FindNode(client)) vertex->RemoveIfOrphaned();
}

void HypervisorInterpreter::LocalRemoveDuplicateIdentifier(GraphNode& distant) {
  RemoveDuplicateOf(distant, FindByIdentifier(distant.GetPoolName(), distant.GetIdentifier()));
}

void HypervisorInterpreter::RemoveDuplicateOf(GraphNode& distant, GraphNode* local) {
  if (!local || local->IsDistant()) return;
  if (!local->Compare(distant)) return;
  const std::string& pool = local->GetPoolName();
  if (std::string_view(pool).substr(0, 21) != "rw_elasticscalability")
    PublishError("A node with this identifier already exists in the pool '" + pool + "': " + local->GetIdentifier(),
                 true);
  const Client client = local->GetClient();
  ClientRemoved(client, JSON::JIStream());
}

int HypervisorInterpreter::CountAvailableForAll(const std::string& pool) const {
  int available = 0;
  for (const auto& [client, vertex] : graph_)
    if (!vertex->IsDistant() && vertex->GetPoolName() == pool && vertex->IsAvailableForAll()) ++available;
  return available;
}

void HypervisorInterpreter::CheckClientToRemove(std::uint64_t clientId) {
  GraphNode* vertex = GetNode(clientId);
  if (!vertex || !vertex->HasTimeout()) return;
  const PoolResource* resource = GetPoolResource(vertex->GetPoolName());
  if (resource && vertex->IsAvailableForAll() &&
      (resource->GetMinNumberOfNodes() != 0 || resource->GetMinNumberOfAvailableNodes() != 0)) {
    const int minAvailable = resource->GetMinNumberOfAvailableNodes();
    if (resource->GetNumberOfNodes() <= resource->GetMinNumberOfNodes() ||
        (minAvailable != 0 && CountAvailableForAll(vertex->GetPoolName()) <= minAvailable)) {
      vertex->EraseTimeout();
      return;
    }
  }

  if (settings_.UseProcessServices()) scaling_->ScaleInFor(*vertex);
  if (!settings_.UseProcessServices() && vertex->GetPid() > 0 && isProcessAlive(vertex->GetPid())) {
    // A process that outlives its node is reported (and may be killed) later.
    JSON::JOStream check;
    check.Add("_", "checkProcess");
    std::string name;
    getProcessName(vertex->GetPid(), name);
    check.Add("name", StringView(name));
    check.Add("pid", vertex->GetPid());
    if (vertex->IsContainerized()) check.Add("containerId", vertex->GetContainerId().GetStringView());
    check.Add("forceKill", resource && resource->HasForceKill());
    PushDelayedEvent(static_cast<std::uint64_t>(vertex->GetPid()), check, 300.0, TraceContext());
  }

  if (vertex->IsPreDeclared()) {
    const Client client = vertex->GetClient();
    ClientRemoved(client, JSON::JIStream());
    return;
  }
  DecrementNbNodes(*vertex);
  vertex->Stop();
}

}  // namespace QZ

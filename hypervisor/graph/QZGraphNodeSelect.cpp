// Graph nodes: which vertex may serve which requester, and what happens once
// one is chosen (the "id!" answer, counts, future connects, waiting requests
// served by a new vertex).
#include <string>

#include "foundation/header/QZHeader.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/tracing/QZSelectTrace.h"
#include "hypervisor/gate/QZPeerTrust.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/graph/QZTmpGrantedIfOnBehalf.h"
#include "hypervisor/grid/QZHypervisorsInfo.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/provisioning/QZPoolResource.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZFlags.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/pools/QZConstraint.h"

namespace QZ {

// ---- Availability and compatibility ----

bool GraphNode::MayBeChosen() const {
  if (IsDistant()) return true;  // its own hypervisor lists and announces granted nodes only
  // A local client is held back while it still has to prove its user, as well as after a
  // rejection.
  return !client_->IsRejected() && !mustProveUser(client_, settings_.Authentication(nullptr));
}

bool GraphNode::IsAvailable() const {
  // Without a resource there is no connection limit to apply, and a node with an identifier is
  // exempt from it; for both, only being stopped counts.
  if (!poolResource_ || !identifier_.empty()) return !IsStopped();
  if (!available_ || IsStopped()) return false;
  // Selections and web connections share one limit: with a maximum of 5, three selections and one
  // web connection leave room for one more.
  std::int64_t used = 0;
  for (const auto& entry : selects_) used += entry.second;
  for (const auto& entry : webClients_) used += entry.second.GetNbConnections();
  return used < poolResource_->GetMaxNumConnectionsPerNode();
}

// Stricter than IsAvailable: the node must also be unselected so far and not bound to an
// identifier, a user or a host.
bool GraphNode::IsAvailableForAll() const {
  return !beenSelected_ && IsAvailable() && identifier_.empty() && casTag_.empty() && hostTag_.empty() &&
         !isInternalPool(pool_);
}

// The tags tested are this node's and the record is the other's, so swapping the two nodes can
// change the answer.
bool GraphNode::IsCompatible(const GraphNode& other) const {
  // Comes before the identity test, so a web node is not compatible even with itself.
  if (web_ && other.web_) return false;
  if (&other == this) return true;
  const ConnectionInfos* mine = GetConnectionInfos();
  const ConnectionInfos* theirs = other.GetConnectionInfos();
  // Identities are compared only when both nodes have a record; a missing one does not exclude the
  // pair here.
  if (mine && theirs && (mine->CASUser() != theirs->CASUser() || mine->TenantId() != theirs->TenantId()))
    return false;
  if (!adjacencies_.IsCompatible(*this, other)) return false;
  if (!theirs) return true;
  bool ok = true;
  // An empty tag restricts nobody yet; TagFor fills it from a requester that is served.
  if (limitToFirstCASUser_ && !casTag_.empty()) ok = casTag_ == theirs->CASUser();
  if (limitToFirstTenant_ && ok) {
    // The tag holds a host, which is reduced to its tenant, so different hosts of one tenant
    // match. A host that yields no tenant sets no restriction.
    const std::string tenant = ConnectionInfos::TenantId(StringView(hostTag_));
    if (!tenant.empty()) ok = tenant == theirs->TenantId();
  }
  return ok;
}

// The user tag stays as it is once it is filled, while the host tag moves on to the latest
// requester's host as long as the tenant is the same.
void GraphNode::TagFor(const GraphNode& requester) {
  const ConnectionInfos* record = requester.GetConnectionInfos();
  if (!record) return;
  if (casTag_.empty()) casTag_ = record->CASUser();
  if (hostTag_.empty() || ConnectionInfos::TenantId(StringView(hostTag_)) == record->TenantId())
    hostTag_ = record->Host();
}

// ---- The requester's side ----

void GraphNode::GetId(GraphNode& peer, const Criterion& criterion, bool count, SelectTrace* trace) {
  JSON::JOStream message;
  message.Add("_", "id!");
  message.Add("pool", StringView(peer.pool_));
  // Built from the same criterion and peer as the name given to ConnectWith for this request, so
  // both messages carry the same one.
  message.Add("uniqueName", StringView(GetUniqueName(criterion, &peer)));
  peer.client_->Serialize(message);
  Constraint::Serialize(criterion, message);
  SendText(message);

  const std::uint64_t requesterId = client_->Get();
  // A requester among the peer's web clients is counted there and not as a selection too, since
  // IsAvailable adds both up. Internal pools are not counted.
  if (count && !isInternalPool(peer.pool_)) {
    if (const auto it = peer.webClients_.find(requesterId); it != peer.webClients_.end())
      it->second.Increment();
    else
      peer.IncrementSelects(requesterId);
  }

  // Keeps a trace that was looked up alive while the raw pointer is in use below.
  std::shared_ptr<SelectTrace> stored;
  if (!trace) {
    stored = GetSelectTrace(peer.pool_, criterion);
    trace = stored.get();
  }
  if (trace) {
    const std::string where = peer.GetPrivateIP() + ":" + std::to_string(peer.hypervisorPort_);
    trace->SelectResolved(where.c_str(), ClientId::GetId(peer.client_->Get()));
  }
}

bool GraphNode::WebClientSelect(const std::string& pool, const Criterion& criterion, SelectTrace* trace) {
  // The first web client of the pool provides the answer. When there is none, nothing is sent and
  // the false result leaves the request to the caller.
  for (const auto& [clientId, record] : webClients_) {
    if (record.GetPoolName() != pool) continue;
    JSON::JOStream message;
    message.Add("_", "id!");
    message.Add("pool", StringView(pool));
    ClientId::Serialize(message, clientId);
    Constraint::Serialize(criterion, message);
    SendText(message);
    if (trace) {
      trace->SelectAccepted(record.GetHypervisorIdentifier().c_str());
      trace->SelectResolved(record.GetHypervisorIdentifier().c_str(), ClientId::GetId(clientId));
    }
    return true;
  }
  return false;
}

void GraphNode::NeedANodeId(const std::string& pool, const Criterion& criterion, std::shared_ptr<SelectTrace> trace) {
  poolConnections_.NeedANodeId(pool, criterion, GetConnectionInfos(), std::move(trace));
}

void GraphNode::RemovePendingConnection(const std::string& pool, const Criterion& criterion, const char* reason) {
  // The removal is tried first in either case; a distant node is notified even if nothing was
  // pending here.
  if (poolConnections_.RemovePendingConnection(pool, criterion, reason) || IsDistant())
    SendDisconnected(pool, criterion);
}

// Sorts the waiting requests without answering them: exact takes those the vertex meets as it is,
// settable those that pass only with the last argument of Check set. The stored unique id is what
// GetIdAndConnectWithIfNeeded needs to serve one of them later.
void GraphNode::CollectPending(GraphNode& newVertex, std::vector<Pending>& exact, std::vector<Pending>& settable) {
  const std::string& pool = newVertex.pool_;
  if (!newVertex.MayBeChosen()) return;
  // A balancer is linked to the new vertex whether or not a request is waiting, so this stands
  // before the return for distant vertices.
  if (poolConnections_.HasBalancer(pool)) newVertex.ConnectWith(*this, GetUniqueName(Criterion(), &newVertex));
  if (newVertex.IsDistant()) return;
  poolConnections_.Visit(
      pool,
      [&](const Criterion& criterion, const ConnectionInfos*, double time, const std::shared_ptr<SelectTrace>&) {
        if (Constraint::Check(criterion, newVertex, nullptr, false, false))
          exact.push_back({time, this, Constraint::UniqueId(criterion)});
        else if (Constraint::Check(criterion, newVertex, nullptr, false, true))
          settable.push_back({time, this, Constraint::UniqueId(criterion)});
        // The request was only listed, so it is not reported as served.
        return false;
      },
      false);
}

// The result tells whether a connection was started, not whether a request was answered: a
// balancer alone makes it true. With a null uniqueId the waiting requests are all tried, otherwise
// just the named one.
bool GraphNode::GetIdAndConnectWithIfNeeded(GraphNode& newVertex, const int* uniqueId, bool count) {
  const std::string pool = newVertex.pool_;
  bool connected = false;
  if (!newVertex.MayBeChosen()) return false;
  if (poolConnections_.HasBalancer(pool)) {
    newVertex.ConnectWith(*this, GetUniqueName(Criterion(), &newVertex));
    connected = true;
  }
  // A distant vertex is matched only against a named request; without a name, the balancer link is
  // all it gets.
  if (!uniqueId && newVertex.IsDistant()) return connected;
  const PoolConnections::Visitor take =
      [&](const Criterion& criterion, const ConnectionInfos* record, double,
          const std::shared_ptr<SelectTrace>& trace) {
        // Takes the record stored with the request and stays in scope until the visitor returns,
        // so it covers the checks, the tagging and the messages below.
        TmpGrantedIfOnBehalf granted(client_, record);
        if (!Constraint::Check(criterion, newVertex, uniqueId, false, false) || !IsCompatible(newVertex)) return false;
        // Only a named request that will be counted needs a free place on the vertex.
        if (uniqueId && count && !newVertex.IsAvailable()) return false;
        const std::string name = GetUniqueName(criterion, &newVertex);
        // Tagging comes before ConnectWith because SendListen reads casTag_ and hostTag_ to tell
        // the node whom it is limited to.
        newVertex.TagFor(*this);
        // One pass may answer several requests, but the link between the two nodes is started
        // once; later requests only get their "id!".
        if (!connected) {
          if (Flags::QZC_IDS_WITH_SELECTED() && !newVertex.IsDistant()) newVertex.NotifySelectRequest(name);
          newVertex.ConnectWith(*this, name);
          connected = true;
        }
        GetId(newVertex, criterion, count, trace.get());
        return true;
      };
  // A named request is found at once; otherwise every waiting one is tried.
  if (uniqueId)
    poolConnections_.VisitRequest(pool, *uniqueId, take);
  else
    poolConnections_.Visit(pool, take, false);
  return connected;
}

// ---- The chosen vertex's side ----

void GraphNode::AddFutureConnect(const JSON::JIStream& message, const GraphNode& requester,
                                 const Criterion& criterion) {
  // The requester is remembered by client id and not by pointer, so the entry does not depend on
  // its node living on until SendConnectWith runs.
  ToConnect connect;
  connect.clientId = requester.client_->Get();
  connect.criterion = criterion;
  if (message.Exist("onBehalf")) connect.onBehalf = JSON::JOStream(message.ReadObject("onBehalf"));
  futureConnects_.push_back(std::move(connect));
  // Counted already now, so that the place is taken before the connection is made.
  IncrementSelects(requester.client_->Get());
}

// Both the client and the criterion must match, so one client may have several entries with
// different criteria.
bool GraphNode::HasFutureConnect(std::uint64_t clientId, const Criterion& criterion) const {
  for (const ToConnect& connect : futureConnects_)
    if (connect.clientId == clientId && Constraint::IsEqual(connect.criterion, criterion)) return true;
  return false;
}

// Turns each queued entry into a "connectWith" for the requester's hypervisor, then empties the
// queue so that a second call sends nothing.
void GraphNode::SendConnectWith(HypervisorsInfo& hypervisors) {
  for (const ToConnect& connect : futureConnects_) {
    JSON::JOStream message;
    message.Add("_", "connectWith");
    message.Add("pool", StringView(pool_));
    Constraint::Serialize(connect.criterion, message);
    JSON::JOStream distant;
    DistantSerialize(distant);
    message.Add("distant", distant);
    message.Add("id", ClientId::GetId(connect.clientId));
    // The id is written from the receiver's point of view, where index 0 stands for its own
    // clients. A requester known here under index 2 is therefore sent to hypervisor 2 with index
    // 0.
    message.Add("hypervisorId", 0);
    if (!JSON::JIStream(connect.onBehalf).Empty()) message.Add("onBehalf", connect.onBehalf);
    const int index = ClientId::GetHypervisorId(connect.clientId);
    // The requester belongs to this hypervisor, so the message goes into its own engine's input
    // instead of over a link.
    if (index == 0) {
      engine_.PushInput(message.ToMessage());
      continue;
    }
    // A requester whose hypervisor link is gone is dropped.
    const Client link = hypervisors.Find(hypervisors.FindByIndex(index));
    if (link->IsValid()) engine_.SendText(link, message.ToMessage(), SendOptions());
  }
  futureConnects_.clear();
}

// The other way to empty the queue: the requests are withdrawn through the interpreter instead of
// being sent on.
void GraphNode::RemovePendingConnections(HypervisorInterpreter& interpreter) {
  for (const ToConnect& connect : futureConnects_)
    interpreter.RemovePendingConnection(pool_, connect.clientId, connect.criterion);
  futureConnects_.clear();
}

// Unlike the "id?" that SendListen writes for a distant node, this one holds nothing but the
// unique name. GetIdAndConnectWithIfNeeded sends it ahead of the connection set-up, under the same
// name.
void GraphNode::NotifySelectRequest(const std::string& uniqueName) {
  JSON::JOStream message;
  message.Add("_", "id?");
  message.Add("uniqueName", StringView(uniqueName));
  const std::string text = message.ToString();
  engine_.PushOutput(client_, toHeader(false, 2), toBinary(text.data(), text.size()));
}

}  // namespace QZ

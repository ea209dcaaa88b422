// Selection requests: the decision that gives a requester a node of a pool
// at once, or makes its request wait, forwards it or refuses it; the "id!"
// and "unserializeId" messages of the selection road, and the graph
// lookups and counts that other messages use.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/QZResult.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/tracing/QZSelectTrace.h"
#include "foundation/tracing/QZTraceContext.h"
#include "hypervisor/elastic/QZElasticScalability.h"
#include "hypervisor/graph/QZEstimatedMemory.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/graph/QZTmpGrantedIfOnBehalf.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/interpreter/QZHypervisorDispatch.h"
#include "hypervisor/grid/QZScalingConsensus.h"
#include "hypervisor/provisioning/QZProvisioning.h"
#include "hypervisor/provisioning/QZScaling.h"
#include "hypervisor/provisioning/QZPoolResource.h"
#include "hypervisor/selection/QZOverloadStatus.h"
#include "hypervisor/selection/QZProcessCreation.h"
#include "hypervisor/selection/QZVisitedHypervisors.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZFlags.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/node/QZUniqueName.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZMultiplexer.h"
#include "runtime/results/QZResults.h"

namespace QZ {

namespace {

// Policy 1 ties a request to this hypervisor, policy 2 keeps it from starting a node here, and
// policy 6 sends it through the node selector even when the pool has a resource without
// autoscaling.
constexpr int kPolicyOnlyMine = 1, kPolicyNotMine = 2, kPolicyMyself = 6;
constexpr std::string_view kHiddenPool = "ZEVuzuvivUzavarezozo";

// An own vertex of a user pool that counts as a node of this hypervisor.
bool isOwnUserVertex(const GraphNode& vertex) {
  // Both HasNodes and GetNbNodesPerPool rest on this test, so a change here alters what counts as
  // a node in both.
  return !vertex.IsStopped() && !vertex.IsDistant() && !isInternalPool(vertex.GetPoolName()) &&
         !vertex.HasPrivatePool();
}

void answerJson(Channel& channel, const JSON::JOStream& json) {
  if (channel.GetStatus() == 1) channel.AnswerText(json.ToMessage());
}

// Waits for a linked hypervisor's answer to "resolveHypervisor" and then
// ends the "unserializeId" of client with the index that answer names here
// (-1 without an answer).  Runs on the hypervisor's compute thread.
class ResolveHypervisorResults : public Results {
 public:
  // The client and the message are kept as members because the answer arrives after UnserializeId
  // has returned. The interpreter is held by reference and must outlive this object.
  ResolveHypervisorResults(HypervisorInterpreter& interpreter, const Client& client, const JSON::JIStream& message)
      : Results(interpreter.CreateResults()), interpreter_(interpreter), client_(client), message_(message) {}

  // The answer carries an address rather than an index, since each hypervisor numbers the others
  // for itself. Text that does not parse leaves index_ at -1.
  int OnText(const StringView& text, Channel&) override {
    JSON::JIStream answer;
    if (answer.Parse(text, false))
      index_ = interpreter_.FindIndex(answer.ReadStringView("ip").ToString(), answer.ReadUint32("port"));
    return 0;
  }
  // The request is finished here and not in OnText, so that it also ends when no answer came:
  // index_ is then still -1 and SelectNode tells the client it is disconnected.
  int Join() override {
    interpreter_.SelectNode(client_, JSON::JIStream(message_), index_);
    return 0;
  }

 protected:
  ~ResolveHypervisorResults() override = default;

 private:
  HypervisorInterpreter& interpreter_;
  Client client_;
  JSON::JOStream message_;
  int index_ = -1;
};

}  // namespace

// ---- Lookups ----

GraphNode* HypervisorInterpreter::GetNode(const JSON::JIStream& gridClientId) const {
  return GetNode(UnserializeUniqueClientId(gridClientId));
}

GraphNode* HypervisorInterpreter::GetDistantNodeOf(const Client& link, const JSON::JIStream& gridClientId) const {
  // A link may name just the distant vertices that came through it. A vertex of this hypervisor,
  // or one from another link, gives null, which keeps one hypervisor from acting on nodes that are
  // not its own.
  if (!link->IsHypervisor()) return nullptr;
  GraphNode* vertex = GetNode(gridClientId);
  return vertex && vertex->IsDistant() && vertex->GetClient()->IsFromHypervisor(link) ? vertex : nullptr;
}

GraphNode* HypervisorInterpreter::GetNode(const JSON::JIStream& message, const Client& client) const {
  return GetNode(ClientId::From(message, client));
}

GraphNode* HypervisorInterpreter::GetNode(const NodeUid& uid) const {
  // The graph is keyed by client and not by uid, so this is a linear scan.
  for (const auto& [client, vertex] : graph_)
    if (vertex->GetUid() == uid) return vertex;
  return nullptr;
}

// Either pointer of the pair may be null: the peer when the name holds none, and both when the uid
// is not in the graph. Callers must test the two separately.
std::pair<GraphNode*, GraphNode*> HypervisorInterpreter::GetNodes(const UniqueName& name) const {
  GraphNode* initiator = GetNode(name.GetChannelUid().GetInitiator());
  GraphNode* peer = name.GetPeer() ? GetNode(*name.GetPeer()) : nullptr;
  return {initiator, peer};
}

int HypervisorInterpreter::FindIndex(const std::string& hostname, unsigned port) const {
  return hypervisors_.FindIndex(hostname, port);
}

void HypervisorInterpreter::GetNbNodes(const std::string& casUser, const std::string& tenant, int& tenantCount,
                                       int& userCount) const {
  // The counts are added to what the caller passes in, so they must start at zero. Untagged
  // vertices are skipped. Three tagged vertices of the tenant, two of them with casUser as tag,
  // add 3 to tenantCount and 2 to userCount.
  for (const auto& [client, vertex] : graph_) {
    if (!vertex->IsTagged() || ConnectionInfos::TenantId(StringView(vertex->GetHostTag())) != tenant) continue;
    ++tenantCount;
    if (vertex->GetCasTag() == casUser) ++userCount;
  }
}

// With a null text the search stops at the first node found. Otherwise it collects the pool name
// of each one, followed by a space, and the result is whether text is non-empty, so the caller
// must pass an empty string.
bool HypervisorInterpreter::HasNodes(std::string* text) const {
  for (const auto& [client, vertex] : graph_) {
    if (!isOwnUserVertex(*vertex) || vertex->GetPoolName() == kHiddenPool) continue;
    // A provisioned node without connections does not count as in use.
    if (vertex->WasProvisioned() && vertex->GetNbConnections() == 0) continue;
    if (!text) return true;
    *text += vertex->GetPoolName() + " ";
  }
  return text && !text->empty();
}

std::string HypervisorInterpreter::GetPoolNameForAMessage(const Client& client) const {
  const GraphNode* vertex = FindNode(client);
  return vertex ? " from a node '" + vertex->GetPoolName() + "'" : std::string();
}

void HypervisorInterpreter::ClearIdleTimeout(GraphNode& vertex) {
  // The timeout lives in two places, on the vertex and as a delayed engine event keyed by the
  // client's id. Both must go together, or one would remain without the other.
  vertex.EraseTimeout();
  engine_.RemoveDelayedEvent("checkTimeout", vertex.GetClient()->Get());
}

// ---- The selection decision ----

void HypervisorInterpreter::IdOrDispatchCommand(const std::string& key, const JSON::JIStream& message,
                                                GraphNode& requester, Channel& channel, const Client& client) {
  // "id?" is a fresh request of the requester itself; any other key is a request being handed on,
  // which has no new trace, no usage count and no new waiting entry.
  const bool isId = key == "id?";
  const std::string pool = message.ReadStringView("pool").ToString();
  // A named local, so that it lasts through every return of this method; an unnamed temporary
  // would end on this very line.
  const TmpGrantedIfOnBehalf granted(
      requester.GetClient(), message,
      TmpGrantedIfOnBehalf::MaySpeakForOthers(client, settings_.Authentication(nullptr)));
  Criterion criterion = Constraint::UnSerialize(message);
  // No peer is known yet, so this name is built with null and serves the trace and the refusal
  // logs. The accepted path builds its own name with the chosen node.
  const std::string traceName = requester.GetUniqueName(criterion, nullptr);

  // A distant requester names the node its hypervisor already chose here.
  if (isId && requester.IsDistant()) {
    // Index 0 stands for this hypervisor, so the id is looked up among its own nodes. An id that
    // is not in the graph is ignored, and no other node is selected in its place.
    if (GraphNode* peer = GetNode(ClientId::From(0, message.ReadInt32("id")))) {
      peer->ConnectWith(requester, requester.GetUniqueName(criterion, peer));
      ClearIdleTimeout(*peer);
    }
    return;
  }

  int policy = Constraint::Policy(criterion);
  PoolResource* resource = GetPoolResource(pool);

  std::shared_ptr<SelectTrace> trace;
  if (isId) {
    trace = std::make_shared<SelectTrace>(channel.GetTraceContext(), pool, traceName);
    if (settings_.HasUsageFor(pool) && policy != kPolicyMyself) {
      const ConnectionInfos* record = requester.GetConnectionInfos();
      settings_.AddUsage(pool, record ? record->TenantId() : std::string(), "selects", 1);
    }
    if (requester.WebClientSelect(pool, criterion, trace.get())) return;
  }
  // A request handed on has no trace of its own, so the one kept with the requester's waiting
  // request is used. That may be null, and the context then comes from the channel.
  const std::shared_ptr<SelectTrace> held = trace ? trace : requester.GetSelectTrace(pool, criterion);
  const TraceContext context = held ? held->GetTraceContext() : channel.GetTraceContext();
  const std::string own = identifier_.Stringify();

  if (resource && resource->NoWebSocket() && requester.GetClient()->IsWebSocket()) {
    // A fresh request is not yet recorded as waiting, so it is recorded first and then removed
    // with its reason.
    if (isId) requester.NeedANodeId(pool, criterion, trace);
    Log::SelectRefused(context, pool, traceName, own, "no websocket");
    requester.RemovePendingConnection(pool, criterion, "no websocket");
    return;
  }

  // This answer confirms receipt and comes before any decision. A later refusal travels separately
  // as "answerAutoScalingError".
  if (!isId && client->IsHypervisor()) {
    if (channel.GetStatus() == 1) channel.AnswerText(Message("dispatchSuccess"));
    // A request of an own node that comes back keeps its own policy: this
    // is the requester's hypervisor.
    if (requester.IsDistant()) policy = Constraint::UpdatePolicy(criterion);
  }

  VisitedHypervisors visited(message);
  const std::string& identifier = Constraint::Identifier(criterion);
  std::string reason;
  // Where the request goes when no candidate is found: -1 is undecided or nowhere, 0 is this
  // hypervisor, and a positive value is the index of a linked one. Later steps fill in a choice
  // while it is still -1, so an earlier value can settle the matter.
  int target = -1;
  GraphNode* candidate = nullptr;
  GraphNode* toSetIdentifier = nullptr;

  // Existing nodes are searched here when the pool has no resource, when policy 6 asks for it, or
  // when the pool scales automatically. Otherwise the search is skipped and the choice of a
  // hypervisor further down decides.
  if (!resource || policy == kPolicyMyself || settings_.HasAutoScalingFor(pool)) {
    bool setIdentifier = settings_.UseProcessServices();
    if (resource && !setIdentifier) setIdentifier = resource->GetMinNumberOfAvailableNodes() != 0;
    idSelector_.AllowSetIdentifier(setIdentifier);
    GraphNode* selected = idSelector_.Select(requester, graph_, pool, criterion, resource, frozen_.load());
    // The selector may return a node whose identifier differs from the requested one. It is not
    // used as it is: candidate stays null and the node is set aside until the grid agrees to the
    // identifier.
    if (selected && setIdentifier && !identifier.empty() && selected->GetIdentifier() != identifier) {
      toSetIdentifier = selected;
    } else if (selected && selected->IsDistant()) {
      // With a resource and no identifier the request is not tied to the distant node: target
      // stays -1 and a hypervisor is chosen below. An identifier, or a pool without a resource,
      // sends it to the hypervisor that has the node.
      if (resource && identifier.empty()) {
        reason = "PoolResource with empty identifier";
      } else {
        target = ClientId::GetHypervisorId(selected->GetClient()->Get());
        reason = fmt::format("Selected node is distant (Hypervisor: {})", hypervisors_.FindByIndex(target).Stringify());
      }
    } else {
      candidate = selected;
    }

    OverloadStatus status;
    // Dropping the candidate is not a refusal yet. The request goes on as if no node had been
    // found, but the reason set here still counts against this hypervisor below.
    if (!CheckEstimatedMemoryOverride(candidate, resource, criterion, status)) {
      reason = "Hypervisor is overloaded: " + status.ToString();
      candidate = nullptr;
    } else if (candidate) {
      // Built from the criterion alone, with no resource, so that the node's estimate is replaced
      // just when the request itself states one.
      const EstimatedMemory estimate = EstimatedMemory::From(nullptr, &criterion);
      if (estimate.IsSet()) candidate->SetEstimatedMemory(estimate);
    }

    const bool tenantLimits = settings_.maxNodesByTenant > 0 || settings_.maxNodesByTenantByUser > 0;
    if (candidate && tenantLimits && !candidate->IsTagged() && requester.GetConnectionInfos()) {
      if (visited.IsExcluded(identifier_)) {
        target = -1;
        reason = "Hypervisor is excluded";
      } else {
        // The 0 keeps the choice by load below, which runs while target is -1, from picking
        // another hypervisor.
        target = 0;
      }
      // A request with an identifier gives up the untagged candidate and goes on with the target
      // set above. Without an identifier the candidate stays, and the accepted path returns before
      // target is read.
      if (!identifier.empty()) candidate = nullptr;
    }
    if (candidate && candidate != &requester && resource) ClearIdleTimeout(*candidate);
    // A pre-declared candidate is served later through AddFutureConnect, so the requester has to
    // wait just as it does without a candidate.
    if (isId && (!candidate || candidate->IsPreDeclared())) requester.NeedANodeId(pool, criterion, trace);
  } else {
    target = -1;
    if (isId) requester.NeedANodeId(pool, criterion, trace);
  }

  if (candidate) {
    const std::string name = requester.GetUniqueName(criterion, candidate);
    Log::SelectAccepted(context, pool, name, own);
    const bool notify = Flags::QZC_IDS_WITH_SELECTED();
    // This test comes before the one for a distant requester, so a pre-declared node gets the
    // future connection and no SendConnectWith yet, wherever the requester lives.
    if (candidate->IsPreDeclared()) {
      candidate->AddFutureConnect(message, requester, criterion);
    } else if (requester.IsDistant()) {
      candidate->AddFutureConnect(message, requester, criterion);
      candidate->SendConnectWith(hypervisors_);
      if (notify) candidate->NotifySelectRequest(name);
    } else if (!isId) {
      // The requester already has a waiting entry from its own "id?", and the unique id tells
      // which one this node answers.
      const int uniqueId = Constraint::UniqueId(criterion);
      requester.GetIdAndConnectWithIfNeeded(*candidate, &uniqueId, true);
    } else {
      if (notify) {
        // The selects counted here are given back by the DecrementSelects calls in ConnectWith.
        candidate->IncrementSelects(requester.GetClient()->Get());
        candidate->NotifySelectRequest(name);
      }
      candidate->ConnectWith(requester, name);
      requester.GetId(*candidate, criterion, !notify, trace.get());
    }
    candidate->TagFor(requester);
    // A free node was used up: the pool's minimum of free nodes comes back.
    if (resource && resource->GetMinNumberOfAvailableNodes() != 0 && !settings_.UseProcessServices())
      provisioning_->LaunchNodes(context);
    return;
  }

  // No node here: the request waits, is forwarded or refused.
  JSON::JOStream forward(message);
  // An origin already in the message is kept, so that after several hops a refusal still finds the
  // hypervisor of the first requester.
  if (!settings_.UseProcessServices() || toSetIdentifier) {
    if (!message.Exist("origin")) {
      JSON::JOStream origin;
      SerializeUniqueClientId(requester.GetClient()->Get(), origin);
      forward.Add("origin", origin);
    }
    if (!identifier.empty()) forward.Add("identifier", StringView(identifier));
  }

  int failure = 0;
  if (toSetIdentifier) {
    // Giving a node an identifier takes the agreement of the grid.
    JSON::JOStream node;
    SerializeUniqueClientId(toSetIdentifier->GetClient()->Get(), node);
    forward.Add("nodeToSetIdentifier", node);
    consensus_->AskScalingConsensus(identifier, pool, JSON::JIStream(forward), requester, context);
    return;
  } else if (settings_.UseProcessServices()) {
    if (held) held->SelectPending();
    PendingSelect(requester, pool, criterion, true, held);
    return;
  } else {
    if (resource) {
      // Refreshes this hypervisor's own entry before ChooseHypervisor compares it with the others.
      hypervisors_.UpdateInfo(ComputeLoad());
      const EstimatedMemory estimate = EstimatedMemory::From(resource, &criterion);
      OverloadStatus status;
      // The first test that matches names the reason. When none matches, a reason left by the
      // selection above stays in place.
      if (resource->HasMaxNumberOfNodes()) {
        reason = "Pool resource has reached maximum number of nodes (" +
                 std::to_string(resource->GetMaxNumberOfNodes()) + ")";
      } else if (!ProcessCreation::CanCreateProcess(requester, criterion, resource)) {
        reason = Constraint::CanCreateProcess(criterion) ? "Can not create process (websocket and restricted)"
                                                         : "Can not create process (noProcess constraint)";
      } else if (policy == kPolicyNotMine) {
        reason = "notMyHypervisor constraint";
      } else if (visited.IsExcluded(identifier_)) {
        reason = "Hypervisor is excluded";
      } else if (frozen_.load()) {
        reason = "Hypervisor is freezed";
      } else if (!CheckEstimatedLocalHypervisorLoad(resource, estimate, status)) {
        reason = "Hypervisor is overloaded: " + status.ToString();
      }
      // A reason from the selection above counts too. If the selected node was distant or the
      // candidate was dropped for overload, this hypervisor is marked as excluded even when it
      // passed all the tests just made.
      const bool refused = !reason.empty();
      visited.SetExclude(identifier_, refused);
      // A request that has visited too often stops travelling: target 0 hands it to the scaling
      // here, even if this hypervisor refused. The test comes before the increment, so the present
      // visit is not yet counted.
      if (target == -1 && visited.HasReachedMaxVisitedCount(identifier_)) target = 0;
      visited.IncrementCount(identifier_);
      if (policy == kPolicyOnlyMine) {
        // Overrides any earlier target: with a distant node found at index 2, for example, the
        // result is still 0 or -1, so the request does not leave this hypervisor.
        target = refused ? -1 : 0;
      } else if (target == -1) {
        OverloadStatus chosen;
        // The exclusion set above is seen by this filter, so a hypervisor that has just refused is
        // passed over, while one that did not refuse may still be chosen as 0.
        target = hypervisors_.ChooseHypervisor(
            resource->GetStrategy(), settings_.category,
            [&visited](const HypervisorIdentifier& id) { return visited.IsExcluded(id); }, estimate, chosen);
        if (target != 0 && chosen.kind != OverloadStatus::kNone)
          reason = "Hypervisor is overloaded: " + chosen.ToString();
        else if (target != 0 && reason.empty())
          reason = "Hypervisor is excluded";
      }
    } else if (target == -1) {
      reason = "No pool resource";
    }

    // A request about to be forwarded is logged here as well, since it was refused on this
    // hypervisor even if another one accepts it.
    if (target != 0) {
      if (reason.empty()) reason = "excluded";
      Log::SelectRefused(context, pool, traceName, own, reason);
    }
    if (target == 0) {
      if (held) held->SelectPending();
      const int scaled =
          scaling_->Scale(identifier, resource, pool, JSON::JIStream(forward), criterion, requester, context);
      // Zero or more means the scaling took the request over. A negative code falls through to the
      // refusal, where E_FAIL alone adds "noProcess".
      if (scaled >= 0) return;
      failure = scaled;
    } else if (target > 0) {
      // A request of another hypervisor's node goes back to that hypervisor,
      // which forwards it on: only the hypervisor that owns a request hands
      // it to others, so each receiver can tell that the sender may name it.
      if (requester.IsDistant()) target = ClientId::GetHypervisorId(requester.GetClient()->Get());
      SendDispatch(target, forward, visited, context);
      return;
    } else {
      failure = E_ABORT;
    }
  }

  // Refused here.
  if (isId && !resource) {
    // A pool of a group scaled from zero: the group gets its first machine.
    elastic_->RequestScaleFrom0(pool);
    PendingSelect(requester, pool, criterion, false, held);
    return;
  }
  JSON::JOStream refusal;
  refusal.Add("_", "answerAutoScalingError");
  JSON::JOStream origin;
  SerializeUniqueClientId(requester.GetClient()->Get(), origin);
  refusal.Add("origin", origin);
  refusal.Add("pool", StringView(pool));
  Constraint::Serialize(criterion, refusal);
  if (failure == E_FAIL) refusal.Add("noProcess", true);
  const JSON::JIStream where = message.ReadObject("origin");
  // Host and port must both match, because two hypervisors can share a host. An origin with the
  // same hostname but another port is sent its refusal over the link.
  const bool here = !message.Exist("origin") || (where.ReadUint32("port") == identifier_.GetPort() &&
                                                 where.ReadStringView("hostname").ToString() == identifier_.GetHostname());
  if (!here) {
    SendToHypervisor("origin", message, refusal, context);
    return;
  }
  // The requester is here: its request waits (or is refused) at once, as
  // the "answerAutoScalingError" this hypervisor would send itself does.
  const JSON::JIStream refused(refusal);
  // The criterion is read back from the refusal rather than reused, because the refusal may hold
  // the "noProcess" added above. The trace is looked up with the criterion the request waited
  // under.
  PendingSelect(requester, pool, Constraint::UnSerialize(refused), false, requester.GetSelectTrace(pool, criterion));
}

// ---- "connectWith" ----

void HypervisorInterpreter::ConnectWith(const JSON::JIStream& message, const Client& client) {
  const bool own = HypervisorDispatch::IsOwnEngine(client);
  if (!own && !client->IsHypervisor()) return;
  GraphNode* requester = GetNode(ClientId::From(message));
  const JSON::JIStream named = message.ReadObject("distant");
  const std::uint64_t chosenId = UnserializeUniqueClientId(named);
  // A linked hypervisor speaks for a node of its own, one that came through
  // its link, and for a requester of this hypervisor.
  GraphNode* chosen = own ? GetNode(chosenId) : GetDistantNodeOf(client, named);
  if (!own && (!chosen || (requester && requester->IsDistant()))) return;
  // Without a pool the message just gives back a select that was counted earlier. It works with
  // the id and not the vertex, so this hypervisor's own engine can release a select of a node that
  // has left the graph.
  if (!message.Exist("pool")) {
    if (requester && requester->DecrementSelects(chosenId, false)) UpdateAutoScalingIfNeeded(*requester, false);
    return;
  }
  if (requester && chosen) {
    // The on-behalf facts a requester of this hypervisor kept count only
    // when it may speak for others.
    const bool trusted = client->IsHypervisor() || TmpGrantedIfOnBehalf::MaySpeakForOthers(
                                                       requester->GetClient(), settings_.Authentication(nullptr));
    const TmpGrantedIfOnBehalf grantRequester(requester->GetClient(), message, trusted);
    const TmpGrantedIfOnBehalf grantChosen(chosen->GetClient(), message, trusted);
    const int uniqueId = message.ReadInt32("uniqueId");
    // True means that a waiting request took the node. Otherwise the node was chosen in vain and
    // its select is given back, by message for a distant node and directly for one of this
    // hypervisor.
    if (requester->GetIdAndConnectWithIfNeeded(*chosen, &uniqueId, false)) return;
    if (chosen->IsDistant()) {
      // This reply has no "pool", so the receiver takes the short branch above and decrements. The
      // hypervisorId 0 is read over there, where it means the receiver itself.
      JSON::JOStream back;
      back.Add("_", "connectWith");
      JSON::JOStream distant;
      requester->DistantSerialize(distant);
      back.Add("distant", distant);
      back.Add("id", ClientId::GetId(chosen->GetClient()->Get()));
      back.Add("hypervisorId", 0);
      if (message.Exist("onBehalf")) back.Add("onBehalf", JSON::JOStream(message.ReadObject("onBehalf")));
      engine_.SendText(client, back.ToMessage(), SendOptions());
    } else if (chosen->DecrementSelects(requester->GetClient()->Get(), false)) {
      UpdateAutoScalingIfNeeded(*chosen, false);
    }
  } else if (requester) {
    // The chosen node is not in the graph, so the requester's waiting request is ended instead of
    // being left open.
    requester->RemovePendingConnection(message.ReadStringView("pool").ToString(), Constraint::UnSerialize(message),
                                       "disconnected");
  }
}

// ---- "id!" and "unserializeId" ----

void HypervisorInterpreter::IdAnswered(const JSON::JIStream& message, GraphNode* sender) {
  if (message.Exist("status")) {
    RemovePendingConnection(message.ReadStringView("pool").ToString(), ClientId::From(0, message.ReadInt32("id")),
                            Constraint::UnSerialize(message));
    return;
  }
  const std::string uniqueName = message.ReadStringView("uniqueName").ToString();
  GraphNode* requester = sender;
  GraphNode* peer = nullptr;
  if (Flags::QZC_IDS_WITH_SELECTED()) {
    std::tie(requester, peer) = GetNodes(UniqueName::Parse(StringView(uniqueName)));
    // Only an end of the named connection reports it.
    if (sender != requester && sender != peer) return;
  } else {
    peer = GetNode(ClientId::From(0, message.ReadInt32("id")));
  }
  // Drops the message when either end is unknown. A null sender gets no further than this in
  // either mode.
  if (!requester || !peer) return;
  const Client& from = sender ? sender->GetClient() : requester->GetClient();
  const TmpGrantedIfOnBehalf granted(requester->GetClient(), message,
                                     TmpGrantedIfOnBehalf::MaySpeakForOthers(from, settings_.Authentication(nullptr)));
  if (peer->GetPoolResource() && peer != requester) ClearIdleTimeout(*peer);
  // A linked hypervisor sends "id!" for its requester when the order of the
  // hypervisors makes that requester listen: the connection is set up from
  // the requester's vertex, so that the same side listens on both hypervisors
  // and its relayed listening address reaches the peer as "connect!".
  if (requester->IsDistant())
    requester->ConnectWith(*peer, uniqueName);
  else
    peer->ConnectWith(*requester, uniqueName);
}

void HypervisorInterpreter::UnserializeId(const JSON::JIStream& message, const Client& client) {
  // The hypervisorId in the message is an index in the numbering of the hypervisor that wrote the
  // id. Its index 2 may be 3 here, so the owner is asked for the address behind it, which is then
  // looked up here.
  const HypervisorInfo& owner = hypervisors_.FindInfoFromUid(NodeUid(Cuid(message.ReadStringView("uuid"))));
  if (owner.identifier.GetHostname().empty()) {
    SelectNode(client, message, -1);
    return;
  }
  // Index 0 means the id was written here, so its hypervisorId is already valid and no question is
  // needed.
  if (owner.index == 0) {
    SelectNode(client, message, message.ReadInt32("hypervisorId"));
    return;
  }
  if (!owner.client->IsValid()) return;
  JSON::JOStream question;
  question.Add("_", "resolveHypervisor");
  question.Add("hypervisorId", message.ReadInt32("hypervisorId"));
  Multiplexer multiplexer(new ResolveHypervisorResults(*this, client, message));
  multiplexer.SendText(NodeId(engine_, owner.client), question.ToMessage(), SendOptions());
}

void HypervisorInterpreter::SelectNode(const Client& client, const JSON::JIStream& message, int hypervisorIndex) {
  GraphNode* requester = FindNode(client);
  if (!requester) return;
  const std::string pool = message.ReadStringView("pool").ToString();
  const Criterion criterion = Constraint::UnSerialize(message);
  // A negative index means that the hypervisor could not be resolved; the lookup is skipped and
  // the requester is told it is disconnected.
  GraphNode* peer = hypervisorIndex < 0 ? nullptr : GetNode(ClientId::From(hypervisorIndex, message.ReadInt32("id")));
  if (!peer) {
    requester->SendDisconnected(pool, criterion);
    return;
  }
  peer->ConnectWith(*requester, requester->GetUniqueName(criterion, peer));
  requester->GetId(*peer, criterion, true, nullptr);
}

void HypervisorInterpreter::ResolveHypervisor(const JSON::JIStream& message, Channel& channel) {
  const HypervisorIdentifier entry = hypervisors_.FindByIndex(message.ReadInt32("hypervisorId"));
  // Port 0 marks an index without an entry. No answer is sent, and the asker's Join then goes on
  // with -1.
  if (entry.GetPort() == 0) return;
  JSON::JOStream out;
  out.Add("ip", StringView(entry.GetHostname()));
  out.Add("port", entry.GetPort());
  answerJson(channel, out);
}

// ---- Pool questions ----

void HypervisorInterpreter::IsPoolProvisionable(const JSON::JIStream& message, Channel& channel) {
  const std::string pool = message.ReadStringView("pool").ToString();
  const int policy = Constraint::Policy(Constraint::UnSerialize(message));
  const PoolResource* resource = GetPoolResource(pool);
  // The pool counts as provisionable unless a test below says no. If this hypervisor is among the
  // pool's hypervisors, policy 2 gives 0 and policy 1 gives 1; if it is not, the two results swap.
  int result = 1;
  if (!resource || !resource->HasHypervisors())
    result = 0;
  else if (policy == kPolicyNotMine)
    result = resource->HasThisHypervisor(internal_) ? 0 : 1;
  else if (policy == kPolicyOnlyMine)
    result = resource->HasThisHypervisor(internal_) ? 1 : 0;
  JSON::JOStream out;
  out.Add("_", "isPoolProvisionable!");
  out.Add("pool", StringView(pool));
  out.Add("answer", result);
  answerJson(channel, out);
}

void HypervisorInterpreter::GetNbNodesPerPool(JSON::JOStream& out) {
  std::map<std::string, int> counts;
  // Starting each configured pool at 0 lists it even without nodes. Pools that have nodes but no
  // resource are added by the loop that follows.
  for (const auto& entry : poolResources_) counts[entry.first] = 0;
  for (const auto& [client, vertex] : graph_)
    if (isOwnUserVertex(*vertex)) ++counts[vertex->GetPoolName()];
  JSON::JOStream pools;
  for (const auto& [name, count] : counts) {
    const PoolResource* resource = GetPoolResource(name);
    int maximum = 0;
    // The maximum is reported just for pools that can vary in size. Three nodes with limits 2 and
    // 5 give [3, 5], while three nodes with both limits at 4 give [3, 0].
    if (resource && resource->GetMinNumberOfNodes() != resource->GetMaxNumberOfNodes())
      maximum = resource->GetMaxNumberOfNodes();
    pools.Add(name.c_str(), std::vector<int>{count, maximum});
  }
  out.Add("pools", pools);
}

}  // namespace QZ

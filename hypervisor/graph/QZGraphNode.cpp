/*
 * Keeps the state of one vertex in step with its node: it is built from a message, counts who
 * selected it, and undoes edges, selections and usage sessions as peers leave. Counts live in two
 * maps keyed by requester client id: selects_ at first, webClients_ once the requester talks to
 * the node directly, with WebClientAdded moving the count from one to the other. Messages to the
 * node pass through SendText, while the removal of an orphan is handed to the engine as an input.
 */
#include "hypervisor/graph/QZGraphNode.h"

#include <algorithm>

#include "foundation/json/QZJIStream.h"
#include "foundation/platform/QZClock.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZFlags.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/node/QZUniqueName.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/process/QZMachineFacts.h"

namespace QZ {

namespace {

std::uint32_t nowInSeconds() { return static_cast<std::uint32_t>(getCurrentTime()); }

std::string readText(const JSON::JIStream& message, const char* key) { return message.ReadStringView(key).ToString(); }

NodeUid readUid(const JSON::JIStream& message) {
  const StringView text = message.ReadStringView("uuid");
  return text.Size() == 0 ? NodeUid(nullptr) : NodeUid(Cuid(text));
}

}  // namespace

// The provisioning time is not set here, so a distant vertex does not start out as provisioned;
// its start time is the one in the message.
GraphNode::GraphNode(Engine& engine, const Client& client, const JSON::JIStream& message, ContextImpl& context,
                     HypervisorSettingsImpl& settings)
    : engine_(engine),
      pool_(readText(message, "pool")),
      identifier_(readText(message, "identifier")),
      tenant_(readText(message, "tenant")),
      client_(client),
      systemInfo_(message),
      context_(context),
      settings_(settings),
      distantId_(message.ReadInteger("distantId")),
      hypervisorPort_(message.ReadInteger("hypervisorPort")),
      startTime_(message.ReadUint32("start")) {
  ReadNodeKeys(message);
}

GraphNode::GraphNode(Engine& engine, const Client& client, const JSON::JIStream& message, ContextImpl& context,
                     HypervisorSettingsImpl& settings, const Criterion& criterion, const ProcessInfo& process)
    : engine_(engine),
      pool_(readText(message, "pool")),
      identifier_(readText(message, "identifier")),
      tenant_(readText(message, "tenant")),
      cmdLine_(Constraint::CmdLine(criterion)),
      estimatedMemoryOverride_{Constraint::EstimatedMemoryInMB(criterion),
                               Constraint::EstimatedGPUMemoryInMB(criterion)},
      client_(client),
      systemInfo_(message, settings.privateIP, process),
      context_(context),
      settings_(settings),
      hypervisorPort_(context.GetHypervisorPort()) {
  ReadNodeKeys(message);
  SetPoolResource(copyPoolResource(settings_, pool_));
  // The two times decide the derived state. With process services both are set, so the vertex does
  // not start pre-declared; with only a pid the start stays 0 until UpdateClientAndSystemInfo;
  // without a process the vertex does not count as provisioned.
  const std::uint32_t now = nowInSeconds();
  if (settings_.UseProcessServices()) {
    provisioningTime_ = now;
    startTime_ = now;
  } else if (process.GetPid() != 0) {
    provisioningTime_ = now;  // pre-declared until the node registers
  } else {
    startTime_ = now;
  }
}

void GraphNode::ReadNodeKeys(const JSON::JIStream& message) {
  uid_ = readUid(message);
  java_ = message.ReadBoolean("java");
  web_ = message.ReadBoolean("web");
  containerized_ = message.ReadBoolean("containerized");
  direct_ = message.ReadBoolean("direct");
  limitToFirstCASUser_ = message.ReadBoolean("lfu");
  limitToFirstTenant_ = message.ReadBoolean("lft");
}

GraphNode::~GraphNode() {
  poolConnections_.AbortedSelects(settings_);
  if (client_->IsLocal() && webSocketPort_ != 0) settings_.FreePort(webSocketPort_);
}

// ---- Identity ----

bool GraphNode::CanSetIdentifier() const {
  // Giving up selections does not reset this flag, so a node that was selected once cannot be
  // named even after its requesters leave.
  if (beenSelected_) return false;
  return identifier_.empty() && !IsDistant() && WasProvisioned();
}

// ---- Pending requests ----

std::shared_ptr<SelectTrace> GraphNode::GetSelectTrace(const std::string& pool, const Criterion& criterion) const {
  return poolConnections_.GetSelectTrace(pool, criterion);
}

bool GraphNode::QueueCriterion(const std::string& pool, const Criterion& criterion) {
  return poolConnections_.QueueCriterion(pool, criterion);
}

std::uint32_t GraphNode::NbPendingConnections(std::map<std::string, int>* countsByPool) const {
  return poolConnections_.NbPendingConnections(countsByPool);
}

void GraphNode::CheckCriterionTimeout(double now) { poolConnections_.CheckCriterionTimeout(*this, settings_, now); }

bool GraphNode::Dispatch(HypervisorInterpreter& interpreter, const std::string* pool, std::size_t& budget) {
  JSON::JOStream origin;
  interpreter.SerializeUniqueClientId(client_->Get(), origin);
  return poolConnections_.Dispatch(origin, engine_, pool, budget);
}

void GraphNode::SendDisconnected(const std::string& pool, const Criterion& criterion) {
  JSON::JOStream message;
  Constraint::Serialize(criterion, message);
  message.Add("_", "id!");
  message.Add("pool", StringView(pool));
  message.Add("status", 2);
  if (IsDistant()) client_->Serialize(message);
  SendText(message);
}

// ---- Selections ----

void GraphNode::IncrementSelects(std::uint64_t clientId) {
  // A node selecting itself holds no selection and does not set beenSelected_.
  if (clientId == client_->Get()) return;
  ++selects_[clientId];
  beenSelected_ = true;
}

bool GraphNode::DecrementSelects(std::uint64_t clientId, bool all) {
  const auto it = selects_.find(clientId);
  if (it == selects_.end()) return false;
  // With 2 held, before is 2 and the entry stays at 1; with 1 held the entry is erased, so no zero
  // count is left behind.
  const int before = it->second--;
  if (all || before <= 1) selects_.erase(it);
  return true;
}

bool GraphNode::ForgetSelects(const std::set<std::uint64_t>& gone) {
  bool held = false;
  for (auto it = selects_.begin(); it != selects_.end();) {
    if (gone.count(it->first)) {
      it = selects_.erase(it);
      held = true;
    } else {
      ++it;
    }
  }
  return held;
}

// Not a plain query: each call gives up one selection of clientId in each map that holds it. With
// 2 held in selects_ alone, the first call returns false and the second true; an unknown id
// returns true at once.
bool GraphNode::CanCloseThisConnection(std::uint64_t clientId) {
  if (const auto it = selects_.find(clientId); it != selects_.end()) {
    const int before = it->second--;
    if (before <= 1) selects_.erase(it);
  }
  // Also tells the node that the web client is gone when this was its last selection.
  WebClientRemoved(clientId, false);
  return selects_.count(clientId) == 0 && webClients_.count(clientId) == 0;
}

std::uint32_t GraphNode::GetNbConnections() const {
  std::uint32_t n = 0;
  for (const auto& entry : selects_) n += static_cast<std::uint32_t>(entry.second);
  for (const auto& entry : webClients_) n += static_cast<std::uint32_t>(entry.second.GetNbConnections());
  return n;
}

// ---- Lifecycle ----

void GraphNode::UpdateClientAndSystemInfo(const Client& client, const JSON::JIStream& message) {
  // Ends the pre-declared state, which needs a start of 0; the provisioning time is left alone, so
  // WasProvisioned still holds. web_ and the two first-user and first-tenant limits keep their
  // values from creation.
  startTime_ = nowInSeconds();
  uid_ = readUid(message);
  direct_ = message.ReadBoolean("direct");
  containerized_ = message.ReadBoolean("containerized");
  java_ = message.ReadBoolean("java");
  client_ = client;
  systemInfo_.Update(message);
}

void GraphNode::RemovePid() {
  JSON::JIStream noProcess;
  noProcess.Parse("{\"pid\":-1}", false);
  systemInfo_.Update(noProcess);
}

void GraphNode::EraseTimeout() {
  timeout_ = -1.0;
  reducedTimeout_ = false;
}

bool GraphNode::ReadUsedMemoryInMB(std::uint64_t& usedMB) const {
  unsigned used = 0;
  if (!getProcessMemoryInMB(used, GetPid())) return false;
  usedMB = used;
  return true;
}

void GraphNode::Stop() {
  JSON::JOStream message;
  message.Add("_", "stop");
  SendText(message);
  endTime_ = nowInSeconds();
  timeout_ = -1.0;
}

// ---- Messages ----

void GraphNode::SendText(const JSON::JOStream& message) {
  // Fire and forget: a node whose client is gone is cleaned by its removal.
  engine_.SendText(client_, message.ToMessage(), SendOptions());
}

void GraphNode::SendClientRemoved(std::uint64_t clientId) {
  JSON::JOStream message;
  message.Add("_", "clientRemoved");
  ClientId::Serialize(message, clientId);
  SendText(message);
}

// ---- Edges and web clients ----

void GraphNode::ClientAdded(GraphNode* peer, const ConnectionInfos* record, ConnectionType type,
                            const std::string& uniqueName) {
  // The listener sends the connect from its own list, so this edge is added as not pending.
  adjacencies_.ClientAdded(&settings_, peer, record, type, false, uniqueName);
}

// Removes only this vertex's edge to peer, but the selections in both directions. The orphan test
// comes last because it looks for an empty edge list.
void GraphNode::ConnectionRemoved(GraphNode* peer) {
  adjacencies_.ClientRemoved(&settings_, peer);
  selects_.erase(peer->client_->Get());
  peer->selects_.erase(client_->Get());
  RemoveIfOrphaned();
}

void GraphNode::ClientRemoved(GraphNode* peer, HypervisorInterpreter* interpreter, bool reduced) {
  // A self edge reaches this call from the loop in Adjacencies::ClientRemoved; returning here
  // keeps that loop from losing the edge it stands on.
  if (peer == this) return;
  forwardedCloses_.erase(peer->client_->Get());
  ConnectionRemoved(peer);
  if (!IsDistant()) {
    if (!web_) SendConnect(*peer, 4, nullptr, std::string());
    SendClientRemoved(peer->client_->Get());
  }
  if (interpreter) interpreter->UpdateAutoScalingIfNeeded(*this, reduced);
}

void GraphNode::CloseForwarded(const GraphNode& peer, int uniqueId) {
  // The pair's entry is created on its first close. Past 16 waiting ids the oldest is dropped, so
  // a 17th close pushes out the first.
  std::deque<int>& waiting = forwardedCloses_[peer.client_->Get()].waiting;
  waiting.push_back(uniqueId);
  if (waiting.size() > kMaxForwardedCloses) waiting.pop_front();
}

bool GraphNode::SupersedeForwardedCloses(const GraphNode& peer) {
  const auto it = forwardedCloses_.find(peer.client_->Get());
  if (it == forwardedCloses_.end() || it->second.waiting.empty()) return false;
  ForwardedCloses& closes = it->second;
  // Appending first and then trimming from the front keeps the latest ids when the two lists
  // together exceed the limit.
  for (const int uniqueId : closes.waiting) closes.superseded.push_back(uniqueId);
  closes.waiting.clear();
  while (closes.superseded.size() > kMaxForwardedCloses) closes.superseded.pop_front();
  return true;
}

// Each superseded entry absorbs one answer: if close 7 was superseded, the first answer for 7
// returns false and removes the entry, and a second one would return true. An id that is only in
// waiting returns true.
bool GraphNode::TakeCloseAnswer(const GraphNode& peer, int uniqueId) {
  const auto it = forwardedCloses_.find(peer.client_->Get());
  if (it == forwardedCloses_.end()) return true;
  std::deque<int>& superseded = it->second.superseded;
  if (const auto found = std::find(superseded.begin(), superseded.end(), uniqueId); found != superseded.end()) {
    superseded.erase(found);
    return false;
  }
  return true;
}

void GraphNode::ClientRemoved(HypervisorInterpreter* interpreter) {
  adjacencies_.ClientRemoved(settings_, *this, interpreter);
  // Web clients have no edge in the list any more, so their sessions are closed separately.
  for (const auto& entry : webClients_) entry.second.DelSession(settings_, pool_);
}

void GraphNode::RemoveIfOrphaned() {
  if (!Flags::QZC_REMOVE_ORPHAN_GRAPH_NODES()) return;
  if (IsDistant() || !client_->IsClosed() || !adjacencies_.IsEmpty()) return;
  // The removal is handed to the engine as an input instead of being done here; ClientRemoved
  // still uses this vertex after the call.
  JSON::JOStream message;
  message.Add("_", "clientRemoved");
  message.Add("uniqueName", StringView(UniqueName::ToString(client_->GetChannelUid(), std::nullopt)));
  engine_.PushInput(message.ToMessage());
}

void GraphNode::WebClientAdded(GraphNode& requester) {
  // Null settings drop both edges without closing a usage session; for a requester recorded below,
  // DisconnectedNode::DelSession does that later.
  adjacencies_.ClientRemoved(nullptr, &requester);
  requester.adjacencies_.ClientRemoved(nullptr, this);
  const std::uint64_t requesterId = requester.client_->Get();
  // A count of 3 in selects_ becomes the starting count of the new record, so the requester still
  // weighs 3 in GetNbConnections; a distant vertex just drops the selections.
  if (const auto it = selects_.find(requesterId); it != selects_.end()) {
    if (!IsDistant()) {
      webClients_.emplace(requesterId,
                          DisconnectedNode(requester.uid_, requester.pool_, requester.GetConnectionInfos(),
                                           requester.GetPrivateIP() + ":" + std::to_string(requester.hypervisorPort_),
                                           requester.startTime_, it->second, requester.GetEstimatedMemory(),
                                           requester.java_, requester.web_));
    }
    selects_.erase(it);
  }
  JSON::JOStream message;
  message.Add("_", "webAdded");
  // A distant requester's message names it by id and carries this vertex's distant form; a local
  // one gets this vertex's client instead.
  if (requester.IsDistant()) {
    JSON::JOStream distant;
    DistantSerialize(distant);
    message.Add("distant", distant);
    message.Add("id", ClientId::GetId(requesterId));
    message.Add("hypervisorId", 0);
  } else {
    client_->Serialize(message);
  }
  requester.SendText(message);
}

void GraphNode::WebClientRemoved(std::uint64_t clientId, bool force) {
  const auto it = webClients_.find(clientId);
  if (it == webClients_.end()) return;
  // Decrement is true only when the count was 1: with 2 held, the first unforced call stops here
  // and the second goes on. With force the count is not looked at.
  if (!force && !it->second.Decrement()) return;
  it->second.DelSession(settings_, pool_);
  webClients_.erase(it);
  SendClientRemoved(clientId);
}

// The pointer goes into webClients_ and stays valid until that entry is erased; adding other
// entries does not move it.
const DisconnectedNode* GraphNode::GetDisconnectedNode(std::uint64_t clientId) const {
  const auto it = webClients_.find(clientId);
  return it == webClients_.end() ? nullptr : &it->second;
}

}  // namespace QZ

// Registration of the nodes that connect to the hypervisor: "createNode"
// turns a connection into a vertex of the graph (or hands it the vertex
// pre-declared for its process) and is answered "setId".
#include <iterator>
#include <string_view>

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/platform/QZClock.h"
#include "foundation/tracing/QZTraceContext.h"
#include "hypervisor/gate/QZAuthenticationGate.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/monitoring/QZMonitorNode.h"
#include "hypervisor/monitoring/QZRecorder.h"
#include "hypervisor/provisioning/QZProvisioning.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/node/QZUniqueName.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/process/QZProcess.h"
#include "runtime/transport/QZWebSocket.h"

namespace QZ {

namespace {

// Elastic-scalability pools re-register their nodes; a duplicate there is
// expected and dropped without a word.
bool quietDuplicates(const std::string& pool) {
  return pool.size() > 20 && startsWith(pool, "rw_elasticscalability");
}

}  // namespace

std::string HypervisorInterpreter::FullName(const std::string& pool, const std::string& identifier,
                                            std::uint64_t clientId) {
  std::string name = pool + " (";
  if (!identifier.empty()) name += "identifier:" + identifier + ", ";
  return name + "index:" + std::to_string(ClientId::GetId(clientId)) + ")";
}

std::uint64_t HypervisorInterpreter::UnserializeUniqueClientId(const JSON::JIStream& in) const {
  const int index = hypervisors_.FindIndex(in.ReadStringView("hostname").ToString(), in.ReadUint32("port"));
  return ClientId::From(index, in.ReadInt32("id"));
}

GraphNode* HypervisorInterpreter::FindByIdentifier(const std::string& pool, const std::string& identifier) const {
  if (identifier.empty()) return nullptr;
  for (const auto& [client, vertex] : graph_)
    if (vertex->GetPoolName() == pool && vertex->GetIdentifier() == identifier) return vertex;
  return nullptr;
}

void HypervisorInterpreter::FillForSetId(JSON::JOStream& out, const JSON::JIStream& message,
                                         const std::string& pool) const {
  out.Add("_", "setId");
  out.Add("uuid", engine_.GetUid().GetStringView());
  if (settings_.HasUsageFor(pool)) out.Add("usage", true);
  // The monitor node does not report to itself.
  if (pool != MonitorNode::kPool && (monitoringActive_ || (!message.Exist("pid") && Recorder::IsActive())))
    out.Add("monitor", true);
}

bool HypervisorInterpreter::CreateNode(const JSON::JIStream& message, const Client& client, Channel& channel,
                                       bool authenticating, double authTimeout) {
  const std::string pool = message.ReadStringView("pool").ToString();
  std::string identifier = message.ReadStringView("identifier").ToString();
  if (pool.empty() || stopReportSeed_.load() != 0) {
    RemoveClient(client);
    return true;
  }
  if (const GraphNode* known = FindNode(client)) {
    // One connection is one node of its pool, however often it registers:
    // a repeated registration changes nothing and is answered with the id
    // the connection has.
    JSON::JOStream setId;
    FillForSetId(setId, message, known->GetPoolName());
    ClientId::Serialize(setId, client->Get());
    if (channel.GetStatus() == 1) channel.AnswerText(setId.ToMessage());
    return false;
  }
  PoolResource* resource = GetPoolResource(pool);

  GraphNode* taken = nullptr;
  std::uint64_t id = 0;
  if (message.Exist("index")) {
    id = ClientId::From(0, message.ReadInt32("index"));
    auto it = graph_.begin();
    while (it != graph_.end() && !(it->first->IsEqual(id) && !it->second->IsStopped())) ++it;
    if (it == graph_.end()) {
      RemoveClient(client);
      return true;
    }
    taken = it->second;
    hypervisors_.UpdateNbNodes(client, -1);
    {
      std::lock_guard<std::mutex> g(graphMutex_);
      graph_.erase(it);
    }
    // A launched process may not know the identifier it was launched for:
    // it is told, when the launch was for an identifier.
    const bool provisioned =
        settings_.UseProcessServices() || (resource && resource->GetMinNumberOfAvailableNodes() != 0);
    if (!taken->GetIdentifier().empty() && identifier.empty() && provisioned) {
      identifier = taken->GetIdentifier();
      JSON::JOStream set;
      set.Add("_", "setIdentifier");
      set.Add("identifier", StringView(identifier));
      engine_.SendText(client, set.ToMessage(), SendOptions());
    }
    if (taken->GetIdentifier() != identifier) {
      if (resource) resource->DecrementNumberOfNodes();
      PublishError("Identifier mismatch: expected '" + taken->GetIdentifier() + "' got '" + identifier + "'", true);
      delete taken;  // its process registered as another node
      RemoveClient(client);
      return true;
    }
  } else {
    if (FindByIdentifier(pool, identifier)) {
      if (!quietDuplicates(pool))
        PublishError("A node with this identifier already exists in the pool '" + pool + "': " + identifier, true);
      RemoveClient(client);
      return true;
    }
    id = ClientId::From(0, ++clientCounter_);
    if (resource) resource->IncrementNumberOfNodes();
  }

  client->Set(id, UniqueName::Parse(message.ReadStringView("uniqueName")), engine_.GetUid());
    Log::NodeCreation(pool, ClientId::GetId(id), message.ReadStringView("uuid").ToString());

  JSON::JOStream setId;
  FillForSetId(setId, message, pool);
  // A client that registers through the authentication gate is told how to
  // prove its identity (in registry mode, once the registry answers).
  if (authenticating) StreamCredentialsIfThereAre(setId, client, true, pool, message);
  if (!RetrieveServicesURLAsync(authenticating)) {
    ClientId::Serialize(setId, id);
    if (channel.GetStatus() == 1) channel.AnswerText(setId.ToMessage());
    CreateNodeEnd(message, client, pool, taken);
    if (authTimeout != -1.0) {
      JSON::JOStream reject;
      reject.Add("_", "rejectUnauthenticatedByTimeout");
      ClientId::Serialize(reject, id);
      PushDelayedEvent(id, reject, authTimeout, TraceContext());
    }
  } else {
    // The gate sends "setId" and completes the registration with a new
    // vertex once the service registry answers.
    delete taken;
  }

  // Listeners the node opened before registering, reported at once.
  if (GraphNode* vertex = message.Exist("listen") ? FindNode(client) : nullptr) {
    vertex->SetEarlyListen();
    for (const JSON::JIStream& listen : message.ReadObjects("listen")) {
      vertex = FindNode(client);  // a refused report takes the vertex away
      if (!vertex) break;
      NodeListening(*vertex, listen);
    }
  }
  return false;
}

void HypervisorInterpreter::CreateNodeEnd(const JSON::JIStream& message, const Client& client,
                                          const std::string& pool, GraphNode* vertex) {
  if (vertex) {
    // A node process this hypervisor launched has registered: its pool's
    // launches work.
    provisioning_->ForgetLaunchFailures(pool);
    vertex->UpdateClientAndSystemInfo(client, message);
    vertex = AddGraphNode(client, vertex);
  } else {
    vertex = AddGraphNode(
        client, new GraphNode(engine_, client, message, context_, settings_, Criterion(), ProcessInfo::none()));
    if (GetPoolResource(pool) && settings_.UseProcessServices() && vertex->GetNbConnections() == 0) {
      ArmIdleTimeout(*vertex, false);
      vertex->SetAvailable();
    }
  }
  if (!isInternalPool(pool))
    Monitor("Node creation: " + FullName(pool, vertex->GetIdentifier(), client->Get()), 0);
  // Requests waiting for a node of this pool are served first.
  ResolvePending(*vertex);

  static constexpr std::string_view kStorePrefix = "qz.local.store.";
  if (startsWith(pool, kStorePrefix)) {
    InitializeStore(pool.substr(kStorePrefix.size()));
  } else if (pool == "qz.local.monitor") {
    vertex->SendListen(*vertex, ConnectionWebSocket);
  }

  const bool announce = hypervisors_.Size(std::string()) >= 2 && !startsWith(pool, "qz.local");
  if (client->IsWebSocket() || gate_->MustPass(client)) {
    if (settings_.Authentication(nullptr)) {
      SetWebSocketTenant(message, client);
      vertex->SendConnectWith(hypervisors_);
      return;  // such a client is not announced
    }
    const std::string address = client->GetIP();
    if (!address.empty()) client->Grant(new ConnectionInfos(&context_, address, authenticationNode_));
  }
  if (announce) {
    JSON::JOStream add;
    add.Add("_", "addDistantNode");
    vertex->FullSerialize(add);
    hypervisors_.SendText(engine_, add);
  }
  vertex->SendConnectWith(hypervisors_);
}

void HypervisorInterpreter::SetWebSocketTenant(const JSON::JIStream& message, const Client& client) {
  const std::string tenant = message.ReadStringView("tenant").ToString();
  if (tenant.empty()) return;
  // A client names its own X-Forwarded-Host: only a trusted reverse proxy's
  // header may fix the tenant; anyone else's is forgotten.
  if (auto* socket = dynamic_cast<WebSocket*>(client->GetTransport())) {
    std::string forwarder;
    if (socket->GetForwarder(forwarder) && !settings_.IsTrustedProxy(forwarder)) socket->DropForwardedHost();
  }
  if (ConnectionInfos* record = client->GetConnectionInfos()) record->SetTenantId(tenant);
  client->SetIP(tenant);
  const std::string fromAddress = ConnectionInfos::TenantId(StringView(client->GetIP()));
  if (fromAddress != ConnectionInfos::TenantId(StringView(tenant)))
    PublishError("Impossible to modify tenant to (" + tenant + "). Already set by X-Forwarded-Host header to (" +
                     fromAddress + ")",
                 true);
}

void HypervisorInterpreter::PreDeclareGraphNode(const JSON::JIStream& message, GraphNode* requester,
                                                const Criterion& criterion, const ProcessInfo& process) {
  const Client client(ClientId::From(0, clientCounter_), nullptr);
  auto* vertex = new GraphNode(engine_, client, message, context_, settings_, criterion, process);
  if (requester) {
    // The requester's request (its on-behalf record and select count with
    // it) is served once the node registers.
    vertex->AddFutureConnect(message, *requester, criterion);
    vertex->TagFor(*requester);
  }
  AddGraphNode(client, vertex);
}

}  // namespace QZ

// Connection set-up between two graph nodes: which side listens, over which
// transport, and the "listen?", "connect!", "id?", "id!" and "listen!"
// messages that carry it out.
#include "foundation/json/QZJOStream.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/pools/QZConstraint.h"

namespace QZ {

// Decides how two graph nodes reach each other and sends the messages that set the link up.
// ConnectWith first clears a superseded link, then takes listener, connector and transport from
// ComputeConnectWith, tells a distant node when the roles are swapped, and hands the pair to the
// listener's adjacencies_. SendListen and SendConnect write the two halves of the exchange, each
// with a separate form for a distant node, which carries a "distant" entry. The address a
// connector receives is read from fields such as shmSeed_, socketPort_ and url_, so these must be
// recorded before GetConnectionInfo runs.
std::string GraphNode::GetUniqueName(const Criterion& criterion, const GraphNode* peer) const {
  std::string name = uid_.GetStringView().ToString() + "/" + std::to_string(Constraint::UniqueId(criterion));
  if (peer) name += "/" + peer->uid_.GetStringView().ToString();
  return name;
}

// The hostname matters only when the ports are equal: port 9000 sorts before 9001 whatever the
// hostnames. Both comparisons are strict, so a node is not less than itself.
bool GraphNode::Compare(const GraphNode& other) const {
  if (hypervisorPort_ != other.hypervisorPort_) return hypervisorPort_ < other.hypervisorPort_;
  return systemInfo_.CompareHostname(other.systemInfo_) < 0;
}

// The hostname comes from settings_.privateIP and not from systemInfo_, while the port is the
// node's own hypervisorPort_.
void GraphNode::DistantSerialize(JSON::JOStream& out) const {
  client_->Serialize(out);
  out.Add("hostname", StringView(settings_.privateIP));
  out.Add("port", hypervisorPort_);
}

// Adds only the fields that the given transport needs. An in-process link falls to the default
// case and adds nothing, as it has no address to pass on.
void GraphNode::GetConnectionInfo(JSON::JOStream& out, int type) const {
  switch (type) {
    case ConnectionSharedMemory:
      out.Add("shm", shmSeed_);
      break;
    case ConnectionSocket:
      out.Add("ip", StringView(systemInfo_.GetHostname()));
      out.Add("port", socketPort_);
      if (socketTls_) out.Add("ssl", true);
      break;
    case ConnectionWebSocket:
      // A URL the node has reported takes precedence. The one built from the public address and
      // webSocketPort_ is the fallback while url_ is empty.
      if (!url_.empty())
        out.Add("url", StringView(url_));
      else
        out.Add("url", StringView(std::string(webSocketTls_ ? "wss://" : "ws://") + settings_.publicAddress + ":" +
                                  std::to_string(webSocketPort_)));
      break;
    default:
      break;
  }
}

// This node is the listener unless a rule below says otherwise. The rules run from the special
// cases to the general one and the first match returns, so their order is part of the result.
GraphNode::ConnectDecision GraphNode::ComputeConnectWith(GraphNode& requester) {
  GraphNode& t = *this;
  GraphNode& r = requester;
  const auto webOrSocket = [&] { return t.direct_ || r.direct_ ? ConnectionSocket : ConnectionWebSocket; };
  if (&t == &r) return {&t, &t, ConnectionInProcess, false};
  // A requester without a pid is not asked to listen as long as this node is not a web one. This
  // has to come before the swap, which could otherwise hand it the listener's role.
  if (!r.systemInfo_.HasPid() && !t.web_) return {&t, &r, webOrSocket(), false};
  // Only a distant node can lose the listener's role this way: when it has no pid, or when it
  // sorts before the requester by port and then hostname. A distant node on port 9000 asked by a
  // requester on 9001 is swapped, so the requester listens.
  const bool swapped =
      t.IsDistant() && (!t.systemInfo_.HasPid() || t.hypervisorPort_ < r.hypervisorPort_ ||
                        (t.hypervisorPort_ == r.hypervisorPort_ && t.systemInfo_.CompareHostname(r.systemInfo_) < 0));
  // A local node without a pid also gives up listening, but swapped stays false for it, so
  // ConnectWith sends no "id!" on its behalf.
  if (!t.systemInfo_.HasPid()) return {&r, &t, webOrSocket(), swapped};
  ConnectDecision decision{swapped ? &r : &t, swapped ? &t : &r, ConnectionInProcess, swapped};
  // One of these conditions on either end is enough for a socket, and they outrank the local
  // transports. After them, in-process needs local connections to be allowed and both ends to be
  // local; the remaining cases use shared memory.
  if (context_.ForceSocketConnection() || t.systemInfo_.ForceSocket(r.systemInfo_) || t.java_ || r.java_ ||
      t.containerized_ || r.containerized_)
    decision.type = ConnectionSocket;
  else if (!context_.AllowLocalConnection() || !t.systemInfo_.LocalConnect(r.systemInfo_))
    decision.type = ConnectionSharedMemory;
  else
    decision.type = !t.IsDistant() && !r.IsDistant() ? ConnectionInProcess : ConnectionSharedMemory;
  return decision;
}

// Here this node is the chosen one and the requester is the one that asked for it.
void GraphNode::ConnectWith(GraphNode& requester, const std::string& uniqueName) {
  // The pair is selected again while closes of it are on their way to the
  // distant end's hypervisor: the edges those closes end there are not this
  // selection's.  They go now, and the connection is set up afresh with that
  // hypervisor, which serves or refuses it in the order it sees the two.
  if (requester.SupersedeForwardedCloses(*this) || SupersedeForwardedCloses(requester)) {
    ConnectionRemoved(&requester);
    requester.ConnectionRemoved(this);
  }
  const ConnectDecision decision = ComputeConnectWith(requester);
  // The distant node now plays the connector, so it gets an "id!" naming the requester's pool, as
  // if it had made the selection itself. It goes out before the listener is contacted.
  if (decision.swapped) {
    JSON::JOStream message;
    message.Add("_", "id!");
    message.Add("pool", StringView(requester.pool_));
    message.Add("uniqueName", StringView(uniqueName));
    client_->Serialize(message);
    JSON::JOStream distant;
    requester.DistantSerialize(distant);
    message.Add("distant", distant);
    if (const ConnectionInfos* record = requester.GetConnectionInfos())
      message.Add("onBehalf", record->OnBehalfStream());
    SendText(message);
  }
  decision.listener->adjacencies_.Send(settings_, *decision.listener, *decision.connector, decision.type, uniqueName);
}

// Does nothing when poolConnections_ turns the pool down. Otherwise this node is the requester
// towards each vertex of the pool that may be chosen.
void GraphNode::ConnectToAll(const std::map<Client, GraphNode*>& graph, const std::string& pool) {
  if (!poolConnections_.ConnectToAll(pool)) return;
  // No single request is behind these links, so their names are built from an empty criterion and
  // the two uids.
  const Criterion empty;
  for (const auto& entry : graph) {
    GraphNode* vertex = entry.second;
    if (vertex && vertex->pool_ == pool && vertex->MayBeChosen())
      vertex->ConnectWith(*this, GetUniqueName(empty, vertex));
  }
}

// A distant node gets an "id?" without transport type or listen settings; those go only into the
// "listen?" for a local node.
void GraphNode::SendListen(GraphNode& connector, ConnectionType type) {
  JSON::JOStream message;
  if (IsDistant()) {
    message.Add("_", "id?");
    client_->Serialize(message);
    JSON::JOStream distant;
    connector.DistantSerialize(distant);
    message.Add("distant", distant);
    if (const ConnectionInfos* record = connector.GetConnectionInfos(); record && type != ConnectionWebSocket)
      message.Add("onBehalf", record->OnBehalfStream());
    SendText(message);
    return;
  }
  message.Add("_", "listen?");
  message.Add("type", static_cast<unsigned>(type));
  settings_.FillListenInfo(type, message);
  if (type == ConnectionWebSocket) connector.client_->Serialize(message);
  if (!connector.tenant_.empty()) message.Add("tenant", StringView(connector.tenant_));
  // A tag that is already known is sent by value. While there is none, the "lfu" flag takes its
  // place, so the two never appear together; the tenant limit below follows the same scheme with
  // hostTag and "lft".
  if (limitToFirstCASUser_) {
    if (!casTag_.empty())
      message.Add("casTag", StringView(casTag_));
    else
      message.Add("lfu", true);
  }
  if (limitToFirstTenant_) {
    if (!hostTag_.empty())
      message.Add("hostTag", StringView(hostTag_));
    else
      message.Add("lft", true);
  }
  SendText(message);
}

// The unique name and the requester's record are used only in the "connect!" for a local node. The
// "listen!" for a distant one carries the listener's address and its "distant" entry instead.
void GraphNode::SendConnect(GraphNode& listener, int type, ConnectionInfos* record, const std::string& uniqueName) {
  JSON::JOStream message;
  if (IsDistant()) {
    message.Add("_", "listen!");
    message.Add("type", static_cast<unsigned>(type));
    if (&listener != this) listener.GetConnectionInfo(message, type);
    JSON::JOStream distant;
    listener.DistantSerialize(distant);
    message.Add("distant", distant);
  } else {
    SerializeConnect(message, listener, type, record);
    message.Add("uniqueName", StringView(uniqueName));
  }
  SendText(message);
}

void GraphNode::SerializeConnect(JSON::JOStream& out, GraphNode& listener, int type, ConnectionInfos* record) {
  out.Add("_", "connect!");
  out.Add("type", static_cast<unsigned>(type));
  // A node connecting to itself needs no address.
  if (&listener != this) listener.GetConnectionInfo(out, type);
  out.Add("pool", StringView(listener.pool_));
  JSON::JOStream name;
  name.Add("hypervisorId", listener.distantId_);
  name.Add("id", ClientId::GetId(client_->Get()));
  out.Add("name", name);
  if (record && type != ConnectionWebSocket && type != 4) out.Add("onBehalf", record->OnBehalfStream());
  listener.client_->Serialize(out);
  // Credentials go only with a web socket link, and only when authentication is on.
  if (type == ConnectionWebSocket && settings_.Authentication(nullptr)) {
    JSON::JOStream credentials;
    credentials.Add("waitingCredentials", true);
    credentials.Add("from", StringView(listener.pool_));
    // The variant that takes a URL reads it from the record, so without a record the plain one is
    // used.
    if (settings_.AuthenticationWithR9Evodazev() && record)
      settings_.Granting(record->TollbayURL(), credentials);
    else
      settings_.Granting(credentials);
    out.Add("credentials", credentials);
  }
}

}  // namespace QZ

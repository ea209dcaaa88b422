/*
 * Records the edges of one graph node and runs the listen and connect handshake that goes with
 * them. Send adds an edge on both ends of a connection, asks the listener to listen when needed,
 * and either sends the connect at once or marks the edge pending until Listening reports the
 * transport ready. A metered edge carries its start time, from which the ClientRemoved calls work
 * out the session's duration.
 */
#include "hypervisor/graph/QZAdjacencies.h"

#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZUniqueName.h"

namespace QZ {

namespace {

constexpr const char* kTransportNames[kConnectionTypeCount] = {"shared buffer", "shared memory", "socket",
                                                               "web socket"};

bool validType(ConnectionType type) { return type >= 0 && type < kConnectionTypeCount; }

// Opening and closing a session both read the tenant from the edge's own copy of the record, so a
// session is closed under the tenant it was opened with.
std::string tenantOf(const ConnectionInfos* record) { return record ? record->TenantId() : std::string(); }

}  // namespace

Adjacency::Adjacency(GraphNode* peer, const ConnectionInfos* record, ConnectionType type, bool pending,
                     std::string uniqueName)
    : peer(peer),
      record(record ? std::make_unique<ConnectionInfos>(*record) : nullptr),
      type(type),
      pending(pending),
      uniqueName(std::move(uniqueName)) {}
// Defaulted here, not in the header, because unique_ptr needs the full ConnectionInfos type to
// destroy the record.
Adjacency::~Adjacency() = default;
Adjacency::Adjacency(Adjacency&&) noexcept = default;
Adjacency& Adjacency::operator=(Adjacency&&) noexcept = default;

Adjacencies::Adjacencies() = default;
Adjacencies::~Adjacencies() = default;

void Adjacencies::Listening(GraphNode& owner, ConnectionType type) {
  if (!validType(type)) return;
  listening_[type] = true;
  for (Adjacency& edge : edges_) {
    if (edge.type != type || !edge.pending) continue;
    edge.peer->SendConnect(owner, type, edge.record.get(), edge.uniqueName);
    // Without this, a repeated announcement would send the connect again.
    edge.pending = false;
  }
}

void Adjacencies::Send(HypervisorSettingsImpl& settings, GraphNode& listener, GraphNode& connector, ConnectionType type,
                       const std::string& uniqueName) {
  // One edge per peer: a second Send for the same connector is dropped, whatever its transport.
  if (!validType(type) || Contains(&connector)) return;
  // A local listener is asked once per transport, a distant one for each new connector; after an
  // early listen the request is only noted.
  if (listener.HasReceivedEarlyListen(type)) {
    listenAsked_[type] = true;
  } else if (!listenAsked_[type] || listener.IsDistant()) {
    listenAsked_[type] = true;
    listener.SendListen(connector, type);
  }
  ConnectionInfos* record = connector.GetConnectionInfos();
  if (!record) record = listener.GetConnectionInfos();
  if (listening_[type]) connector.SendConnect(listener, type, record, uniqueName);
  const bool pending = !listening_[type];
  // A node connected to itself gets a single edge, without a usage session.
  if (&listener == &connector) {
    ClientAdded(nullptr, &listener, record, type, pending, uniqueName);
    return;
  }
  ClientAdded(&settings, &connector, record, type, pending, uniqueName);
  // The connector's edge is never pending, since Listening walks the listener's list to send the
  // connects.
  connector.ClientAdded(&listener, record, type, uniqueName);
}

void Adjacencies::ClientAdded(HypervisorSettingsImpl* settings, GraphNode* peer, const ConnectionInfos* record,
                              ConnectionType type, bool pending, const std::string& uniqueName) {
  edges_.emplace_back(peer, record, type, pending, uniqueName);
  if (settings) OpenSession(*settings, edges_.back());
}

bool Adjacencies::Contains(const GraphNode* peer) const {
  for (const Adjacency& edge : edges_)
    if (edge.peer == peer) return true;
  return false;
}

void Adjacencies::Remove(const UniqueName& name) {
  const std::string text = name.ToString();
  for (auto it = edges_.begin(); it != edges_.end(); ++it) {
    if (it->uniqueName == text) {
      edges_.erase(it);
      return;
    }
  }
}

void Adjacencies::ClientRemoved(HypervisorSettingsImpl* settings, const GraphNode* peer) {
  for (auto it = edges_.begin(); it != edges_.end(); ++it) {
    if (it->peer == peer) {
      CloseSession(settings, *it);
      edges_.erase(it);
      return;
    }
  }
}

void Adjacencies::ClientRemoved(HypervisorSettingsImpl& settings, GraphNode& owner,
                                HypervisorInterpreter* interpreter) {
  for (const Adjacency& edge : edges_) {
    if (!edge.peer) continue;
    // Each peer drops its edge to owner from its own list, so the list walked here does not
    // change.
    edge.peer->ClientRemoved(&owner, interpreter, false);
    CloseSession(&settings, edge);
  }
}

bool Adjacencies::IsCompatible(const GraphNode& owner, const GraphNode& candidate) const {
  const ConnectionInfos* a = owner.GetConnectionInfos();
  const ConnectionInfos* b = candidate.GetConnectionInfos();
  for (const Adjacency& edge : edges_) {
    // Edges without a record are passed over. For an edge made under record R, at least one of the
    // two nodes must still have a record, and each record present must equal R.
    if (edge.peer != &candidate || !edge.record) continue;
    if (!a && !b) return false;
    if (a && *edge.record != *a) return false;
    if (b && *edge.record != *b) return false;
  }
  return true;
}

void Adjacencies::ClientGraph(std::vector<JSON::JOStream>& entries, std::set<std::uint64_t>& remaining,
                              bool hideInternal) const {
  for (const Adjacency& edge : edges_) {
    if (!edge.peer) continue;
    // Erased before the hiding test, so a hidden peer's id leaves the set too.
    remaining.erase(edge.peer->GetClient()->Get());
    if (hideInternal && edge.peer->GetPoolName().rfind("qz.", 0) == 0) continue;
    JSON::JOStream entry;
    edge.peer->FullSerialize(entry);
    if (validType(edge.type)) {
      entry.Add("type", kTransportNames[edge.type]);
      if (listenAsked_[edge.type] && !listening_[edge.type]) entry.Add("pending", true);
    }
    entries.push_back(std::move(entry));
  }
}

void Adjacencies::OpenSession(HypervisorSettingsImpl& settings, Adjacency& edge) {
  // Returning early leaves sessionStart at 0, which CloseSession takes as nothing to close.
  if (!edge.peer || edge.peer->IsDistant() || !settings.HasUsageFor(edge.peer->GetPoolName())) return;
  edge.sessionStart = getCurrentTime();
  settings.AddSession(edge.peer->GetPoolName(), tenantOf(edge.record.get()));
}

void Adjacencies::CloseSession(HypervisorSettingsImpl* settings, const Adjacency& edge) {
  if (!settings || edge.sessionStart <= 0.0 || !edge.peer) return;
  settings->DelSession(edge.peer->GetPoolName(), tenantOf(edge.record.get()), getCurrentTime() - edge.sessionStart);
}

}  // namespace QZ

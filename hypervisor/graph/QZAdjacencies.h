// The edges of a graph node: one per connection the hypervisor arranged
// between it and another node, with the transport, the connection's unique
// name, the identity it was made under and its usage session; and, per
// transport, whether the node listens and whether it was asked to.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/node/QZConnectionType.h"

namespace JSON {
class JOStream;
}

namespace QZ {

class ConnectionInfos;
class GraphNode;
class HypervisorInterpreter;
class HypervisorSettingsImpl;
class UniqueName;

// One edge as seen from the node that owns the list.
struct Adjacency {
  Adjacency(GraphNode* peer, const ConnectionInfos* record, ConnectionType type, bool pending, std::string uniqueName);
  ~Adjacency();
  Adjacency(Adjacency&&) noexcept;
  Adjacency& operator=(Adjacency&&) noexcept;

  GraphNode* peer;                          // not owned
  std::unique_ptr<ConnectionInfos> record;  // copy of the identity of the connection; may be null
  double sessionStart = 0.0;                // framework clock; 0: no usage session open
  ConnectionType type;
  bool pending;  // the owner has not announced a listener of this type yet
  std::string uniqueName;
};

// Plain value owned by its graph node; compute thread only.
class Adjacencies {
 public:
  Adjacencies();
  ~Adjacencies();
  Adjacencies(const Adjacencies&) = delete;
  Adjacencies& operator=(const Adjacencies&) = delete;

  // owner's node listens on type: the peers waiting for it get "connect!".
  void Listening(GraphNode& owner, ConnectionType type);
  // The pair of edges of a connection connector opens to listener; called on
  // the listener's list.
  void Send(HypervisorSettingsImpl& settings, GraphNode& listener, GraphNode& connector, ConnectionType type,
            const std::string& uniqueName);
  // Appends an edge; with settings, opens a usage session for it.
  void ClientAdded(HypervisorSettingsImpl* settings, GraphNode* peer, const ConnectionInfos* record,
                   ConnectionType type, bool pending, const std::string& uniqueName);
  bool Contains(const GraphNode* peer) const;
  bool IsEmpty() const { return edges_.empty(); }
  // Removes the first edge of that unique name; no session is closed.
  void Remove(const UniqueName& name);
  // Removes the first edge to peer, closing its session (with settings).
  void ClientRemoved(HypervisorSettingsImpl* settings, const GraphNode* peer);
  // owner leaves the graph: every peer forgets it and every session closes.
  // The list itself is left as it is.
  void ClientRemoved(HypervisorSettingsImpl& settings, GraphNode& owner, HypervisorInterpreter* interpreter);
  // false when an edge to candidate was made under another identity.
  bool IsCompatible(const GraphNode& owner, const GraphNode& candidate) const;
  // The edge entries of "clients"; each peer's client id leaves remaining.
  void ClientGraph(std::vector<JSON::JOStream>& entries, std::set<std::uint64_t>& remaining, bool hideInternal) const;

  bool IsListening(ConnectionType type) const { return listening_[type]; }
  bool IsListenAsked(ConnectionType type) const { return listenAsked_[type]; }
  const std::list<Adjacency>& GetEdges() const { return edges_; }

 private:
  void OpenSession(HypervisorSettingsImpl& settings, Adjacency& edge);
  void CloseSession(HypervisorSettingsImpl* settings, const Adjacency& edge);

  std::list<Adjacency> edges_;  // insertion order
  std::array<bool, 4> listening_{};
  std::array<bool, 4> listenAsked_{};
};

}  // namespace QZ

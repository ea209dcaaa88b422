// The hypervisor's vertex for one node: a node of this machine that
// registered, a node a linked hypervisor announced (distant), or a node
// process the hypervisor launched whose registration has not come yet
// (pre-declared).  It holds the node's identity, host facts, edges, pending
// requests, listeners and idle time-out, and writes the graph's messages to
// the node.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/ids/QZNodeUid.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/graph/QZAdjacencies.h"
#include "hypervisor/graph/QZDisconnectedNode.h"
#include "hypervisor/graph/QZEstimatedMemory.h"
#include "hypervisor/graph/QZPoolConnections.h"
#include "hypervisor/graph/QZSystemInfo.h"
#include "runtime/channels/QZClient.h"
#include "runtime/node/QZConnectionType.h"
#include "runtime/pools/QZCriterion.h"

namespace JSON {
class JIStream;
}

namespace QZ {

// Pools whose names begin with "qz." are the framework's own (stores, logger
// nodes, hypervisor services).
inline bool isInternalPool(const std::string& pool) { return pool.rfind("qz.", 0) == 0; }

class ContextImpl;
class Engine;
class HypervisorInterpreter;
class HypervisorSettingsImpl;
class HypervisorsInfo;
class Message;
class PoolResource;
class SelectTrace;

// The graph node's own copy of its pool's resource.
struct PoolResourceDeleter {
  void operator()(PoolResource* resource) const;
};
using PoolResourcePtr = std::unique_ptr<PoolResource, PoolResourceDeleter>;
// A copy of the settings' resource of pool, or null when the pool has none.
PoolResourcePtr copyPoolResource(const HypervisorSettingsImpl& settings, const std::string& pool);

// A waiting request that a new vertex may serve: when it was queued, its
// requester and its criterion's unique id.
struct Pending {
  double time = 0.0;
  GraphNode* requester = nullptr;
  int uniqueId = 0;
};

// Every operation runs on the hypervisor's compute thread and locks nothing;
// the interpreter inserts and erases vertices under its graph mutex, under
// which the monitor reads them.
class GraphNode {
 public:
  // A requester to connect once this vertex can be reached.
  struct ToConnect {
    std::uint64_t clientId = 0;
    Criterion criterion;
    JSON::JOStream onBehalf;  // empty when the request had none
  };

  // Distant vertex: message is the full form a linked hypervisor sent.
  GraphNode(Engine& engine, const Client& client, const JSON::JIStream& message, ContextImpl& context,
            HypervisorSettingsImpl& settings);
  // Local or pre-declared vertex: message is "createNode" or the launch
  // description; criterion the one that made the hypervisor launch the
  // process (an empty one otherwise); process none when it was not launched.
  GraphNode(Engine& engine, const Client& client, const JSON::JIStream& message, ContextImpl& context,
            HypervisorSettingsImpl& settings, const Criterion& criterion, const ProcessInfo& process);
  ~GraphNode();
  GraphNode(const GraphNode&) = delete;
  GraphNode& operator=(const GraphNode&) = delete;

  // ---- Identity ----
  const std::string& GetPoolName() const { return pool_; }
  const std::string& GetIdentifier() const { return identifier_; }
  const std::string& GetTenant() const { return tenant_; }
  const std::string& GetCasTag() const { return casTag_; }
  const std::string& GetHostTag() const { return hostTag_; }
  void SetCasTag(const std::string& tag) { casTag_ = tag; }
  void SetHostTag(const std::string& tag) { hostTag_ = tag; }
  const std::string& GetCmdLine() const { return cmdLine_; }
  const NodeUid& GetUid() const { return uid_; }
  const Client& GetClient() const { return client_; }
  const std::string& GetUrl() const { return url_; }
  void SetIdentifier(const std::string& identifier) { identifier_ = identifier; }
  int GetPid() const { return systemInfo_.GetPid(); }
  const Cuid& GetContainerId() const { return systemInfo_.GetContainerId(); }
  const std::string& GetPodId() const { return systemInfo_.GetPodId(); }
  const std::string& GetPrivateIP() const { return systemInfo_.GetHostname(); }
  const SystemInfo& GetSystemInfo() const { return systemInfo_; }
  int GetDistantId() const { return distantId_; }
  int GetHypervisorPort() const { return hypervisorPort_; }
  std::uint32_t GetProvisioningTime() const { return provisioningTime_; }
  std::uint32_t GetStartTime() const { return startTime_; }
  std::uint32_t GetEndTime() const { return endTime_; }
  double GetTimeout() const { return timeout_; }
  // The idle time-out has not cleared the available flag.
  bool HasAvailableFlag() const { return available_; }
  bool IsJava() const { return java_; }
  bool IsWeb() const { return web_; }
  bool IsContainerized() const { return containerized_; }
  bool IsDirect() const { return direct_; }
  bool IsSoftMemoryLimitReached() const { return softMemoryLimitReached_; }

  // ---- Derived states ----
  bool IsDistant() const { return distantId_ != 0; }
  bool IsPreDeclared() const { return provisioningTime_ != 0 && startTime_ == 0; }
  bool WasProvisioned() const { return provisioningTime_ != 0; }
  bool IsStopped() const { return endTime_ != 0; }
  bool HasTimeout() const { return timeout_ >= 0.0; }
  bool HasBeenSelected() const { return beenSelected_; }
  bool IsTagged() const { return !casTag_.empty() || !hostTag_.empty(); }
  bool IsLimitedToFirstCASUser() const { return limitToFirstCASUser_; }
  bool IsLimitedToFirstTenant() const { return limitToFirstTenant_; }
  bool HasPrivatePool() const;
  bool UseWebSocketContext() const { return !systemInfo_.HasPid(); }
  bool IsEstimatedMemoryOverride() const { return estimatedMemoryOverride_.IsSet(); }
  EstimatedMemory GetEstimatedMemory() const;
  void SetEstimatedMemory(const EstimatedMemory& estimate) { estimatedMemoryOverride_ = estimate; }
  void SetAvailable() { available_ = true; }
  bool CanSetIdentifier() const;
  PoolResource* GetPoolResource() const { return poolResource_.get(); }
  // Replaces the vertex's copy of its pool's resource (null: none).
  void SetPoolResource(PoolResourcePtr resource);

  // ---- Pending requests (the pool connections) ----
  PoolConnections& GetPoolConnections() { return poolConnections_; }
  const PoolConnections& GetPoolConnections() const { return poolConnections_; }
  std::shared_ptr<SelectTrace> GetSelectTrace(const std::string& pool, const Criterion& criterion) const;
  bool QueueCriterion(const std::string& pool, const Criterion& criterion);
  std::uint32_t NbPendingConnections(std::map<std::string, int>* countsByPool) const;
  void CheckCriterionTimeout(double now);
  // Re-offers the waiting requests of pool (null: every pool) as local
  // "dispatch" inputs, at most budget of them (decreased); true when some
  // remain to re-offer.
  bool Dispatch(HypervisorInterpreter& interpreter, const std::string* pool, std::size_t& budget);
  bool Dispatch(HypervisorInterpreter& interpreter, const std::string* pool) {
    std::size_t all = static_cast<std::size_t>(-1);
    return Dispatch(interpreter, pool, all);
  }
  // "id!" with status 2: no node of pool came for the request.
  void SendDisconnected(const std::string& pool, const Criterion& criterion);

  // ---- Selections ----
  void IncrementSelects(std::uint64_t clientId);
  bool DecrementSelects(std::uint64_t clientId, bool all);
  // DecrementSelects(id, true) for every id of gone at once; whether one
  // was held.
  bool ForgetSelects(const std::set<std::uint64_t>& gone);
  bool CanCloseThisConnection(std::uint64_t clientId);
  std::uint32_t GetNbConnections() const;
  const std::map<std::uint64_t, int>& GetSelects() const { return selects_; }
  std::list<ToConnect>& GetFutureConnects() { return futureConnects_; }

  // ---- Peer choice ----
  // The vertex's node may be handed to a requester at all: with
  // authentication on, its connection has been granted or needs no grant
  // (this host's own user, the node of a linked hypervisor, a launched
  // process not yet registered).  A node that never proved a user is
  // chosen for nobody.
  bool MayBeChosen() const;
  // The vertex may take one more request.
  bool IsAvailable() const;
  // Free for any requester: never selected, available, untagged, no
  // identifier and not an internal pool.
  bool IsAvailableForAll() const;
  // This vertex may be connected with other (identities, tags, limits).
  bool IsCompatible(const GraphNode& other) const;
  // Reserves the vertex for the requester's CAS user and host.
  void TagFor(const GraphNode& requester);

  // On the requester: sends it "id!" for peer and, when count, counts the
  // selection on peer.  trace may be null (the pending request's is used).
  void GetId(GraphNode& peer, const Criterion& criterion, bool count, SelectTrace* trace);
  // On the requester: answers from its first web-client record of pool.
  bool WebClientSelect(const std::string& pool, const Criterion& criterion, SelectTrace* trace);
  // On the requester: keeps the request waiting for a node of pool.
  void NeedANodeId(const std::string& pool, const Criterion& criterion, std::shared_ptr<SelectTrace> trace);
  // On the requester: drops the request; its node hears "id!" with status 2
  // when something was dropped or it is distant.
  void RemovePendingConnection(const std::string& pool, const Criterion& criterion, const char* reason);
  // On the requester: its queued requests that newVertex meets exactly, or
  // once given the identifier; nothing is removed.
  void CollectPending(GraphNode& newVertex, std::vector<Pending>& exact, std::vector<Pending>& settable);
  // On the requester: serves its waiting requests with newVertex (only the
  // request of uniqueId when given); true when the two were connected.
  bool GetIdAndConnectWithIfNeeded(GraphNode& newVertex, const int* uniqueId, bool count);

  // On the chosen vertex: requester is to be connected once it can be.
  void AddFutureConnect(const JSON::JIStream& message, const GraphNode& requester, const Criterion& criterion);
  bool HasFutureConnect(std::uint64_t clientId, const Criterion& criterion) const;
  // Turns every future connect into "connectWith", to the requester's
  // hypervisor or to this one's own input; empties the list.
  void SendConnectWith(HypervisorsInfo& hypervisors);
  // The requesters of the future connects drop their requests; empties the list.
  void RemovePendingConnections(HypervisorInterpreter& interpreter);
  // Tells the node it was chosen under uniqueName (an output of type 2).
  void NotifySelectRequest(const std::string& uniqueName);

  // ---- Closes forwarded to a linked hypervisor (on a local requester) ----
  // The close of this node's selection uniqueId of the distant peer went to
  // the peer's hypervisor, which decides whether the connection ends and
  // answers "clientRejected" when it does.
  void CloseForwarded(const GraphNode& peer, int uniqueId);
  // peer is selected again while such closes are on their way: they no
  // longer end the connection that the new selection sets up.  True when
  // there were any.
  bool SupersedeForwardedCloses(const GraphNode& peer);
  // The peer's hypervisor ended the connection for the close of uniqueId:
  // false when a later selection of the pair superseded that close (the
  // connection stays), true when it ends here too.
  bool TakeCloseAnswer(const GraphNode& peer, int uniqueId);

  // ---- Lifecycle ----
  void UpdateClientAndSystemInfo(const Client& client, const JSON::JIStream& message);
  void RemovePid();
  // Starts the idle time-out (the vertex must have a pool resource); the due time.
  double SetTimeout(HypervisorInterpreter* interpreter, bool reduced);
  void EraseTimeout();
  bool CheckSoftMemoryLimit(HypervisorInterpreter* interpreter);
  void AdjustMemory(std::uint32_t& freeMB) const;
  void Stop();

  // ---- Edges and web clients ----
  Adjacencies& GetAdjacencies() { return adjacencies_; }
  const Adjacencies& GetAdjacencies() const { return adjacencies_; }
  void ClientAdded(GraphNode* peer, const ConnectionInfos* record, ConnectionType type, const std::string& uniqueName);
  void ConnectionRemoved(GraphNode* peer);
  void ClientRemoved(GraphNode* peer, HypervisorInterpreter* interpreter, bool reduced);
  // The vertex leaves the graph.
  void ClientRemoved(HypervisorInterpreter* interpreter);
  void RemoveIfOrphaned();
  void WebClientAdded(GraphNode& requester);
  void WebClientRemoved(std::uint64_t clientId, bool force);
  const DisconnectedNode* GetDisconnectedNode(std::uint64_t clientId) const;
  const std::map<std::uint64_t, DisconnectedNode>& GetWebClients() const { return webClients_; }

  // ---- Listeners ----
  bool ValidateSettings(const JSON::JIStream& report, std::string& message) const;
  void SetEarlyListen() { earlyListen_ = true; }
  bool HasReceivedEarlyListen(ConnectionType type) const;
  void LocalListening();
  void ShmListening(std::uint32_t seed);
  void SocketListening(int port, bool tls);
  void PrepareWebSocketListening(int port, bool tls);
  void WebSocketListening(const std::string& url);
  void WebSocketListening(const std::string& url, HypervisorInterpreter& interpreter);
  bool CompareWebPort(int port, const std::string& host) const;
  int GetSocketPort() const { return socketPort_; }
  int GetWebSocketPort() const { return webSocketPort_; }
  std::uint32_t GetShmSeed() const { return shmSeed_; }
  bool HasSocketTls() const { return socketTls_; }
  bool HasWebSocketTls() const { return webSocketTls_; }

  // ---- Connection set-up ----
  struct ConnectDecision {
    GraphNode* listener;
    GraphNode* connector;
    ConnectionType type;
    bool swapped;
  };
  std::string GetUniqueName(const Criterion& criterion, const GraphNode* peer) const;
  bool Compare(const GraphNode& other) const;
  void DistantSerialize(JSON::JOStream& out) const;
  void GetConnectionInfo(JSON::JOStream& out, int type) const;
  ConnectDecision ComputeConnectWith(GraphNode& requester);
  void ConnectWith(GraphNode& requester, const std::string& uniqueName);
  void ConnectToAll(const std::map<Client, GraphNode*>& graph, const std::string& pool);
  void SendListen(GraphNode& connector, ConnectionType type);
  void SendConnect(GraphNode& listener, int type, ConnectionInfos* record, const std::string& uniqueName);
  void SerializeConnect(JSON::JOStream& out, GraphNode& listener, int type, ConnectionInfos* record);

  // ---- JSON forms ----
  void FullSerialize(JSON::JOStream& out);
  void Serialize(HypervisorInterpreter& interpreter, std::vector<JSON::JOStream>& nodes,
                 std::vector<std::string>& stores, bool full, bool hideInternal);
  void ClientGraph(HypervisorInterpreter& interpreter, JSON::JOStream& out, bool hideInternal);
  void SerializeWebClients(std::set<std::uint64_t>& seen, std::vector<JSON::JOStream>& nodes) const;

  // The connection record of the vertex's client, or null.
  ConnectionInfos* GetConnectionInfos() const { return client_->GetConnectionInfos(); }
  HypervisorSettingsImpl& GetSettings() const { return settings_; }

 private:
  // The uid and flags that every creating message carries.
  void ReadNodeKeys(const JSON::JIStream& message);
  void SendText(const JSON::JOStream& message);
  void SendClientRemoved(std::uint64_t clientId);
  // The pool resource's idle time-out, or its reduced one; 0 without resource.
  double TimeoutLengthInSeconds(bool reduced) const;
  // Resident memory of the vertex's process in MB, for a local client with a pid.
  bool ReadUsedMemoryInMB(std::uint64_t& usedMB) const;

  Engine& engine_;
  std::string pool_;
  std::string identifier_;
  std::string casTag_;   // CAS user the vertex is reserved for
  std::string hostTag_;  // host of the requester the vertex is reserved for
  std::string tenant_;
  std::string cmdLine_;  // of the criterion that launched the process
  EstimatedMemory estimatedMemoryOverride_;
  Client client_;
  SystemInfo systemInfo_;
  Adjacencies adjacencies_;
  PoolConnections poolConnections_;
  ContextImpl& context_;
  HypervisorSettingsImpl& settings_;
  int socketPort_ = 0;
  int webSocketPort_ = 0;
  std::map<std::uint64_t, int> selects_;  // requester client id -> selections it holds
  std::map<std::uint64_t, DisconnectedNode> webClients_;
  std::list<ToConnect> futureConnects_;
  // Per distant peer, the unique ids of the closes forwarded to its
  // hypervisor and not answered yet, and of those a later selection of the
  // pair superseded; each list keeps its latest kMaxForwardedCloses.
  struct ForwardedCloses {
    std::deque<int> waiting;
    std::deque<int> superseded;
  };
  static constexpr std::size_t kMaxForwardedCloses = 16;
  std::map<std::uint64_t, ForwardedCloses> forwardedCloses_;
  PoolResourcePtr poolResource_;  // null without one; always null for a distant vertex
  std::string url_;
  double timeout_ = -1.0;  // due time of the idle time-out; -1: none
  std::uint32_t shmSeed_ = 0;
  int distantId_ = 0;
  int hypervisorPort_ = 0;
  std::uint32_t provisioningTime_ = 0;
  std::uint32_t startTime_ = 0;
  std::uint32_t endTime_ = 0;
  NodeUid uid_;
  bool softMemoryLimitReached_ = false;
  bool socketTls_ = false;
  bool webSocketTls_ = false;
  bool java_ = false;
  bool web_ = false;
  bool containerized_ = false;
  bool direct_ = false;
  bool available_ = true;
  bool reducedTimeout_ = false;
  bool beenSelected_ = false;
  bool earlyListen_ = false;
  std::array<bool, 4> listenReceived_{};
  bool limitToFirstCASUser_ = false;
  bool limitToFirstTenant_ = false;
};

}  // namespace QZ

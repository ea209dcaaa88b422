// The hypervisor's message interpreter: all state of a running hypervisor,
// its run loop and periodic work, driven by the hypervisor's engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ids/QZHypervisorIdentifier.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/grid/QZHypervisorsInfo.h"
#include "hypervisor/provisioning/QZPoolResource.h"
#include "hypervisor/selection/QZIdSelector.h"
#include "runtime/channels/QZClient.h"
#include "runtime/engine/QZNodeInterpreter.h"
#include "runtime/node/QZStopOptions.h"

namespace JSON {
class JIStream;
}

namespace QZ {

class AuthenticationClientNode;
class AuthenticationGate;
class BinaryWriter;
class Channel;
class ConnectionInfos;
class ConnectorComposite;
class ContextImpl;
class Criterion;
class ElasticScalability;
class Engine;
class GraphNode;
class DisconnectedNode;
class HostedStores;
class HostRates;
class MonitorNode;
class HypervisorErrors;
class HypervisorLinks;
class HypervisorSettingsImpl;
class InflightBound;
class LoggerNode;
struct OverloadStatus;
class ProcessInfo;
class ExternalScaler;
class Freeze;
class Maintenance;
class ProgramExecution;
class Provisioning;
class Scaling;
class ScalingConsensus;
class Recorder;
class ResultsImpl;
class SelectTrace;
class SimulNode;
class TraceContext;
class UniqueName;
class VisitedHypervisors;
class SocketConnector;
class WebSocketConnector;
struct EstimatedMemory;

class HypervisorInterpreter : public NodeInterpreter {
 public:
  static constexpr int kRevision = 428260212;

  HypervisorInterpreter(ContextImpl& context, HypervisorSettingsImpl& settings, Engine& engine,
                        ConnectorComposite& connectors);
  ~HypervisorInterpreter() override;
  HypervisorInterpreter(const HypervisorInterpreter&) = delete;
  HypervisorInterpreter& operator=(const HypervisorInterpreter&) = delete;

  // Runs the hypervisor on the calling thread (its I/O loop) until it stops,
  // then writes the stop report.  The flag bits of the last stop request;
  // E_ABORT when the hypervisor stopped because its watched launcher is gone.
  int Run();
  bool IsReady() const;
  const NodeUid& GetUid() const;
  void DeclareCmdLine(const std::string& commandLine) { commandLine_ = commandLine; }
  const std::string& GetCmdLine() const { return commandLine_; }
  // Elastic-scalability nodes are found by identifier.
  bool ByIdentifier() const;
  // The WebSocket listener: 0 when listening now, 1 when it already was,
  // E_FAIL when no port of the range could be had.
  int ListenOnWebSocket(int& port);
  // Puts the settings' bounds on what peers may make a listener hold, its
  // refusals published as errors.  Before the listener is polled.
  void GuardListener(SocketConnector& listener);

  // ---- NodeInterpreter ----
  int OnBinary(int type, const Client& client, const Binary& body, Channel& channel) override;
  int OnText(int type, const Client& client, const StringView& text, Channel& channel) override;
  // The authentication gate's check of every input before its dispatch.
  bool AuthenticationCheckpointStop(const Client& client, const Binary& body, Channel& channel) override;
  void PublishError(const std::string& message) override { PublishError(message, true); }

  // Publishes through the context (and the error log event when log is
  // true) and adds the text to the error list, on the compute thread.  Any thread.
  void PublishError(const std::string& message, bool log);
  // Sends message to the client of every local graph node (compute thread).
  void EmitText(const Message& message);

  // ---- Graph (compute thread unless said) ----
  // Inserts vertex under client and takes it; an existing entry keeps its
  // vertex (the new one is deleted).  Takes the graph mutex.
  // Takes vertex; returns the client's vertex in the graph (an earlier one
  // when the client had one: vertex is then deleted).
  GraphNode* AddGraphNode(const Client& client, GraphNode* vertex);
  // Between these two, AddGraphNode and RemoveGraphNode leave the
  // selector's starts alone and the end puts them back on their vertices in
  // one walk; the selections the removed vertices held on the others are
  // forgotten at the end in one walk too: many insertions or removals then
  // cost no walk of the graph each.
  void BeginGraphBatch();
  void EndGraphBatch();
  // The distant vertices in the graph that came through the linked
  // hypervisor of that table index.
  std::size_t CountDistantNodes(int hypervisorIndex) const;
  // The vertex whose key is client, or null.
  GraphNode* GetNode(const Client& client) const { return FindNode(client); }
  // The first vertex, in key order, whose client has this id, or null.
  GraphNode* GetNode(std::uint64_t clientId) const;
  const std::map<Client, GraphNode*>& GetGraph() const { return graph_; }
  // The rotating selector that picks a vertex of a pool.
  IdSelector& GetIdSelector() { return idSelector_; }
  // The vertex of clientId drops its waiting request for pool and criterion
  // (its requested node went away).
  void RemovePendingConnection(const std::string& pool, std::uint64_t clientId, const Criterion& criterion);
  // The grid-wide form {"id", "hostname", "port"} of a client id.
  void SerializeUniqueClientId(std::uint64_t clientId, JSON::JOStream& out) const;
  // The client id that a grid-wide form names: the table's index of its
  // hypervisor (-1 when unknown) with its id.
  std::uint64_t UnserializeUniqueClientId(const JSON::JIStream& in) const;
  // The vertex of pool whose identifier is identifier, byte for byte, or
  // null; an empty identifier never matches.
  GraphNode* FindByIdentifier(const std::string& pool, const std::string& identifier) const;

  // The vertex named by a grid-wide client id {"id", "hostname", "port"}.
  GraphNode* GetNode(const JSON::JIStream& gridClientId) const;
  // The vertex of a linked hypervisor's node named by a grid-wide client id,
  // when link is the connection that node came through; else null.  Only
  // that link may speak for the node ("distant").
  GraphNode* GetDistantNodeOf(const Client& link, const JSON::JIStream& gridClientId) const;
  // The vertex whose client is the message's "id" with client's hypervisor index.
  GraphNode* GetNode(const JSON::JIStream& message, const Client& client) const;
  GraphNode* GetNode(const NodeUid& uid) const;
  // The vertices of a unique name's initiator and of its peer (null when
  // the name has none or the vertex is not in the graph).
  std::pair<GraphNode*, GraphNode*> GetNodes(const UniqueName& name) const;
  // The index of that hypervisor in the table, -1 when unknown.
  int FindIndex(const std::string& hostname, unsigned port) const;
  // Over the tagged vertices of tenant: their number, and the number of
  // those tagged for casUser as well.
  void GetNbNodes(const std::string& casUser, const std::string& tenant, int& tenantCount, int& userCount) const;
  // Whether an own user vertex (running, not distant, public pool) serves
  // someone or was not started by this hypervisor; text (when given) gets
  // the pool of every such vertex followed by a blank.
  bool HasNodes(std::string* text) const;
  // " from a node '<pool>'" for a client with a vertex, else empty; for the
  // texts about a client's messages.
  std::string GetPoolNameForAMessage(const Client& client) const;

  // ---- Selection (compute thread) ----
  // A selection request of requester: key "id?" (a node asks for a node of
  // "pool") or "dispatch" (a waiting or forwarded request is offered again).
  // The requester gets a node at once, or its request waits, is forwarded
  // to another hypervisor or refused.  client: the sender.
  void IdOrDispatchCommand(const std::string& key, const JSON::JIStream& message, GraphNode& requester,
                           Channel& channel, const Client& client);
  // "id!" from a vertex (sender, may be null with "status"): a handle it
  // resolved is recorded as a connection, or with "status" the requester
  // drops the request.
  void IdAnswered(const JSON::JIStream& message, GraphNode* sender);
  // "unserializeId": a handle serialised by a hypervisor of the grid is
  // resolved for client.
  void UnserializeId(const JSON::JIStream& message, const Client& client);
  // The end of "unserializeId": client's vertex gets the node of "id" on
  // the hypervisor of index (-1: unknown, the node counts as gone).
  void SelectNode(const Client& client, const JSON::JIStream& message, int hypervisorIndex);
  // "connectWith": a vertex chosen while its process started (or on a
  // linked hypervisor) now connects with the requester it was chosen for.
  // From the own engine or a linked hypervisor only.
  void ConnectWith(const JSON::JIStream& message, const Client& client);
  // "resolveHypervisor" from a linked hypervisor: the host and port of an entry.
  void ResolveHypervisor(const JSON::JIStream& message, Channel& channel);
  // "isPoolSelectable" / "isPoolProvisionable": answers "isPoolProvisionable!".
  void IsPoolProvisionable(const JSON::JIStream& message, Channel& channel);
  // "pools": every provisionable pool and every pool with an own vertex,
  // with [number of own vertices, maximum].
  void GetNbNodesPerPool(JSON::JOStream& out);

  // ---- Waiting requests (compute thread) ----
  // The requester's request for pool and criterion waits for a node, or is
  // refused when the queue is full or the request may not wait; askScaler:
  // the pool's scaler is told of the waiting request.  0 queued, 1 nothing
  // newly queued, E_ABORT refused.
  int PendingSelect(GraphNode& requester, const std::string& pool, const Criterion& criterion, bool askScaler,
                    const std::shared_ptr<SelectTrace>& trace);
  // A vertex that registered or became free serves the waiting requests it
  // fits, oldest first.
  void ResolvePending(GraphNode& vertex);
  // "pong" of an available vertex: the waiting requests of its pool, here
  // and (once at a time per pool) on the linked hypervisors.
  void Dispatch(GraphNode& vertex, const std::string& pool, PoolResource* resource);
  // Forwards a request to the hypervisor of that index in the table; a
  // forward that fails comes back here after half a second.
  void SendDispatch(int index, const JSON::JOStream& message, const VisitedHypervisors& visited,
                    const TraceContext& trace);
  // Sends out to the hypervisor that the grid-wide client id under key of
  // message names (this one: its own input).
  void SendToHypervisor(const char* key, const JSON::JIStream& message, const JSON::JOStream& out,
                        const TraceContext& trace);
  // "answerAutoScalingError": a refusal of another hypervisor for a requester of this one.
  void AnswerAutoScalingError(const JSON::JIStream& message, const TraceContext& trace);
  // Whether this hypervisor forwarded the request of requester (one of its
  // own) that request names ("pool" and criterion) over link, and still
  // holds it: only then may that linked hypervisor answer for the request
  // or hand it back.
  bool WasForwardedTo(const GraphNode& requester, const JSON::JIStream& request, const Client& link) const;
  // "checkDispatch" of a linked hypervisor: the requests of its pool not yet re-offered are.
  void CheckDispatch(const JSON::JIStream& message);
  // Whether this hypervisor stays below overload with estimate more in use
  // (always true for a pool whose strategy ignores load).
  bool CheckEstimatedLocalHypervisorLoad(const PoolResource* resource, const EstimatedMemory& estimate,
                                         OverloadStatus& status);
  // Whether candidate (may be null) may take the criterion's larger estimate.
  bool CheckEstimatedMemoryOverride(const GraphNode* candidate, const PoolResource* resource,
                                    const Criterion& criterion, OverloadStatus& status);
  // The vertex is in use again: its idle time-out ends.
  void ClearIdleTimeout(GraphNode& vertex);

  // ---- Removal (compute thread) ----
  // A client gone: with "distant", the distant vertex it names; for a
  // linked hypervisor's link, every vertex that came through it, its pools
  // and its table entry; otherwise its vertex.  The engine then forgets the
  // client (not for "distant").  0.
  int ClientRemoved(const Client& client, const JSON::JIStream& message);
  // A vertex refused the peer that message names: both forget each other.  0.
  int ClientRejected(const Client& client, const JSON::JIStream& message);
  // The connection named by "uniqueName" ended: its two ends forget each
  // other.  E_INVALIDARG when a node that is neither end sends it, else 0.
  int ConnectionRemoved(const JSON::JIStream& message, const Client& client);
  // A requester closed the handle of the node it had selected.  0.
  int CloseId(const Client& client, const JSON::JIStream& message);
  // The vertex of client, when closed and left without connections, asks
  // for its own removal.
  void RemoveIfOrphaned(const Client& client);
  // Erases one graph entry: the selector, the vertex's peers and counters
  // are updated, and the vertex is deleted.
  void RemoveGraphNode(std::map<Client, GraphNode*>::const_iterator entry);
  // The counters and announcements of a vertex leaving; nothing for a
  // stopped one (it was counted out when asked to stop).
  void DecrementNbNodes(GraphNode& vertex);
  // A distant vertex took an identifier that a local vertex of its pool
  // holds: one of the two nodes (by hypervisor port, then host name) yields.
  void LocalRemoveDuplicateIdentifier(GraphNode& distant);
  // The same with the vertex that FindByIdentifier gives for distant's pool
  // and identifier already found (null: none).
  void RemoveDuplicateOf(GraphNode& distant, GraphNode* found);
  // value as one argument of a command line: in double quotes, with the
  // characters that could end or expand it escaped.
  static std::string QuoteArgument(const std::string& value);
  // The idle time-out of the vertex of clientId fired ("checkTimeout"):
  // the vertex is kept for its pool's minimum, or stopped and counted out.
  void CheckClientToRemove(std::uint64_t clientId);

  // ---- Listen reports (compute thread) ----
  // A "listen!" of vertex's node (or an object of its "createNode"
  // "listen"): impossible values remove the node, values the settings do
  // not allow reject it with a published reason; otherwise the vertex
  // listens, a WebSocket listener behind the reverse proxy once the mapper
  // reports its URL (or at the proxy URI of its port).
  void NodeListening(GraphNode& vertex, const JSON::JIStream& message);

  // ---- Registration (compute thread) ----
  // A "createNode" of client: the client becomes a vertex (a new one or the
  // pre-declared one of its "index") and is answered "setId" on channel.
  // authenticating: the call comes through the authentication gate, whose
  // time-out (seconds, -1 for none) then rejects a client never granted.
  // True when the client was refused and removed.
  bool CreateNode(const JSON::JIStream& message, const Client& client, Channel& channel, bool authenticating,
                  double authTimeout);
  // "_", "uuid", "usage" and "monitor" of "setId" for a node of pool.
  void FillForSetId(JSON::JOStream& out, const JSON::JIStream& message, const std::string& pool) const;
  // Completes the registration of client once "setId" is sent; vertex is
  // the pre-declared vertex taken over (taken), or null.
  void CreateNodeEnd(const JSON::JIStream& message, const Client& client, const std::string& pool,
                     GraphNode* vertex);
  // The vertex of a process just launched with the client counter's
  // present value as its index; requester (may be null) is connected to it
  // once it registers.
  void PreDeclareGraphNode(const JSON::JIStream& message, GraphNode* requester, const Criterion& criterion,
                           const ProcessInfo& process);
  // pool (identifier:identifier, index:id), the name of a node in texts.
  static std::string FullName(const std::string& pool, const std::string& identifier, std::uint64_t clientId);
  std::int32_t GetClientCounter() const { return clientCounter_; }
  std::int32_t IncrementClientCounter() { return ++clientCounter_; }
  // A vertex that may have become idle: a local vertex of a pool with a
  // resource, provisioned (or under process services) and left without
  // connections, starts its idle time-out; any other takes the pool's
  // waiting requests.
  void UpdateAutoScalingIfNeeded(GraphNode& vertex, bool reduced);
  // Starts the idle time-out of vertex and arms its "checkTimeout".
  void ArmIdleTimeout(GraphNode& vertex, bool reduced);
  // Schedules message as an input of the internal client, due after delay
  // seconds; keyed by its "_" and the default key, or by key.  Any thread.
  void PushDelayedEvent(const JSON::JOStream& message, double delay, const TraceContext& trace);
  void PushDelayedEvent(std::uint64_t key, const JSON::JOStream& message, double delay, const TraceContext& trace);

  // A sender state on the hypervisor's engine (one more engine reference,
  // no holder), for the receivers of the hypervisor's own requests, whose
  // answers are handled on its compute thread.  Any thread.
  ResultsImpl* CreateResults();

  // Starts a program of the hypervisor (see ProgramExecution): S_OK, or
  // E_FAIL with the reason published; pidOut, when given, gets its pid.
  int Execute(const std::string& commandLine, const std::string& outputFile, int flags, int* pidOut = nullptr);
  // Every program the hypervisor starts goes through it.
  ProgramExecution& GetExecution() { return *execution_; }
  // The pools' provisioning, scaling decisions, the external scaler and the
  // grid's agreement to a scale-out.
  Provisioning& GetProvisioning() { return *provisioning_; }
  Scaling& GetScaling() { return *scaling_; }
  ExternalScaler& GetScaler() { return *scaler_; }
  // Freezing and the maintenance messages of the command line and the grid.
  Freeze& GetFreeze() { return *freeze_; }
  Maintenance& GetMaintenance() { return *maintenance_; }
  ScalingConsensus& GetConsensus() { return *consensus_; }
  // The elastic-scalability service's pools, client nodes and rolling upgrade.
  ElasticScalability& GetElastic() { return *elastic_; }
  // Not 0 while a stop that carries a seed is under way.
  std::uint32_t GetStopSeed() const { return stopReportSeed_.load(); }
  // "processEnd": a launched child ended.  A pre-declared vertex of it
  // forgets its pid (and, after a failing end, is removed); a stop that
  // waited for the launched processes ends with the last one.
  void ProcessEnded(const JSON::JIStream& message);

  // ---- Pool resources (compute thread) ----
  // The pool's entry, or null.
  PoolResource* GetPoolResource(const std::string& name);
  const std::map<std::string, PoolResource>& GetPoolResources() const { return poolResources_; }
  // A copy of resource under name (a pool added at run time); the entry.
  PoolResource* AddPoolResource(const std::string& name, const PoolResource& resource);
  // declarations: another hypervisor's declaration-form pools (each with
  // "poolName").  False when one of them does not fit the entry of the same
  // name here.
  bool CheckSettings(const std::vector<JSON::JIStream>& declarations) const;
  // Learns the pools that sender provides: unknown names get an entry that
  // starts no local process; sender joins the providers of every name.
  void DeclareUnknownPoolResources(const std::vector<JSON::JIStream>& declarations, const Client& sender);
  // sender no longer provides name; the entry goes with its last provider.
  void RemovePoolResource(const std::string& name, const Client& sender);
  // The same for every entry (a linked hypervisor went away).
  void CleanPoolResources(const Client& client);
  const Client& GetInternalClient() const { return internal_; }

  // ---- Load (compute thread) ----
  // This hypervisor's load: CPU and memory (simulated in simulation mode
  // 1), less the memory its vertices reserved; the hypervisor and node load
  // figures.  Also recounts the waiting requests per pool.
  LoadInfo ComputeLoad();
  // The requests waiting over the whole graph, every pool.
  std::int64_t GetQueuedTotal() const { return queuedTotal_; }
  // The waiting requests per pool, as the last load computation counted them.
  const std::map<std::string, int>& GetPendingConnectionsPerPool() const { return pendingPerPool_; }
  // The figures of the last "getSimulLoad!" (0 before the first).
  void GetRamSimul(std::uint32_t& available, std::uint32_t& total) const;
  // Available and total memory in MB: the simulated figures in simulation
  // mode 1, the machine's otherwise.
  void GetRam(std::uint32_t& available, std::uint32_t& total) const;
  double GetCpuLoadSimul() const { return simulCpuLoad_; }
  // A "getSimulLoad!" from the simulation server.
  void SetSimulLoad(const JSON::JIStream& message);
  // Starts the node that asks the simulation server for the figures (in
  // mode 2, the server as well).  Once, from "init".
  void LaunchSimul();
  // The node that reaches the simulation server; null when the simulation
  // is off.
  SimulNode* GetSimulNode() const { return simulNode_.get(); }

  // ---- Hypervisors table ----
  HypervisorsInfo& GetHypervisors() { return hypervisors_; }
  // Links with other hypervisors: the handshake, distant nodes and repair.
  HypervisorLinks& GetLinks() { return *links_; }
  // Starts a repair command for the grid's missing links (at most one at a
  // time) and restarts the loop's repair count.  Compute thread.
  void CheckAndRepairLinks();
  // Whether commandLine is a link-repair command that this hypervisor starts
  // (its failures are expected, not published).
  static bool IsRepairCommand(const std::string& commandLine);
  // users join / leave this hypervisor's monitoring users.  Any thread: only
  // the table is touched, under its lock; linked hypervisors learn of the
  // change with the next local message that changes the users.
  int AddMonitoringUsers(const std::vector<std::string>& users);
  int RemoveMonitoringUsers(const std::vector<std::string>& users);
  // The local messages of the same names, which linked hypervisors hear of
  // at the next loop.  Compute thread.
  void ChangeMonitoringUsers(const JSON::JIStream& message, bool add);
  bool MonitoringUsersChanged() const { return monitoringUsersChanged_; }

  // ---- Graph answers (compute thread) ----
  // The answer to "graph" of a local tool: revision, links, the node object
  // of every vertex (internal pools hidden), stores, group and this
  // hypervisor's identifier.
  void SerializeGraph(JSON::JOStream& out, const JSON::JIStream& request);
  // The hypervisor information that answers a monitoring "graph" of client:
  // distant is the "distantId" of a request forwarded by a linked
  // hypervisor (0 for a client of this one), id the requester's client id.
  std::string GetHypervisorInfo(const Client& client, int distant, std::uint64_t id,
                                const JSON::JIStream& request);
  // "graph" of a monitoring client or a linked hypervisor: answered with the
  // hypervisor information; a client's request also goes to every linked
  // hypervisor, whose answers are relayed before this one's.
  void MonitoringGraph(const Client& client, const JSON::JIStream& message, Channel& channel);
  // "stopMonitoring": the requester's error position is forgotten (here and
  // on the linked hypervisors for a client of this one).
  void StopMonitoring(const Client& client, const JSON::JIStream& message);
  // Whether client may monitor: a granted client only when its CAS user
  // matches a monitoring-user pattern of the grid; otherwise it is removed
  // and rejected.
  bool IsAuthorizedForMonitoring(const Client& client);
  // A monitoring client that arrives without an id gets the next one, and
  // the engine keeps its "stopMonitoring" until it disconnects.  Its id.
  std::uint64_t GiveMonitoringClientId(const Client& client, const JSON::JIStream& message);
  // A text of the hypervisor itself for its monitoring clients (nothing
  // while none subscribes).  Compute thread.
  void Monitor(const std::string& text, int code);
  // Describes the node of clientId in a monitor record: the hypervisor
  // itself (id -2), the node a disconnected-node record describes (when
  // given), else the graph's vertex ("A node" when it has none).  Any
  // thread: takes the graph mutex and the table's lock.
  void Serialize(std::uint64_t clientId, BinaryWriter& writer, const DisconnectedNode* disconnected) const;
  // out := the record that the vertex of a keeps of the node b that talked
  // to it directly and left (empty when none).  Any thread: graph mutex.
  void GetDisconnectedNodeInfos(std::uint64_t a, std::uint64_t b, DisconnectedNode& out) const;
  MonitorNode& GetMonitor() { return *monitor_; }

  // ---- Authentication (compute thread) ----
  AuthenticationGate& GetGate() { return *gate_; }
  // Ends one authentication of client: infos (taken), the record of a
  // validated ticket, grants it and its held messages are served; null
  // publishes why the credentials did not validate (rc, ticket masked).
  // True when granted.
  bool AuthenticationAnswer(ConnectionInfos* infos, const Client& client, const std::string& tollbayURL,
                            const std::string& serviceURL, const std::string& serviceTicket, int rc);
  // Adds the "credentials" object for client to out when authentication is
  // on (waiting: the client still has to send its ticket).  Always true.
  bool StreamCredentialsIfThereAre(JSON::JOStream& out, const Client& client, bool waiting, const std::string& pool,
                                   const JSON::JIStream& message);
  // Whether a client's identity-service URL is asked from the service
  // registry and answered later: flag, registry mode and the
  // authentication client node present.
  bool RetrieveServicesURLAsync(bool flag) const;
  // The node that reaches the authentication sub-process, when it runs apart.
  const std::shared_ptr<AuthenticationClientNode>& GetAuthenticationNode() const { return authenticationNode_; }
  // Microseconds of the last "secret!" (0: none yet).
  std::uint64_t GetLastSecret() const { return lastSecret_; }

  // ---- Hosted stores (compute thread) ----
  // Hosts the master store of that name (the registry is made on first
  // use); a new one is reported by the store-creation event.  Compute thread.
  void InitializeStore(const std::string& name);
  // Appends the present value of key (a named key, else a decimal key) of
  // a hosted store; false when no store is hosted or it holds no value.
  // Compute thread.
  bool ReadHostedStore(const std::string& store, const std::string& key, BinaryWriter& writer);
  // "storeGet" {"store", "key"} of a monitoring client: the value, found
  // here or else on the first linked hypervisor that holds it, is answered
  // as one binary message; nothing is answered when none holds it.  A
  // request of a linked hypervisor is not passed on.
  void StoreGet(const Client& client, const JSON::JIStream& message, Channel& channel);

  // The final stop: stopping flag set, the engine ends.  Compute thread.
  void StopNow();
  // The stop request of message (text: its JSON text, the notice the local
  // nodes get); false when it is refused.  Compute thread.
  bool Stop(const JSON::JIStream& message, const StringView& text, Channel& channel);
  // False, published and answered "ERROR: ..." on channel (when given), when
  // the stop options ask for no node to be connected and some are.
  bool CanStop(Channel* channel);
  // "stopDelayed": the delayed stop ends once no node remains, else looks again later.
  void StopDelayed(const JSON::JIStream& message, const TraceContext& trace);
  // "stopTimeout": the delay of a delayed stop is over; launched processes are killed.
  void StopTimeout();
  // The frozen flag (a frozen hypervisor takes no new work) and the flag
  // bits of the stop options.  Compute thread.
  void SetFrozen(bool frozen) { frozen_.store(frozen); }
  void SetStopFlags(std::uint32_t flags) { stopOptions_.SetFlags(flags); }
  // Cancels the pending event of that "_" key with the default key.
  void CancelEvent(const char* key);

  // Read-only views for the process object and tests.
  ContextImpl& GetContext() const { return context_; }
  HypervisorSettingsImpl& GetSettings() const { return settings_; }
  Engine& GetEngine() const { return engine_; }
  // The bound of peers that must still prove who they are (null without
  // authentication): also held by the connections this hypervisor opens
  // for a link until their target proved the grid's key.
  const std::shared_ptr<InflightBound>& GetInflightBound() const { return inflight_; }
  const HypervisorIdentifier& GetIdentifier() const { return identifier_; }
  HypervisorErrors* GetErrors() const { return errors_.get(); }  // compute thread
  bool IsStopping() const { return stopping_.load(); }
  bool IsFrozen() const { return frozen_.load(); }
  std::uint32_t GetCreationTime() const { return creationTime_; }

 private:
  friend class HypervisorDispatch;

  void Init();
  // One slice of the loop's re-offer round; the next slice follows the
  // messages that arrived meanwhile ("redispatch").
  void Redispatch();
  // Seconds between two looks of a delayed stop at the remaining nodes.
  double StopRecheckDelay() const;
  void Loop(const JSON::JIStream& message);
  void PingNodes();
  // Sends "getSimulLoad?" through the simulation node, when a server is
  // connected; its answer comes back as an input.
  void AskSimulLoad();
  // The loop's table step: own load, "infos" to linked hypervisors, liveness.
  void RefreshHypervisors(double now);
  // The vertex of client, or null (compute thread).
  GraphNode* FindNode(const Client& client) const;
  // A client refused at registration leaves the graph and the engine, as a
  // removed client does.
  void RemoveClient(const Client& client);
  // client is removed as a refused peer and its connection rejected.
  void RefuseClient(const Client& client);
  // The first vertex listening for WebSocket on port at privateIP (any
  // address when empty), or null.
  GraphNode* FindWebListener(int port, const std::string& privateIP) const;
  // "transmit": the mapper's report of a node's proxied URL.
  void ReverseProxyTransmitted(const JSON::JIStream& message);
  // "checkReverseProxyTimeout": no URL came for a node behind the proxy.
  void ReverseProxyTimedOut(const JSON::JIStream& message);
  // The local vertices of pool that any requester may take.
  int CountAvailableForAll(const std::string& pool) const;
  // A WebSocket client's tenant and address at the end of its registration.
  void SetWebSocketTenant(const JSON::JIStream& message, const Client& client);

  // Graph: owns its vertices; written on the compute thread under
  // graphMutex_, read by the monitor node under it.  Lock order: graphMutex_
  // first, then the hypervisors table's mutex (and its grid's); never the
  // table's first.
  std::map<Client, GraphNode*> graph_;
  mutable std::mutex graphMutex_;
  IdSelector idSelector_;  // compute thread
  // Compute thread: the selector's starts held by vertex during a batch of
  // insertions (empty optional: none runs); distant vertices per linked
  // hypervisor's table index.
  std::optional<std::map<std::string, Client>> batchAnchors_;
  std::map<int, std::size_t> distantNodes_;
  std::set<std::uint64_t> batchRemoved_;  // client ids of vertices removed during a batch
  // This hypervisor and its linked ones; locks itself (see its lock order).
  HypervisorsInfo hypervisors_;

  ContextImpl& context_;
  HypervisorSettingsImpl& settings_;  // one reference held for the interpreter's life
  Engine& engine_;
  Client internal_;
  ConnectorComposite& connectors_;
  std::unique_ptr<WebSocketConnector> webSocket_;  // creating thread, before Run
  // Master copies of hosted stores: none until a store is hosted.  Compute
  // thread.
  std::unique_ptr<HostedStores> stores_;
  std::shared_ptr<AuthenticationClientNode> authenticationNode_;  // when authentication runs apart
  // Decides on every input of a peer that has to prove its identity first.
  std::unique_ptr<AuthenticationGate> gate_;
  // With authentication on, the bound on what peers that must still prove a
  // user are sending, shared by the listeners (GuardListener); made at
  // construction, then read by the I/O thread and the links' connections.
  std::shared_ptr<InflightBound> inflight_;
  std::uint64_t lastSecret_ = 0;  // compute thread
  // The hypervisor's own logger node, when the settings enable it: made at
  // construction, started by "init", stopped and joined at destruction.
  // Its nodes reach it by selecting its pool.
  std::unique_ptr<LoggerNode> loggerNode_;
  bool loggerNodeStarted_ = false;  // compute thread, then the destroying thread
  std::unique_ptr<HypervisorErrors> errors_;                       // compute thread
  std::unique_ptr<HostRates> hostRates_;  // network and disk rates; compute thread
  // The monitor node and the recording it feeds; made at construction.
  std::unique_ptr<MonitorNode> monitor_;
  HypervisorIdentifier identifier_;
  // Copied from the settings' pools at construction, the internal client
  // providing each; compute thread.
  std::map<std::string, PoolResource> poolResources_;

  // Compute thread unless atomic.
  std::atomic<std::uint32_t> stopReportSeed_{0};
  std::atomic<int> failedProcess_{0};
  // Starts every program; its own state on the compute thread.
  std::unique_ptr<ProgramExecution> execution_;
  std::unique_ptr<ExternalScaler> scaler_;
  std::unique_ptr<Scaling> scaling_;
  std::unique_ptr<ScalingConsensus> consensus_;
  std::unique_ptr<HypervisorLinks> links_;
  std::unique_ptr<Provisioning> provisioning_;
  std::unique_ptr<Freeze> freeze_;
  std::unique_ptr<Maintenance> maintenance_;
  // Made at construction (it declares the service pools before they are
  // copied); its client nodes are stopped and joined first at destruction.
  std::unique_ptr<ElasticScalability> elastic_;
  std::int32_t clientCounter_ = 0;
  // The options of the last stop or freeze, and whether a stop was
  // accepted: only then may a process end complete it (a refused stop, or
  // a freeze, leaves its options stored but nothing armed).
  StopOptions stopOptions_;
  bool stopWaiting_ = false;
  std::atomic<bool> frozen_{false}, stopping_{false};
  bool monitoringActive_ = false, monitoringUsersChanged_ = false;
  bool launcherGone_ = false;  // the watched launcher disappeared: Run answers E_ABORT
  std::uint32_t loopCounter_ = 0;
  std::map<std::string, int> pendingPerPool_;  // waiting requests per pool, from ComputeLoad
  // Waiting requests over the whole graph, every pool: kept by the vertices' pool connections.
  std::int64_t queuedTotal_ = 0;
  // The vertices whose waiting requests this loop's round still re-offers;
  // a round goes in slices so that other messages are handled in between.
  std::deque<Client> reoffers_;
  double simulCpuLoad_ = 0.0;                  // simulation figures, from "getSimulLoad!"
  std::uint32_t simulTotalMB_ = 0, simulAvailableMB_ = 0;
  // Made by "init" when the simulation is on; it runs on its own threads
  // and reaches this interpreter only through the engine's inputs.  Stopped
  // and joined at destruction.
  std::unique_ptr<SimulNode> simulNode_;
  std::uint32_t creationTime_ = 0;
  std::string commandLine_;
  // Per monitoring requester, the last error of the error list it was sent.
  std::map<std::uint64_t, std::uint64_t> errorPositions_;  // compute thread
};

}  // namespace QZ

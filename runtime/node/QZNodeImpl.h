// The implementation behind every Node and the interpreter its engine drives:
// start-up and listening, control messages, stop and error publishing.  Other
// concerns (messaging, handshake, pools, selection, timers, queries,
// authentication) live in their own classes, each held here as one member.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/ids/QZNodeUid.h"
#include "foundation/ids/QZUrl.h"
#include "runtime/channels/QZClient.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZNodeInterpreter.h"
#include "runtime/node/QZConnectionType.h"
#include "runtime/node/QZNodeCheckpointHost.h"
#include "runtime/node/QZNodeHandshake.h"
#include "runtime/node/QZNodeMessaging.h"
#include "runtime/node/QZNodeSettings.h"
#include "runtime/node/QZNodeTimers.h"
#include "runtime/node/QZNodePools.h"
#include "runtime/node/QZNodePrograms.h"
#include "runtime/node/QZNodeSelection.h"
#include "runtime/node/QZNodeQueries.h"
#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZOutputs.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Channel;
class ChannelId;
class ChannelInfos;
class ContextImpl;
struct ConnectOptions;
class Granting;
class LocalIPC;
class Message;
class Node;
class ShmConnector;
class SocketConnector;
class WebSocketConnector;

class NodeImpl : public NodeInterpreter {
public:
    explicit NodeImpl(const std::string& name);
    // holdOutputs: messages for the hypervisor wait until "setId".
    NodeImpl(const std::string& name, const NodeSettings& settings, bool holdOutputs);
    ~NodeImpl() override;
    NodeImpl(const NodeImpl&) = delete;
    NodeImpl& operator=(const NodeImpl&) = delete;

    // ---- Launch, start-up and listening (QZNodeStartup.cpp) ----
    // S_FALSE when already started; a negative start result; else S_OK with
    // the compute thread (when interpreter is given) and the I/O thread running.
    int ExecuteAsync(ContextImpl& context, NodeInterpreter* interpreter, void* owner);
    // The start-up without the threads; run again to rebuild the hypervisor link.
    int Start(ContextImpl& context);
    // Body of the I/O thread.
    void DoExecute();
    // For owners that drive the engine themselves.
    CallbackResult Callback();
    void Interpret();
    // Each first adds "_": "listen!" to answer; S_FALSE when that listener exists.
    int LocalListen(JSON::JOStream& answer);
    int ShmListen(JSON::JOStream& answer);
    int SocketListen(JSON::JOStream& answer, const JSON::JIStream& request);
    int WebSocketListen(JSON::JOStream& answer, const JSON::JIStream& request);
    // The first port of range that can be reserved goes to onReserved; an
    // empty range succeeds without calling it.
    int ReservePortRange(const std::string& range, const std::function<void(int)>& onReserved);
    // The hypervisor connection; rebuilt first when the node let it go.
    Client GetHypervisor();
    // With QZC_AUTODISCONNECT, lets the hypervisor connection go once the
    // node carries the can-disconnect mark and no selection is pending; the
    // next selection or hypervisor query rebuilds it.  Gives the switch.
    bool AutoDisconnectFromHypervisorIfp();
    // Selects the hypervisor's monitor node for this engine's traffic (once).
    int StartMonitor();
    // The hypervisor connection as it is, without rebuilding it.
    Client GetHypervisorClient() const;
    // The node's own address for that transport; empty when not listening.
    Url GetUrl(ConnectionType type) const;
    // Whether c names this running node.
    bool Compare(const Client& c) const;
    // This node's own client id: (0xFFFFFF without hypervisor, else 0, id).
    std::uint64_t GetMySelfId() const;
    void LocalConnect(const Client& from, std::uint64_t value, LocalIPC& ipc, Engine* engine);

    // ---- Identity and state ----
    void SetNode(Node* node) { node_ = node; }
    Node* GetNode() const { return node_; }
    void SetContext(ContextImpl& context) { context_.store(&context); }
    ContextImpl* GetContext() const { return context_.load(); }
    Engine& GetEngine() const { return *engine_; }
    const NodeUid& GetUid() const { return engine_->GetUid(); }
    // The peer uid of the engine's client of that channel, or NodeUid::undefined.
    NodeUid GetPeerUid(const ChannelId& channel) const;
    bool IsStopped() const { return engine_->IsStopped(); }
    bool IsInsideCompute() const { return engine_->IsInsideCompute(); }
    bool IsComputeThread() const { return engine_->IsComputeThread(); }
    const std::string& GetPoolName() const { return name_; }
    // Copies taken under lock_: "setIdentifier" changes the identifier.
    std::string GetIdentifier() const;
    void SetIdentifier(const std::string& identifier);
    // The node's settings (the launching thread until started, then the compute thread).
    NodeSettings& GetSettings() { return settings_; }
    std::int32_t GetId() const { return id_.load(); }
    std::int32_t GetGeneration() const { return generation_.load(); }
    bool IsProvisioned() const { return provisioned_; }
    bool IsClosed() const { return closed_; }
    bool IsUsageEnabled() const { return usage_.load(); }
    std::string GetHypervisorUid() const;
    // A client id read from a hypervisor message, with the generation in bits 56-63.
    std::uint64_t ClientIdFrom(const JSON::JIStream& message) const;

    // ---- Control messages (QZNodeControl.cpp) ----
    int OnBinary(int type, const Client& from, const Binary& message, Channel& channel) override;
    int OnText(int type, const Client& from, const StringView& text, Channel& channel) override;
    int OnSubscribe(const StringView& topic) override;
    void StopPending(unsigned delayedTimeout) override;
    void HypervisorStopsNow() override;
    void HandleIdMsg(const JSON::JIStream& message);
    // Stores a delayed callable under id (run once by "callback").
    void AddDelayedCallable(std::uint64_t id, std::function<void()> callable);
    // Forgets a delayed callable that has not run.
    void EraseDelayedCallable(std::uint64_t id);

    // ---- Stop and errors (QZNodeStop.cpp) ----
    // S_OK, or S_FALSE when already stopped.  Any thread.
    int Stop();
    // Waits for the I/O thread; not on the node's own threads.  A callback
    // node whose program stopped stepping it before its close was handled
    // is closed here (its peers heard to go), on the thread that ends it.
    Node* Join();
    // The close of the node: pools, engine, peers and hypervisor heard to
    // go, once.  Compute thread (in callback mode, the program's).
    void HandleClose();
    void PublishError(const std::string& text) override;
    void PublishErrorWithoutLog(const std::string& text);
    void PublishError(const std::string& text, const char* source);
    // Published in this process only: the hypervisor is not told.
    void PublishErrorInProcess(const std::string& text);
    // A plain text message to the hypervisor; nothing without a hypervisor link.
    int SendToHypervisor(const Message& message);
    // Authentication checkpoint, subsystem and granting (NodeCheckpointHost).
    bool AuthenticationCheckpointStop(const Client& client, const Binary& message, Channel& channel) override;
    AuthenticationSubSystem* GetAuthenticationSubSystem() const { return checkpoint_->GetAuthenticationSubSystem(); }
    const Granting* GetGranting() const { return granting_.get(); }
    void SetGranting(std::unique_ptr<Granting> granting);

    // ---- Filled in by the other node concerns; defaults do nothing ----
    // Connection handshake (NodeHandshake).
    int OnConnectMessage(const Client& from, const JSON::JIStream& message, Channel& channel);
    int OnSetPoolMessage(const Client& from, const JSON::JIStream& message, Channel& channel);
    int OnAuthMessage(const Client& from, const JSON::JIStream& message, Channel& channel);
    int OnRegistryAnswer(const JSON::JIStream& message);
    int OnCheckAuthTimeout(const JSON::JIStream& message);
    int OnRegistryTimeout(const JSON::JIStream& message);
    // Answer to put in front of the hypervisor queue for a "setId" with credentials.
    int SendTicketIfCredentials(const Client& from, const JSON::JIStream& message, JSON::JOStream& answer);
    // Announces a peer to the application (log event, unused time-out
    // cleared, disconnection callback armed); the node's OnNodeConnect
    // result, 0 without node object.
    int OnNodeConnect(const Client& client, const ChannelId& channel, const ChannelInfos& infos);
    void ClientRemoved(const Client& client);
    void RejectClient(Client& client) override;
    bool IsUnused(const Client& client);
    // Messaging (NodeMessaging): sends, waits, emissions, calls, subscriptions.
    NodeMessaging& GetMessaging() { return messaging_; }
    int SendBinary(const NodeId& to, const Binary& message, const SendOptions& options) { return messaging_.SendBinary(to, message, options); }
    int SendBinaryAndWait(const NodeId& to, const Binary& message, const SendOptions& options) { return messaging_.SendBinaryAndWait(to, message, options); }
    int SendTextAndWait(const NodeId& to, const Message& message, const SendOptions& options) { return messaging_.SendTextAndWait(to, message, options); }
    int EmitBinary(const Message& key, const Binary& message, const EmitOptions& options) { return messaging_.EmitBinary(key, message, options); }
    int Call(const NodeId& to, const Binary& message, NodeMessaging::Callback callback, const SendOptions& options) { return messaging_.Call(to, message, std::move(callback), options); }
    int CallAndWait(const NodeId& to, const Binary& message, NodeMessaging::Callback callback, const SendOptions& options) { return messaging_.CallAndWait(to, message, std::move(callback), options); }
    bool PublishErrorIfInsideCompute(const char* name) { return messaging_.PublishErrorIfInsideCompute(name); }
    int AndWait(SignalerData& data) { return messaging_.AndWait(data); }
    ResultsImpl* CreateResults() { return messaging_.CreateResults(); }
    // Timers and disconnection (NodeTimers).
    NodeTimers& GetTimers() { return timers_; }
    std::uint64_t PushDelayedCallback(std::function<void()> callback, double delay) { return timers_.PushDelayedCallback(std::move(callback), delay); }
    void ClearDelayedCallback(std::uint64_t id) { timers_.ClearDelayedCallback(id); }
    void IO_ClientClosed(const Client& client) override { timers_.IO_ClientClosed(client); }
    // Pools (NodePools).
    void ClosePools();
    void MonitorPools();
    void StopPendingPools(unsigned delayedTimeout);
    bool HasPendingSelections();
    int OnSelectTimeout(const JSON::JIStream& message);
    void OnIdResolved(const JSON::JIStream& message, const Client& client);
    void OnIdFailed(const JSON::JIStream& message);

    // ---- Selection, pools and programs (NodeSelection, NodePools, NodePrograms) ----
    NodePoolImpl* GetNodePool(const std::string& name) { return pools_.GetNodePool(name); }
    NodePoolImpl* FindNodePool(const std::string& name) { return pools_.FindNodePool(name); }
    int Connect(const std::string& poolName, NodePool& pool) { return pools_.Connect(poolName, pool); }
    int ConnectNode(const Url& url, NodeId& out, const ConnectOptions& options);  // QZNodeConnect.cpp
    int SendBalancerConnect(const std::string& pool) { return pools_.SendBalancerConnect(pool); }
    int Select(NodePoolImpl& pool, NodeId& id, const SelectOptions& options) { return selection_.Select(pool, id, options); }
    void SetSelectTimeout(const std::string& pool, const Criterion& c) { selection_.SetSelectTimeout(pool, c); }
    void ClearSelectTimeout(const Criterion& criterion) { selection_.ClearSelectTimeout(criterion); }
    int SelectMyself(NodeId& id, const SelectOptions& options) { return selection_.SelectMyself(id, options); }
    int GetNodeId(const ChannelId& channel, NodeId& id) { return selection_.GetNodeId(channel, id); }
    NodeId GetNodeId(const Client& client) const;
    void CloseId(const Client& client, JSON::JOStream& message, bool weak) { selection_.CloseId(client, message, weak); }
    int Execute(const std::string& command, int flags, ExecutePriority priority, const std::string& output,
                const std::map<std::string, std::string>& environment, int* returnCode, std::atomic<int>* childPid) {
        return programs_.Execute(command, flags, priority, output, environment, returnCode, childPid);
    }
    void Monitor(const std::string& text, int rc) { programs_.Monitor(text, rc); }
    bool IsMonitorEnabled() const { return programs_.IsMonitorEnabled(); }
    void DeclareUsage(const std::string& usage, bool increment) { programs_.DeclareUsage(usage, increment); }
    void AddUsage(const std::string& usage) { programs_.AddUsage(usage); }
    // Hypervisor queries (NodeQueries).
    NodeQueries& GetQueries() { return queries_; }

private:
    friend class NodeControl;
    // Publishes "A node from pool ... " + text through the context; the
    // text as published.
    std::string PublishInProcess(const std::string& text, const char* source);
    // Drops the hypervisor connection for an unconnected client (0, -2).
    void DropHypervisor();
    // The hypervisor connection is gone (dropped or never made).
    bool HypervisorLinkDown() const;
    // The "listen!" description of a listener that exists.
    void DescribeListener(ConnectionType type, JSON::JOStream& answer) const;
    friend class NodeHandshake;

    // Guards the pools map, hypervisorUid_, the id and usage updates of
    // "setId" and callbacks_.  Never held while application code runs.
    mutable std::mutex lock_;
    std::string name_;
    NodeSettings settings_;         // launching thread until started, then the compute thread
    Client hypervisor_;             // id (0, -2); under lock_ (replaced at start and on "webAdded")
    std::string hypervisorUid_;     // under lock_
    std::atomic<std::int32_t> id_{-1};
    std::atomic<std::int32_t> generation_{0};
    mutable std::mutex lock2_;      // guards the listener pointers below and their TLS flags
    Outputs outputs_;
    ConnectorComposite connectors_;
    Engine* engine_;                // counted reference
    Node* node_ = nullptr;          // back pointer to the public object, or null
    std::atomic<ContextImpl*> context_{nullptr};  // null until started
    // Listeners: made on the launching or compute thread, deleted after the I/O thread ended.
    std::unique_ptr<ShmConnector> shmConnector_;
    std::unique_ptr<SocketConnector> socketConnector_;
    std::unique_ptr<WebSocketConnector> webSocketConnector_;
    bool socketTls_ = false;
    bool webSocketTls_ = false;
    std::thread ioThread_;
    std::unique_ptr<Granting> granting_;
    std::unique_ptr<std::map<std::uint64_t, std::function<void()>>> callbacks_;  // under lock_
    std::atomic<bool> usage_{true};
    bool selfRegistered_ = false;   // set at launch, read by Join
    bool closed_ = false;           // compute thread
    bool provisioned_ = false;      // launching thread, then read-only
    std::atomic<bool> autoDisconnected_{false};
    bool logErrors_;
    std::atomic<bool> stopRequested_{false};
    std::mutex joinLock_;           // serialises Join
    std::mutex reconnectLock_;      // serialises the rebuilding of the hypervisor link (any thread)
    std::atomic<ContextImpl*> errorContext_{nullptr};  // set when a start begins: where errors go

    // ---- Members of the other node concerns (one line each) ----
    NodeSelection selection_{*this};
    NodePools pools_{*this};
    NodePrograms programs_{*this};
    NodeQueries queries_{*this};
    std::unique_ptr<NodeCheckpointHost> checkpoint_ = std::make_unique<NodeCheckpointHost>(*this);  // compute thread
    std::unique_ptr<NodeHandshake> handshake_ = std::make_unique<NodeHandshake>(*this);
    NodeMessaging messaging_{*this};
    NodeTimers timers_{*this};
};

}  // namespace QZ

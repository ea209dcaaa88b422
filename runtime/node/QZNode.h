// The base class of every node: application code derives from it, overrides
// the callbacks it needs and hands it to a NodesLauncher.  A thin handle that
// owns its NodeImpl, which does all the work.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/ids/QZNodeUid.h"
#include "foundation/ids/QZUrl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZConnectOptions.h"
#include "runtime/node/QZConnectionType.h"
#include "runtime/node/QZNodeSettings.h"
#include "runtime/node/QZSendOptions.h"
#include "zulsys/ZULUnicodeString.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Channel;
class ChannelId;
class ChannelInfos;
class ExecuteOptions;
class Message;
class NodeId;
class NodeImpl;
class NodePool;
class SelectOptions;

// The delay a stopping side announced in its stop message.
struct StoppingInfos {
    std::uint32_t delayedTimeout = 0;
};

// The hypervisor's notice that this process passed its soft memory limit.
struct MessageSoftMemoryLimitReached {
    MessageSoftMemoryLimitReached() = default;
    // Reads "pid", "mem" and "limit".
    explicit MessageSoftMemoryLimitReached(const JSON::JIStream& message);
    MessageSoftMemoryLimitReached(std::int32_t pid, std::uint64_t mem, std::uint64_t limit)
        : pid(pid), mem(mem), limit(limit) {}
    // The hypervisor's side: key with value (a string) when key is not
    // empty, then "pid", "mem" and "limit".
    void ToJos(const char* key, const char* value, JSON::JOStream& out) const;
    std::int32_t pid = 0;
    std::uint64_t mem = 0;
    std::uint64_t limit = 0;
};

// The callbacks run on the node's compute thread unless said otherwise; the
// other operations may be called from any thread.
class Node {
public:
    // A name that is empty or begins with "qz." (reserved for the framework's
    // own nodes) gives a node that is stopped at once and never runs.
    explicit Node(const ZULUnicodeString& poolName);
    explicit Node(const char* poolName);
    Node(const ZULUnicodeString& poolName, const NodeSettings& settings);
    Node(const char* poolName, const NodeSettings& settings);
    // Wraps (and owns) an implementation that framework code created.
    explicit Node(NodeImpl& impl);
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Callbacks, in this order.
    // A message of a peer node; the result goes back to the engine.
    virtual int OnBinary(const Binary& message, Channel& channel);
    // Default: the bytes as a ZULUnicodeString to the other OnText.
    virtual int OnText(const StringView& message, Channel& channel);
    virtual int OnText(const ZULUnicodeString& message, Channel& channel);
    // Once, on the first "setId"; without hypervisor at start-up, on the starting thread.
    virtual void OnHypervisorConnect();
    virtual void OnHypervisorDisconnect();
    // Default: stops the node and passes the result of Stop on.
    virtual int OnHypervisorStopping(const StoppingInfos& infos);
    // A peer connection is established; E_NOTIMPL counts as acceptance.
    virtual int OnNodeConnect(const ChannelId& channel, const ChannelInfos& infos);
    virtual void OnNodeDisconnect(const ChannelId& channel);
    virtual void OnNodeStopping(const ChannelId& peer, const StoppingInfos& infos);
    // Non-zero accepts a peer's subscription to topic.
    virtual int OnSubscribe(const StringView& topic);
    virtual void OnSoftMemoryLimitReached(const MessageSoftMemoryLimitReached& notice);
    // Deletes the implementation.
    virtual ~Node();

    // Identity and state.
    const NodeUid& GetUid() const;
    // The node uid of the peer behind channel; NodeUid::undefined when the
    // peer is unknown or did not present one.
    NodeUid GetPeerUid(const ChannelId& channel) const;
    ZULUnicodeString GetPoolName() const;
    ZULUnicodeString GetIdentifier() const;
    Url GetUrl(ConnectionType type) const;
    bool IsStopped() const;
    bool IsInsideCompute() const;
    bool IsComputeThread() const;

    // S_OK, or S_FALSE when the node was already stopped.
    int Stop();

    // ---- Peers.  Any thread.
    // Binds pool to the named pool of peer nodes of this node's hypervisor.
    // E_FAIL, pool untouched, for an empty name, a name beginning with "qz."
    // (the framework's own pools) or a stopped node.
    int Connect(const ZULUnicodeString& poolName, NodePool& pool);
    int Connect(const char* poolName, NodePool& pool);
    // Connects directly to the node at url; out is pending until the peer accepts (connected) or not (closed).
    int ConnectNode(const Url& url, NodeId& out, const ConnectOptions& options = ConnectOptions());
    // A handle on this node itself (through its own pool with a hypervisor,
    // in-process without); the second form selects on behalf of that user.
    int SelectMyself(NodeId& id, const SelectOptions& options);
    int SelectMyself(NodeId& id, const ChannelInfos& onBehalf);
    // A handle on the peer behind channel (typically the sender of a message
    // being handled); E_FAIL when that peer is gone or belongs to no pool.
    int GetNodeId(const ChannelId& channel, NodeId& id);

    // ---- Programs.  Each runs the command line (UTF-8) through the node's
    // context: Execute without waiting, ExecuteAndWait until it has ended.
    // The forms without options use the default ones.
    int Execute(const ZULUnicodeString& commandLine);
    int Execute(const ZULUnicodeString& commandLine, const ExecuteOptions& options);
    int ExecuteAndWait(const ZULUnicodeString& commandLine);
    int ExecuteAndWait(const ZULUnicodeString& commandLine, const ExecuteOptions& options);

    // ---- Messaging: any thread.  The waiting forms block the calling thread
    // until every answer was handled by the callbacks (E_ABORT once their
    // time-out in ms passed) and are refused (E_FAIL) on the compute thread.
    int SendBinary(const NodeId& to, const Binary& message, const SendOptions& options = SendOptions());
    int SendText(const NodeId& to, const Message& message, const SendOptions& options = SendOptions());
    int SendBinaryAndWait(const NodeId& to, const Binary& message, const SendOptions& options = SendOptions());
    int SendTextAndWait(const NodeId& to, const Message& message, const SendOptions& options = SendOptions());
    int SendBinaryAndWaitWithTimeout(const NodeId& to, const Binary& message, int timeoutMs);
    int SendTextAndWaitWithTimeout(const NodeId& to, const Message& message, int timeoutMs);
    int SendBinaryWithInterrupt(const NodeId& to, const Binary& message, Interruption& interruption);
    int SendTextWithInterrupt(const NodeId& to, const Message& message, Interruption& interruption);
    int SendBinaryOnDisconnection(const NodeId& to, const Binary& message, const SendOptions& options = SendOptions());
    int SendTextOnDisconnection(const NodeId& to, const Message& message, const SendOptions& options = SendOptions());
    int EmitBinary(const Message& key, const Binary& message, const EmitOptions& options = EmitOptions());
    int EmitText(const Message& key, const Message& message, const EmitOptions& options = EmitOptions());
    int EmitBinaryAndWait(const Message& key, const Binary& message, const EmitOptions& options = EmitOptions());
    int EmitTextAndWait(const Message& key, const Message& message, const EmitOptions& options = EmitOptions());
    int Subscribe(const NodeId& to, const Message& key, const TraceContext& trace = TraceContext::none);
    int Unsubscribe(const NodeId& to, const Message& key, const TraceContext& trace = TraceContext::none);
    int Call(const NodeId& to, const Binary& message, std::function<int(const Message&, Channel&)> callback,
             const SendOptions& options = SendOptions());
    int CallAndWait(const NodeId& to, const Binary& message, std::function<int(const Message&, Channel&)> callback,
                    const SendOptions& options = SendOptions());
    // Runs callback once on the compute thread after delay seconds; its id (never 0).
    std::uint64_t PushDelayedCallback(std::function<void()> callback, double delay);
    void ClearDelayedCallback(std::uint64_t id);
    // Questions to the hypervisor (NodeQueries), each waiting at most 10 s.
    int GetNbHypervisors();
    // Whether the hypervisor can provision the pool for the options'
    // criterion; false without asking for on-behalf options over a link that
    // cannot carry them (not a WebSocket).
    bool IsPoolProvisionable(const char* poolName, const SelectOptions& options);
    // IsPoolProvisionable with a default criterion, for the node itself.
    bool IsPoolSelectable(const char* poolName);
    bool IsPoolDistant(const char* poolName, std::string& out);

    friend NodeImpl* getImpl(const Node& node) { return node.impl_; }

private:
    NodeImpl* impl_;  // owned
};

// Destroys a node through its virtual destructor (launchers and contexts own launched nodes).
void deleteNode(const Node& node);

// A node started later, by NodesLauncher::Unblock.
class BlockedNode : public Node {
public:
    using Node::Node;
};

// A node whose engine runs without compute thread: its program processes the
// node's inputs itself, one per Callback call, on its own thread.
class CallbackNode : public Node {
public:
    using Node::Node;
    CallbackResult Callback();
};

}  // namespace QZ

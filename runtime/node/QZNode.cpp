/*
 * Forwards the public node interface to a NodeImpl that each node owns, and gives the overridable
 * callbacks their default behaviour. Constructors create or adopt the implementation and then link
 * it back to the node with SetNode, and the destructor deletes it. Pool names from application
 * code pass a check first, both when a node is made and when it connects. Launching processes goes
 * through the execute options, and questions about pools and hypervisors go through the
 * implementation's queries object.
 */
#include "runtime/node/QZNode.h"

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/pools/QZSelectOptions.h"
#include "runtime/process/QZExecuteOptions.h"

namespace QZ {
namespace {

// Names application code may not use: the empty one, and those with the
// prefix "qz.", which is the framework's own.
bool refusedName(const std::string& name) { return name.empty() || name.compare(0, 3, "qz.") == 0; }

// A constructor cannot return an error, so a refused name gives a node that is already stopped.
// The prefix test is case-sensitive and includes the dot: "qz.local" is refused, "qz" is accepted.
NodeImpl* makeImpl(const std::string& name, const NodeSettings& settings) {
    auto* impl = new NodeImpl(name, settings, true);
    // Such a node never runs.
    if (refusedName(name)) impl->Stop();
    return impl;
}

// A refused name fails before the implementation or the pool is touched.
int connectPool(NodeImpl& impl, const std::string& name, NodePool& pool) {
    return refusedName(name) ? E_FAIL : impl.Connect(name, pool);
}

}  // namespace

MessageSoftMemoryLimitReached::MessageSoftMemoryLimitReached(const JSON::JIStream& message)
    : pid(message.ReadInt32("pid")), mem(message.ReadUint64("mem")), limit(message.ReadUint64("limit")) {}

Node::Node(const ZULUnicodeString& poolName) : Node(poolName, NodeSettings()) {}
Node::Node(const char* poolName) : Node(poolName, NodeSettings()) {}
Node::Node(const ZULUnicodeString& poolName, const NodeSettings& settings)
    : impl_(makeImpl(toStd(poolName), settings)) {
    impl_->SetNode(this);
}

// Uses the same three field names that the constructor reads, so a message can be written and read
// back. The leading pair lets the caller tag the object; a null or empty key leaves it out.
void MessageSoftMemoryLimitReached::ToJos(const char* key, const char* value, JSON::JOStream& out) const {
    if (key && *key) out.Add(key, value);
    out.Add("pid", pid);
    out.Add("mem", mem);
    out.Add("limit", limit);
}
// A null name is treated as empty, and so yields a stopped node.
Node::Node(const char* poolName, const NodeSettings& settings) : impl_(makeImpl(poolName ? poolName : "", settings)) {
    impl_->SetNode(this);
}
// Takes ownership of impl, which must come from new because the destructor deletes it. No name
// check happens here, which lets framework nodes use the "qz." prefix.
Node::Node(NodeImpl& impl) : impl_(&impl) { impl_->SetNode(this); }

// By now the derived part is already destroyed. A derived class whose callbacks may still run has
// to stop and join in its own destructor, as CredentialsNode does.
Node::~Node() { delete impl_; }

int Node::OnBinary(const Binary&, Channel&) { return E_NOTIMPL; }
// Passes the text on to the ZULUnicodeString overload, so a node may override either one;
// overriding this one avoids the conversion.
int Node::OnText(const StringView& message, Channel& channel) {
    return OnText(ZULUnicodeString(message.Data(), message.Size()), channel);
}
int Node::OnText(const ZULUnicodeString&, Channel&) { return E_NOTIMPL; }
void Node::OnHypervisorConnect() {}
void Node::OnHypervisorDisconnect() {}
// Unless overridden, a node stops together with its hypervisor.
int Node::OnHypervisorStopping(const StoppingInfos&) { return Stop(); }
int Node::OnNodeConnect(const ChannelId&, const ChannelInfos&) { return E_NOTIMPL; }
void Node::OnNodeDisconnect(const ChannelId&) {}
void Node::OnNodeStopping(const ChannelId&, const StoppingInfos&) {}
int Node::OnSubscribe(const StringView&) { return 1; }
void Node::OnSoftMemoryLimitReached(const MessageSoftMemoryLimitReached&) {}

const NodeUid& Node::GetUid() const { return impl_->GetUid(); }
NodeUid Node::GetPeerUid(const ChannelId& channel) const { return impl_->GetPeerUid(channel); }
ZULUnicodeString Node::GetPoolName() const { return toString(impl_->GetPoolName()); }
ZULUnicodeString Node::GetIdentifier() const { return toString(impl_->GetIdentifier()); }
Url Node::GetUrl(ConnectionType type) const { return impl_->GetUrl(type); }
bool Node::IsStopped() const { return impl_->IsStopped(); }
bool Node::IsInsideCompute() const { return impl_->IsInsideCompute(); }
bool Node::IsComputeThread() const { return impl_->IsComputeThread(); }
int Node::Stop() { return impl_->Stop(); }

// The node must have been made with new, and the reference is dangling once this returns.
void deleteNode(const Node& node) { delete &node; }

CallbackResult CallbackNode::Callback() { return getImpl(*this)->Callback(); }

int Node::Connect(const ZULUnicodeString& poolName, NodePool& pool) { return connectPool(*impl_, toStd(poolName), pool); }
int Node::Connect(const char* poolName, NodePool& pool) { return connectPool(*impl_, poolName ? poolName : "", pool); }
int Node::SelectMyself(NodeId& id, const SelectOptions& options) { return impl_->SelectMyself(id, options); }
int Node::SelectMyself(NodeId& id, const ChannelInfos& onBehalf) {
    // An empty criterion leaves the on-behalf user as the one option given.
    return impl_->SelectMyself(id, SelectOptions(Criterion(), onBehalf));
}
int Node::GetNodeId(const ChannelId& channel, NodeId& id) { return impl_->GetNodeId(channel, id); }

int Node::Execute(const ZULUnicodeString& commandLine) { return Execute(commandLine, ExecuteOptions()); }
int Node::Execute(const ZULUnicodeString& commandLine, const ExecuteOptions& options) {
    // The options object does the launching, with this node's implementation as the one that asks.
    return options.Execute(*impl_, toStd(commandLine));
}
int Node::ExecuteAndWait(const ZULUnicodeString& commandLine) { return ExecuteAndWait(commandLine, ExecuteOptions()); }
int Node::ExecuteAndWait(const ZULUnicodeString& commandLine, const ExecuteOptions& options) {
    return options.ExecuteAndWait(*impl_, toStd(commandLine));
}

int Node::GetNbHypervisors() { return impl_->GetQueries().GetNbHypervisors(); }
bool Node::IsPoolProvisionable(const char* poolName, const SelectOptions& options) {
    return impl_->GetQueries().IsPoolProvisionable(poolName ? poolName : "", options);
}
// Same question as IsPoolProvisionable with default options, including its handling of a null
// name.
bool Node::IsPoolSelectable(const char* poolName) { return IsPoolProvisionable(poolName, SelectOptions()); }
bool Node::IsPoolDistant(const char* poolName, std::string& out) { return impl_->GetQueries().IsPoolDistant(poolName ? poolName : "", out); }

}  // namespace QZ

/*
 * Holds one node's identity, settings, engine, connectors and delayed callables, and routes
 * incoming messages to the objects that handle them. The handshake messages go to handshake_ and
 * the selection messages to pools_, while a removed client passes through both. Strings and
 * clients read by other threads are copied out under lock_, whereas the generation, the context
 * pointer and the node id are loaded without it. Teardown has a fixed order: the I/O thread ends
 * first, then the engine closes, and only then are the connectors and callables dropped.
 */
#include "runtime/node/QZNodeImpl.h"

#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/channels/QZChannelId.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZGranting.h"
#include "runtime/node/QZNode.h"
#include "runtime/transport/QZShm.h"
#include "runtime/transport/QZSocketConnector.h"

namespace QZ {
namespace {

// A name shorter than the prefix, even an empty one, is simply not reserved: compare clamps the
// length, so "qz" is tested whole against "qz." and differs.
bool reservedName(const std::string& name) { return name.compare(0, 3, "qz.") == 0; }

}  // namespace

NodeImpl::NodeImpl(const std::string& name) : NodeImpl(name, NodeSettings(), true) {}

// The engine receives connectors_ and outputs_ from this object, so both must stay usable until it
// is released. Its third argument is false for names starting with "qz.". logErrors_ is also
// decided by prefix, so "qz.local.logger2" turns it off too.
NodeImpl::NodeImpl(const std::string& name, const NodeSettings& settings, bool holdOutputs)
    : name_(name),
      settings_(settings),
      hypervisor_(ClientId::From(0, -2), nullptr),
      outputs_(holdOutputs),
      engine_(new Engine(connectors_, outputs_, !reservedName(name), name)),
      logErrors_(name.compare(0, 15, "qz.local.logger") != 0) {}

NodeImpl::~NodeImpl() {
    // An owner that never joined (a failed or abandoned launch): end the
    // threads before anything they use goes away.
    if (ioThread_.joinable()) {
        Stop();
        // The last owner may let go on the I/O thread itself. A thread cannot join itself, and
        // destroying a std::thread that is still joinable terminates the process, hence the
        // detach.
        if (ioThread_.get_id() == std::this_thread::get_id())
            ioThread_.detach();
        else
            ioThread_.join();
    }
    // The public node is being destroyed: its callbacks are no longer called.
    engine_->Close(nullptr);
    webSocketConnector_.reset();
    socketConnector_.reset();
    shmConnector_.reset();
    granting_.reset();
    engine_->Release();
    // Callables still waiting are destroyed here without being run.
    callbacks_.reset();
}

std::string NodeImpl::GetIdentifier() const {
    std::lock_guard<std::mutex> g(lock_);
    return settings_.GetIdentifier();
}

void NodeImpl::SetIdentifier(const std::string& identifier) {
    std::lock_guard<std::mutex> g(lock_);
    settings_.SetIdentifier(identifier.c_str());
}

std::string NodeImpl::GetHypervisorUid() const {
    std::lock_guard<std::mutex> g(lock_);
    return hypervisorUid_;
}

Client NodeImpl::GetHypervisorClient() const {
    std::lock_guard<std::mutex> g(lock_);
    return hypervisor_;
}

// Only the low 8 bits of the generation are kept, in bits 56-63: generation 258 gives 2, so
// 0x0200000000000000 is OR-ed into the id, and the values repeat after 256 generations.
std::uint64_t NodeImpl::ClientIdFrom(const JSON::JIStream& message) const {
    return ClientId::From(message) | (static_cast<std::uint64_t>(generation_.load() & 0xFF) << 56);
}

NodeUid NodeImpl::GetPeerUid(const ChannelId& channel) const {
    const std::optional<NodeUid> peer = engine_->GetClients().Find(channel)->GetPeerUid();
    return peer ? *peer : NodeUid::undefined;
}

// Computed on each call, so it follows changes of the context and of id_. Without a context the
// hypervisor part is 0, as for a node that has a hypervisor.
std::uint64_t NodeImpl::GetMySelfId() const {
    const ContextImpl* context = context_.load();
    const int hypervisorId = context && context->NoHypervisor() ? 0xFFFFFF : 0;
    return ClientId::From(hypervisorId, id_.load());
}

// Once the engine is stopped no client matches, not even one carrying the node's own id.
bool NodeImpl::Compare(const Client& c) const {
    if (engine_->IsStopped()) return false;
    return c->Get() == GetMySelfId();
}

// The map is created on first use, so a null callbacks_ means nothing was ever added. A second
// callable under the same id replaces the first.
void NodeImpl::AddDelayedCallable(std::uint64_t id, std::function<void()> callable) {
    std::lock_guard<std::mutex> g(lock_);
    if (!callbacks_) callbacks_ = std::make_unique<std::map<std::uint64_t, std::function<void()>>>();
    (*callbacks_)[id] = std::move(callable);
}

void NodeImpl::EraseDelayedCallable(std::uint64_t id) {
    std::function<void()> gone;  // destroyed outside the lock: it may hold anything
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!callbacks_) return;
        auto it = callbacks_->find(id);
        if (it == callbacks_->end()) return;
        // Moved out before the erase, so that what the callable captured is destroyed with gone,
        // after the lock is released. A captured destructor that calls back into this node would
        // otherwise block on lock_.
        gone = std::move(it->second);
        callbacks_->erase(it);
    }
}

// ---- Defaults of the other node concerns: each replaced by its owner ----

// In-process connection of a peer (engine in-process connect).
void NodeImpl::LocalConnect(const Client& from, std::uint64_t value, LocalIPC& ipc, Engine* engine) {
    engine_->LocalConnect(from, value, ipc, engine);
}

// Connection handshake.
int NodeImpl::OnConnectMessage(const Client& from, const JSON::JIStream& message, Channel& channel) { return handshake_->HandleConnectMsg(from, message, channel); }
int NodeImpl::OnSetPoolMessage(const Client& from, const JSON::JIStream& message, Channel& channel) { return handshake_->HandleSetPool(from, message, channel); }
int NodeImpl::OnAuthMessage(const Client& from, const JSON::JIStream& message, Channel&) { return handshake_->HandleAuth(from, message); }
int NodeImpl::OnRegistryAnswer(const JSON::JIStream& message) { return handshake_->HandleRegistryAnswer(message); }
int NodeImpl::OnCheckAuthTimeout(const JSON::JIStream& message) { return handshake_->HandleCheckAuthTimeout(message); }
int NodeImpl::OnRegistryTimeout(const JSON::JIStream& message) { return handshake_->HandleRegistryTimeout(message); }
// The callback passed on is empty, so callers on this path supply no ticket source of their own.
int NodeImpl::SendTicketIfCredentials(const Client& from, const JSON::JIStream& message, JSON::JOStream& answer) { return handshake_->SendTicketIfCredentials(from, message, answer, NodeHandshake::TicketCallback()); }
int NodeImpl::OnNodeConnect(const Client& client, const ChannelId& channel, const ChannelInfos& infos) {
    return handshake_->OnNodeConnect(client, channel, infos);
}
// The pools hear of the removal second, when the handshake has already finished its part.
void NodeImpl::ClientRemoved(const Client& client) {
    handshake_->ClientRemoved(client);
    pools_.ClientRemoved(client);
}
// No reason is given, so the peer's "clientRejected" carries none. The result is dropped, so a
// caller cannot tell that the peer had been rejected before.
void NodeImpl::RejectClient(Client& client) { NodeHandshake::RejectClient(client, *engine_, nullptr); }
bool NodeImpl::IsUnused(const Client& client) { return handshake_->IsUnused(client); }

// Pools.
void NodeImpl::ClosePools() { pools_.Close(); }
// The pool calls take no lock here; any guarding has to come from pools_ or from the calling
// thread.
void NodeImpl::MonitorPools() { pools_.Monitor(); }
void NodeImpl::StopPendingPools(unsigned delayedTimeout) { pools_.StopPending(delayedTimeout); }
bool NodeImpl::HasPendingSelections() { return pools_.HasPending(); }
int NodeImpl::OnSelectTimeout(const JSON::JIStream& message) { return pools_.OnSelectTimeout(message); }
void NodeImpl::OnIdResolved(const JSON::JIStream& message, const Client& client) { pools_.OnIdResolved(message, client); }
void NodeImpl::OnIdFailed(const JSON::JIStream& message) { pools_.OnIdFailed(message); }

}  // namespace QZ

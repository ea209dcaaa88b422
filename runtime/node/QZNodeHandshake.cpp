/*
 * Takes a node connection from its first message to its removal, including the credentials
 * exchanged on the way. On the connecting side HandleConnectMsg opens the transport, sends
 * "setPool" and files the client, while Abandon clears up an attempt that fails. On the accepting
 * side HandleSetPool files the connection and returns the "id!" that completes the other side's
 * selection. Between them "auth?" carries the original "setPool" out and HandleAuth sends it back
 * with a ticket, but for peers only on connections recorded in opened_, a set guarded by
 * openedMutex_. The user and tenant limits in settings_ apply to both sides and may be fixed by
 * the first record that passes.
 */
#include "runtime/node/QZNodeHandshake.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "foundation/QZResult.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/logging/QZLog.h"
#include "foundation/platform/QZClock.h"
#include "runtime/auth/QZAuthenticationSettings.h"
#include "runtime/auth/QZAuthenticationSubSystem.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZChannelId.h"
#include "runtime/channels/QZClient.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZFlags.h"
#include "runtime/engine/QZInputs.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZGranting.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeCheckpoint.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodeSettings.h"
#include "runtime/node/QZUniqueName.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZNodePoolImpl.h"
#include "runtime/transport/QZLocalIPC.h"

namespace QZ {

namespace {

std::uint64_t clientIdOf(const JSON::JIStream& json) { return ClientId::From(json); }

// The length is tested first because the subtraction is unsigned: for "ab" and the tail ":-1", 2 -
// 3 would wrap to a huge position.
bool endsWith(const std::string& text, const char* tail) {
    const std::string t(tail);
    return text.size() >= t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
}

}  // namespace

ConnectRequest ConnectRequest::Read(const JSON::JIStream& message, int generation) {
    ConnectRequest r;
    // The generation fills the top byte of the id. The cast to eight bits comes before the
    // widening, so 258 becomes 0x02 and -1 becomes 0xFF, and neither spills into the lower 56
    // bits.
    r.clientId = clientIdOf(message) | (static_cast<std::uint64_t>(static_cast<std::uint8_t>(generation)) << 56);
    r.pool = message.ReadStringView("pool").ToString();
    r.type = message.ReadInteger("type");  // missing: 0, in-process
    r.name = clientIdOf(message.ReadObject("name"));
    if (message.Exist("ctxName")) r.ctxName = clientIdOf(message.ReadObject("ctxName"));
    r.shm = message.ReadUnsigned("shm");
    r.ip = message.ReadStringView("ip").ToString();
    r.port = message.ReadInteger("port");
    r.ssl = message.ReadBoolean("ssl");
    r.url = message.ReadStringView("url").ToString();
    // The optional objects stay empty unless the message has them. Later steps test replyId and
    // onBehalf for presence, so an absent one must not be filled with an empty object.
    if (message.Exist("replyId")) r.replyId = message.ReadObject("replyId");
    if (message.Exist("onBehalf")) r.onBehalf = message.ReadObject("onBehalf");
    r.hasCredentials = message.Exist("credentials");
    return r;
}

// Tells from the request alone whether an attempt makes sense. A socket needs a port of at least
// 1, so port 0 fails, and a web address ending in ":-1" has no usable port. On false,
// HandleConnectMsg skips Open and goes to Abandon.
bool ConnectRequest::CanAttempt() const {
    switch (type) {
        case 0:
        case 1:
            return true;
        case 2:
            return port >= 1;
        case 3:
            return !endsWith(url, ":-1");
        default:
            return false;
    }
}

// Does not set node_, so an object built this way serves for the limits check and the message
// builders, not for the handlers that go through the node.
NodeHandshake::NodeHandshake(NodeSettings& settings, Publish publish)
    : settings_(settings), publish_(std::move(publish)) {}

// The lambda keeps a reference to the node, which must therefore outlive this object.
NodeHandshake::NodeHandshake(NodeImpl& node)
    : settings_(node.GetSettings()), publish_([&node](const std::string& text) { node.PublishError(text); }),
      node_(&node) {}

// ---- Connecting side ----

int NodeHandshake::HandleConnectMsg(const Client& from, const JSON::JIStream& message, Channel&) {
    // Only the hypervisor and the node itself may make this node connect.
    if (!from->IsInternal() && !from->IsHypervisor()) return 0;
    NodeImpl& node = *node_;
    Engine& engine = node.GetEngine();
    const ConnectRequest request = ConnectRequest::Read(message, node.GetGeneration());
    {
        // A repeated "connect!" for a connection that is still open is ignored. A closed record
        // with the same id does not stand in the way of a new attempt.
        const Client existing = engine.FindClient(request.clientId);
        if (existing->IsValid() && !existing->IsClosed()) return 0;
    }
    NodePoolImpl* pool = node.GetNodePool(request.pool);
    if (!pool) return 0;

    // The selection this connection completes allows it what is left of its
    // time-out: a chosen node that died or never accepts does not hold this
    // thread, and the selection, past it.
    double maxWait = -1.0;
    if (request.replyId) {
        // With a deadline of 100.0 at time 97.5, 2.5 seconds remain. Past the deadline the result
        // is held at 0, since a negative value stands for no deadline here. Open passes the wait
        // to the shared-memory connection alone.
        if (const double deadline = pool->GetDeadline(Constraint::UnSerialize(*request.replyId)); deadline > 0)
            maxWait = std::max(0.0, deadline - getCurrentTime());
    }
    Client c = request.CanAttempt() ? Open(request, pool->GetName(), maxWait) : Client();
    // Read once, before PreSetClient below can touch the selection, so that "canDisconnect",
    // "noCallback" and the call of OnNodeConnect rest on the same answer.
    const bool pending = pool->HasPending();
    const UniqueName name = UniqueName::From(message);
    if (!c->IsValid()) {
        Abandon(request, c, name, *pool);
        return 0;
    }
    c->Set(request.clientId, name, node.GetUid());
    {
        // The id is recorded before "setPool" is queued. The peer may answer that message with
        // "auth?", which HandleAuth refuses for an id that is not in the set.
        std::lock_guard<std::mutex> lock(openedMutex_);
        opened_.insert(request.clientId);
    }

    // Introduces this node to the peer: the pool is the node's own name, not the pool of the
    // request, and the id is the one the request gave under "name".
    JSON::JOStream setPool =
        MakeSetPool(node.GetPoolName(), message.ReadStringView("uniqueName").ToString(), request.name);
    if (request.type == 3) {
        JSON::JOStream ticket;
        // When the "connect!" brought credentials, the ticket travels inside the "setPool" itself.
        // A result of 0 means that there is none to send, and the introduction goes out without
        // it.
        if (SendTicketIfCredentials(c, message, ticket, TicketCallback()) == 1) setPool.Add("subMessage", ticket);
        // Reached for a web connection that completes a selection. The peer's HandleSetPool reacts
        // to "canDisconnect" by reporting "webAdded" to its own hypervisor.
        if (settings_.CanDisconnectFromHypervisor() && pending) {
            node.autoDisconnected_.store(true);
            setPool.Add("canDisconnect", true);
        }
    } else if (request.onBehalf) {
        // The user this connection is made for must pass this node's limits;
        // otherwise the connection is not made at all.
        ConnectionInfos* record = OnBehalfRecord(*request.onBehalf);
        if (!record) {
            publish_("refuses to connect to the node from pool '" + pool->GetName() + "' on behalf of that user");
            Abandon(request, c, name, *pool);
            return 0;
        }
        c->Grant(record);
        setPool.Add("onBehalf", JSON::JOStream(*request.onBehalf));
    }
    if (request.replyId) {
        // The peer gets the reply id so that it can send it back as "id!". The client is tied to
        // the same selection here, before that reply can arrive, and the delayed check is set for
        // the case in which it does not.
        setPool.Add("replyId", JSON::JOStream(*request.replyId));
        pool->PreSetClient(c, Constraint::UnSerialize(*request.replyId), name);
        JSON::JOStream check;
        check.Add("_", "delayedCheckReplyId");
        name.Serialize(check);
        // Keyed by the connection, so that the checks of connections made
        // close together do not replace one another.
        engine.AddDelayedEvent("delayedCheckReplyId", request.clientId, Input::CreateInternalImmediate(check.ToMessage()),
                               getCurrentTime() + kReplyIdCheckDelay);
    }
    // The hypervisor asked for this connection on its own when no selection
    // waits for it: this side then announces the peer.
    if (!pending) setPool.Add("noCallback", true);
    // "setPool" is queued before the application hears of the peer, so that
    // whatever it sends from OnNodeConnect follows the introduction.
    engine.PushOutput(c, toHeader(false, 2), setPool.ToMessage());
    // The client joins the pool after the transport is open and the on-behalf user has passed, so
    // the earlier returns to Abandon come before this step.
    pool->Add(c);
    engine.PushMessage(request.clientId, c, *pool);
    // A connection that no selection waits for is announced here; "noCallback" has told the peer
    // not to announce it on its side. Without a record the application gets ChannelInfos::none.
    if (!pending && node.GetNode()) {
        const ConnectionInfos* record = c->GetConnectionInfos();
        OnNodeConnect(c, ChannelId(&engine, c->Get(), c->GetChannelUid(), c->GetSerial()),
                      record ? ChannelInfos(*record) : ChannelInfos::none);
    }
    node.AutoDisconnectFromHypervisorIfp();
    return 0;
}

// Returns an invalid client when the connection fails. The shared-memory, socket and web cases
// publish the reason, while the in-process case fails without a message.
Client NodeHandshake::Open(const ConnectRequest& request, const std::string& poolName, double maxWaitSeconds) {
    NodeImpl& node = *node_;
    Engine& engine = node.GetEngine();
    switch (request.type) {
        case 0: {
            ContextImpl* context = node.GetContext();
            if (!context) return Client();
            // Without a hypervisor the target is found by its context name, which ConnectNode puts
            // into "ctxName"; otherwise the client id names it.
            const std::uint64_t target = context->NoHypervisor() ? request.ctxName : request.clientId;
            auto* ipc = new LocalIPC();
            Client c(request.clientId, ipc);
            if (target == node.GetMySelfId()) {
                ipc->SetFrom(&engine, c);  // the node reaches itself
            } else if (!context->LocalConnect(c, target, request.name, *ipc, &engine)) {
                return Client();  // c owns the transport and frees it
            }
            // The in-process client is built here rather than by an engine call, so it has to be
            // added to the engine's clients by hand. This happens after the link is made, and a
            // failed link leaves no entry.
            engine.GetClients().Add(c);
            engine.SetWorking();
            return c;
        }
        case 1: {
            Client c = engine.ShmConnect(request.clientId, request.shm, maxWaitSeconds);
            if (!c->IsValid()) publish_("can't connect to the node from pool '" + poolName + "' via shared memory");
            return c;
        }
        case 2: {
            Client c = engine.Connect(request.clientId, request.ip, request.port, request.ssl);
            if (!c->IsValid())
                publish_("can't connect to the node from pool '" + poolName + "' on " + request.ip + ":" +
                         std::to_string(request.port));
            return c;
        }
        case 3: {
            Client c = engine.WebConnect(request.clientId, request.url, settings_);
            if (!c->IsValid()) {
                publish_("can't connect to the node from pool '" + poolName + "' on " + request.url);
                return c;
            }
            const std::string& tenant = settings_.GetTenant();
            if (!tenant.empty()) {
                const std::string forwarded = ConnectionInfos::TenantId(StringView(c->GetIP()));
                if (forwarded != tenant)
                    publish_("Impossible to modify tenant to (" + tenant +
                             "). Already set by X-Forwarded-Host header to (" + forwarded + ")");
                if (ConnectionInfos* record = c->GetConnectionInfos()) record->SetTenantId(tenant);
            }
            return c;
        }
        default:
            return Client();
    }
}

// Clears up after an attempt that failed in Open and after one that opened but was refused for its
// on-behalf user. It tells whoever waits for the connection, then removes the client from the
// engine and the pool.
void NodeHandshake::Abandon(const ConnectRequest& request, Client& c, const UniqueName& name, NodePoolImpl& pool) {
    NodeImpl& node = *node_;
    {
        std::lock_guard<std::mutex> lock(openedMutex_);
        // In the first of these cases the id was not recorded yet, and erasing a missing key does
        // nothing.
        opened_.erase(request.clientId);
    }
    Engine& engine = node.GetEngine();
    // A request of type 4 is cleared up without telling the hypervisor or ending a selection from
    // here.
    if (request.type != 4) {
        const ContextImpl* context = node.GetContext();
        // A direct connection (no hypervisor id) was asked by the node itself.
        const bool direct = ClientId::GetHypervisorId(request.clientId) == 0xFFFFFF;
        // The failure is queued as an "id!" with status 2, which HandleIdMsg turns into
        // OnIdFailed. The id 0xFFFFFF is the one ConnectNode uses, so its requests fail this way
        // even when a hypervisor exists.
        if (!context || context->NoHypervisor() || direct) {
            // The selection fails here and now.
            if (request.replyId) engine.PushInput(MakeFailedReply(*request.replyId).ToMessage());
        } else {
            JSON::JOStream rejected;
            rejected.Add("_", "clientRejected");
            ClientId::Serialize(rejected, request.clientId);
            node.SendToHypervisor(rejected.ToMessage());
            // Nothing else would end the selection before its time-out (or
            // ever, without one): it ends now, closed through the hypervisor.
            if (request.replyId) pool.EndPending(Constraint::UnSerialize(*request.replyId));
        }
    }
    // A client that failed in Open may still lack its id and name. They are set before the removal
    // calls below, which work on this client.
    c->Set(request.clientId, name, node.GetUid());
    engine.PushMessage(request.clientId, c, pool);
    engine.ClientRemoved(c);
    pool.Remove(c);
}

// Returns null when the limits refuse the user. Otherwise the caller receives a pointer that
// nothing else holds, and both callers pass it to Grant. A pass can also fix this node's
// first-user limits, so the check is more than a test.
ConnectionInfos* NodeHandshake::OnBehalfRecord(const JSON::JIStream& onBehalf) {
    NodeImpl& node = *node_;
    auto record = std::make_unique<ConnectionInfos>(node.GetContext(), onBehalf, nullptr);
    // The node's granting is applied to the record before the limits look at its user and tenant.
    record->Update(node.GetGranting());
    if (!CheckLimitsToFirstUserTenant(record.get())) return nullptr;
    return record.release();
}

// Returns 1 when the answer was filled with a "proxyValidate", and 0 in the other cases. Callers
// attach the answer on 1 alone. A result of 0 does not mean that nothing changed: the node's
// granting may have been replaced already.
int NodeHandshake::SendTicketIfCredentials(const Client& peer, const JSON::JIStream& message,
                                           JSON::JOStream& answer, const TicketCallback& getTicket) {
    if (!message.Exist("credentials")) return 0;
    NodeImpl& node = *node_;
    const JSON::JIStream credentials = message.ReadObject("credentials");
    // The settings are read over a copy, so a failed read leaves the node's granting untouched.
    std::unique_ptr<const Granting> granting;
    if (const Granting* current = node.GetGranting()) granting = std::make_unique<const Granting>(*current);
    if (!AuthenticationSettingsImpl::Read(credentials, granting) || !granting) return 0;
    // The new granting is stored before "waitingCredentials" is looked at: a message may bring
    // settings without asking for a ticket.
    node.SetGranting(std::make_unique<Granting>(*granting));
    if (!credentials.ReadBoolean("waitingCredentials")) return 0;
    ContextImpl* context = node.GetContext();
    if (!context) return 0;
    ZULUnicodeString url;
    ZULUnicodeString ticket;
    // The call-back given here may be empty. A result other than 0 ends the attempt before the
    // answer has a field, so no half-filled message goes out.
    if (context->CallGetServiceUrlAndTicket(*granting, url, ticket, getTicket) != 0) {
        const char* text = "doesn't receive a S_OK from the GetServiceUrlAndTicket call-back";
        // A hypervisor that asks for credentials refuses any other message of
        // the node until it has them: the report would only be refused, and
        // the connection closed with it.
        if (peer == node.GetHypervisorClient())
            node.PublishErrorInProcess(text);
        else
            publish_(text);
        return 0;
    }
    answer.Add("_", "proxyValidate");
    answer.Add("serviceURL", url);
    answer.Add("serviceTicket", ticket);
    if (!settings_.GetTenant().empty()) answer.Add("tenant", StringView(settings_.GetTenant()));
    // The peer is granted once the ticket is in the answer; the returns above leave it as it was.
    peer->Grant();
    return 1;
}

// ---- Accepting side ----

int NodeHandshake::HandleSetPool(const Client& from, const JSON::JIStream& message, Channel& channel) {
    NodeImpl& node = *node_;
    Engine& engine = node.GetEngine();
    NodePoolImpl* pool = node.GetNodePool(message.ReadStringView("pool").ToString());
    // Without a pool or an "id" there is nothing to file, and the message is ignored without
    // closing the connection.
    if (!pool || !message.Exist("id")) return 0;
    std::uint64_t id = ClientId::From(message);
    // A peer without hypervisor is known by the connection its message came on.
    if (ClientId::GetHypervisorId(id) == 0xFFFFFF) id = from->Get();
    // A peer describes only the connection it speaks on: naming any other
    // (the hypervisor link, another peer) would let it reject or file that one.
    if (id != from->Get()) {
        publish_("refuses a \"setPool\" from connection " + std::to_string(ClientId::GetId(from->Get())) +
                 " naming another connection");
        return 0;
    }
    Client c = from;
    // The connection has gone meanwhile. It is recorded and then taken out of the pool and the
    // engine, and neither the application nor the peer is told.
    if (!c->IsValid()) {
        engine.PushMessage(id, c, *pool);
        engine.ClientInvalidate(c);
        pool->Remove(c);
        engine.ClientRemoved(c);
        return 0;
    }
    pool->Add(c);
    engine.PushMessage(id, c, *pool);
    // Tells the hypervisor that this peer came over the web. SetWebAdded remembers the report, so
    // that the closeId handler can later send the matching "webRemoved".
    if (message.ReadBoolean("canDisconnect") && !Flags::QZC_AUTODISCONNECT()) {
        JSON::JOStream added;
        added.Add("_", "webAdded");
        ClientId::Serialize(added, id);
        node.SendToHypervisor(added.ToMessage());
        c->SetWebAdded();
    }
    // The node has no granting to check a web peer against, so the peer gets a record built from
    // its address alone, if it has one.
    if (c->IsWebSocket() && !node.GetGranting()) {
        const std::string& tenant = settings_.GetTenant();
        if (!tenant.empty())
            if (ConnectionInfos* record = c->GetConnectionInfos()) record->SetTenantId(tenant);
        const std::string address = c->GetIP();
        if (!address.empty()) c->Grant(new ConnectionInfos(nullptr, address, nullptr));
    }
    // Web peers do not take this path. The identity of the peer must be established first and the
    // user it names second; a failure of either rejects the connection before the selection is
    // answered.
    if (!c->IsWebSocket() && message.Exist("onBehalf")) {
        const std::string reason = kUnauthorizedUserTenant;
        // A peer may speak for a user only once its own identity was
        // established; anyone else could claim to be anyone.
        if (!c->HasBeenGranted()) {
            publish_("refuses the on-behalf credentials of the unauthenticated node from pool '" +
                     message.ReadStringView("pool").ToString() + "'");
            RejectClient(c, engine, &reason);
            return 0;
        }
        ConnectionInfos* record = OnBehalfRecord(message.ReadObject("onBehalf"));
        // CheckLimitsToFirstUserTenant has already published which value did not match, so the
        // connection is rejected without a further text.
        if (!record) {
            RejectClient(c, engine, &reason);
            return 0;
        }
        c->Grant(record);
    }
    if (message.Exist("replyId"))
        engine.PushOutput(c, toHeader(false, 2), MakeIdReply(message, node.GetUid()).ToMessage());
    // OnNodeConnect sets the disconnect callback, so finding it set means that this peer was
    // announced before, and a second "setPool" does not announce it twice. A node connected to
    // itself is not announced either. The "id!" above is queued first, ahead of whatever the
    // application sends from its callback.
    if (node.GetNode() && !c->NeedDisconnectCallback() && !message.ReadBoolean("noCallback") &&
        id != node.GetMySelfId())
        OnNodeConnect(c, channel.GetId(), channel.GetInfos());
    return 0;
}

int NodeHandshake::HandleAuth(const Client& from, const JSON::JIStream& message) {
    NodeImpl& node = *node_;
    // Credentials (a service ticket of this node's user, and the granting
    // settings that come with the question) go only to a node that this node
    // connected to; a peer that connected in gets nothing.
    if (!from->IsHypervisor() && !from->IsInternal()) {
        std::lock_guard<std::mutex> lock(openedMutex_);
        if (opened_.count(from->Get()) == 0) {
            publish_("refuses \"auth?\" from connection " + std::to_string(ClientId::GetId(from->Get())) +
                     ", which this node did not open");
            return 0;
        }
    }
    const JSON::JIStream origin = message.ReadObject("originSetPool");
    // The answer starts as a copy of the "setPool" that the question brought back. The peer thus
    // handles it as the same introduction, now with the ticket under "subMessage".
    JSON::JOStream answer(origin);
    // The ticket comes from the callback given for this connection's
    // selection (ConnectNode's options), else from the context's.  Only the
    // selection made on the connection that asks counts: a peer cannot draw
    // on the callback of another connection.
    TicketCallback callback;
    const JSON::JIStream reply = origin.ReadObject("replyId");
    if (NodePoolImpl* pool = node.FindNodePool(reply.ReadStringView("pool").ToString()))
        callback = pool->GetAuthenticationCb(Constraint::UnSerialize(reply), &from);
    JSON::JOStream ticket;
    // Without a ticket the "setPool" still goes back, unchanged.
    if (SendTicketIfCredentials(from, message, ticket, callback) == 1) answer.Add("subMessage", ticket);
    node.GetEngine().PushOutput(from, toHeader(false, 2), answer.ToMessage());
    return 0;
}

namespace {

// A peer whose uid is not known yet is shown with the undefined uid, which avoids reading an empty
// optional.
std::string peerUidText(const Client& c) {
    const std::optional<NodeUid> peer = c->GetPeerUid();
    return (peer ? *peer : NodeUid::undefined).GetStringView().ToString();
}

}  // namespace

// Continues the check of a waiting peer once the service address is known. An address leads to the
// "auth?" question, and an empty one to a rejection.
int NodeHandshake::HandleRegistryAnswer(const JSON::JIStream& message) {
    NodeImpl& node = *node_;
    Engine& engine = node.GetEngine();
    // The request was marked with the connection it was made for.
    JSON::JOStream origin(message.ReadObject("createNode"));
    // The connection is found by its serial, not by its client id. If it ended while the request
    // was running, the answer is dropped.
    Client c = engine.GetClients().FindSerial(message.ReadObject("createNode").ReadUint64(ClientId::kConnectionKey));
    if (!c->IsValid()) return 0;
    // The time-out is cancelled before the answer is judged, so that a failed answer is not
    // followed by a second report.
    engine.RemoveDelayedEvent("registryTimeout", c->Get());
    AuthenticationSubSystem* authentication = node.GetAuthenticationSubSystem();
    if (!authentication) return 0;
    // The key was added for the way to the registry and back. It is taken out before the "setPool"
    // goes to the peer inside the question.
    origin.Delete(ClientId::kConnectionKey);
    const JSON::JIStream setPool(origin);
    const std::string tenant = authentication->FindTenant(c, setPool);
    const std::string url = message.ReadStringView("serviceURL").ToString();
    if (url.empty()) {
        // The tenant, like the pool name below, can come from the peer's message, so it passes
        // through Printable before it enters the error text.
        publish_("The node is unable to retrieve the Q9TollbayURL from the R9Evodazev (" +
                 authentication->GetRegistryURL() + ") with the given tenant (" + NodeCheckpoint::Printable(tenant) +
                 ")");
        publish_("The node rejects the node '" + NodeCheckpoint::Printable(message.ReadStringView("pool")) +
                 "' due to authentication error");
        c->Reject();
        return 0;
    }
    JSON::JOStream credentials;
    authentication->StreamCredentialsOnRegistryAnswer(credentials, url);
    engine.PushOutput(c, toHeader(false, 2), MakeAuthQuestion(setPool, credentials).ToMessage());
    c.PrepareGranting(url);
    return 0;
}

// Rejects a peer that has not authenticated in time. The serial leads to the very connection the
// timer was set for, and a peer that is granted, closed or rejected by now is left alone.
int NodeHandshake::HandleCheckAuthTimeout(const JSON::JIStream& message) {
    Engine& engine = node_->GetEngine();
    const Client c = engine.GetClients().FindSerial(message.ReadUint64(ClientId::kConnectionKey));
    if (!c->IsValid() || c->HasBeenGranted() || c->IsClosed() || c->IsRejected()) return 0;
    publish_("rejects a connection from node " + peerUidText(c) + " as it is still unauthenticated after timeout");
    RejectClient(c, engine, nullptr);
    return 0;
}

// Runs when no answer came, as HandleRegistryAnswer cancels this timer. The message also takes the
// place of the "setPool" from which FindTenant works out the tenant for the report.
int NodeHandshake::HandleRegistryTimeout(const JSON::JIStream& message) {
    NodeImpl& node = *node_;
    Engine& engine = node.GetEngine();
    const Client c = engine.GetClients().FindSerial(message.ReadUint64(ClientId::kConnectionKey));
    AuthenticationSubSystem* authentication = node.GetAuthenticationSubSystem();
    if (!c->IsValid() || !authentication) return 0;
    publish_("is unable to retrieve the Q9TollbayURL from the R9Evodazev (" + authentication->GetRegistryURL() +
             ") with the given tenant (" + NodeCheckpoint::Printable(authentication->FindTenant(c, message)) + ")");
    publish_("rejects a connection from node " + peerUidText(c) + " due to authentication error");
    RejectClient(c, engine, nullptr);
    return 0;
}

// ---- Peers ----

int NodeHandshake::OnNodeConnect(const Client& peer, const ChannelId& channel, const ChannelInfos& infos) {
    NodeImpl& node = *node_;
    if (node.logErrors_) Log::ProcessConnection(peer->GetChannelUid().ToString());
    // A node with a peer is in use.
    node.GetEngine().RemoveDelayedEvent("unusedTimeout", ClientId::From(0, -1));
    // Set before the application is called, and even without a node object. ClientRemoved reads it
    // to decide whether a disconnect is reported, and HandleSetPool to avoid a second
    // announcement.
    peer->SetDisconnectCallback(true);
    Node* object = node.GetNode();
    return object ? object->OnNodeConnect(channel, infos) : 0;
}

// Ends a connection in a fixed order: it is closed, the application is told while the client still
// has its id and uid, and then it is invalidated and taken out of the pool and the engine.
void NodeHandshake::ClientRemoved(const Client& peer) {
    NodeImpl& node = *node_;
    {
        std::lock_guard<std::mutex> lock(openedMutex_);
        // Once the id is gone from the set, a later connection under the same id cannot have its
        // "auth?" answered on the strength of this one.
        opened_.erase(peer->Get());
    }
    Engine& engine = node.GetEngine();
    peer->Close();
    // A disconnect is reported for a peer that OnNodeConnect announced. One that was rejected
    // before that leaves without a call.
    if (peer->NeedDisconnectCallback())
        node.GetTimers().OnNodeDisconnect(peer, ChannelId(&engine, peer->Get(), peer->GetChannelUid(), peer->GetSerial()));
    engine.ClientInvalidate(peer);
    if (NodePoolImpl* pool = peer->GetPool()) pool->Remove(peer);
    engine.ClientRemoved(peer);
}

// Neither the given client nor the node's connection to itself counts as use.
bool NodeHandshake::IsUnused(const Client& except) {
    return !node_->GetEngine().AreOtherClientsConnected(except, node_->GetMySelfId());
}

// The first call returns S_OK and a repeated one E_FAIL, so one rejection is queued per
// connection. With a stopped engine or a closed peer no message is queued, but the peer is still
// marked. The serial in the message lets its handler find this record.
int NodeHandshake::RejectClient(const Client& peer, Engine& engine, const std::string* reason) {
    if (peer->IsRejected()) return E_FAIL;
    if (!engine.IsStopped() && !peer->IsClosed())
        engine.PushInput(MakeClientRejected(peer->Get(), reason, peer->GetSerial()).ToMessage());
    peer->Reject();
    return S_OK;
}

// Tests a record against the user and tenant limits and, on the first pass, may fix them. A
// missing record is refused. Both tests come before the first change, so a record whose user fits
// but whose tenant does not leaves the settings untouched.
bool NodeHandshake::CheckLimitsToFirstUserTenant(const ConnectionInfos* record) {
    if (!record) return false;
    const std::string& user = record->CASUser();
    const std::string& tenant = record->TenantId();
    const std::string limitUser = settings_.GetCASUser();
    const std::string limitTenant = settings_.GetTenant();
    if (!limitUser.empty() && limitUser != user) {
        if (publish_) publish_("Unexpected user <" + user + "> while expecting <" + limitUser + ">");
        return false;
    }
    if (!limitTenant.empty() && limitTenant != tenant) {
        if (publish_) publish_("Unexpected tenant <" + tenant + "> while expecting <" + limitTenant + ">");
        return false;
    }
    const bool oneUser = settings_.IsLimitedToFirstCASUser();
    const bool oneTenant = settings_.IsLimitedToFirstTenant();
    // With a first-user limit and no user set, a record of user "u1" and tenant "t1" passes and
    // stores both. A following record of "u2" then fails the user test above.
    if (limitUser.empty() && oneUser) settings_.SetLimitToCASUser(user.c_str());
    if (limitTenant.empty() && (oneUser || oneTenant)) {
        // The tenant id is already normalised.  The tenant flag is not raised
        // for a node limited to its first user only.
        if (oneTenant)
            settings_.SetLimitToTenant(tenant.c_str());
        else
            settings_.SetTenant(tenant.c_str());
    }
    return true;
}

JSON::JOStream NodeHandshake::MakeSetPool(const std::string& pool, const std::string& uniqueName,
                                          std::uint64_t name) {
    JSON::JOStream out;
    out.Add("_", "setPool");
    out.Add("pool", StringView(pool));
    out.Add("uniqueName", StringView(uniqueName));
    ClientId::Serialize(out, name);
    return out;
}

// Starts from the peer's own reply id, whose fields let the peer find its selection again. The
// unique name keeps the channel uid received and adds this node's uid, which tells the peer whom
// it reached.
JSON::JOStream NodeHandshake::MakeIdReply(const JSON::JIStream& setPool, const NodeUid& self) {
    JSON::JOStream out(setPool.ReadObject("replyId"));
    out.Add("_", "id!");
    const UniqueName received = UniqueName::From(setPool);
    UniqueName(received.GetChannelUid(), self).Serialize(out);
    return out;
}

// Keeps the fields of the reply id and adds status 2, the value HandleIdMsg takes as failure; a
// successful reply has no "status".
JSON::JOStream NodeHandshake::MakeFailedReply(const JSON::JIStream& replyId) {
    JSON::JOStream out(replyId);
    out.Add("_", "id!");
    out.Add("status", 2);
    return out;
}

// An empty tenant is left out instead of being sent as an empty text, as in
// SendTicketIfCredentials.
JSON::JOStream NodeHandshake::MakeProxyValidate(const std::string& serviceURL, const std::string& serviceTicket,
                                                const std::string& tenant) {
    JSON::JOStream out;
    out.Add("_", "proxyValidate");
    out.Add("serviceURL", StringView(serviceURL));
    out.Add("serviceTicket", StringView(serviceTicket));
    if (!tenant.empty()) out.Add("tenant", StringView(tenant));
    return out;
}

// The whole "setPool" travels with the question. HandleAuth builds its answer from it, so the peer
// need not look up what it sent before.
JSON::JOStream NodeHandshake::MakeAuthQuestion(const JSON::JIStream& setPool, const JSON::JOStream& credentials) {
    JSON::JOStream out;
    out.Add("_", "auth?");
    out.Add("originSetPool", JSON::JOStream(setPool));
    out.Add("credentials", credentials);
    return out;
}

// A null or empty reason is left out, and so is a serial of 0. The clientRejected handler looks
// the connection up by that serial when there is no hypervisor.
JSON::JOStream NodeHandshake::MakeClientRejected(std::uint64_t id, const std::string* reason, std::uint64_t serial) {
    JSON::JOStream out;
    out.Add("_", "clientRejected");
    if (reason && !reason->empty()) out.Add("reason", StringView(*reason));
    ClientId::Serialize(out, id);
    if (serial != 0) out.Add(ClientId::kConnectionKey, serial);
    return out;
}

}  // namespace QZ

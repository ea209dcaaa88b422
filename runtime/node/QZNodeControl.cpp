/*
 * Routes the JSON control messages that reach a node to their handlers, once the sender is known
 * to be allowed to send them. Text arrives at OnText, which hands a peer's application text to the
 * node object and the rest to Dispatch; Dispatch parses it, looks up "_" in the table, tests the
 * sender's bits and runs the handler. The handlers work on the state of NodeImpl: its identity,
 * its settings, its selections and its queued callbacks. StopPending and HypervisorStopsNow take
 * the longer way: they queue a message to the node's own engine, which comes back through the same
 * table on the compute thread.
 */
#include "runtime/node/QZNodeControl.h"

#include <string_view>

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZClient.h"
#include "runtime/channels/QZChannelId.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZMonitorMessage.h"
#include "runtime/engine/QZFlags.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeCheckpoint.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZUniqueName.h"

namespace QZ {

using JSON::JIStream;
using JSON::JOStream;

namespace {

// Answers the message a channel carries: on its request id when it is a
// request, else as a plain message.
void answerText(NodeImpl& node, Channel& channel, const Message& answer) {
    // Header type 3 marks a request. Its answer repeats the request's id under type 4, so that the
    // asker can match the two: a request with id 17 is answered with type 4 and id 17. A message
    // of another type gets a header without an id.
    const std::uint64_t header = channel.GetHeader();
    const std::uint64_t out = Header::type(header) == 3 ? toHeader(false, Header::id(header), 4) : toHeader(false);
    node.GetEngine().PushOutput(channel.GetClient(), out, answer);
}

// Gives "hypervisorId:id" for the error texts. A connection made without a hypervisor shows its
// 0xFFFFFF as 16777215, for example "16777215:5".
std::string clientText(const Client& c) {
    return std::to_string(ClientId::GetHypervisorId(c->Get())) + ":" + std::to_string(ClientId::GetId(c->Get()));
}

// Leaves out the top byte of a client id, where ConnectRequest::Read puts the node's generation.
// The ids 0x0300000000000005 and 0x0000000000000005 differ by 0x0300000000000000, which this mask
// reduces to 0, so they count as the same connection.
constexpr std::uint64_t kLow56 = 0x00FFFFFFFFFFFFFFull;

}  // namespace

// Dispatch has parsed the message and tested the sender's class before a handler runs, and returns
// the handler's result unchanged. A handler that needs a narrower test than the class, as id does,
// makes it itself.
struct NodeControl::Handlers {
    // Takes the identity the hypervisor gives this node, then lets the waiting outputs go. The
    // steps depend on their order: the identity is stored first, a ticket is queued next, and the
    // release comes after both.
    static int setId(NodeImpl& n, const Client& from, const JIStream& m, const StringView&, Channel&) {
        const StringView uuid = m.ReadStringView("uuid");
        {
            // The hypervisor's connection keeps its id and channel uid, but its unique name now
            // joins this node's uid with the uuid just received.
            const Client hypervisor = n.GetHypervisorClient();
            const UniqueName name = UniqueName::From(hypervisor->GetChannelUid(), n.GetUid(), NodeUid(Cuid(uuid)));
            hypervisor->Set(hypervisor->Get(), name, n.GetUid());
        }
        std::int32_t previous;
        {
            // The old id is read under the same lock that stores the new one, so the test against
            // -1 below sees exactly the value this message replaced.
            std::lock_guard<std::mutex> g(n.lock_);
            previous = n.id_.load();
            n.hypervisorUid_ = uuid.ToString();
            n.id_.store(m.ReadInt32("id"));
            n.usage_.store(m.ReadBoolean("usage"));
        }
        JOStream answer;
        // A non-zero result means that the answer holds a "proxyValidate". It goes to the front of
        // the outputs, and before the release, because a hypervisor that waits for credentials
        // refuses other messages until it has them.
        if (n.SendTicketIfCredentials(from, m, answer) != 0)
            n.outputs_.PushFront(n.GetHypervisorClient(), toHeader(false), answer.ToMessage());
        n.outputs_.Release();
        if (m.ReadBoolean("monitor")) {
            n.StartMonitor();
            n.MonitorPools();
        }
        // The application hears of its hypervisor when the id was still -1. A later "setId" that
        // replaces, say, 5 with 6 changes the fields without a second call.
        if (n.node_ && previous == -1) n.node_->OnHypervisorConnect();
        return 0;
    }

    static int ping(NodeImpl& n, const Client&, const JIStream&, const StringView&, Channel& channel) {
        answerText(n, channel, Message("{\"_\":\"pong\"}"));
        return 0;
    }

    // Without a node object there is nobody to tell, and the message counts as handled.
    static int softMemLimitReached(NodeImpl& n, const Client&, const JIStream& m, const StringView&, Channel&) {
        if (n.node_) n.node_->OnSoftMemoryLimitReached(MessageSoftMemoryLimitReached(m));
        return 0;
    }

    // Completes or fails a pending selection through HandleIdMsg. The hypervisor and the engine
    // may name a connection other than the one they speak on, so the id comparison is made for
    // peers alone. A refusal returns 1 and leaves the selection as it was.
    static int id(NodeImpl& n, const Client& from, const JIStream& m, const StringView&, Channel&) {
        // A peer may complete only the selection of its own connection.
        if (from->IsUser() && ((n.ClientIdFrom(m) ^ from->Get()) & kLow56) != 0) {
            n.PublishError("rejects an \"id!\" from connection " + clientText(from) +
                           " that names another connection");
            return 1;
        }
        n.HandleIdMsg(m);
        return 0;
    }

    // Applies the user and tenant limits of the message, then opens the listener it asks for. The
    // limits come first so that they already hold when the first peer can connect.
    static int listen(NodeImpl& n, const Client&, const JIStream& m, const StringView&, Channel& channel) {
        NodeSettings& s = n.settings_;
        if (m.Exist("casTag")) {
            const std::string casTag = m.ReadStringView("casTag").ToString();
            // A user tag limits the node to one user and to one tenant. A user that is already set
            // wins: with "u1" set and "u2" received, the error is published, "u1" stays, and the
            // node still goes on to listen.
            s.SetLimitToFirstCASUser();
            s.SetLimitToFirstTenant();
            if (!s.GetCASUser().empty() && s.GetCASUser() != casTag)
                n.PublishError("Invalid castTag <" + casTag + "> received, while <" + s.GetCASUser() +
                               "> is already set");
            else if (s.GetCASUser().empty())
                s.SetLimitToCASUser(casTag.c_str());
        } else if (m.Exist("lfu")) {
            // This raises the limits without naming a user; CheckLimitsToFirstUserTenant then
            // fills in the user and tenant of the first record that passes. The key is not looked
            // at when "casTag" is present.
            s.SetLimitToFirstCASUser();
            s.SetLimitToFirstTenant();
        }
        if (m.Exist("hostTag")) {
            const std::string hostTag = m.ReadStringView("hostTag").ToString();
            // The tag is reduced by TenantId before it is compared, since the settings hold a
            // tenant in that reduced form.
            const std::string tenant = ConnectionInfos::TenantId(StringView(hostTag));
            s.SetLimitToFirstTenant();
            if (!s.GetTenant().empty() && s.GetTenant() != tenant)
                n.PublishError("Invalid hostTag <" + hostTag + "> received, while <" + s.GetTenant() +
                               "> is already set");
            else if (s.GetTenant().empty())
                s.SetLimitToTenant(tenant.c_str());
        } else if (m.Exist("lft")) {
            s.SetLimitToFirstTenant();
        }
        // This is a fallback, used while no tenant is set, so a tenant taken from "hostTag" above
        // is kept. Under a first-tenant limit the value becomes the limit itself; otherwise it is
        // recorded without raising that flag.
        if (m.Exist("tenant") && s.GetTenant().empty()) {
            const std::string tenant = ConnectionInfos::TenantId(m.ReadStringView("tenant"));
            if (s.IsLimitedToFirstTenant())
                s.SetLimitToTenant(tenant.c_str());
            else
                s.SetTenant(tenant.c_str());
        }
        JOStream answer;
        int rc;
        // The types are those of ConnectRequest: 0 in-process, 1 shared memory, 2 socket, 3 web
        // socket. Another number gives E_FAIL, which is answered with an empty object and then
        // stops the node.
        switch (m.ReadInt32("type")) {
            case 0: rc = n.LocalListen(answer); break;
            case 1: rc = n.ShmListen(answer); break;
            case 2: rc = n.SocketListen(answer, m); break;
            case 3: rc = n.WebSocketListen(answer, m); break;
            default: rc = E_FAIL; break;
        }
        // S_FALSE means that no answer is due from here. For a negative result the answer is
        // queued before Stop, so that the order gives it a chance to leave first.
        if (rc == S_FALSE) return 0;
        answerText(n, channel, answer.ToMessage());
        if (rc < 0) n.Stop();
        return 0;
    }

    static int connect(NodeImpl& n, const Client& from, const JIStream& m, const StringView&, Channel& channel) {
        return n.OnConnectMessage(from, m, channel);
    }

    static int setPool(NodeImpl& n, const Client& from, const JIStream& m, const StringView&, Channel& channel) {
        return n.OnSetPoolMessage(from, m, channel);
    }

    static int setIdentifier(NodeImpl& n, const Client&, const JIStream& m, const StringView&, Channel&) {
        n.SetIdentifier(m.ReadStringView("identifier").ToString());
        return 0;
    }

    static int clientClosed(NodeImpl& n, const Client& from, const JIStream&, const StringView&, Channel&) {
        // Losing the hypervisor ends the node unless the flag lets it survive or autoDisconnected_
        // is set, which HandleConnectMsg does when the node may go on without it. In those two
        // cases the closing is treated like that of another connection.
        if (!Flags::QZC_SURVIVE_HYPERVISOR_LOSS() && from->IsHypervisor() && !n.autoDisconnected_.load()) {
            n.engine_->Stop();  // the node ends with its hypervisor
            return 0;
        }
        const ContextImpl* context = n.GetContext();
        // The connection is removed at once when the flag asks for it, when a web peer closes in a
        // context that does not use sockets, or when there is no hypervisor or no context.
        // Otherwise its record stays until a message such as the hypervisor's "clientRemoved" ends
        // it.
        if (Flags::QZC_CLIENT_CLOSED_IS_REMOVED() || (from->IsWebSocket() && context && !context->UseSocket()) ||
            (context && context->NoHypervisor()) || !context)
            n.ClientRemoved(from);
        return 0;
    }

    // An id that matches no record is ignored, so a removal that was already carried out does no
    // harm when it is announced again.
    static int clientRemoved(NodeImpl& n, const Client&, const JIStream& m, const StringView&, Channel&) {
        const Client c = n.engine_->GetClients().FindRemoved(n.ClientIdFrom(m));
        if (c->IsValid()) n.ClientRemoved(c);
        return 0;
    }

    static int clientRejected(NodeImpl& n, const Client&, const JIStream& m, const StringView& text, Channel&) {
        // Without a hypervisor the node removes the rejected connection itself. With one, the text
        // is passed on unchanged and nothing is removed here.
        const ContextImpl* context = n.GetContext();
        if (!context || context->NoHypervisor()) {
            // The rejection names the connection record it was made for.
            const Client c = n.engine_->GetClients().FindSerial(m.ReadUint64(ClientId::kConnectionKey));
            if (c->IsValid()) n.ClientRemoved(c);
        } else {
            n.SendToHypervisor(Message(text));
        }
        return 0;
    }

    static int closeId(NodeImpl& n, const Client& from, const JIStream&, const StringView& text, Channel&) {
        // The hypervisor knows only web-added peers and redirected closings;
        // in every other case there is nothing to tell it.
        if (from->WebAdded() && !Flags::QZC_AUTODISCONNECT()) {
            // Reports the end of a peer that HandleSetPool announced with "webAdded" and marked
            // with SetWebAdded. This case comes before the redirect, so such a peer is reported as
            // "webRemoved" and its "closeId" is not forwarded as well.
            JOStream removed;
            removed.Add("_", "webRemoved");
            from->Serialize(removed);
            n.SendToHypervisor(removed.ToMessage());
        } else if (Flags::QZC_REDIRECT_CLOSEID()) {
            n.SendToHypervisor(Message(text));
        }
        return 0;
    }

    static int webAdded(NodeImpl& n, const Client&, const JIStream& m, const StringView&, Channel&) {
        if (Flags::QZC_AUTODISCONNECT()) return 0;
        // The hypervisor is dropped when no selection is waiting and the clients as a whole can
        // close; a waiting selection may still need the hypervisor's "id!". An unknown id marks no
        // client, but the test is still made.
        const bool pending = n.HasPendingSelections();
        Client c = n.engine_->GetClients().FindGiven(n.ClientIdFrom(m));
        if (c->IsValid()) c->SetCanClose();
        if (!pending && n.engine_->GetClients().CanClose()) n.DropHypervisor();
        return 0;
    }

    static int close(NodeImpl& n, const Client&, const JIStream&, const StringView&, Channel&) {
        n.HandleClose();
        return 0;
    }

    static int stop(NodeImpl& n, const Client&, const JIStream&, const StringView&, Channel&) {
        n.engine_->Stop();
        return 0;
    }

    static int monitorMessages(NodeImpl& n, const Client&, const JIStream&, const StringView&, Channel&) {
        n.StartMonitor();
        n.MonitorPools();
        return 0;
    }

    // Serves the table rows whose meaning belongs to the node object: it receives the raw text,
    // not the parsed message, and its result is returned.
    static int toNode(NodeImpl& n, const Client&, const JIStream&, const StringView& text, Channel& channel) {
        return n.node_ ? n.node_->OnText(text, channel) : 0;
    }

    static int callOnHypervisorStopping(NodeImpl& n, const Client&, const JIStream& m, const StringView&, Channel&) {
        // StopPending sends no "now", which reads as false, so the pools are told first.
        // HypervisorStopsNow sends it as true with a timeout of 0, and the application's callback
        // is then the one step left.
        const std::uint32_t delayedTimeout = m.ReadUint32("delayedTimeout");
        // The peers hear of a delayed stop first: the application's callback
        // may stop the node.  A stop without delay ends the node anyway; its
        // peers hear of that when the connections close.
        if (!m.ReadBoolean("now")) n.StopPendingPools(delayedTimeout);
        if (n.node_) n.node_->OnHypervisorStopping(StoppingInfos{delayedTimeout});
        return 0;
    }

    static int callOnNodeStopping(NodeImpl& n, const Client& from, const JIStream& m, const StringView&,
                                  Channel&) {
        if (n.node_)
            n.node_->OnNodeStopping(ChannelId(n.engine_, from->Get(), from->GetChannelUid(), from->GetSerial()),
                                    StoppingInfos{m.ReadUint32("delayedTimeout")});
        return 0;
    }

    static int selectTimeout(NodeImpl& n, const Client&, const JIStream& m, const StringView&, Channel&) {
        return n.OnSelectTimeout(m);
    }

    static int unusedTimeout(NodeImpl& n, const Client&, const JIStream&, const StringView&, Channel&) {
        // OnNodeConnect cancels this timer, but its message may already be queued when a peer
        // arrives, so the use of the node is tested again before it stops.
        if (n.IsUnused(n.engine_->GetInternalClient())) n.Stop();
        return 0;
    }

    static int callback(NodeImpl& n, const Client&, const JIStream& m, const StringView&, Channel&) {
        // The callable is moved out and erased under the lock, then run after the lock is
        // released. It therefore runs at most once, and may itself reach code that takes lock_,
        // which would deadlock if it were still held. An unknown "cbId" does nothing.
        std::function<void()> callable;
        {
            std::lock_guard<std::mutex> g(n.lock_);
            // The map is made on first need, so that the search below has one even when no
            // callback was registered.
            if (!n.callbacks_) n.callbacks_ = std::make_unique<std::map<std::uint64_t, std::function<void()>>>();
            auto it = n.callbacks_->find(m.ReadUint64("cbId"));
            if (it != n.callbacks_->end()) {
                callable = std::move(it->second);
                n.callbacks_->erase(it);
            }
        }
        if (callable) callable();
        return 0;
    }

    static int auth(NodeImpl& n, const Client& from, const JIStream& m, const StringView&, Channel& channel) {
        return n.OnAuthMessage(from, m, channel);
    }
    static int registryAnswer(NodeImpl& n, const Client&, const JIStream& m, const StringView&, Channel&) {
        return n.OnRegistryAnswer(m);
    }
    static int checkAuthTimeout(NodeImpl& n, const Client&, const JIStream& m, const StringView&, Channel&) {
        return n.OnCheckAuthTimeout(m);
    }
    static int registryTimeout(NodeImpl& n, const Client&, const JIStream& m, const StringView&, Channel&) {
        return n.OnRegistryTimeout(m);
    }

    static const Entry kTable[];
};

namespace {
// Each row adds up the bits of its permitted senders. H | E is 3, and a peer's bit 4 has nothing
// in common with 3, so a "connect!" from a peer is refused.
constexpr unsigned H = kFromHypervisor, E = kFromEngine, P = kFromPeer;
}

// Names are compared in this order; the first equal one selects the handler.
const NodeControl::Entry NodeControl::Handlers::kTable[] = {
    {"setId", H, &Handlers::setId},
    {"ping", H, &Handlers::ping},
    {"softMemLimitReached", H, &Handlers::softMemLimitReached},
    {"id!", H | E | P, &Handlers::id},
    {"listen?", H, &Handlers::listen},
    {"connect!", H | E, &Handlers::connect},
    {"setPool", P, &Handlers::setPool},
    {"setIdentifier", H, &Handlers::setIdentifier},
    {"clientClosed", H | E | P, &Handlers::clientClosed},
    {"clientRemoved", H, &Handlers::clientRemoved},
    {"clientRejected", E, &Handlers::clientRejected},
    {"closeId", P | E, &Handlers::closeId},
    {"webAdded", H, &Handlers::webAdded},
    {"close", H | E, &Handlers::close},
    {"stop", H | E, &Handlers::stop},
    {"monitorMessages", H, &Handlers::monitorMessages},
    {"load!", H, &Handlers::toNode},
    {"stopAnswer", H, &Handlers::toNode},
    {"status?", H, &Handlers::toNode},
    {"callOnHypervisorStopping", E, &Handlers::callOnHypervisorStopping},
    {"callOnNodeStopping", P, &Handlers::callOnNodeStopping},
    {"selectTimeout", E, &Handlers::selectTimeout},
    {"unusedTimeout", E, &Handlers::unusedTimeout},
    {"callback", E, &Handlers::callback},
    {"auth?", P, &Handlers::auth},
    {"registryAnswer", E, &Handlers::registryAnswer},
    {"checkAuthTimeout", E, &Handlers::checkAuthTimeout},
    {"registryTimeout", E, &Handlers::registryTimeout},
};

// The count follows from the array's size, so a new row needs no change here.
const NodeControl::Entry* NodeControl::Table(std::size_t& count) {
    count = sizeof Handlers::kTable / sizeof Handlers::kTable[0];
    return Handlers::kTable;
}

// The result 0 shares no bit with a row, so a connection of no known class is refused for each
// name in the table.
unsigned NodeControl::SenderOf(const Client& from) {
    if (from->IsHypervisor()) return kFromHypervisor;
    if (from->IsInternal()) return kFromEngine;
    if (from->IsUser()) return kFromPeer;
    return 0;
}

// A peer's text is described, never repeated: it may carry a ticket.
static std::string shownText(const Client& from, const StringView& text) {
    return NodeControl::SenderOf(from) == kFromPeer ? NodeCheckpoint::Describe(text) : text.ToString();
}

// Returns 1 for text that does not parse and for a sender that is not permitted, 0 for an unknown
// name, and otherwise the handler's result. An unknown name is thus reported without counting as a
// failure.
int NodeControl::Dispatch(NodeImpl& node, const Client& from, const StringView& text, Channel& channel) {
    JIStream message;
    if (!message.Parse(text, true)) {
        node.PublishError("received an invalid message: " + shownText(from, text));
        return 1;
    }
    const std::string_view name = message.ReadStringView("_").ToStd();
    std::size_t count;
    const Entry* table = Table(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (name != table[i].name) continue;
        if ((table[i].senders & SenderOf(from)) == 0) {
            // A peer may not steer this node (stop it, make it listen, change
            // its identity or its selections).
            node.PublishError("rejects the control message \"" + std::string(name) + "\" from connection " +
                              clientText(from));
            return 1;
        }
        return table[i].handler(node, from, message, text, channel);
    }
    node.PublishError("received an unknown message: " + shownText(from, text));
    return 0;
}

// ---- The interpreter slots ----

int NodeImpl::OnText(int type, const Client& from, const StringView& text, Channel& channel) {
    // Type 1 marks control text. Other text from a peer belongs to the application and is dropped
    // with 0 once the node is closed or has no object. Text from the hypervisor or the engine goes
    // to Dispatch whatever its type.
    if (type != 1 && from->IsUser()) return closed_ || !node_ ? 0 : node_->OnText(text, channel);
    return NodeControl::Dispatch(*this, from, text, channel);
}

int NodeImpl::OnBinary(int type, const Client& from, const Binary& message, Channel& channel) {
    // No control message is binary, so data of type 1, or from a sender other than a peer, is
    // dropped.
    if (type == 1 || !from->IsUser() || closed_ || !node_) return 0;
    return node_->OnBinary(message, channel);
}

int NodeImpl::StartMonitor() {
    NodePoolImpl* pool = GetNodePool(MonitorMessage::kPool);
    if (!pool) return E_FAIL;  // stopped
    return engine_->StartMonitor(pool, GetHypervisorClient());
}

int NodeImpl::OnSubscribe(const StringView& topic) { return node_ ? node_->OnSubscribe(topic) : 1; }

// Leaves "now" out of the message, which makes callOnHypervisorStopping tell the pending pools
// before it calls the application.
void NodeImpl::StopPending(unsigned delayedTimeout) {
    // Called on the I/O thread while it holds the clients' lock: the pools'
    // peers, found among the clients, are told by the compute thread.
    JOStream message;
    message.Add("_", "callOnHypervisorStopping");
    message.Add("delayedTimeout", delayedTimeout);
    engine_->PushInput(message.ToMessage());
}

// Differs from StopPending by "now": the handler skips the pools and gives the application a delay
// of 0.
void NodeImpl::HypervisorStopsNow() {
    JOStream message;
    message.Add("_", "callOnHypervisorStopping");
    message.Add("delayedTimeout", 0u);
    message.Add("now", true);
    engine_->PushInput(message.ToMessage());
}

// A message without "status" reports success, and status 2, as MakeFailedReply writes it, reports
// failure; another status is ignored. OnIdResolved is called even when the id finds no valid
// client, so it has to cope with that case.
void NodeImpl::HandleIdMsg(const JIStream& message) {
    if (!message.Exist("status")) {
        const Client c = engine_->GetClients().Find(ClientIdFrom(message));
        OnIdResolved(message, c);
        // A selection made through the hypervisor is complete: the node may
        // not need its hypervisor any more.
        if (c->IsValid() && !c->IsClosed()) AutoDisconnectFromHypervisorIfp();
    } else if (message.ReadInt32("status") == 2) {
        OnIdFailed(message);
    }
}

}  // namespace QZ

// The connection handshake between two nodes: the connecting side turns a
// "connect!" into a connection and introduces itself with "setPool"; the
// accepting side files the connection, checks the user and tenant it is made
// for, and answers "id!"; an authentication round ("auth?" with a CAS service
// ticket) may come in between.  This file holds the message forms and the
// user and tenant limits; the node implementation drives them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "foundation/ids/QZNodeUid.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "zulsys/ZULUnicodeString.h"

namespace QZ {

class UniqueName;
class Channel;
class ChannelId;
class ChannelInfos;
class Client;
class ConnectionInfos;
class Engine;
class Granting;
class NodeImpl;
class NodePoolImpl;
class NodeSettings;

// One "connect!" as the connecting side reads it.
struct ConnectRequest {
    std::uint64_t clientId = 0;  // the id the new connection gets (generation in bits 56-63)
    std::string pool;            // filed under this pool
    int type = 4;                // 0 in-process, 1 shm, 2 socket, 3 WebSocket, 4 none
    std::uint64_t name = 0;      // the identity presented in "setPool"
    std::uint64_t ctxName = 0;   // in-process target without hypervisor
    unsigned shm = 0;
    std::string ip;
    int port = 0;
    bool ssl = false;
    std::string url;
    std::optional<JSON::JIStream> replyId;
    std::optional<JSON::JIStream> onBehalf;
    bool hasCredentials = false;

    static ConnectRequest Read(const JSON::JIStream& message, int generation);
    // False when the target names no reachable listener: a socket port
    // below 1, a WebSocket URL ending with ":-1", or no transport.
    bool CanAttempt() const;
};

// Both sides of the handshake for one node, its user and tenant limits and
// the message forms.  Every handler runs on the node's compute thread (the
// limits update the node's settings).
class NodeHandshake {
public:
    // Gives a service URL and a ticket for a granting; 0 on success.
    using TicketCallback = std::function<int(const Granting&, ZULUnicodeString&, ZULUnicodeString&)>;

    // Reason given to a peer refused for its user or tenant.
    static constexpr const char* kUnauthorizedUserTenant = "Unauthorized User/Tenant";
    // Seconds after "setPool" within which "id!" must have completed.
    static constexpr double kReplyIdCheckDelay = 60.0;

    using Publish = std::function<void(const std::string&)>;

    // settings: the node's own, updated when the first user fixes the limits;
    // publish: publishes a text through the node.
    NodeHandshake(NodeSettings& settings, Publish publish);
    // The handshake of a node: its settings, and texts published through it.
    explicit NodeHandshake(NodeImpl& node);

    // ---- Connecting side ----
    // "connect!" (from the hypervisor, or from the node itself for a direct
    // connection): opens the connection and introduces the node with "setPool".
    int HandleConnectMsg(const Client& from, const JSON::JIStream& message, Channel& channel);
    // 1 when a "proxyValidate" ticket for the "credentials" of message was
    // written into answer (peer is then granted); 0 otherwise.
    int SendTicketIfCredentials(const Client& peer, const JSON::JIStream& message, JSON::JOStream& answer,
                                const TicketCallback& getTicket);

    // ---- Accepting side ----
    // "setPool", after the authentication checkpoint let it through.
    int HandleSetPool(const Client& from, const JSON::JIStream& message, Channel& channel);
    // The authentication round: "auth?" on the connecting side, the
    // registry's answer, and the two time-outs on the accepting side.
    int HandleAuth(const Client& from, const JSON::JIStream& message);
    int HandleRegistryAnswer(const JSON::JIStream& message);
    int HandleCheckAuthTimeout(const JSON::JIStream& message);
    int HandleRegistryTimeout(const JSON::JIStream& message);

    // ---- Peers ----
    // Announces a peer to the application (exactly one side does); the
    // node's OnNodeConnect result, 0 without node object.
    int OnNodeConnect(const Client& peer, const ChannelId& channel, const ChannelInfos& infos);
    // Closes and forgets a peer, telling the application when it had been announced.
    void ClientRemoved(const Client& peer);
    // True when no client other than except and the node itself is connected.
    bool IsUnused(const Client& except);
    // Refuses a peer: it is told "clientRejected" (through the node's own
    // queue) and closed.  E_FAIL for a peer already rejected.
    static int RejectClient(const Client& peer, Engine& engine, const std::string* reason);

    // 1 (true) when the record passes the node's CAS-user and tenant limits;
    // the first accepted user and tenant become the limits when the node is
    // limited to its first user or tenant and none was given.  A missing
    // record never passes.
    bool CheckLimitsToFirstUserTenant(const ConnectionInfos* record);

    // {"_":"setPool","pool","uniqueName","hypervisorId","id"} of the name.
    static JSON::JOStream MakeSetPool(const std::string& pool, const std::string& uniqueName, std::uint64_t name);
    // The "replyId" of setPool as "id!", its "uniqueName" being setPool's
    // completed with self as peer.
    static JSON::JOStream MakeIdReply(const JSON::JIStream& setPool, const NodeUid& self);
    // A copy of replyId as "id!" with "status" 2: the selection failed.
    static JSON::JOStream MakeFailedReply(const JSON::JIStream& replyId);
    // {"_":"proxyValidate","serviceURL","serviceTicket"[,"tenant"]}.
    static JSON::JOStream MakeProxyValidate(const std::string& serviceURL, const std::string& serviceTicket,
                                            const std::string& tenant);
    // {"_":"auth?","originSetPool","credentials"}.
    static JSON::JOStream MakeAuthQuestion(const JSON::JIStream& setPool, const JSON::JOStream& credentials);
    // {"_":"clientRejected"[,"reason"],"hypervisorId","id"}; the reason only
    // when given and not empty.
    static JSON::JOStream MakeClientRejected(std::uint64_t id, const std::string* reason, std::uint64_t serial = 0);

private:
    // The new connection of a "connect!", or an invalid client.
    // maxWaitSeconds bounds a connection that waits for the listener's answer
    // (negative: the transport's own bound).
    Client Open(const ConnectRequest& request, const std::string& poolName, double maxWaitSeconds = -1.0);
    // A connection that could not be opened or was refused: the selection
    // fails and the connection is forgotten.
    void Abandon(const ConnectRequest& request, Client& c, const UniqueName& name, NodePoolImpl& pool);
    // The on-behalf record of a peer, with the node's granting; null when
    // the limits refuse it (published).
    ConnectionInfos* OnBehalfRecord(const JSON::JIStream& onBehalf);

    NodeSettings& settings_;  // the node's; compute thread
    Publish publish_;
    NodeImpl* node_ = nullptr;  // the owner; null for limits alone
    // Connections this node opened itself ("connect!"): only their far end
    // may ask this node for credentials with "auth?". Guarded by openedMutex_
    // (filed on the compute thread, forgotten wherever a peer is removed).
    std::mutex openedMutex_;
    std::unordered_set<std::uint64_t> opened_;
};

}  // namespace QZ

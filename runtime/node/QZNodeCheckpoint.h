// The authentication checkpoint of a node whose settings require CAS
// authentication: every input of a connection still to be granted passes
// here first.  The peer is asked for credentials ("auth?"), its CAS service
// ticket (the "proxyValidate" sub-message of its "setPool") is validated, and
// the peer is granted and offered to the node's OnNodeConnect, or rejected.
//
// Everything a peer sends before it is granted is treated as hostile: a
// message that is not JSON rejects the peer, a validation without an
// identity-service URL fails, and no published error or monitoring record
// repeats the peer's message (or its ticket); peer texts that do appear are
// cut short and stripped of control characters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/binary/QZStringView.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Binary;
class Channel;
class Client;
class ConnectionInfos;
class Granting;

class NodeCheckpoint {
public:
    // What the checkpoint uses of its node, its context, its engine and its
    // authentication subsystem.  Called on the node's compute thread only.
    class Host {
    public:
        virtual ~Host() = default;
        // The node's granting; null when it has no authentication settings.
        virtual const Granting* GetGranting() = 0;
        virtual bool IsRejected(const Client& client) = 0;
        virtual bool MustBeGranted(const Client& client) = 0;
        virtual std::string GetIP(const Client& client) = 0;
        virtual bool HasHypervisor() = 0;

        // The authentication subsystem, when the node has one.
        virtual bool HasAuthenticationSubSystem() = 0;
        // Adds "credentials" to message (AuthenticationSubSystem::StreamCredentials
        // for a waiting peer); false when a registry look-up could not be sent.
        virtual bool StreamCredentials(JSON::JOStream& message, const Client& client, const std::string& pool,
                                       const JSON::JIStream& setPool) = 0;
        virtual std::string GetRegistryURL() = 0;
        virtual std::string FindTenant(const Client& client, const JSON::JIStream& setPool) = 0;
        virtual double GetTimeoutInSeconds() = 0;
        // True while the identity-service URL is fetched from the registry:
        // "auth?" then goes out with the registry's answer.
        virtual bool RetrieveServicesURLAsync() = 0;

        // The identity-service URL of a tenant from the registry, waiting at
        // most timeoutSeconds, through the subsystem's client node or a
        // temporary one.  False when none was found.
        virtual bool RetrieveTollbayURL(const std::string& registryURL, const std::string& tenantId,
                                        double timeoutSeconds, std::string& url) = 0;
        // ContextImpl::ProxyValidate with the subsystem's client node (or none).
        virtual std::unique_ptr<ConnectionInfos> ProxyValidate(const std::string& tollbayURL,
                                                               const std::string& serviceURL,
                                                               const std::string& ticket, const std::string& tenant,
                                                               int& status, double timeoutSeconds) = 0;
        // False when the record breaks the node's CAS-user or tenant limits
        // (reported by the node itself).
        virtual bool CheckLimits(const Client& client, const ConnectionInfos& infos) = 0;
        // The client takes the record and counts as granted; its
        // disconnection is reported to the node from then on.
        virtual void Grant(const Client& client, std::unique_ptr<ConnectionInfos> infos) = 0;
        // The node's OnNodeConnect for the newly granted peer.
        virtual int OnNodeConnect(const Client& client, Channel& channel) = 0;
        virtual bool IsProvisioned() = 0;
        // True when a client other than this one and the node itself is connected.
        virtual bool AreOtherClientsConnected(const Client& client) = 0;
        virtual void StopNode() = 0;

        virtual void PublishError(const std::string& text) = 0;
        virtual void Monitor(const std::string& text, int code) = 0;
        // Refuses the peer: it is told "clientRejected" and closed.
        virtual void Reject(Channel& channel) = 0;
        // Arms "checkAuthTimeout" for the client at the framework time `due`.
        virtual void AddCheckAuthTimeout(const Client& client, double due) = 0;
        // Sends a JSON text to the client as an internal message (type 2).
        virtual void PushAuthRequest(const Client& client, const JSON::JOStream& message) = 0;
    };

    // Longest peer text that a published error carries.
    static constexpr std::size_t kMaxPeerText = 256;

    explicit NodeCheckpoint(Host& host) : host_(host) {}
    NodeCheckpoint(const NodeCheckpoint&) = delete;
    NodeCheckpoint& operator=(const NodeCheckpoint&) = delete;

    // True when the input is consumed (asked for credentials, or rejected);
    // false when it goes on to the node's normal handling.
    bool Stop(const Client& client, const Binary& message, Channel& channel);

    // A peer's text as it may appear in an error line: control characters
    // replaced by '?', cut at maxLength bytes (then "...").
    static std::string Printable(const StringView& text, std::size_t maxLength = kMaxPeerText);
    // What an error line says of a peer's message: its name (when it is a
    // JSON object with one) and its size, never its content, which may hold
    // a ticket.
    static std::string Describe(const StringView& text);

private:
    bool validate(const Client& client, const JSON::JIStream& setPool, Channel& channel);
    bool askCredentials(const Client& client, const JSON::JIStream& setPool);
    bool reject(Channel& channel);

    Host& host_;  // the node, which owns this checkpoint
};

}  // namespace QZ

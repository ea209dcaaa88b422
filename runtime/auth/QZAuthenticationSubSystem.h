// What a node (or a hypervisor) with authentication settings runs to reach the
// authentication node: a private context in this process holding the
// authentication node and a client node that talks to it.  It also writes the
// "credentials" a node adds to its questions to connecting peers, and finds
// the tenant of a requesting peer.
#pragma once

#include <memory>
#include <string>

#include "runtime/auth/QZAuthenticationSettings.h"
#include "runtime/context/QZContext.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class AuthenticationClientNode;
class Client;
class ControllerAuthenticationNode;
class Engine;
class Granting;

class AuthenticationSubSystem {
public:
    // Builds the private context and both nodes; starts nothing.
    AuthenticationSubSystem(const AuthenticationSettings& settings, Engine& parent);
    ~AuthenticationSubSystem();
    AuthenticationSubSystem(const AuthenticationSubSystem&) = delete;
    AuthenticationSubSystem& operator=(const AuthenticationSubSystem&) = delete;

    // Starts the authentication node, then the client node connected to its
    // in-process address.  Negative when either failed.
    int Start();

    std::string GetRegistryURL() const;
    AuthenticationSettingsImpl* GetAuthSettingsImpl() const;
    double GetTimeoutInSeconds() const;
    std::shared_ptr<AuthenticationClientNode> GetAuthenticationClientNode() const { return clientNode_; }
    // True when the identity-service URL comes from the registry (asynchronously).
    bool RetrieveServicesURLAsync() const { return !GetRegistryURL().empty(); }

    std::string FindTenant(const Client& client, const JSON::JIStream& request) const;
    // Adds "credentials" to message.  For a waiting peer with a registry, only
    // {"waitingCredentials", "from"}: the registry is asked on the peer's
    // behalf and a "registryTimeout" timer armed; false when that request
    // could not be sent.  Otherwise the short form of the settings.
    bool StreamCredentials(JSON::JOStream& message, const Client& client, bool waiting, const std::string& pool,
                           const JSON::JIStream& request);
    // {"waitingCredentials": true, "from", short settings with url as identity service}.
    void StreamCredentialsOnRegistryAnswer(JSON::JOStream& message, const std::string& url) const;
    // The granting that the settings give (replacing granting only when it
    // names the same identity service or registry); the answer of Read.
    bool UpdateGranting(std::unique_ptr<const Granting>& granting) const;

private:
    // The private context and the authentication node the client node runs
    // with.  Connection records of peers share the client node and may
    // outlive this subsystem (application code keeps a ChannelInfos or
    // Credentials after its node is gone): the last owner of the client node
    // ends it, then these.
    struct Private;

    std::shared_ptr<Private> private_;
    std::unique_ptr<AuthenticationSettings> settings_;    // clone; read-only after construction
    std::shared_ptr<AuthenticationClientNode> clientNode_;
    Engine& parent_;                                      // the owner's engine
};

}  // namespace QZ

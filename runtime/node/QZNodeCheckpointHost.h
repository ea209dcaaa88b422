// A node's authentication: its authentication subsystem (when its settings
// hold authentication settings) and its checkpoint, run over the node
// implementation.  The node holds one; its AuthenticationCheckpointStop and
// the start of its subsystem are defined here.
#pragma once

#include <memory>
#include <string>

#include "runtime/node/QZNodeCheckpoint.h"

namespace QZ {

class AuthenticationSubSystem;
class NodeImpl;

class NodeCheckpointHost final : public NodeCheckpoint::Host {
public:
    // Creates the subsystem from the node's authentication settings, if any.
    explicit NodeCheckpointHost(NodeImpl& node);
    ~NodeCheckpointHost() override;
    NodeCheckpointHost(const NodeCheckpointHost&) = delete;
    NodeCheckpointHost& operator=(const NodeCheckpointHost&) = delete;

    // Starts the subsystem and takes the node's granting from it; S_OK
    // without a subsystem, else the subsystem's start result.
    int Start();
    AuthenticationSubSystem* GetAuthenticationSubSystem() const { return subsystem_.get(); }
    bool Stop(const Client& client, const Binary& message, Channel& channel) {
        return checkpoint_.Stop(client, message, channel);
    }

    // NodeCheckpoint::Host.
    const Granting* GetGranting() override;
    bool IsRejected(const Client& client) override;
    bool MustBeGranted(const Client& client) override;
    std::string GetIP(const Client& client) override;
    bool HasHypervisor() override;
    bool HasAuthenticationSubSystem() override { return subsystem_ != nullptr; }
    bool StreamCredentials(JSON::JOStream& message, const Client& client, const std::string& pool,
                           const JSON::JIStream& setPool) override;
    std::string GetRegistryURL() override;
    std::string FindTenant(const Client& client, const JSON::JIStream& setPool) override;
    double GetTimeoutInSeconds() override;
    bool RetrieveServicesURLAsync() override;
    bool RetrieveTollbayURL(const std::string& registryURL, const std::string& tenantId, double timeoutSeconds,
                            std::string& url) override;
    std::unique_ptr<ConnectionInfos> ProxyValidate(const std::string& tollbayURL, const std::string& serviceURL,
                                                   const std::string& ticket, const std::string& tenant, int& status,
                                                   double timeoutSeconds) override;
    bool CheckLimits(const Client& client, const ConnectionInfos& infos) override;
    void Grant(const Client& client, std::unique_ptr<ConnectionInfos> infos) override;
    int OnNodeConnect(const Client& client, Channel& channel) override;
    bool IsProvisioned() override;
    bool AreOtherClientsConnected(const Client& client) override;
    void StopNode() override;
    void PublishError(const std::string& text) override;
    void Monitor(const std::string& text, int code) override;
    void Reject(Channel& channel) override;
    void AddCheckAuthTimeout(const Client& client, double due) override;
    void PushAuthRequest(const Client& client, const JSON::JOStream& message) override;

private:
    NodeImpl& node_;                                      // owns this object
    std::unique_ptr<AuthenticationSubSystem> subsystem_;  // null without authentication settings
    NodeCheckpoint checkpoint_;
    bool started_ = false;  // the starting thread
};

}  // namespace QZ

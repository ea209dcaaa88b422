// Who a connected peer is, as its validated CAS service ticket says: host and
// tenant, CAS user and its two identifiers, the identity service and service
// URL of the ticket, and how to reach the service registry.  Attached to the
// peer's client and copied into the values node code receives.
#pragma once

#include <memory>
#include <string>

#include "foundation/QZResult.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"

namespace QZ {

class AuthenticationClientNode;
class CASSession;
class ContextImpl;
class Granting;

// A record has no lock: it belongs to one holder (a client, a ChannelInfos or
// a Credentials) and is read and changed on that holder's thread (for client
// records, the engine's compute thread).
class ConnectionInfos {
public:
    static constexpr double kDefaultTimeoutInSeconds = 60.0;
    // Pause between the two attempts of RequestCASSessionBySecret.
    static constexpr int kSecretRetryPauseMs = 2000;

    // Host and its derived tenant; every other text empty.
    ConnectionInfos(ContextImpl* context, const std::string& host, std::shared_ptr<AuthenticationClientNode> node);
    // From a peer's on-behalf object: "credentials", "serviceURL", "host";
    // the user fields are then filled from the credentials.
    ConnectionInfos(ContextImpl* context, const JSON::JIStream& message, std::shared_ptr<AuthenticationClientNode> node);
    // A record as a successful validation for that user would give it.
    ConnectionInfos(const std::string& host, const std::string& casUser, const std::string& serviceURL,
                    const std::string& casUserUUID);
    // Only the identity-service URL (a peer not yet granted).
    explicit ConnectionInfos(const std::string& tollbayURL);
    ConnectionInfos(const ConnectionInfos&) = default;
    ConnectionInfos& operator=(const ConnectionInfos&) = default;
    ~ConnectionInfos();

    // The text before the first '-' of the host, ASCII letters upper-cased.
    static std::string TenantId(const StringView& host);
    const std::string& TenantId() const { return tenantId_; }
    HRESULT SetTenantId(const std::string& text);

    // Same CAS user and same tenant; no other field counts.
    bool operator==(const ConnectionInfos& o) const { return casUser_ == o.casUser_ && tenantId_ == o.tenantId_; }
    bool operator!=(const ConnectionInfos& o) const { return !(*this == o); }

    // Stores the identity-service and service URLs (whatever the outcome),
    // reads the CAS answer (XML) into the credentials and fills the user
    // fields from them.  True for a successful validation.
    bool CASValidate(const StringView& answer, const std::string& tollbayURL, const std::string& serviceURL);
    // The user fields from the credentials; false when they hold no
    // authentication success with a user.
    bool FillFromJSON();

    const JSON::JIStream& CASStream() const { return credentials_; }
    const std::string& CASUser() const { return casUser_; }
    const std::string& CASUserUUID() const { return casUserUUID_; }
    const std::string& CASUserId() const { return casUserId_; }
    const std::string& RegistryURL() const { return registryURL_; }
    const std::string& ServiceURL() const { return serviceURL_; }
    const std::string& Host() const { return host_; }
    double TimeoutInSeconds() const { return timeoutInSeconds_; }
    bool OnPremiseMode() const { return onPremiseMode_; }
    ContextImpl* GetContext() const { return context_; }

    // The identity-service URL, first asked from the registry when it is
    // empty and a registry is known (asked again next time on failure).
    const std::string& TollbayURL();
    // URL of a registry service for this record's tenant ("OnPremise" in
    // on-premise mode); empty without context or registry, or on failure.
    // Blocks for up to the registry time-out.
    std::string GetURL(const std::string& serviceId);
    // Takes the registry, time-out and mode of the granting, and its
    // identity-service URL when this record has none; nothing for null.
    void Update(const Granting* granting);
    // {"credentials", "serviceURL", "host"}, each only when not empty.
    JSON::JOStream OnBehalfStream() const;
    void RemoveTenant();
    // Forgets the CAS identity and the context; registry, host and tenant stay.
    void RemoveTollbayInfos();
    // A CAS session logged in with the service secret that the hypervisor
    // holds, for this record's user and tenant; null when none could be had
    // (no context, no secret, or no ticket-granting cookie after two attempts).
    std::unique_ptr<CASSession> RequestCASSessionBySecret();

private:
    JSON::JIStream credentials_;
    std::string host_;
    std::string tenantId_;
    std::string casUser_;
    std::string casUserUUID_;
    std::string casUserId_;
    std::string tollbayURL_;
    std::string serviceURL_;
    std::string registryURL_;
    double timeoutInSeconds_ = kDefaultTimeoutInSeconds;
    bool onPremiseMode_ = false;
    ContextImpl* context_ = nullptr;                          // not owned; outlives the record
    std::shared_ptr<AuthenticationClientNode> authClientNode_;  // may be null
};

}  // namespace QZ

// How a program configures a node before launching it: its identity towards
// the hypervisor, listening ports and transports, TLS files, WebSocket client
// headers and proxy, tenant and CAS-user limits, unused time-out, estimated
// memory and authentication settings.  No validation: the readers interpret
// the values.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/binary/QZStringView.h"
#include "runtime/node/QZConnectionType.h"
#include "zulsys/ZULUnicodeString.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class AuthenticationSettings;

// A plain value, used by one thread at a time; a node keeps its own copy.
class NodeSettings {
public:
    // Answers a proxy's authentication challenge: takes the scheme, gives the
    // credentials text.
    using Callback = std::function<std::string(const StringView&)>;

    NodeSettings();
    NodeSettings(const NodeSettings& other);
    NodeSettings& operator=(const NodeSettings& other);
    // Defined where AuthenticationSettings is complete.
    NodeSettings(NodeSettings&& other) noexcept;
    NodeSettings& operator=(NodeSettings&& other) noexcept;
    ~NodeSettings();

#define QZ_NODE_SETTINGS_TEXT_SETTER(NAME)     \
    NodeSettings& NAME(const ZULUnicodeString& value); \
    NodeSettings& NAME(const char* value);

    QZ_NODE_SETTINGS_TEXT_SETTER(SetIdentifier)
    QZ_NODE_SETTINGS_TEXT_SETTER(SetPublicAddress)
    QZ_NODE_SETTINGS_TEXT_SETTER(SetHostname)
    QZ_NODE_SETTINGS_TEXT_SETTER(SetPrivateIp)
    QZ_NODE_SETTINGS_TEXT_SETTER(SetSocketRange)
    QZ_NODE_SETTINGS_TEXT_SETTER(SetWebSocketRange)
    QZ_NODE_SETTINGS_TEXT_SETTER(SetCertificate)
    QZ_NODE_SETTINGS_TEXT_SETTER(SetPrivateKey)
    QZ_NODE_SETTINGS_TEXT_SETTER(SetProxyUrl)
    QZ_NODE_SETTINGS_TEXT_SETTER(SetPodId)
    // Also limits the node to that one CAS user.
    QZ_NODE_SETTINGS_TEXT_SETTER(SetLimitToCASUser)
    // Also limits the node to that one tenant.
    QZ_NODE_SETTINGS_TEXT_SETTER(SetLimitToTenant)
    // The normalised tenant id; ignored while the node is limited to a tenant.
    QZ_NODE_SETTINGS_TEXT_SETTER(SetTenant)
    // Appends "Authorization: " + value + "\r\n" to the headers.
    QZ_NODE_SETTINGS_TEXT_SETTER(SetAuthorizationHeader)
#undef QZ_NODE_SETTINGS_TEXT_SETTER
    // Appends name + ": " + value + "\r\n" to the headers.
    NodeSettings& AddWebsocketHeader(const ZULUnicodeString& name, const ZULUnicodeString& value);
    NodeSettings& AddWebsocketHeader(const char* name, const char* value);

    NodeSettings& SetSocketPort(int port);
    NodeSettings& SetWebSocketPort(int port);
    // Clears the four types, then sets this one; a type outside 0-3 sets nothing.
    NodeSettings& SetConnectionType(ConnectionType type);
    NodeSettings& AddConnectionType(ConnectionType type);
    NodeSettings& SetShmSeed(std::uint32_t seed);
    NodeSettings& SetOnlyLocal();
    NodeSettings& SetContainerized();
    NodeSettings& SetDirectConnection();
    NodeSettings& SetCanDisconnectFromHypervisor(bool value);
    NodeSettings& SetLimitToFirstCASUser();
    NodeSettings& SetLimitToFirstTenant();
    NodeSettings& SetTimeoutInSeconds(std::int32_t seconds);
    NodeSettings& SetEstimatedMemoryInMB(std::uint32_t mb);
    NodeSettings& SetEstimatedGPUMemoryInMB(std::uint32_t mb);
    // Both replace the one callback.
    NodeSettings& SetCallback(Callback callback);
    NodeSettings& SetProxyAuthenticationCallback(Callback callback);
    // Keeps a clone of the settings.
    NodeSettings& AddAuthentication(const AuthenticationSettings& settings);

    const std::string& GetIdentifier() const { return identifier_; }
    const std::string& GetPublicAddress() const { return publicAddress_; }
    const std::string& GetHostname() const { return hostname_; }
    const std::string& GetPrivateIp() const { return privateIp_; }
    const std::string& GetHeaders() const { return headers_; }
    const std::string& GetProxy() const { return proxy_; }
    const std::string& GetPodId() const { return podId_; }
    const std::string& GetCASUser() const { return casUser_; }
    const std::string& GetTenant() const { return tenant_; }
    const std::string& GetCertificate() const { return certificate_; }
    const std::string& GetPrivateKey() const { return privateKey_; }
    const Callback& GetCallback() const { return callback_; }
    std::uint32_t GetShmSeed() const { return shmSeed_; }
    const std::string& GetSocketRange() const { return socketRange_; }
    const std::string& GetWebSocketRange() const { return webSocketRange_; }
    bool IsOnlyLocal() const { return onlyLocal_; }
    bool IsContainerized() const { return containerized_; }
    bool IsDirectConnection() const { return directConnection_; }
    bool CanDisconnectFromHypervisor() const { return canDisconnectFromHypervisor_; }
    bool IsLimitedToFirstCASUser() const { return limitToFirstCASUser_; }
    bool IsLimitedToFirstTenant() const { return limitToFirstTenant_; }
    std::int32_t GetTimeoutInSeconds() const { return timeoutInSeconds_; }
    std::uint32_t GetEstimatedMemoryInMB() const { return estimatedMemoryInMB_; }
    std::uint32_t GetEstimatedGPUMemoryInMB() const { return estimatedGPUMemoryInMB_; }
    // False for a type outside 0-3.
    bool HasConnectionType(ConnectionType type) const;
    // Null when none were added.
    const AuthenticationSettings* GetAuthentication() const { return authentication_.get(); }

    // JSON form of a settings file: one key per field, named as the field
    // ("identifier", "socketRange", "connectionTypes": [2, 3],
    // "authentication": {the authentication section}, ...); the callback has
    // none.  Visit reads the keys present; false, with the refused key in
    // failedKey (a view into `json`), on an unknown key, a value of another
    // type, or a number the field cannot hold.
    bool Visit(const JSON::JIStream& json, StringView& failedKey);
    void Write(JSON::JOStream& json) const;

private:
    friend class NodeSettingsVisitor;

    std::string identifier_;
    std::string publicAddress_;
    std::string hostname_;
    std::string privateIp_;
    std::string headers_;
    std::string proxy_;
    std::string podId_;
    std::string casUser_;
    std::string tenant_;
    std::string certificate_;
    std::string privateKey_;
    Callback callback_;
    std::uint32_t shmSeed_ = 0;
    std::string socketRange_;
    std::string webSocketRange_;
    bool onlyLocal_ = false;
    bool containerized_ = false;
    bool directConnection_ = false;
    bool canDisconnectFromHypervisor_ = true;
    bool limitToFirstCASUser_ = false;
    bool limitToFirstTenant_ = false;
    std::int32_t timeoutInSeconds_ = -1;
    std::uint32_t estimatedMemoryInMB_ = 0;
    std::uint32_t estimatedGPUMemoryInMB_ = 0;
    std::array<bool, kConnectionTypeCount> connectionTypes_{};
    std::unique_ptr<AuthenticationSettings> authentication_;  // owned clone, or none
};

}  // namespace QZ

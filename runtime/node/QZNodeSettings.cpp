#include "runtime/node/QZNodeSettings.h"

#include <string>
#include <utility>

#include "foundation/header/QZMessage.h"
#include "runtime/auth/QZAuthenticationSettings.h"
#include "runtime/node/QZConnectionInfos.h"

namespace QZ {

namespace {

std::string text(const char* value) { return value ? std::string(value) : std::string(); }

bool validType(ConnectionType type) { return type >= 0 && type < kConnectionTypeCount; }

}  // namespace

NodeSettings::NodeSettings() = default;

NodeSettings::NodeSettings(const NodeSettings& other)
    : identifier_(other.identifier_),
      publicAddress_(other.publicAddress_),
      hostname_(other.hostname_),
      privateIp_(other.privateIp_),
      headers_(other.headers_),
      proxy_(other.proxy_),
      podId_(other.podId_),
      casUser_(other.casUser_),
      tenant_(other.tenant_),
      certificate_(other.certificate_),
      privateKey_(other.privateKey_),
      callback_(other.callback_),
      shmSeed_(other.shmSeed_),
      socketRange_(other.socketRange_),
      webSocketRange_(other.webSocketRange_),
      onlyLocal_(other.onlyLocal_),
      containerized_(other.containerized_),
      directConnection_(other.directConnection_),
      canDisconnectFromHypervisor_(other.canDisconnectFromHypervisor_),
      limitToFirstCASUser_(other.limitToFirstCASUser_),
      limitToFirstTenant_(other.limitToFirstTenant_),
      timeoutInSeconds_(other.timeoutInSeconds_),
      estimatedMemoryInMB_(other.estimatedMemoryInMB_),
      estimatedGPUMemoryInMB_(other.estimatedGPUMemoryInMB_),
      connectionTypes_(other.connectionTypes_),
      authentication_(other.authentication_ ? clone(*other.authentication_) : nullptr) {}

NodeSettings& NodeSettings::operator=(const NodeSettings& other) {
    if (this != &other) {
        NodeSettings copy(other);
        *this = std::move(copy);
    }
    return *this;
}

NodeSettings::~NodeSettings() = default;

#define QZ_NODE_SETTINGS_TEXT_SETTER(NAME, FIELD)                                 \
    NodeSettings& NodeSettings::NAME(const ZULUnicodeString& value) {             \
        FIELD = toStd(value);                                                     \
        return *this;                                                             \
    }                                                                             \
    NodeSettings& NodeSettings::NAME(const char* value) {                         \
        FIELD = text(value);                                                      \
        return *this;                                                             \
    }

QZ_NODE_SETTINGS_TEXT_SETTER(SetIdentifier, identifier_)
QZ_NODE_SETTINGS_TEXT_SETTER(SetPublicAddress, publicAddress_)
QZ_NODE_SETTINGS_TEXT_SETTER(SetHostname, hostname_)
QZ_NODE_SETTINGS_TEXT_SETTER(SetPrivateIp, privateIp_)
QZ_NODE_SETTINGS_TEXT_SETTER(SetSocketRange, socketRange_)
QZ_NODE_SETTINGS_TEXT_SETTER(SetWebSocketRange, webSocketRange_)
QZ_NODE_SETTINGS_TEXT_SETTER(SetCertificate, certificate_)
QZ_NODE_SETTINGS_TEXT_SETTER(SetPrivateKey, privateKey_)
QZ_NODE_SETTINGS_TEXT_SETTER(SetProxyUrl, proxy_)
QZ_NODE_SETTINGS_TEXT_SETTER(SetPodId, podId_)
#undef QZ_NODE_SETTINGS_TEXT_SETTER

NodeSettings& NodeSettings::SetLimitToCASUser(const ZULUnicodeString& value) { return SetLimitToCASUser(value.CastToCharPtr()); }
NodeSettings& NodeSettings::SetLimitToCASUser(const char* value) {
    limitToFirstCASUser_ = true;
    casUser_ = text(value);
    return *this;
}

NodeSettings& NodeSettings::SetLimitToTenant(const ZULUnicodeString& value) { return SetLimitToTenant(value.CastToCharPtr()); }
NodeSettings& NodeSettings::SetLimitToTenant(const char* value) {
    limitToFirstTenant_ = true;
    tenant_ = text(value);
    return *this;
}

NodeSettings& NodeSettings::SetTenant(const ZULUnicodeString& value) { return SetTenant(value.CastToCharPtr()); }
NodeSettings& NodeSettings::SetTenant(const char* value) {
    if (!limitToFirstTenant_) tenant_ = ConnectionInfos::TenantId(StringView(value));
    return *this;
}

NodeSettings& NodeSettings::SetAuthorizationHeader(const ZULUnicodeString& value) {
    return SetAuthorizationHeader(value.CastToCharPtr());
}
NodeSettings& NodeSettings::SetAuthorizationHeader(const char* value) { return AddWebsocketHeader("Authorization", value); }

NodeSettings& NodeSettings::AddWebsocketHeader(const ZULUnicodeString& name, const ZULUnicodeString& value) {
    return AddWebsocketHeader(name.CastToCharPtr(), value.CastToCharPtr());
}
NodeSettings& NodeSettings::AddWebsocketHeader(const char* name, const char* value) {
    headers_ += text(name) + ": " + text(value) + "\r\n";
    return *this;
}

NodeSettings& NodeSettings::SetSocketPort(int port) {
    socketRange_ = std::to_string(port);
    return *this;
}

NodeSettings& NodeSettings::SetWebSocketPort(int port) {
    webSocketRange_ = std::to_string(port);
    return *this;
}

NodeSettings& NodeSettings::SetConnectionType(ConnectionType type) {
    connectionTypes_.fill(false);
    return AddConnectionType(type);
}

NodeSettings& NodeSettings::AddConnectionType(ConnectionType type) {
    if (validType(type)) connectionTypes_[static_cast<std::size_t>(type)] = true;
    return *this;
}

bool NodeSettings::HasConnectionType(ConnectionType type) const {
    return validType(type) && connectionTypes_[static_cast<std::size_t>(type)];
}

NodeSettings& NodeSettings::SetShmSeed(std::uint32_t seed) {
    shmSeed_ = seed;
    return *this;
}

NodeSettings& NodeSettings::SetOnlyLocal() {
    onlyLocal_ = true;
    return *this;
}

NodeSettings& NodeSettings::SetContainerized() {
    containerized_ = true;
    return *this;
}

NodeSettings& NodeSettings::SetDirectConnection() {
    directConnection_ = true;
    return *this;
}

NodeSettings& NodeSettings::SetCanDisconnectFromHypervisor(bool value) {
    canDisconnectFromHypervisor_ = value;
    return *this;
}

NodeSettings& NodeSettings::SetLimitToFirstCASUser() {
    limitToFirstCASUser_ = true;
    return *this;
}

NodeSettings& NodeSettings::SetLimitToFirstTenant() {
    limitToFirstTenant_ = true;
    return *this;
}

NodeSettings& NodeSettings::SetTimeoutInSeconds(std::int32_t seconds) {
    timeoutInSeconds_ = seconds;
    return *this;
}

NodeSettings& NodeSettings::SetEstimatedMemoryInMB(std::uint32_t mb) {
    estimatedMemoryInMB_ = mb;
    return *this;
}

NodeSettings& NodeSettings::SetEstimatedGPUMemoryInMB(std::uint32_t mb) {
    estimatedGPUMemoryInMB_ = mb;
    return *this;
}

NodeSettings& NodeSettings::SetCallback(Callback callback) {
    callback_ = std::move(callback);
    return *this;
}

NodeSettings& NodeSettings::SetProxyAuthenticationCallback(Callback callback) { return SetCallback(std::move(callback)); }

NodeSettings& NodeSettings::AddAuthentication(const AuthenticationSettings& settings) {
    authentication_ = clone(settings);
    return *this;
}

}  // namespace QZ

/*
 * Keeps a node's settings, which callers fill through chained setters or from a JSON object, and
 * writes them back as JSON. Reading goes through a visitor that stores values straight into the
 * settings, key by key, so keys that are not visited keep their present values and nothing is
 * rolled back when a later key is refused. Reading and writing use the same key names and must be
 * changed together. The callback has no JSON form and is carried only by copies and moves.
 */
#include "runtime/node/QZNodeSettings.h"

#include <string>
#include <utility>

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/json/QZJVisitor.h"
#include "runtime/auth/QZAuthenticationSettings.h"
#include "runtime/node/QZConnectionInfos.h"

namespace QZ {

namespace {

// Building a std::string from a null pointer is undefined, so null becomes the empty text here.
std::string textOrEmpty(const char* value) { return value ? std::string(value) : std::string(); }

// The value serves as an index into connectionTypes_, and an enum can hold a number outside its
// named values, hence both bounds.
bool validType(ConnectionType type) { return type >= 0 && type < kConnectionTypeCount; }

}  // namespace

NodeSettings::NodeSettings() = default;

// Written by hand because authentication_ is owned through a unique pointer and has to be cloned,
// so that the copies share no section. A field added to the class must be added to this list too,
// or copies silently get its default.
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
        // The copy is completed before anything is moved in, so an exception while copying leaves
        // this object unchanged.
        NodeSettings copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The destructor and the moves are defaulted here, where AuthenticationSettings is a complete
// type, as the unique pointer needs to delete it.
NodeSettings::~NodeSettings() = default;
NodeSettings::NodeSettings(NodeSettings&& other) noexcept = default;
NodeSettings& NodeSettings::operator=(NodeSettings&& other) noexcept = default;

// Generates both overloads of a text setter. Each call replaces the field, and a null char pointer
// clears it.
#define QZ_NODE_SETTINGS_TEXT_SETTER(NAME, FIELD)                                 \
    NodeSettings& NodeSettings::NAME(const ZULUnicodeString& value) {             \
        FIELD = toStd(value);                                                     \
        return *this;                                                             \
    }                                                                             \
    NodeSettings& NodeSettings::NAME(const char* value) {                         \
        FIELD = textOrEmpty(value);                                                      \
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
// Turns the limit on and names the user in one call; a null value still turns it on, with an empty
// user.
NodeSettings& NodeSettings::SetLimitToCASUser(const char* value) {
    limitToFirstCASUser_ = true;
    casUser_ = textOrEmpty(value);
    return *this;
}

NodeSettings& NodeSettings::SetLimitToTenant(const ZULUnicodeString& value) { return SetLimitToTenant(value.CastToCharPtr()); }
// Stores the tenant as given, without the TenantId step of SetTenant, and the flag set here makes
// later SetTenant calls leave it alone.
NodeSettings& NodeSettings::SetLimitToTenant(const char* value) {
    limitToFirstTenant_ = true;
    tenant_ = textOrEmpty(value);
    return *this;
}

NodeSettings& NodeSettings::SetTenant(const ZULUnicodeString& value) { return SetTenant(value.CastToCharPtr()); }
NodeSettings& NodeSettings::SetTenant(const char* value) {
    // A limit takes precedence over a plain tenant: SetLimitToTenant("a") followed by
    // SetTenant("b") keeps "a", while the reverse order also ends with "a" because the limit
    // overwrites.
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
// Headers accumulate in one text, each line closed by CRLF as HTTP expects: "X-A" and "1" append
// "X-A: 1\r\n". A repeated name adds a second line and does not replace the first.
NodeSettings& NodeSettings::AddWebsocketHeader(const char* name, const char* value) {
    headers_ += textOrEmpty(name) + ": " + textOrEmpty(value) + "\r\n";
    return *this;
}

// A port is kept as a range text, 8080 as "8080", in the same field as SetSocketRange, so the
// later of the two calls wins.
NodeSettings& NodeSettings::SetSocketPort(int port) {
    socketRange_ = std::to_string(port);
    return *this;
}

NodeSettings& NodeSettings::SetWebSocketPort(int port) {
    webSocketRange_ = std::to_string(port);
    return *this;
}

// Clears the earlier choice before adding, so an out-of-range type leaves no transport selected.
NodeSettings& NodeSettings::SetConnectionType(ConnectionType type) {
    connectionTypes_.fill(false);
    return AddConnectionType(type);
}

NodeSettings& NodeSettings::AddConnectionType(ConnectionType type) {
    if (validType(type)) connectionTypes_[static_cast<std::size_t>(type)] = true;
    return *this;
}

// The range check comes first and short-circuits, which keeps the index within the array.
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

// Leaves casUser_ as it is, unlike SetLimitToCASUser.
NodeSettings& NodeSettings::SetLimitToFirstCASUser() {
    limitToFirstCASUser_ = true;
    return *this;
}

// Keeps the tenant already stored, but from here on SetTenant has no effect.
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

// Shares its slot with SetCallback: the last call to either one decides.
NodeSettings& NodeSettings::SetProxyAuthenticationCallback(Callback callback) { return SetCallback(std::move(callback)); }

// Replaces the section held so far; the settings own a clone, so the caller's object stays
// independent.
NodeSettings& NodeSettings::AddAuthentication(const AuthenticationSettings& settings) {
    authentication_ = clone(settings);
    return *this;
}

namespace {

// A whole number within [low, high], else nothing.
template <class T>
bool wholeNumber(double value, double low, double high, T& out) {
    // The range test runs before the cast, since converting a double that long long can't hold is
    // undefined. Its negated form also refuses NaN, for which both comparisons are false. Then 2.5
    // fails because the cast gives 2, while 3.0 passes; `out` is written only on success.
    if (!(value >= low && value <= high) || value != static_cast<double>(static_cast<long long>(value))) return false;
    out = static_cast<T>(value);
    return true;
}

}  // namespace

// Has one overload for each kind of JSON value, and each overload knows only its own keys. A known
// key with the wrong kind of value is therefore refused like an unknown one: "onlyLocal" given as
// a number gets false.
class NodeSettingsVisitor final : public JSON::JVisitor {
public:
    explicit NodeSettingsVisitor(NodeSettings& settings) : JVisitor(false), s_(settings) {}
    using JVisitor::Visit;

    // Stores the text as it stands, without the side effects of the setters: "tenant" ignores the
    // limit flag, and "casUser" doesn't turn its limit on, because the flags have keys of their
    // own.
    bool Visit(const StringView& key, const StringView& value) override {
        std::string* field = Text(key);
        if (!field) return false;
        *field = value.ToString();
        return true;
    }

    // Can also switch a flag off, which setters such as SetOnlyLocal can't do.
    bool Visit(const StringView& key, bool value) override {
        bool* field = key == "onlyLocal"                     ? &s_.onlyLocal_
                      : key == "containerized"               ? &s_.containerized_
                      : key == "directConnection"            ? &s_.directConnection_
                      : key == "canDisconnectFromHypervisor" ? &s_.canDisconnectFromHypervisor_
                      : key == "limitToFirstCASUser"         ? &s_.limitToFirstCASUser_
                      : key == "limitToFirstTenant"          ? &s_.limitToFirstTenant_
                                                             : nullptr;
        if (!field) return false;
        *field = value;
        return true;
    }

    bool Visit(const StringView& key, double value) override {
        // The bounds given to wholeNumber match the 32-bit fields, so its final cast can't wrap; a
        // double holds each of them exactly. Only the timeout accepts negative numbers.
        constexpr double kUint32Max = 4294967295.0;
        if (key == "shmSeed") return wholeNumber(value, 0, kUint32Max, s_.shmSeed_);
        if (key == "timeoutInSeconds") return wholeNumber(value, -2147483648.0, 2147483647.0, s_.timeoutInSeconds_);
        if (key == "estimatedMemoryInMB") return wholeNumber(value, 0, kUint32Max, s_.estimatedMemoryInMB_);
        if (key == "estimatedGPUMemoryInMB") return wholeNumber(value, 0, kUint32Max, s_.estimatedGPUMemoryInMB_);
        return false;
    }

    // The transports; an empty array (walked as numbers) names none.
    bool Visit(const StringView& key, const std::vector<double>& values) override {
        if (key != "connectionTypes") return false;
        // The list is gathered apart and replaces the old choice only when every element is valid:
        // [0, 0.5] is refused and changes nothing, [0, 0] selects transport 0 alone.
        std::array<bool, kConnectionTypeCount> types{};
        for (double v : values) {
            int type = 0;
            if (!wholeNumber(v, 0, kConnectionTypeCount - 1, type)) return false;
            types[static_cast<std::size_t>(type)] = true;
        }
        s_.connectionTypes_ = types;
        return true;
    }

    bool Visit(const StringView& key, const JSON::JIStream& value) override {
        if (key != "authentication") return false;
        // Reads into a copy of the present section, or into a fresh one when there is none, so a
        // refused section leaves authentication_ untouched.
        AuthenticationSettingsImpl section = s_.authentication_ ? *getImpl(*s_.authentication_) : AuthenticationSettingsImpl();
        StringView failed;
        if (!section.Visit(value, failed)) return false;
        s_.authentication_ = std::make_unique<AuthenticationSettings>(section);
        return true;
    }

private:
    // Gives the field behind a text key, or null, which the caller turns into a refusal. A new
    // text setting needs an entry here and in the table of Write.
    std::string* Text(const StringView& key) {
        if (key == "identifier") return &s_.identifier_;
        if (key == "publicAddress") return &s_.publicAddress_;
        if (key == "hostname") return &s_.hostname_;
        if (key == "privateIp") return &s_.privateIp_;
        if (key == "headers") return &s_.headers_;
        if (key == "proxy") return &s_.proxy_;
        if (key == "podId") return &s_.podId_;
        if (key == "casUser") return &s_.casUser_;
        if (key == "tenant") return &s_.tenant_;
        if (key == "certificate") return &s_.certificate_;
        if (key == "privateKey") return &s_.privateKey_;
        if (key == "socketRange") return &s_.socketRange_;
        if (key == "webSocketRange") return &s_.webSocketRange_;
        return nullptr;
    }

    NodeSettings& s_;
};

// Works on this object directly, so a caller that needs all or nothing should read into a copy and
// move it over on success.
bool NodeSettings::Visit(const JSON::JIStream& json, StringView& failedKey) {
    NodeSettingsVisitor visitor(*this);
    return json.Apply(visitor, &failedKey);
}

void NodeSettings::Write(JSON::JOStream& json) const {
    // Holds pointers to the fields, so building the table copies no text.
    const std::pair<const char*, const std::string*> texts[] = {
        {"identifier", &identifier_},   {"publicAddress", &publicAddress_}, {"hostname", &hostname_},
        {"privateIp", &privateIp_},     {"headers", &headers_},             {"proxy", &proxy_},
        {"podId", &podId_},             {"casUser", &casUser_},             {"tenant", &tenant_},
        {"certificate", &certificate_}, {"privateKey", &privateKey_},       {"socketRange", &socketRange_},
        {"webSocketRange", &webSocketRange_},
    };
    // Empty texts are written as well, so reading the result into other settings clears their
    // values for these keys.
    for (const auto& [key, value] : texts) json.Add(key, StringView(*value));
    json.Add("shmSeed", shmSeed_);
    json.Add("onlyLocal", onlyLocal_);
    json.Add("containerized", containerized_);
    json.Add("directConnection", directConnection_);
    json.Add("canDisconnectFromHypervisor", canDisconnectFromHypervisor_);
    json.Add("limitToFirstCASUser", limitToFirstCASUser_);
    json.Add("limitToFirstTenant", limitToFirstTenant_);
    json.Add("timeoutInSeconds", timeoutInSeconds_);
    json.Add("estimatedMemoryInMB", estimatedMemoryInMB_);
    json.Add("estimatedGPUMemoryInMB", estimatedGPUMemoryInMB_);
    // The flags become a list of their indexes: with only 0 and 1 set, the array is [0, 1].
    std::vector<int> types;
    for (int t = 0; t < kConnectionTypeCount; ++t) {
        if (connectionTypes_[static_cast<std::size_t>(t)]) types.push_back(t);
    }
    json.Add("connectionTypes", types);
    // Without a section the key is left out, so reading the result back keeps whatever section the
    // target already has.
    if (authentication_) {
        JSON::JOStream section;
        getImpl(*authentication_)->Write(section, true);
        json.Add("authentication", section);
    }
}

}  // namespace QZ

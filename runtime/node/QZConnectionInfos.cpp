/*
 * Builds the identity record of a peer and turns it into service addresses and CAS sessions. The
 * user fields are a cache of the credentials JSON: FillFromJSON extracts them from a parsed CAS
 * answer or from an on-behalf object. Update brings in the registry address, and from then on
 * TollbayURL and GetURL can ask the connection services for URLs. RequestCASSessionBySecret joins
 * two sources, the secret held by the hypervisor and the identity-service URL, into a logged-in
 * session.
 */
#include "runtime/node/QZConnectionInfos.h"

#include <chrono>
#include <thread>
#include <utility>

#include "runtime/auth/QZCASSession.h"
#include "runtime/node/QZConnectionServices.h"
#include "runtime/node/QZGranting.h"

namespace QZ {

ConnectionInfos::ConnectionInfos(ContextImpl* context, const std::string& host,
                                 std::shared_ptr<AuthenticationClientNode> node)
    : host_(host), tenantId_(TenantId(host)), context_(context), authClientNode_(std::move(node)) {}

// Relies on host_ being declared before tenantId_ in the class: members are initialized in
// declaration order, so TenantId(host_) would read an unbuilt string if the two were swapped.
ConnectionInfos::ConnectionInfos(ContextImpl* context, const JSON::JIStream& message,
                                 std::shared_ptr<AuthenticationClientNode> node)
    : credentials_(message.ReadObject("credentials")),
      host_(message.ReadStringView("host").ToString()),
      tenantId_(TenantId(host_)),
      serviceURL_(message.ReadStringView("serviceURL").ToString()),
      context_(context),
      authClientNode_(std::move(node)) {
    // The result is ignored: without a CAS success the record still has its host and service URL,
    // with empty user fields.
    FillFromJSON();
}

ConnectionInfos::ConnectionInfos(const std::string& host, const std::string& casUser, const std::string& serviceURL,
                                 const std::string& casUserUUID)
    : host_(host), tenantId_(TenantId(host)), casUser_(casUser), casUserUUID_(casUserUUID), serviceURL_(serviceURL) {
    // Built from the innermost object outwards, in the nesting that FillFromJSON walks, so a
    // record made from this one's OnBehalfStream gets the same user and UUID. No "cas:userId" is
    // written, and CASUserId() stays empty.
    JSON::JOStream attributes;
    attributes.Add("cas:user_uuid", StringView(casUserUUID));
    JSON::JOStream success;
    success.Add("cas:attributes", attributes);
    success.Add("cas:user", StringView(casUser));
    JSON::JOStream response;
    response.Add("cas:authenticationSuccess", success);
    JSON::JOStream answer;
    answer.Add("cas:serviceResponse", response);
    credentials_ = JSON::JIStream(answer);
}

ConnectionInfos::ConnectionInfos(const std::string& tollbayURL) : tollbayURL_(tollbayURL) {}

ConnectionInfos::~ConnectionInfos() = default;

// For "ab12-eu1" the dash is at 4, the text is cut to "ab12" and the result is "AB12". Without a
// dash the whole host is the tenant.
std::string ConnectionInfos::TenantId(const StringView& host) {
    std::string tenant = host.ToString();
    const std::size_t dash = tenant.find('-');
    if (dash != std::string::npos) tenant.resize(dash);
    for (char& c : tenant) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return tenant;
}

HRESULT ConnectionInfos::SetTenantId(const std::string& text) {
    // The text is cut and upper-cased like a host, so "ab12-x" is stored as "AB12"; host_ is
    // unchanged.
    tenantId_ = TenantId(text);
    return S_OK;
}

bool ConnectionInfos::CASValidate(const StringView& answer, const std::string& tollbayURL,
                                  const std::string& serviceURL) {
    tollbayURL_ = tollbayURL;
    serviceURL_ = serviceURL;
    if (!credentials_.ParseXML(answer)) return false;
    return FillFromJSON();
}

// Descends one level at a time and writes nothing until a user is found, so a false result leaves
// the user fields as they were.
bool ConnectionInfos::FillFromJSON() {
    if (!credentials_.Exist("cas:serviceResponse")) return false;
    const JSON::JIStream response = credentials_.ReadObject("cas:serviceResponse");
    if (!response.Exist("cas:authenticationSuccess")) return false;
    const JSON::JIStream success = response.ReadObject("cas:authenticationSuccess");
    if (!success.Exist("cas:user")) return false;
    casUser_ = success.ReadStringView("cas:user").ToString();
    if (success.Exist("cas:attributes")) {
        const JSON::JIStream attributes = success.ReadObject("cas:attributes");
        casUserUUID_ = attributes.ReadStringView("cas:user_uuid").ToString();
        casUserId_ = attributes.ReadStringView("cas:userId").ToString();
    }
    return true;
}

const std::string& ConnectionInfos::TollbayURL() {
    // The answer is cached. A failed look-up stores empty text, which makes the next call ask
    // again.
    if (tollbayURL_.empty() && !registryURL_.empty()) tollbayURL_ = GetURL(tollbayId);
    return tollbayURL_;
}

std::string ConnectionInfos::GetURL(const std::string& serviceId) {
    if (!context_ || registryURL_.empty()) return std::string();
    // On-premise mode overrides the tenant derived from the host.
    const std::string tenant = onPremiseMode_ ? std::string(onPremiseId) : tenantId_;
    std::string url;
    // A failure is published by the node that asked.
    ConnectionServices* services = getConnectionServices();
    if (services && services->RetrieveServiceURL(*context_, authClientNode_, registryURL_, tenant, serviceId,
                                                 timeoutInSeconds_, url)) {
        return url;
    }
    return std::string();
}

void ConnectionInfos::Update(const Granting* granting) {
    if (!granting) return;
    // A URL already known, for instance from CASValidate, wins over the granted one, while the
    // three settings below are overwritten by each granting.
    if (tollbayURL_.empty()) tollbayURL_ = granting->TollbayURLStd();
    registryURL_ = granting->RegistryURLStd();
    timeoutInSeconds_ = granting->TimeoutInSeconds();
    onPremiseMode_ = granting->OnPremiseMode();
}

// Writes the keys that the on-behalf constructor reads. User fields and tenant are left out
// because the receiver derives them again from the credentials and the host.
JSON::JOStream ConnectionInfos::OnBehalfStream() const {
    JSON::JOStream out;
    if (!credentials_.Empty()) out.Add("credentials", JSON::JOStream(credentials_));
    if (!serviceURL_.empty()) out.Add("serviceURL", StringView(serviceURL_));
    if (!host_.empty()) out.Add("host", StringView(host_));
    return out;
}

void ConnectionInfos::RemoveTenant() {
    host_.clear();
    tenantId_.clear();
}

void ConnectionInfos::RemoveTollbayInfos() {
    credentials_ = JSON::JIStream();
    casUser_.clear();
    casUserUUID_.clear();
    casUserId_.clear();
    tollbayURL_.clear();
    serviceURL_.clear();
    // With no context, GetURL answers empty even though registryURL_ is kept, so TollbayURL cannot
    // fill itself again.
    context_ = nullptr;
}

// With the framework's services, the two secret requests and the pause can block for 10000 + 2000
// + 10000 = 22000 ms, besides registry look-ups and logins.
std::unique_ptr<CASSession> ConnectionInfos::RequestCASSessionBySecret() {
    if (!context_) return nullptr;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        std::string name;
        std::string key;
        bool emptyAnswer = false;
        ConnectionServices* services = getConnectionServices();
        const HRESULT rc = services ? services->RequestSecret(*context_, name, key, emptyAnswer) : E_FAIL;
        if (rc == S_OK && !name.empty() && !key.empty()) {
            auto session = std::make_unique<CASSession>(TollbayURL(), name, key, casUser_, tenantId_);
            // A login that ends without a ticket-granting cookie is no session,
            // on the last attempt as on the first.
            if (session->HasTGC()) return session;
        }
        if (attempt == 1) {
            if (emptyAnswer) break;  // the hypervisor holds no secret: asking again will not help
            std::this_thread::sleep_for(std::chrono::milliseconds(kSecretRetryPauseMs));
        }
    }
    return nullptr;
}

}  // namespace QZ

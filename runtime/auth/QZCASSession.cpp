#include "runtime/auth/QZCASSession.h"

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/logging/QZLog.h"

#include <cstdlib>
#include <cstring>

namespace QZ {

namespace {

// What a login event shows in place of a secret.
constexpr const char* kMasked = "**";

ZULUnicodeString toUnicode(const std::string& text) { return ZULUnicodeString(text.data(), text.size()); }

// Position of `needle` in `text` from `from`, ASCII letters without case.
std::size_t findNoCase(const std::string& text, const std::string& needle, std::size_t from) {
    if (needle.empty()) return from <= text.size() ? from : std::string::npos;
    if (text.size() < needle.size()) return std::string::npos;
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < needle.size()) {
            unsigned char a = static_cast<unsigned char>(text[i + j]);
            unsigned char b = static_cast<unsigned char>(needle[j]);
            if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
            if (a != b) break;
            ++j;
        }
        if (j == needle.size()) return i;
    }
    return std::string::npos;
}

// A parameter name starts the header value or follows one of these.
bool parameterBoundary(char c) {
    return c == ' ' || c == '\t' || c == ':' || c == ';' || c == ',' || c == '?' || c == '&';
}

// A ticket-granting cookie as the identity service issues it.
bool validTGT(const std::string& value) {
    static const std::string head = "TGT-";
    static const std::string tail = "-cas";
    return value.size() >= head.size() + tail.size() && value.compare(0, head.size(), head) == 0 &&
           value.compare(value.size() - tail.size(), tail.size(), tail) == 0;
}

// Status of a header block: the number after the status line's first blank,
// 0 when it is not entirely a number.
int statusOf(const std::string& headers) {
    const std::string value = CASSession::SearchHeader("HTTP", " ", " ", headers).second;
    if (value.empty()) return 0;
    char* end = nullptr;
    const long code = std::strtol(value.c_str(), &end, 10);
    if (!end || *end != '\0') return 0;
    return static_cast<int>(code);
}

}  // namespace

CASSession::CASSession(const ZULUnicodeString& tollbayURL) : tollbayURL_(toStd(tollbayURL)) {}

CASSession::CASSession(const ZULUnicodeString& tollbayURL, const ZULUnicodeString& user,
                       const ZULUnicodeString& password)
    : tollbayURL_(toStd(tollbayURL)), user_(toStd(user)), password_(toStd(password)) {}

CASSession::CASSession(const ZULUnicodeString& tollbayURL, const ZULUnicodeString& transientToken)
    : tollbayURL_(toStd(tollbayURL)), transientToken_(toStd(transientToken)) {}

CASSession::CASSession(const std::string& tollbayURL, const std::string& serviceName, const std::string& secretKey,
                       const std::string& user, const std::string& tenant)
    : tollbayURL_(tollbayURL), user_(user), tenant_(tenant) {
    LoginBySecret(serviceName, secretKey);
}

CASSession::~CASSession() = default;

bool CASSession::AddTenant(const std::string& tenant) {
    if (!tenant_.empty() || tenant.empty()) return false;
    tenant_ = tenant;
    return true;
}

HRESULT CASSession::GetServiceTicket(const std::string& service, std::string& ticket) {
    if (HasTGC()) return LoginWithCookie(service, ticket);
    return Login(service, ticket);
}

HRESULT CASSession::GetServiceTicket(const ZULUnicodeString& service, ZULUnicodeString& ticket) {
    std::string out = toStd(ticket);
    const HRESULT rc = GetServiceTicket(toStd(service), out);
    ticket = toUnicode(out);
    return rc;
}

HRESULT CASSession::Login(const std::string& service, std::string& ticket) {
    if (!user_.empty() && !password_.empty()) return LoginByPassword(service, ticket);
    if (!transientToken_.empty()) return LoginByTransient(service, ticket);
    return E_FAIL;
}

HRESULT CASSession::Login(const ZULUnicodeString& service, ZULUnicodeString& ticket) {
    std::string out = toStd(ticket);
    const HRESULT rc = Login(toStd(service), out);
    ticket = toUnicode(out);
    return rc;
}

HRESULT CASSession::LoginWithCookie(const std::string& service, std::string& ticket) {
    Log::CASSessionRequest(Log::Cookie, tollbayURL_, kMasked, service);
    int code = -1;
    int status = -1;
    std::string url = tollbayURL_ + "/login?";
    if (!service.empty()) url += "service=" + HttpClient::EncodeURI(service) + "&";
    url += "xrequestedwith=xmlhttprequest";
    // A session that logged in presents its own cookie; one that did not
    // relies on the cookie store (a cookie placed there by the application).
    const std::string own = ownCookies();
    const HRESULT rc = getToken(url, "access_token", ticket, code, status, own.empty() ? nullptr : &own);
    Log::CASSessionResponse(Log::Cookie, code, status);
    return rc;
}

HRESULT CASSession::LoginByPassword(const std::string& service, std::string& ticket) {
    Log::CASSessionRequest(Log::Password, tollbayURL_, user_, service);
    int code = -1;
    int status = -1;
    HRESULT rc = E_FAIL;
    std::string lt;
    if (SUCCEEDED(GetLoginTicket(lt)) && !lt.empty()) {
        // Credentials go form-encoded in the body, never in the URL (which
        // servers, proxies and logs keep).
        std::string body = "lt=" + HttpClient::EncodeURI(lt) + "&username=" + HttpClient::EncodeURI(user_) +
                           "&password=" + HttpClient::EncodeURI(password_);
        if (!service.empty()) body += "&service=" + HttpClient::EncodeURI(service);
        ZULUnicodeString answer;
        code = client_.Post(toUnicode(tollbayURL_ + "/login"), toUnicode(body), HttpEncodingForm, answer,
                            timeoutMs_);
        rc = code != 0 ? E_FAIL : GetCookieAndServiceTicket(service, ticket);
        status = ExtractHttpCode();
    }
    Log::CASSessionResponse(Log::Password, code, status);
    return rc;
}

HRESULT CASSession::LoginByTransient(const std::string& service, std::string& ticket) {
    Log::CASSessionRequest(Log::Transient, tollbayURL_, kMasked, service);
    // The token is a credential: it goes in the body, not in the URL.
    std::string body = "tgt=" + HttpClient::EncodeURI(transientToken_);
    if (!service.empty()) body += "&service=" + HttpClient::EncodeURI(service);
    ZULUnicodeString answer;
    const int code = client_.Post(toUnicode(tollbayURL_ + "/api/login/cas/transient"), toUnicode(body),
                                  HttpEncodingForm, answer, timeoutMs_);
    const HRESULT rc = code != 0 ? E_FAIL : GetCookieAndServiceTicket(service, ticket);
    Log::CASSessionResponse(Log::Transient, code, ExtractHttpCode());
    return rc;
}

HRESULT CASSession::LoginBySecret(const std::string& serviceName, const std::string& secretKey) {
    // A line break inside either text would smuggle further header lines in.
    const bool clean = serviceName.find_first_of("\r\n") == std::string::npos &&
                       secretKey.find_first_of("\r\n") == std::string::npos;
    const bool headersSet = clean && client_.AddRequestHeaders("XW-Service-Name: " + serviceName +
                                                               "\r\nXW-Service-Secret: " + secretKey + "\r\n");
    Log::CASSessionRequest(Log::Secret, tollbayURL_, kMasked, serviceName + "/" + user_);
    int code = -1;
    int status = -1;
    HRESULT rc = E_FAIL;
    if (headersSet) {
        const HRESULT got = GetToken(tollbayURL_ + "/api/v2/batch/ticket?identifier=" + HttpClient::EncodeURI(user_),
                                     "access_token", transientToken_, code, status);
        // The secret is needed for that one request only: later requests of
        // the session go without it.
        client_.AddRequestHeaders(std::string("XW-Service-Name:\r\nXW-Service-Secret:\r\n"));
        if (SUCCEEDED(got)) {
            std::string unused;
            rc = LoginByTransient("", unused);
        }
    }
    Log::CASSessionResponse(Log::Secret, code, status);
    return rc;
}

HRESULT CASSession::GetLoginTicket(std::string& loginTicket) {
    int code = -1;
    int status = -1;
    return GetToken(tollbayURL_ + "/login?action=get_auth_params", "lt", loginTicket, code, status);
}

HRESULT CASSession::GetLoginTicket(ZULUnicodeString& loginTicket) {
    std::string out = toStd(loginTicket);
    const HRESULT rc = GetLoginTicket(out);
    loginTicket = toUnicode(out);
    return rc;
}

HRESULT CASSession::GetTransientTicket(const std::string& service, std::string& ticket) {
    if (!HasTGC()) {
        HRESULT rc;
        if (!user_.empty() && !password_.empty()) rc = LoginByPassword(service, ticket);
        else if (!transientToken_.empty()) rc = LoginByTransient(service, ticket);
        else return E_FAIL;
        if (FAILED(rc)) return rc;
    }
    std::string url = tollbayURL_ + "/api/authenticated/cas/transient";
    if (!service.empty()) url += "?service=" + HttpClient::EncodeURI(service);
    int code = -1;
    int status = -1;
    const std::string own = ownCookies();
    return getToken(url, "access_token", ticket, code, status, &own);
}

HRESULT CASSession::GetTransientTicket(const ZULUnicodeString& service, ZULUnicodeString& ticket) {
    std::string out = toStd(ticket);
    const HRESULT rc = GetTransientTicket(toStd(service), out);
    ticket = toUnicode(out);
    return rc;
}

std::string CASSession::ownCookies() const {
    if (!HasTGC()) return std::string();
    std::string cookies = tgc_.first + "=" + tgc_.second;
    if (HasTGCWithTenant()) cookies += "; " + tenantTgc_.first + "=" + tenantTgc_.second;
    return cookies;
}

HRESULT CASSession::GetToken(const std::string& url, const std::string& key, std::string& value, int& code,
                             int& status) {
    return getToken(url, key, value, code, status, nullptr);
}

HRESULT CASSession::getToken(const std::string& url, const std::string& key, std::string& value, int& code,
                             int& status, const std::string* cookies) {
    char* body = nullptr;
    std::size_t length = 0;
    code = cookies ? client_.GetWithCookies(url.c_str(), *cookies, &body, &length, timeoutMs_)
                   : client_.Get(url.c_str(), &body, &length, timeoutMs_);
    bool read = false;
    if (code == 0 && body) {
        JSON::JIStream answer;
        if (answer.Parse(StringView(body, length), true)) {
            value = toStd(answer.ReadString(key.c_str()));
            status = ExtractHttpCode();
            read = true;
        }
    }
    delete[] body;
    // Only a value read from this answer counts: one the caller held before
    // must not turn a failed request into a success.
    return read && !value.empty() ? S_OK : E_FAIL;
}

HRESULT CASSession::GetCookieAndServiceTicket(const std::string& service, std::string& ticket) {
    std::string headers;
    if (!client_.GetResponseHeader(headers)) return E_FAIL;
    ticket = SearchHeader("location:", "ticket", "&", headers).second;

    // The store's cookie stands in for one the answer did not show, but only
    // after an answer that was not an error: a refused login must not adopt a
    // cookie that some earlier login left in the process-wide store.
    const int status = statusOf(headers);
    const bool answered = status >= 200 && status < 400;

    // Only the plain cookie matches here: the tenant's own ("CASTGC_<tenant>")
    // has another name and is read below.
    tgc_ = SearchHeader("set-cookie:", kTGCName, ";", headers);
    if (!validTGT(tgc_.second)) tgc_.second.clear();
    if (tgc_.second.empty()) tgc_ = {kTGCName, answered ? GetStaticCASTGC(kTGCName) : std::string()};

    // No ticket-granting cookie means no session, whatever else came back.
    const HRESULT rc = HasTGC() && (service.empty() || !ticket.empty()) ? S_OK : E_FAIL;

    if (!tenant_.empty()) {
        const std::string name = std::string(kTGCName) + "_" + tenant_;
        tenantTgc_ = SearchHeader("set-cookie:", name, ";", headers);
        if (tenantTgc_.second.empty()) tenantTgc_ = {name, answered ? GetStaticCASTGC(name) : std::string()};
    }
    return rc;
}

int CASSession::ExtractHttpCode() {
    std::string headers;
    // No headers at all: the last request got no answer (a transport
    // failure), so there is no status to read.
    if (!client_.GetResponseHeader(headers) || headers.empty()) return -1;
    return statusOf(headers);
}

std::string CASSession::GetStaticCASTGC(const std::string& name) {
    std::string value;
    HttpClient::GetCookie(tollbayURL_, name, value);
    const std::string prefix = name + "=";
    if (value.compare(0, prefix.size(), prefix) == 0) {
        const auto end = value.find(';', prefix.size());
        value = value.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
    }
    return value;
}

bool CASSession::HasTGC(ZULUnicodeString& value) const {
    value = toUnicode(tgc_.second);
    return HasTGC();
}

bool CASSession::HasTGCWithTenant(ZULUnicodeString& value) const {
    value = toUnicode(tenantTgc_.second);
    return HasTGCWithTenant();
}

HRESULT CASSession::Logout() {
    char* body = nullptr;
    std::size_t length = 0;
    // Ends this session's own login, not whichever the cookie store holds.
    const std::string url = tollbayURL_ + "/logout";
    const std::string own = ownCookies();
    const int code = own.empty() ? client_.Get(url.c_str(), &body, &length, timeoutMs_)
                                 : client_.GetWithCookies(url.c_str(), own, &body, &length, timeoutMs_);
    delete[] body;
    return code == 0 ? S_OK : E_FAIL;
}

std::pair<std::string, std::string> CASSession::SearchHeader(const std::string& headerName, const std::string& key,
                                                              const std::string& terminator,
                                                              const std::string& headers) {
    const bool statusSearch = headerName == "HTTP";
    std::size_t start = 0;
    while (start < headers.size()) {
        std::size_t end = headers.find("\r\n", start);
        if (end == std::string::npos) end = headers.size();
        const std::string line = headers.substr(start, end - start);
        start = end + 2;

        const std::size_t at = findNoCase(line, headerName, 0);
        if (at == std::string::npos) continue;
        if (statusSearch) {
            const std::size_t k = findNoCase(line, key, at);
            if (k == std::string::npos) continue;
            const std::size_t from = k + 1;
            const std::size_t to = line.find(' ', from);
            return {"HTTP", line.substr(from, to == std::string::npos ? std::string::npos : to - from)};
        }
        // The key must be a whole parameter name: "ticket=" but not
        // "xticket=" nor the "ticket" inside a service's host name, "CASTGC="
        // but not "CASTGC_<tenant>=".
        std::size_t k = findNoCase(line, key, at + headerName.size());
        while (k != std::string::npos) {
            const std::size_t after = k + key.size();
            if ((k == 0 || parameterBoundary(line[k - 1])) && after < line.size() && line[after] == '=') break;
            k = findNoCase(line, key, k + 1);
        }
        if (k == std::string::npos) continue;
        const std::size_t eq = k + key.size();
        const std::size_t stop = terminator.empty() ? std::string::npos : line.find(terminator, eq);
        const std::string name = line.substr(k, eq - k);
        const std::string value =
            line.substr(eq + 1, stop == std::string::npos ? std::string::npos : stop - (eq + 1));
        return {name, value};
    }
    return {};
}

}  // namespace QZ

// Client side of a login to the CAS identity service: obtains a
// ticket-granting cookie by user name and password, transient token, the
// cookie itself or a service name and secret, then service tickets and
// transient tickets for given service URLs.
//
// Secrets (password, tokens, secret key) never travel in a URL: the login
// flows send them form-encoded in a POST body or in request headers, and the
// login events show them masked.  Every value placed in a query is
// percent-encoded.  A login counts only when it yields a ticket-granting
// cookie.
#pragma once

#include "foundation/QZResult.h"
#include "runtime/auth/QZHttpClient.h"
#include "zulsys/ZULUnicodeString.h"

#include <cstdint>
#include <string>
#include <utility>

namespace QZ {

class CASSession {
public:
    // Name of the ticket-granting cookie; a tenant's own is this + "_" + tenant.
    static constexpr const char* kTGCName = "CASTGC";

    explicit CASSession(const ZULUnicodeString& tollbayURL);
    // Password flow.
    CASSession(const ZULUnicodeString& tollbayURL, const ZULUnicodeString& user, const ZULUnicodeString& password);
    // Transient-token flow.
    CASSession(const ZULUnicodeString& tollbayURL, const ZULUnicodeString& transientToken);
    // Secret flow: logs in at once with LoginBySecret(serviceName, secretKey)
    // for the identifier `user`; HasTGC tells whether it succeeded.
    CASSession(const std::string& tollbayURL, const std::string& serviceName, const std::string& secretKey,
               const std::string& user, const std::string& tenant);
    ~CASSession();
    CASSession(const CASSession&) = delete;
    CASSession& operator=(const CASSession&) = delete;

    // Time-out of each request, 60000 ms unless changed.
    void SetRequestTimeout(std::uint32_t milliseconds) { timeoutMs_ = milliseconds; }

    // False when a tenant is already set or `tenant` is empty.
    bool AddTenant(const std::string& tenant);

    // A service ticket for `service`: by the cookie when the session has one,
    // else by password, else by transient token; E_FAIL when it has none of them.
    HRESULT GetServiceTicket(const std::string& service, std::string& ticket);
    HRESULT GetServiceTicket(const ZULUnicodeString& service, ZULUnicodeString& ticket);
    // As GetServiceTicket without the cookie branch.
    HRESULT Login(const std::string& service, std::string& ticket);
    HRESULT Login(const ZULUnicodeString& service, ZULUnicodeString& ticket);

    // One flow each; `service` may be empty (a login without a service ticket).
    HRESULT LoginWithCookie(const std::string& service, std::string& ticket);
    HRESULT LoginByPassword(const std::string& service, std::string& ticket);
    HRESULT LoginByTransient(const std::string& service, std::string& ticket);
    HRESULT LoginBySecret(const std::string& serviceName, const std::string& secretKey);

    HRESULT GetLoginTicket(std::string& loginTicket);
    HRESULT GetLoginTicket(ZULUnicodeString& loginTicket);
    // A transient ticket for `service`, logging in first when the session has
    // no cookie yet.
    HRESULT GetTransientTicket(const std::string& service, std::string& ticket);
    HRESULT GetTransientTicket(const ZULUnicodeString& service, ZULUnicodeString& ticket);

    // GET of `url`; `value` = the text at `key` of the JSON answer.  S_OK when
    // that text is non-empty.  `code` receives the transport code, `status`
    // the HTTP status (both untouched when no answer came).
    HRESULT GetToken(const std::string& url, const std::string& key, std::string& value, int& code, int& status);
    // Reads the service ticket and the ticket-granting cookies from the last
    // response's headers.
    HRESULT GetCookieAndServiceTicket(const std::string& service, std::string& ticket);
    // HTTP status of the last response, -1 when there was none (transport
    // failure) or its headers cannot be read.
    int ExtractHttpCode();
    // Value of the cookie `name` that the cookie store holds for the service.
    std::string GetStaticCASTGC(const std::string& name);

    bool HasTGC() const { return !tgc_.second.empty(); }
    bool HasTGC(ZULUnicodeString& value) const;
    bool HasTGCWithTenant() const { return !tenantTgc_.second.empty(); }
    bool HasTGCWithTenant(ZULUnicodeString& value) const;

    // Asks the identity service to end the session (S_OK when it answered);
    // the session's own cookies are left as they are.
    HRESULT Logout();

    // Search of raw response headers: the first line that holds `headerName`
    // and, after it, `key` as a whole parameter name (after a blank, ':', ';',
    // ',', '?' or '&' and followed by '='), both compared with ASCII letters
    // without case, gives (the name as written, the value up to `terminator`
    // or the end of the line).  With `headerName` "HTTP" the value is the text
    // after the line's first `key` character up to the next blank (the status
    // code of the status line).  Two empty texts when no line matches.
    static std::pair<std::string, std::string> SearchHeader(const std::string& headerName, const std::string& key,
                                                            const std::string& terminator,
                                                            const std::string& headers);

private:
    // All state is used by the one thread that drives the session at a time.
    HttpClient client_;
    std::string tollbayURL_;
    std::string user_;            // password flow: user name; secret flow: identifier
    std::string password_;
    std::string transientToken_;  // transient flow; also set by the secret flow
    std::string tenant_;
    std::pair<std::string, std::string> tgc_;        // (cookie name, value)
    std::pair<std::string, std::string> tenantTgc_;  // (cookie name, value)
    std::uint32_t timeoutMs_ = HttpClient::kDefaultTimeoutMs;
};

}  // namespace QZ

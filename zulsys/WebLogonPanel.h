// CAS login of the system library: logs a user in to an identity service with
// a user name and password, and asks it for transient authentication URLs.
//
// The ticket-granting cookie "CASTGC" that the identity service sets lands in
// the process-wide cookie store (ZULSysCookie.h), so that every HTTP client of
// the process is logged in afterwards.  Passwords travel only in request
// bodies, never in URLs, and nothing is logged.
#pragma once

#include "zulsys/ZULHttpClient.h"
#include "zulsys/ZULUnicodeString.h"

// Result codes of WebLogonPanel calls.
enum : int {
    WEBLOGON_OK = 0,
    WEBLOGON_E_ARG = 1,        // missing URL, user name or password
    WEBLOGON_E_TRANSPORT = 2,  // no answer from the identity service
    WEBLOGON_E_REFUSED = 3,    // the identity service answered, but not with what was asked
};

class WebLogonPanel {
public:
    // `silent`: no user interface (the only mode there is); `owner`: unused.
    explicit WebLogonPanel(bool silent = true, void* owner = nullptr);
    ~WebLogonPanel();
    WebLogonPanel(const WebLogonPanel&) = delete;
    WebLogonPanel& operator=(const WebLogonPanel&) = delete;

    // Gets a login ticket ("/login?action=get_auth_params", key "lt") and posts
    // lt, username and password, form-encoded in the body, to "/login".
    // WEBLOGON_OK when the answer set the "CASTGC" cookie.  `reserved` is unused.
    int LoginCas(const char* casUrl, const char* user, const char* password, void* reserved);

    // With the login held for `casUrl`: GET "/api/authenticated/cas/transient"
    // (with "?service=" when `service` is not empty), key "access_token"; `url`
    // becomes the identity service's root + "/api/login/cas/transient?tgt=" +
    // the percent-encoded token.  On any failure `url` is empty.  `flags` must be 0.
    int GetTransientCASTGC(const ZULUnicodeString& service, ZULUnicodeString& url, const ZULUnicodeString& casUrl,
                           int flags);

    // Time-out of each request (default 60 s).
    void SetTimeout(unsigned milliseconds) { client_.SetTimeout(milliseconds); }

private:
    ZULHttpClient client_;  // used by the thread that calls the panel
};

// True when the cookie store holds a ticket-granting cookie "CASTGC" for the
// identity service at `casUrl`.  `reserved` is unused.
bool XWYSysIsTollbayAuthenticated(const ZULUnicodeString& casUrl, void* reserved);

// The process-wide cookie jar shared by every HTTP client of the system
// library and by the cookie store calls (`ZULSysSetCookie`, `ZULSysGetCookie`).
//
// It is libcurl's own cookie engine behind one share handle: cookies that
// servers set in their answers are kept here and presented again on later
// requests to the same host and path, exactly as a browser would.  Nothing is
// ever written to disk.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <string>

class ZULCookieJar {
public:
    // The one jar of the process, created (with libcurl's global set-up) on
    // first use.  It lives until the process ends.
    static ZULCookieJar& Instance();

    // Makes an easy handle keep its cookies in this jar.  Any thread.
    void Attach(CURL* easy);

    // Adds or replaces the cookie "name=value" for the host of `url`, scoped to
    // the path of `url` ("/" when it has none); attributes "path=..." and
    // "secure" after ';' are honoured, others ignored.  0, or a ZULSYS_COOKIE_*
    // error code.  Any thread.
    int Set(const char* url, const char* cookie);
    // The value of the cookie `name` that a request to `url` would carry (the
    // one with the longest path when several match).  Any thread.
    int Get(const char* url, const char* name, std::string& value);
    // Forgets every cookie.  Any thread.
    void Clear();

    ZULCookieJar(const ZULCookieJar&) = delete;
    ZULCookieJar& operator=(const ZULCookieJar&) = delete;

private:
    ZULCookieJar();
    ~ZULCookieJar() = default;

    CURLSH* share_ = nullptr;  // set once by the constructor
    // Easy handle used only to add to and list the shared cookies; under
    // helperLock_.  The share handle locks its own data (see the .cpp).
    std::mutex helperLock_;
    CURL* helper_ = nullptr;
};

/*
 * Connects the cookie calls to the shared jar: they refuse non-zero flags, pass the strings on as
 * char pointers and return the jar's result code. A value found is copied into a new[]'d buffer
 * for the caller.
 */
#include "zulsys/ZULSysCookie.h"

#include "zulsys/ZULCookieJar.h"

#include <cstring>
#include <new>

int ZULSysSetCookie(const ZULUnicodeString& url, const ZULUnicodeString& cookie, int flags) {
    if (flags != 0) return ZULSYS_COOKIE_BADARG;
    return ZULCookieJar::Instance().Set(url.CastToCharPtr(), cookie.CastToCharPtr());
}

int ZULSysGetCookie(const ZULUnicodeString& url, const ZULUnicodeString& name, char** value, int flags) {
    if (!value) return ZULSYS_COOKIE_BADARG;
    *value = nullptr;
    if (flags != 0) return ZULSYS_COOKIE_BADARG;
    std::string text;
    const int rc = ZULCookieJar::Instance().Get(url.CastToCharPtr(), name.CastToCharPtr(), text);
    if (rc != ZULSYS_COOKIE_OK) return rc;
    char* out = new (std::nothrow) char[text.size() + 1];
    if (!out) return ZULSYS_COOKIE_FAILED;
    // The extra byte is the terminating NUL that c_str() guarantees.
    std::memcpy(out, text.c_str(), text.size() + 1);
    *value = out;
    return ZULSYS_COOKIE_OK;
}

void ZULSysClearCookies() { ZULCookieJar::Instance().Clear(); }

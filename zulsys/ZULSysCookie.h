// Process-wide, in-memory cookie store of the system library.  It is the same
// jar the HTTP clients use: a cookie set by a server's answer can be read here,
// and a cookie set here is sent by every client to the matching service.
// Cookies are matched as browsers match them: by host (without case) and
// path, https-only ("secure") cookies only over https, and not by port.
#pragma once

#include "zulsys/ZULUnicodeString.h"

// Result codes of the cookie calls.
enum : int {
    ZULSYS_COOKIE_OK = 0,
    ZULSYS_COOKIE_BADARG = 1,    // URL not http(s), empty name, or a forbidden character
    ZULSYS_COOKIE_NOTFOUND = 2,  // no cookie of that name for that URL
    ZULSYS_COOKIE_FAILED = 3,    // the jar refused the cookie
};

// Stores `cookie`, written "name=value" and optionally followed by
// "; path=/p" and/or "; secure", for the service at `url`.  Without a path
// attribute the cookie applies to the path of `url` and below.  `flags` must be 0.
int ZULSysSetCookie(const ZULUnicodeString& url, const ZULUnicodeString& cookie, int flags);

// Looks up the cookie `name` that a request to `url` would present.  On
// success *value is a new[]'d NUL-terminated copy of the cookie's value (the
// caller releases it with delete[]); otherwise *value is null.
int ZULSysGetCookie(const ZULUnicodeString& url, const ZULUnicodeString& name, char** value, int flags);

// Forgets every cookie of the process (tests, logout of everything).
void ZULSysClearCookies();

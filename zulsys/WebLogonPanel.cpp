/*
 * Logs in to a CAS identity service and turns that login into transient URLs. LoginCas fetches a
 * login ticket, posts it with the credentials and accepts the login only if the answer set the
 * cookie and the process-wide store then holds it for this service. GetTransientCASTGC sends its
 * request through the same HTTP client and builds the URL from the token it gets, so a login has
 * to come first. Both reduce the service URL with rootOf, so trailing slashes make no difference,
 * and both read their JSON answers through getToken.
 */
#include "zulsys/WebLogonPanel.h"

#include "zulsys/ZULJsonMember.h"
#include "zulsys/ZULSysCookie.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

// RFC 3986 percent-encoding of one query or form component.
std::string encodeComponent(const char* text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char* p = text; p && *p; ++p) {
        // Unsigned, so that bytes from 0x80 up give an index of 0 to 15 after the shift: 0xC3
        // becomes "%C3", from 12 and 3.
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Overwrites a text that held a secret before its memory is released.
void wipe(std::string& s) {
    // Writes through a volatile pointer are kept even though the string is not read again. They
    // must come before clear(), which sets the size to 0.
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

// The identity service's root: the URL without trailing slashes.
std::string rootOf(const char* casUrl) {
    std::string root(casUrl ? casUrl : "");
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

// GET of `url`; the string member `key` of a 2xx JSON answer.
int getToken(ZULHttpClient& client, const std::string& url, const char* key, std::string& value) {
    char* body = nullptr;
    std::uint32_t length = 0;
    const int rc = client.Get(url.c_str(), &body, &length);
    // Takes over the array before the first return, so that each path frees it.
    std::unique_ptr<char[]> guard(body);
    if (rc != 0) return WEBLOGON_E_TRANSPORT;
    const long status = client.GetStatusCode();
    if (status < 200 || status > 299 || !body) return WEBLOGON_E_REFUSED;
    ZULJsonMember json(body, length);
    // An empty token counts as refused, so a caller that gets WEBLOGON_OK has a usable value.
    if (!json.Find(key, value) || value.empty()) return WEBLOGON_E_REFUSED;
    return WEBLOGON_OK;
}

}  // namespace

WebLogonPanel::WebLogonPanel(bool /*silent*/, void* /*owner*/) {}

WebLogonPanel::~WebLogonPanel() = default;

int WebLogonPanel::LoginCas(const char* casUrl, const char* user, const char* password, void* /*reserved*/) {
    const std::string root = rootOf(casUrl);
    if (root.empty() || !user || !password) return WEBLOGON_E_ARG;

    std::string lt;
    const int rc = getToken(client_, root + "/login?action=get_auth_params", "lt", lt);
    if (rc != WEBLOGON_OK) return rc;

    // Each value is encoded on its own, so a '&' or '=' inside a password cannot start another
    // form field.
    std::string form = "lt=" + encodeComponent(lt.c_str()) + "&username=" + encodeComponent(user) +
                       "&password=" + encodeComponent(password);
    char* answer = nullptr;
    std::uint32_t length = 0;
    const int post = client_.Post((root + "/login").c_str(), form.data(), static_cast<std::uint32_t>(form.size()),
                                  ZULHttpClient::kContentForm, &answer, &length);
    delete[] answer;
    // Wiped before the result is looked at, so that a failed post clears the password too.
    wipe(form);
    if (post != 0) return WEBLOGON_E_TRANSPORT;

    // A refused login answers 4xx; an accepted one sets the cookie (and may
    // redirect).  A cookie left over from an earlier login does not count.
    char* headers = nullptr;
    std::uint32_t headerLength = 0;
    client_.QueryInfo(ZULHttpClient::kInfoRawResponseHeaders, &headers, &headerLength);
    std::unique_ptr<char[]> guard(headers);
    bool setsTgc = false;
    if (headers) {
        std::string h(headers, headerLength);
        for (char& c : h) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        // The leading newline ties the match to the start of a header line. Lower-casing the copy
        // first makes the spelling of the header name irrelevant.
        setsTgc = h.find("\nset-cookie: castgc=") != std::string::npos ||
                  h.find("\nset-cookie:castgc=") != std::string::npos;
    }
    if (client_.GetStatusCode() >= 400 || !setsTgc) return WEBLOGON_E_REFUSED;
    // The cookie must also apply to this root: one set for a path that does not cover it ends as
    // refused.
    return XWYSysIsTollbayAuthenticated(ZULUnicodeString(root.c_str()), nullptr) ? WEBLOGON_OK : WEBLOGON_E_REFUSED;
}

int WebLogonPanel::GetTransientCASTGC(const ZULUnicodeString& service, ZULUnicodeString& url,
                                      const ZULUnicodeString& casUrl, int flags) {
    // Emptied first, so that each failure below leaves it empty. `url` must therefore not be the
    // same object as `service` or `casUrl`, which are read afterwards.
    url.Reset();
    const std::string root = rootOf(casUrl.CastToCharPtr());
    if (root.empty() || flags != 0) return WEBLOGON_E_ARG;
    std::string request = root + "/api/authenticated/cas/transient";
    if (!service.IsEmpty()) request += "?service=" + encodeComponent(service.CastToCharPtr());
    std::string token;
    const int rc = getToken(client_, request, "access_token", token);
    if (rc != WEBLOGON_OK) return rc;
    const std::string result = root + "/api/login/cas/transient?tgt=" + encodeComponent(token.c_str());
    url.BuildFromUTF8(result.data(), result.size());
    wipe(token);
    return WEBLOGON_OK;
}

bool XWYSysIsTollbayAuthenticated(const ZULUnicodeString& casUrl, void* /*reserved*/) {
    const std::string root = rootOf(casUrl.CastToCharPtr());
    if (root.empty()) return false;
    char* value = nullptr;
    const int rc = ZULSysGetCookie(ZULUnicodeString(root.c_str()), "CASTGC", &value, 0);
    std::unique_ptr<char[]> guard(value);
    // Looks only at the local store, without asking the service; a cookie with an empty value
    // counts as not logged in.
    return rc == ZULSYS_COOKIE_OK && value && *value;
}

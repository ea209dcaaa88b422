#include "zulsys/WebLogonPanel.h"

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

// Minimal reader of one string member of a JSON object: enough for the
// identity service's small answers.
class JsonMember {
public:
    JsonMember(const char* text, std::size_t length) : p_(text), end_(text + length) {}

    // The string value of `key` in the top-level object (the last one when the
    // key repeats).  False when the text is not an object or has no such string.
    bool Find(const char* key, std::string& value) {
        bool found = false;
        Ws();
        if (!Eat('{')) return false;
        Ws();
        if (Eat('}')) return false;
        for (;;) {
            std::string name;
            Ws();
            if (!String(name)) return false;
            Ws();
            if (!Eat(':')) return false;
            Ws();
            if (p_ < end_ && *p_ == '"' && name == key) {
                std::string v;
                if (!String(v)) return false;
                value = v;
                found = true;
            } else if (!Skip(0)) {
                return false;
            }
            Ws();
            if (Eat(',')) continue;
            if (Eat('}')) return found;
            return false;
        }
    }

private:
    void Ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool Eat(char c) {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    static int HexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool Hex4(std::uint32_t& v) {
        if (end_ - p_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = HexValue(*p_++);
            if (h < 0) return false;
            v = v * 16 + static_cast<std::uint32_t>(h);
        }
        return true;
    }
    static void Utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    bool String(std::string& out) {
        if (!Eat('"')) return false;
        while (p_ < end_) {
            const char c = *p_++;
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (p_ >= end_) return false;
            const char e = *p_++;
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t cp;
                if (!Hex4(cp)) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t lo;
                    if (!(Eat('\\') && Eat('u') && Hex4(lo)) || lo < 0xDC00 || lo > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return false;
                }
                Utf8(out, cp);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    // Skips one value of any kind.
    bool Skip(int depth) {
        if (depth > 64 || p_ >= end_) return false;
        if (*p_ == '"') {
            std::string ignored;
            return String(ignored);
        }
        if (*p_ == '{' || *p_ == '[') {
            const char close = *p_ == '{' ? '}' : ']';
            const bool object = *p_ == '{';
            ++p_;
            Ws();
            if (Eat(close)) return true;
            for (;;) {
                Ws();
                if (object) {
                    std::string ignored;
                    if (!String(ignored)) return false;
                    Ws();
                    if (!Eat(':')) return false;
                    Ws();
                }
                if (!Skip(depth + 1)) return false;
                Ws();
                if (Eat(',')) continue;
                return Eat(close);
            }
        }
        // Number or literal.
        const char* start = p_;
        while (p_ < end_ && std::strchr("+-.0123456789eEtruefalsn", *p_)) ++p_;
        return p_ > start;
    }

    const char* p_;
    const char* end_;
};

// GET of `url`; the string member `key` of a 2xx JSON answer.
int getToken(ZULHttpClient& client, const std::string& url, const char* key, std::string& value) {
    char* body = nullptr;
    std::uint32_t length = 0;
    const int rc = client.Get(url.c_str(), &body, &length);
    std::unique_ptr<char[]> guard(body);
    if (rc != 0) return WEBLOGON_E_TRANSPORT;
    const long status = client.GetStatusCode();
    if (status < 200 || status > 299 || !body) return WEBLOGON_E_REFUSED;
    JsonMember json(body, length);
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

    std::string form = "lt=" + encodeComponent(lt.c_str()) + "&username=" + encodeComponent(user) +
                       "&password=" + encodeComponent(password);
    char* answer = nullptr;
    std::uint32_t length = 0;
    const int post = client_.Post((root + "/login").c_str(), form.data(), static_cast<std::uint32_t>(form.size()),
                                  ZULHttpClient::kContentForm, &answer, &length);
    delete[] answer;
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
        setsTgc = h.find("\nset-cookie: castgc=") != std::string::npos ||
                  h.find("\nset-cookie:castgc=") != std::string::npos;
    }
    if (client_.GetStatusCode() >= 400 || !setsTgc) return WEBLOGON_E_REFUSED;
    return XWYSysIsTollbayAuthenticated(ZULUnicodeString(root.c_str()), nullptr) ? WEBLOGON_OK : WEBLOGON_E_REFUSED;
}

int WebLogonPanel::GetTransientCASTGC(const ZULUnicodeString& service, ZULUnicodeString& url,
                                      const ZULUnicodeString& casUrl, int flags) {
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
    return rc == ZULSYS_COOKIE_OK && value && *value;
}

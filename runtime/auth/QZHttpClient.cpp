/*
 * Runs HTTP requests through the system client and converts its texts and results for the runtime.
 * Each request first sets its timeouts on the one client object this instance holds, then returns
 * a transport code, where 0 means success; the bool overloads reduce that code to true or false.
 * Response headers are not part of the answer and are read by a separate call after the request.
 * Bodies arrive as arrays: the ZULUnicodeString overloads convert and release them, while the raw
 * overloads leave that to the caller. The cookie functions do not use this client object.
 */
#include "runtime/auth/QZHttpClient.h"

#include "zulsys/ZULHttpClient.h"
#include "zulsys/ZULSysCookie.h"

#include <curl/curl.h>

#include <cstring>
#include <limits>
#include <new>

namespace QZ {

namespace {

// The switch works on the integer, so a value outside the named encodings also falls through to
// the form content type.
int contentCodeOf(HttpEncodingType encoding) {
    switch (static_cast<std::int32_t>(encoding)) {
    case HttpEncodingJson: return ZULHttpClient::kContentJson;
    case HttpEncodingText: return ZULHttpClient::kContentText;
    default: return ZULHttpClient::kContentForm;
    }
}

// Moves a body handed back by the system client into `answer` (code 0 only)
// and releases it in every case.
int takeAnswer(int rc, char* body, std::uint32_t length, ZULUnicodeString& answer) {
    // A successful request without a body gives an empty answer; a failed one leaves the caller's
    // text as it was.
    if (rc == 0) answer.BuildFromUTF8(body ? body : "", body ? length : 0);
    delete[] body;
    return rc;
}

const char kHex[] = "0123456789ABCDEF";

// Explicit ASCII ranges keep the result independent of the locale, and bytes from 0x80 up always
// get encoded.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

// A failed allocation leaves client_ null instead of throwing, which is why the request methods
// test it first and return CURLE_FAILED_INIT.
HttpClient::HttpClient() : client_(new (std::nothrow) ZULHttpClient()) {}

HttpClient::~HttpClient() = default;

// Requires a non-null client_; callers check it before they come here.
void HttpClient::setTimeouts(std::uint32_t timeoutMs) {
    // The option is a signed 32-bit value, so larger limits are clamped: 3000000000 becomes
    // 2147483647, where a plain cast would give -1294967296.
    const std::int32_t value = static_cast<std::int32_t>(
        timeoutMs > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
            ? std::numeric_limits<std::int32_t>::max()
            : timeoutMs);
    // Connecting, sending and receiving each get the full limit; it is not divided among them.
    for (int option : {ZULHttpClient::kOptionConnectTimeout, ZULHttpClient::kOptionSendTimeout,
                       ZULHttpClient::kOptionReceiveTimeout}) {
        client_->SetOption(option, &value, sizeof value);
    }
}

bool HttpClient::AddRequestHeaders(const ZULUnicodeString& headers) {
    if (!client_) return false;
    return client_->AddRequestHeaders(headers.ConvertToChar(), 0x40000000u) == 0;
}

bool HttpClient::AddRequestHeaders(const std::string& headers) {
    // A NUL inside the text would cut the header lines short without notice.
    if (headers.find('\0') != std::string::npos) return false;
    return AddRequestHeaders(ZULUnicodeString(headers.c_str()));
}

int HttpClient::Get(const char* url, char** body, std::size_t* length, std::uint32_t timeoutMs) {
    // The outputs are cleared before the first early return, so a caller can delete[] the body
    // whatever code comes back.
    if (body) *body = nullptr;
    if (length) *length = 0;
    if (!client_) return CURLE_FAILED_INIT;
    setTimeouts(timeoutMs);
    std::uint32_t n = 0;
    const int rc = client_->Get(url, body, &n, ZULHttpClient::kRequestDefault);
    if (length) *length = n;
    return rc;
}

int HttpClient::GetWithCookies(const char* url, const std::string& cookies, char** body, std::size_t* length,
                               std::uint32_t timeoutMs) {
    if (body) *body = nullptr;
    if (length) *length = 0;
    if (!client_) return CURLE_FAILED_INIT;
    // The cookies are passed on as a C string, so an embedded NUL would silently drop everything
    // after it.
    if (cookies.find('\0') != std::string::npos) return CURLE_BAD_FUNCTION_ARGUMENT;
    setTimeouts(timeoutMs);
    std::uint32_t n = 0;
    const int rc = client_->GetWithCookies(url, cookies.c_str(), body, &n);
    if (length) *length = n;
    return rc;
}

int HttpClient::Get(const ZULUnicodeString& url, ZULUnicodeString& answer, std::uint32_t timeoutMs) {
    char* body = nullptr;
    std::size_t length = 0;
    const int rc = Get(url.ConvertToChar(), &body, &length, timeoutMs);
    // The narrowing cast loses nothing, because Get filled length from a 32-bit count.
    return takeAnswer(rc, body, static_cast<std::uint32_t>(length), answer);
}

bool HttpClient::Get(const ZULUnicodeString& url, ZULUnicodeString& answer) {
    return Get(url, answer, kDefaultTimeoutMs) == 0;
}

int HttpClient::post(const char* url, const char* body, std::size_t length, HttpEncodingType encoding,
                     ZULUnicodeString& answer, std::uint32_t timeoutMs) {
    if (!client_) return CURLE_FAILED_INIT;
    // The system client takes a 32-bit length. Without this check a body of 4294967296 bytes would
    // be cast to 0 and sent as empty.
    if (length > std::numeric_limits<std::uint32_t>::max()) return CURLE_FILESIZE_EXCEEDED;
    setTimeouts(timeoutMs);
    char* out = nullptr;
    std::uint32_t outLength = 0;
    const int rc = client_->Post(url, body, static_cast<std::uint32_t>(length), contentCodeOf(encoding), &out,
                                 &outLength, ZULHttpClient::kRequestDefault);
    return takeAnswer(rc, out, outLength, answer);
}

int HttpClient::Post(const ZULUnicodeString& url, const ZULUnicodeString& body, HttpEncodingType encoding,
                     ZULUnicodeString& answer, std::uint32_t timeoutMs) {
    // The whole UTF-8 form of the body is sent: its length in bytes, not in
    // characters, or a body with non-ASCII text would be cut short.
    std::size_t length = 0;
    // With a null buffer this call only measures: a single "é" counts as two bytes.
    body.ConvertToUTF8(nullptr, &length);
    return post(url.ConvertToChar(), body.ConvertToChar(), length, encoding, answer, timeoutMs);
}

int HttpClient::Post(const ZULUnicodeString& url, ZULUnicodeString& answer, std::uint32_t timeoutMs) {
    return post(url.ConvertToChar(), "", 0, HttpEncodingForm, answer, timeoutMs);
}

bool HttpClient::Post(const ZULUnicodeString& url, ZULUnicodeString& answer) {
    return Post(url, answer, kDefaultTimeoutMs) == 0;
}

bool HttpClient::Post(const ZULUnicodeString& url, const ZULUnicodeString& body, HttpEncodingType encoding,
                      ZULUnicodeString& answer) {
    return Post(url, body, encoding, answer, kDefaultTimeoutMs) == 0;
}

int HttpClient::Delete(const ZULUnicodeString& url, ZULUnicodeString& answer, std::uint32_t timeoutMs) {
    if (!client_) return CURLE_FAILED_INIT;
    setTimeouts(timeoutMs);
    char* out = nullptr;
    std::uint32_t length = 0;
    const int rc = client_->Delete(url.ConvertToChar(), &out, &length, ZULHttpClient::kRequestDefault);
    return takeAnswer(rc, out, length, answer);
}

bool HttpClient::Delete(const ZULUnicodeString& url, ZULUnicodeString& answer) {
    return Delete(url, answer, kDefaultTimeoutMs) == 0;
}

bool HttpClient::GetResponseHeader(ZULUnicodeString& headers) {
    if (!client_) return false;
    char* text = nullptr;
    std::uint32_t length = 0;
    const int rc = client_->QueryInfo(ZULHttpClient::kInfoRawResponseHeaders, &text, &length);
    bool ok = false;
    if (rc == 0) ok = headers.BuildFromUTF8(text ? text : "", text ? length : 0);
    delete[] text;
    return ok;
}

bool HttpClient::GetResponseHeader(std::string& headers) {
    if (!client_) return false;
    char* text = nullptr;
    std::uint32_t length = 0;
    const int rc = client_->QueryInfo(ZULHttpClient::kInfoRawResponseHeaders, &text, &length);
    // Headers never keep text from an earlier call, unlike in the overload above, which leaves
    // them alone when the query fails. True can still come with empty headers, so
    // CASSession::ExtractHttpCode tests for both.
    if (text) headers.assign(text, length);
    else headers.clear();
    delete[] text;
    return rc == 0;
}

std::string HttpClient::EncodeURI(const std::string& text) {
    std::string out;
    // Worst case: every byte turns into three characters.
    out.reserve(text.size() * 3);
    for (char ch : text) {
        // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and
        // index outside kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High half first, then low: a blank (0x20) becomes "%20", and "é" (0xC3 0xA9) becomes
            // "%C3%A9".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string HttpClient::EncodeURI(const char* text) { return EncodeURI(std::string(text ? text : "")); }

ZULUnicodeString HttpClient::EncodeURI(const ZULUnicodeString& text) {
    std::size_t length = 0;
    text.ConvertToUTF8(nullptr, &length);
    const std::string encoded = EncodeURI(std::string(text.CastToCharPtr(), length));
    // The encoded text is pure ASCII and a NUL has become "%00", so passing it as a C string cuts
    // nothing off.
    return ZULUnicodeString(encoded.c_str());
}

bool HttpClient::SetCookie(const std::string& url, const std::string& name, const std::string& value) {
    // An empty value is refused too, so a cookie cannot be blanked through this call.
    if (name.empty() || value.empty()) return false;
    const std::string cookie = name + "=" + value;
    return ZULSysSetCookie(ZULUnicodeString(url.c_str()), ZULUnicodeString(cookie.c_str()), 0) == 0;
}

bool HttpClient::SetCookie(const ZULUnicodeString& url, const ZULUnicodeString& name,
                           const ZULUnicodeString& value) {
    return SetCookie(std::string(url.CastToCharPtr()), std::string(name.CastToCharPtr()),
                     std::string(value.CastToCharPtr()));
}

bool HttpClient::GetCookie(const std::string& url, const std::string& name, std::string& value) {
    if (name.empty()) return false;
    char* text = nullptr;
    const int rc = ZULSysGetCookie(ZULUnicodeString(url.c_str()), ZULUnicodeString(name.c_str()), &text, 0);
    // Without a text from the store, value keeps what the caller had in it;
    // CASSession::GetStaticCASTGC therefore passes in an empty string and ignores the result.
    if (text) value = text;
    delete[] text;
    return rc == 0;
}

bool HttpClient::GetCookie(const ZULUnicodeString& url, const ZULUnicodeString& name, ZULUnicodeString& value) {
    if (name.IsEmpty()) return false;
    char* text = nullptr;
    const int rc = ZULSysGetCookie(url, name, &text, 0);
    value = ZULUnicodeString(text);
    delete[] text;
    return rc == 0;
}

}  // namespace QZ

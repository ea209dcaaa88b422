// Small synchronous HTTP client through which the framework talks to the
// identity service and the service registry: GET, POST and DELETE with a
// time-out, extra request headers, the raw response headers, the process-wide
// cookie store and percent-encoding of URI components.
//
// A thin layer over the system library's `ZULHttpClient` (one per object):
// nothing is cached or retried here, transport errors come back as the
// system client's own codes (0 means a complete HTTP answer arrived, whatever
// its status), and certificates of HTTPS services are always verified.
#pragma once

#include "foundation/QZResult.h"
#include "zulsys/ZULUnicodeString.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class ZULHttpClient;

namespace QZ {

// Content type of a POST body.
enum HttpEncodingType : std::int32_t {
    HttpEncodingForm = 0,  // application/x-www-form-urlencoded (also any value not listed)
    HttpEncodingJson = 1,  // application/json
    HttpEncodingText = 2,  // text/plain
};

class HttpClient {
public:
    // Time-out of the forms that take none.
    static constexpr std::uint32_t kDefaultTimeoutMs = 60000;

    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One or more complete header lines, each ending with "\r\n".  They are
    // sent with every later request of this client (a later line of the same
    // header replaces the earlier one).  True when the system client took them.
    bool AddRequestHeaders(const ZULUnicodeString& headers);
    bool AddRequestHeaders(const std::string& headers);

    // GET.  On success *body is a new[]'d NUL-terminated buffer of *length
    // bytes that the caller releases with delete[]; on failure it is null.
    int Get(const char* url, char** body, std::size_t* length, std::uint32_t timeoutMs);
    // The same GET presenting exactly `cookies` ("name=value; ...") instead of
    // the process-wide store's, and leaving the store as it is.
    int GetWithCookies(const char* url, const std::string& cookies, char** body, std::size_t* length,
                       std::uint32_t timeoutMs);
    // GET; on code 0 `answer` receives the body read as UTF-8, otherwise it
    // keeps its value.  Returns the system client's code.
    int Get(const ZULUnicodeString& url, ZULUnicodeString& answer, std::uint32_t timeoutMs);
    bool Get(const ZULUnicodeString& url, ZULUnicodeString& answer);

    // POST of `body` with the content type of `encoding`; the answer as for Get.
    int Post(const ZULUnicodeString& url, const ZULUnicodeString& body, HttpEncodingType encoding,
             ZULUnicodeString& answer, std::uint32_t timeoutMs);
    // POST with an empty body.
    int Post(const ZULUnicodeString& url, ZULUnicodeString& answer, std::uint32_t timeoutMs);
    bool Post(const ZULUnicodeString& url, ZULUnicodeString& answer);
    bool Post(const ZULUnicodeString& url, const ZULUnicodeString& body, HttpEncodingType encoding,
              ZULUnicodeString& answer);

    int Delete(const ZULUnicodeString& url, ZULUnicodeString& answer, std::uint32_t timeoutMs);
    bool Delete(const ZULUnicodeString& url, ZULUnicodeString& answer);

    // Raw response headers of the last request (status line included, lines
    // ending with "\r\n").  The Unicode form answers true only when the query
    // succeeded and the text is well-formed UTF-8; the text form is replaced by
    // what came back and answers whether the query succeeded.
    bool GetResponseHeader(ZULUnicodeString& headers);
    bool GetResponseHeader(std::string& headers);

    // RFC 3986 percent-encoding of one URI component: letters, digits and
    // "-._~" are kept, every other byte becomes %XX (upper-case hex).
    static std::string EncodeURI(const std::string& text);
    static std::string EncodeURI(const char* text);
    static ZULUnicodeString EncodeURI(const ZULUnicodeString& text);

    // Stores "name=value" for `url` in the process-wide cookie store.  False
    // when the name or the value is empty, or the store refused it.
    static bool SetCookie(const std::string& url, const std::string& name, const std::string& value);
    static bool SetCookie(const ZULUnicodeString& url, const ZULUnicodeString& name, const ZULUnicodeString& value);
    // The cookie `name` that a request to `url` would carry.  False when the
    // name is empty (the store is not asked) or no such cookie exists.  The text
    // form sets `value` only when a text came back; the Unicode form always
    // replaces it (empty when none).
    static bool GetCookie(const std::string& url, const std::string& name, std::string& value);
    static bool GetCookie(const ZULUnicodeString& url, const ZULUnicodeString& name, ZULUnicodeString& value);

private:
    void setTimeouts(std::uint32_t timeoutMs);
    int post(const char* url, const char* body, std::size_t length, HttpEncodingType encoding,
             ZULUnicodeString& answer, std::uint32_t timeoutMs);

    // Owned; used by the one thread that uses this object at a time.
    std::unique_ptr<ZULHttpClient> client_;
};

}  // namespace QZ

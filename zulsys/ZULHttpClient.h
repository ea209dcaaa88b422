// Synchronous HTTP/HTTPS client of the system library, on libcurl.
//
// - Every request blocks its thread until the answer is complete or a
//   time-out passes.  Result 0 means a complete HTTP answer arrived, whatever
//   its status (read the status from the raw response headers); any other
//   result is libcurl's error code (28: time-out, 7: no connection, ...).
// - Redirects are never followed: a 3xx answer comes back as it is, with its
//   "Location" header.
// - Certificates of HTTPS servers are verified.
// - All clients of the process share one cookie jar (see ZULSysCookie.h).
// - Request headers added with AddRequestHeaders are sent with every later
//   request of this client.
//
// Bodies are handed over as new[]'d, NUL-terminated byte buffers (the length
// does not count the NUL) that the caller releases with delete[].
//
// One client is used by one thread at a time.
#pragma once

#include "zulsys/ZULUnicodeString.h"

#include <cstdint>
#include <string>
#include <vector>

class ZULHttpClient {
public:
    // Time-out options for SetOption, each a 4-byte integer in milliseconds
    // (0: no limit).  The connection is given the connect time-out; the whole
    // request is bounded by the largest of the three.
    enum Option : int {
        kOptionConnectTimeout = 2,
        kOptionSendTimeout = 5,
        kOptionReceiveTimeout = 6,
    };
    // Request flag word of an ordinary request.
    static constexpr std::uint32_t kRequestDefault = 0x600000;
    // AddRequestHeaders flag: add the lines, replacing earlier lines of the same header.
    static constexpr std::uint32_t kHeadersAdd = 0x40000000;
    // QueryInfo kind: the raw response headers of the last request (status line
    // included, lines ending with "\r\n").
    static constexpr int kInfoRawResponseHeaders = 22;
    // Content codes of Post.
    enum ContentCode : int {
        kContentJson = 0,  // application/json; charset=utf-8
        kContentForm = 2,  // application/x-www-form-urlencoded
        kContentText = 7,  // text/plain; charset=utf-8
    };
    // Default of every time-out: 60 s.
    static constexpr std::uint32_t kDefaultTimeoutMs = 60000;

    ZULHttpClient();
    ~ZULHttpClient();
    ZULHttpClient(const ZULHttpClient&) = delete;
    ZULHttpClient& operator=(const ZULHttpClient&) = delete;

    // Sets one of the Option values; `size` must be 4.  0 or an error code.
    int SetOption(int option, const void* value, std::uint32_t size);
    // Sets the three time-outs to the same value.
    void SetTimeout(std::uint32_t milliseconds);

    // One or more header lines "Name: value", each ending with "\r\n" (the last
    // one may omit it).  0, or an error code when a line has no name.
    int AddRequestHeaders(const char* headers, std::uint32_t flags = kHeadersAdd);

    int Get(const char* url, char** body, std::uint32_t* length, std::uint32_t flags = kRequestDefault);
    // GET that presents exactly `cookies` ("name=value; name=value") instead
    // of the shared jar's: the jar's cookies are not sent, and the answer's
    // cookies are not stored in it.  For a caller that holds its own login
    // while other clients of the process hold other ones.
    int GetWithCookies(const char* url, const char* cookies, char** body, std::uint32_t* length);
    // POST of `bodyLength` bytes of `body` (may be null when bodyLength is 0)
    // with the content type of `contentCode`.
    int Post(const char* url, const char* body, std::uint32_t bodyLength, int contentCode, char** answer,
             std::uint32_t* answerLength, std::uint32_t flags = kRequestDefault);
    int Delete(const char* url, char** answer, std::uint32_t* length, std::uint32_t flags = kRequestDefault);

    // kInfoRawResponseHeaders: *text receives a new[]'d NUL-terminated copy of
    // the raw headers of the last answer (empty when no answer came).  0, or an
    // error code for an unknown kind.
    int QueryInfo(int kind, char** text, std::uint32_t* length);
    // HTTP status of the last answer, 0 when none.
    long GetStatusCode() const { return status_; }

private:
    // cookies: null to go through the shared jar, else the only cookies sent.
    int Perform(const char* method, const char* url, const char* body, std::uint32_t bodyLength,
                const char* contentType, char** answer, std::uint32_t* answerLength, const char* cookies = nullptr);

    void* easy_ = nullptr;                  // libcurl easy handle, reused between requests
    std::vector<std::string> headerLines_;  // request headers, without "\r\n"
    std::uint32_t connectTimeoutMs_ = kDefaultTimeoutMs;
    std::uint32_t sendTimeoutMs_ = kDefaultTimeoutMs;
    std::uint32_t receiveTimeoutMs_ = kDefaultTimeoutMs;
    std::string responseHeaders_;  // raw headers of the last answer
    long status_ = 0;              // HTTP status of the last answer
};

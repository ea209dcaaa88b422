/*
 * Runs blocking GET, POST and DELETE requests on one reused libcurl easy handle tied to the
 * process's shared cookie jar. The public calls check their arguments and hand over to Perform,
 * which resets the last answer, builds the header list, sets the handle's options, runs the
 * transfer and copies the body out. While libcurl runs, onBody and onHeader collect the answer
 * through a Transfer on Perform's stack. Options stay in the handle between requests, so Perform
 * sets again those that depend on the call. Time-outs and added headers are only stored, and take
 * effect at the next request.
 */
#include "zulsys/ZULHttpClient.h"

#include "zulsys/ZULCookieJar.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace {

// Largest body that fits the 32-bit length handed back to callers.
constexpr std::size_t kMaxBody = std::numeric_limits<std::uint32_t>::max() - 1;

// Filled by the two callbacks during one request. The body grows here and is copied out at the
// end, while headers go straight into the client's responseHeaders_, so they stay readable after a
// failed transfer.
struct Transfer {
    std::string body;
    std::string* headers;
    bool tooBig = false;
};

// libcurl delivers the body in pieces, and a return value other than n makes it stop with a write
// error. tooBig lets Perform tell the size limit from other write errors.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->body.size() + n > kMaxBody) {
        t->tooBig = true;
        return 0;  // aborts the transfer
    }
    t->body.append(data, n);
    return n;
}

// libcurl calls this once for each complete header line, line ending included, so the "HTTP/" test
// below looks at the start of a line.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // A new status line starts a new header block (after "100 Continue" or a
    // proxy's CONNECT answer): keep only the final answer's headers.
    if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) t->headers->clear();
    t->headers->append(data, n);
    return n;
}

// Header names compare without case, so this yields a lower-cased key without trailing blanks:
// "Accept : x" gives "accept".
std::string headerName(const std::string& line) {
    std::string name = line.substr(0, line.find(':'));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Even an empty string gets a one-byte buffer, so a null result means only that memory ran out.
char* copyOut(const std::string& s) {
    char* out = new (std::nothrow) char[s.size() + 1];
    if (!out) return nullptr;
    if (!s.empty()) std::memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    return out;
}

const char* contentTypeOf(int code) {
    switch (code) {
    case ZULHttpClient::kContentJson: return "Content-Type: application/json; charset=utf-8";
    case ZULHttpClient::kContentForm: return "Content-Type: application/x-www-form-urlencoded";
    case ZULHttpClient::kContentText: return "Content-Type: text/plain; charset=utf-8";
    default: return "Content-Type: application/octet-stream";
    }
}

}  // namespace

ZULHttpClient::ZULHttpClient() {
    ZULCookieJar& jar = ZULCookieJar::Instance();  // also sets libcurl up once
    // If this fails easy_ stays null, and Perform answers CURLE_FAILED_INIT.
    easy_ = curl_easy_init();
    jar.Attach(easy_);
}

ZULHttpClient::~ZULHttpClient() {
    if (easy_) curl_easy_cleanup(easy_);
}

int ZULHttpClient::SetOption(int option, const void* value, std::uint32_t size) {
    if (!value || size != sizeof(std::uint32_t)) return CURLE_BAD_FUNCTION_ARGUMENT;
    std::uint32_t ms;
    // Copied bytewise because value need not be aligned for a 32-bit integer.
    std::memcpy(&ms, value, sizeof ms);
    switch (option) {
    case kOptionConnectTimeout: connectTimeoutMs_ = ms; return 0;
    case kOptionSendTimeout: sendTimeoutMs_ = ms; return 0;
    case kOptionReceiveTimeout: receiveTimeoutMs_ = ms; return 0;
    default: return CURLE_UNKNOWN_OPTION;
    }
}

void ZULHttpClient::SetTimeout(std::uint32_t milliseconds) {
    connectTimeoutMs_ = sendTimeoutMs_ = receiveTimeoutMs_ = milliseconds;
}

// Works in two passes: all lines are checked first, and headerLines_ changes only when every one
// is good, so a rejected call leaves the earlier headers as they were.
int ZULHttpClient::AddRequestHeaders(const char* headers, std::uint32_t /*flags*/) {
    if (!headers) return CURLE_BAD_FUNCTION_ARGUMENT;
    std::vector<std::string> lines;
    const std::string text(headers);
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // This may pass the end of the text when the last line has no CR LF, which ends the loop.
        // For "A: 1\r\nB: 2" the lines start at 0 and 6, and start finishes at 12 with a size of
        // 10.
        start = end + 2;
        if (line.empty()) continue;
        // A bare CR or LF inside a line would split it into two headers.
        if (line.find_first_of("\r\n") != std::string::npos) return CURLE_BAD_FUNCTION_ARGUMENT;
        const auto colon = line.find(':');
        if (colon == 0 || colon == std::string::npos) return CURLE_BAD_FUNCTION_ARGUMENT;
        lines.push_back(std::move(line));
    }
    for (auto& line : lines) {
        const std::string name = headerName(line);
        // Older lines of the same name go before the new one is added, so a name repeated within
        // one call keeps only its last line.
        headerLines_.erase(std::remove_if(headerLines_.begin(), headerLines_.end(),
                                          [&](const std::string& l) { return headerName(l) == name; }),
                           headerLines_.end());
        headerLines_.push_back(std::move(line));
    }
    return 0;
}

int ZULHttpClient::Get(const char* url, char** body, std::uint32_t* length, std::uint32_t /*flags*/) {
    return Perform("GET", url, nullptr, 0, nullptr, body, length);
}

int ZULHttpClient::GetWithCookies(const char* url, const char* cookies, char** body, std::uint32_t* length) {
    // A null here must not reach Perform, where it would mean "use the shared jar".
    if (!cookies) return CURLE_BAD_FUNCTION_ARGUMENT;
    return Perform("GET", url, nullptr, 0, nullptr, body, length, cookies);
}

int ZULHttpClient::Post(const char* url, const char* body, std::uint32_t bodyLength, int contentCode, char** answer,
                        std::uint32_t* answerLength, std::uint32_t /*flags*/) {
    if (!body && bodyLength) return CURLE_BAD_FUNCTION_ARGUMENT;
    return Perform("POST", url, body ? body : "", bodyLength, contentTypeOf(contentCode), answer, answerLength);
}

int ZULHttpClient::Delete(const char* url, char** answer, std::uint32_t* length, std::uint32_t /*flags*/) {
    return Perform("DELETE", url, nullptr, 0, nullptr, answer, length);
}

// Reads what the last Perform left in responseHeaders_; each new request clears it first.
int ZULHttpClient::QueryInfo(int kind, char** text, std::uint32_t* length) {
    if (!text) return CURLE_BAD_FUNCTION_ARGUMENT;
    *text = nullptr;
    if (length) *length = 0;
    if (kind != kInfoRawResponseHeaders) return CURLE_UNKNOWN_OPTION;
    *text = copyOut(responseHeaders_);
    if (!*text) return CURLE_OUT_OF_MEMORY;
    if (length) *length = static_cast<std::uint32_t>(std::min(responseHeaders_.size(), kMaxBody));
    return 0;
}

int ZULHttpClient::Perform(const char* method, const char* url, const char* body, std::uint32_t bodyLength,
                           const char* contentType, char** answer, std::uint32_t* answerLength, const char* cookies) {
    // Outputs and the previous answer are cleared before any check, so an error return from here
    // on leaves a null answer and length 0.
    if (answer) *answer = nullptr;
    if (answerLength) *answerLength = 0;
    responseHeaders_.clear();
    status_ = 0;
    if (!easy_) return CURLE_FAILED_INIT;
    if (!url || !*url) return CURLE_URL_MALFORMAT;

    CURL* h = easy_;
    Transfer transfer;
    transfer.headers = &responseHeaders_;

    curl_slist* headers = nullptr;
    bool ok = true;
    for (const auto& line : headerLines_) {
        // curl_slist_append copies the text and returns null on failure without touching the list.
        // Overwriting headers only on success keeps the list reachable, so it can still be freed.
        curl_slist* next = curl_slist_append(headers, line.c_str());
        if (!next) ok = false;
        else headers = next;
    }
    // Never wait for "100 Continue" before sending a body.
    if (curl_slist* next = curl_slist_append(headers, "Expect:")) headers = next;
    else ok = false;
    if (contentType) {
        if (curl_slist* next = curl_slist_append(headers, contentType)) headers = next;
        else ok = false;
    }
    std::string cookieLine;
    if (cookies) {
        // A line break would start another header line.
        if (std::strpbrk(cookies, "\r\n")) {
            // Freed by hand because headerGuard does not exist yet.
            curl_slist_free_all(headers);
            return CURLE_BAD_FUNCTION_ARGUMENT;
        }
        cookieLine = std::string("Cookie: ") + cookies;
        if (curl_slist* next = curl_slist_append(headers, cookieLine.c_str())) headers = next;
        else ok = false;
    }
    // libcurl uses the list without copying it, so it must live until the transfer is over; the
    // guard then frees it on every return below.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headers, curl_slist_free_all);
    if (!ok) return CURLE_OUT_OF_MEMORY;

    curl_easy_setopt(h, CURLOPT_URL, url);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which would not suit a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs_));
    // libcurl gets one limit for the whole request: with 5000, 60000 and 30000 ms, connecting may
    // take 5 s and everything together 60 s.
    const std::uint32_t total = std::max({connectTimeoutMs_, sendTimeoutMs_, receiveTimeoutMs_});
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // A DELETE leaves its verb in the handle; without this reset a following GET or POST would be
    // sent as DELETE.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    if (std::strcmp(method, "POST") == 0) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
        // libcurl keeps only the pointer, so the caller's body must stay valid until
        // curl_easy_perform returns. The size set above lets the body contain NUL bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        // DELETE is sent as a GET without a body whose verb is replaced.
        if (std::strcmp(method, "GET") != 0) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    }

    // Off the shared jar for this one request: its cookies would go along
    // with the caller's, and the answer's would replace those of other clients.
    if (cookies) curl_easy_setopt(h, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
    CURLcode rc = curl_easy_perform(h);
    // Back on the jar whatever the result, or later ordinary requests would run without the shared
    // cookies.
    if (cookies) ZULCookieJar::Instance().Attach(h);
    long status = 0;
    // Read before rc is checked, so a transfer that broke off after its status line still reports
    // that status.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    status_ = status;
    // Nothing of this request may outlive it inside the reused handle.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    if (transfer.tooBig) rc = CURLE_FILESIZE_EXCEEDED;
    if (rc != CURLE_OK) return rc;

    if (answer) {
        *answer = copyOut(transfer.body);
        // The length is still 0 here, matching the null answer.
        if (!*answer) return CURLE_OUT_OF_MEMORY;
    }
    if (answerLength) *answerLength = static_cast<std::uint32_t>(transfer.body.size());
    return 0;
}

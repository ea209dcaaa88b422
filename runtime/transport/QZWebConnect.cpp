/*
 * Opens outgoing connections and hands them over only after the other end has proven itself, by a
 * pong in doConnect or by a valid upgrade answer in doWebConnect. doWebConnect splits the URL,
 * tries the proxy routes in order until one yields a socket to the target, then sends the upgrade
 * request and checks the reply against the same key. A socket is held in a unique_ptr while steps
 * can still fail, so an early return destroys it, and a returned pointer belongs to the caller.
 */
#include "runtime/transport/QZWebConnect.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/binary/QZStringView.h"
#include "foundation/platform/QZPlatform.h"
#include "foundation/platform/QZRandom.h"
#include "runtime/node/QZNodeSettings.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZTls.h"
#include "runtime/transport/QZWebSocketHandshake.h"

namespace QZ {

namespace {

constexpr std::size_t kAnswerBuffer = 8191;
// Limit on empty reads over one whole wait; the counters are not reset when data arrives. With
// pauses of up to 10 ms, 1000 of them bound a silent peer to about 10 seconds.
constexpr int kEmptyReads = 1000;
constexpr int kEmptyReadPauseMs = 10;
// A final ping frame (0x89) without mask and with 4 bytes of payload. The pong differs only in its
// opcode, 0x8A, and must carry the same payload back.
constexpr unsigned char kPing[6] = {0x89, 0x04, 'p', 'i', 'n', 'g'};
constexpr unsigned char kPong[6] = {0x8A, 0x04, 'p', 'i', 'n', 'g'};

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts are needed because tolower is undefined for negative values, which a
               // plain char above 127 can have.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Status code of an HTTP answer's status line, 0 when it is not one.
int answerStatus(std::string_view answer) {
    // Twelve characters is the shortest useful status line, such as "HTTP/1.1 200".
    if (answer.size() < 12 || answer.substr(0, 5) != "HTTP/") return 0;
    std::size_t sp = answer.find(' ');
    // The code is the three characters after the first space. In "HTTP/1.1 200 OK" the space is at
    // 8, so the digits are at 9 to 11 and index 12 must be a space, a CR or the end.
    if (sp == std::string_view::npos || sp + 4 > answer.size()) return 0;
    int code = 0;
    for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        char c = answer[i];
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
    }
    // Refuses longer numbers: "HTTP/1.1 2000" gives 0, not 200.
    if (sp + 4 < answer.size() && answer[sp + 4] != ' ' && answer[sp + 4] != '\r') return 0;
    return code;
}

// The value of a header field of the head (lines after the status line),
// name compared without regard to case; false when absent.
bool headerValue(std::string_view head, std::string_view name, std::string_view& value) {
    // Starting at the first CRLF skips the status line, so a colon in it is not taken for a field.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
        pos += 2;
        std::size_t eol = head.find("\r\n", pos);
        // A last line without CRLF is taken up to the end of the text; pos then becomes npos and
        // the loop stops.
        std::string_view line = head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        if (line.empty()) return false;
        // Splits at the first colon, so a value may hold colons itself. When a field occurs twice,
        // the first one wins.
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalNoCase(trim(line.substr(0, colon)), name)) {
            value = trim(line.substr(colon + 1));
            return true;
        }
        pos = eol;
    }
    return false;
}

// Reads an HTTP answer up to and including its blank line (bounded waits);
// what arrived.  Never reads past the blank line: the bytes after it belong
// to the connection that the answer opens.
std::string readAnswer(Socket& s) {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    std::string answer;
    int empty = 0;
    std::size_t matched = 0;  // bytes of kEnd ending the answer so far
    while (matched < kEnd.size() && answer.size() < kAnswerBuffer) {
        char buf[4];
        // Asks for no more bytes than the end marker still lacks, which is why it cannot run past
        // the blank line. With "\r\n" just matched, 2 of 4 bytes are missing, so at most 2 are
        // read; with nothing matched, at most 4.
        int n = s.Receive(buf, kEnd.size() - matched);
        if (n < 0) break;
        if (n == 0) {
            if (++empty >= kEmptyReads) break;
            waitForData(s.GetFd(), kEmptyReadPauseMs);
            continue;
        }
        for (int i = 0; i < n; ++i) {
            answer += buf[i];
            if (buf[i] == kEnd[matched]) {
                ++matched;
            } else {
                // A CR that breaks a match may itself begin the marker: after "\r\n\r" another CR
                // leaves matched at 1, not 0. No longer part of the marker can survive a mismatch.
                matched = buf[i] == '\r' ? 1 : 0;
            }
        }
    }
    return answer;
}

Socket* doSocketConnect(const std::string& host, int port, bool tls, const ConnectBound& bound = ConnectBound()) {
    // Checked first so that no TCP connection is opened when TLS is unavailable.
    if (tls && !sslInit()) return nullptr;
    auto s = std::make_unique<Socket>();
    if (!s->Connect(host, port, tls, bound)) return nullptr;
    return s.release();
}

// One tunnel attempt through a connected proxy socket.
bool requestTunnel(Socket& s, const std::string& host, int port, std::string& authorization,
                   const WebConnectOptions& options) {
    std::string request = connectRequest(host, port, authorization);
    if (!s.FullSend(request.data(), request.size())) return false;
    ProxyAnswer a = parseProxyAnswer(readAnswer(s));
    if (a.granted) return true;
    // The credentials are not sent on this connection. They are left in authorization, which the
    // caller keeps, and the false result makes it connect again and repeat the request with them.
    if (a.status == 407 && options.proxyCredentials) {
        authorization = "Proxy-Authorization: " + options.proxyCredentials(a.scheme) + "\r\n";
    }
    return false;
}

}  // namespace

void splitUrl(const std::string& url, std::string& host, int& port, std::string& path, bool& tls) {
    std::string rest = url;
    tls = false;
    if (startsWith(url, "ws://")) {
        rest = url.substr(5);
    } else if (startsWith(url, "wss://")) {
        rest = url.substr(6);
        tls = true;
    } else if (startsWith(url, "http://")) {
        rest = url.substr(7);
    } else if (startsWith(url, "https://")) {
        rest = url.substr(8);
        tls = true;
    }
    std::size_t colon = rest.find(':');
    std::size_t slash = rest.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        host = rest.substr(0, colon);
        // strtol stops at the slash: "h:8080/x" gives 8080. A number such as 70000 is out of range
        // and becomes 0, as does a port without digits.
        port = static_cast<int>(std::strtol(rest.c_str() + colon + 1, nullptr, 10));
        if (port < 0 || port > 65535) port = 0;
    } else {
        host = rest.substr(0, slash);
        port = tls ? 443 : 80;
    }
    path = slash == std::string::npos ? std::string("/") : rest.substr(slash);
}

bool needSSL(const std::string& url, const std::string& other) {
    auto secure = [](const std::string& s) { return startsWith(s, "wss://") || startsWith(s, "https://"); };
    return secure(url) || secure(other);
}

std::uint64_t pingFrame() {
    std::uint64_t v = 0;
    // Copying bytes keeps the frame's order in memory on any byte order, which a numeric constant
    // would not. The two remaining bytes stay zero.
    std::memcpy(&v, kPing, sizeof kPing);
    return v;
}

std::uint64_t pongFrame() {
    std::uint64_t v = 0;
    std::memcpy(&v, kPong, sizeof kPong);
    return v;
}

std::vector<std::string> proxyRoutes(const std::string& list) {
    std::vector<std::string> tokens;
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::size_t stop = list.find_first_of(" ;", pos);
        if (stop == std::string::npos) stop = list.size();
        if (stop > pos) tokens.push_back(list.substr(pos, stop - pos));
        pos = stop + 1;
    }
    enum class Kind { Plain, Tls, Socks } kind = Kind::Plain;
    std::vector<std::string> routes;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        // A keyword in last place has no address after it, so it is taken as an address itself.
        bool last = i + 1 == tokens.size();
        if (!last && (t == "PROXY" || t == "HTTP")) {
            kind = Kind::Plain;
        } else if (!last && t == "HTTPS") {
            kind = Kind::Tls;
        } else if (!last && (t == "SOCKS" || t == "SOCKS4" || t == "SOCKS5")) {
            kind = Kind::Socks;
        } else {
            if (kind == Kind::Plain) routes.push_back(t);
            if (kind == Kind::Tls) routes.push_back("https://" + t);
            // A keyword holds for one address only; the next bare token is plain again.
            kind = Kind::Plain;
        }
    }
    // Also reached when the list names only SOCKS proxies, so such a list leads to a direct
    // connection.
    if (routes.empty()) routes.push_back("DIRECT");
    return routes;
}

std::string connectRequest(const std::string& host, int port, const std::string& authorization) {
    // authorization brings its own CRLF, so the final CRLF makes the blank line whether or not it
    // is empty.
    return "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.1\r\n" + authorization + "\r\n";
}

ProxyAnswer parseProxyAnswer(std::string_view answer) {
    ProxyAnswer a;
    std::size_t end = answer.find("\r\n\r\n");
    a.complete = end != std::string_view::npos;
    if (answer.size() < 13 || answer.substr(0, 5) != "HTTP/") return a;
    a.status = answerStatus(answer);
    a.granted = a.status >= 200 && a.status < 300;
    if (a.status == 407) {
        // Keeps the CRLF of the last field line but not the blank line, so that the last field is
        // terminated like the others.
        std::string_view head = answer.substr(0, a.complete ? end + 2 : answer.size());
        std::string value = extractField(head, "Proxy-Authenticate: ", "\r");
        if (value.empty()) {
            std::string_view v;
            // A second lookup for proxies that write the field name in another case or without the
            // space after the colon.
            if (headerValue(head, "Proxy-Authenticate", v)) value = std::string(v);
        }
        // Keeps the first word: "Basic realm=x" gives "Basic". Without a space find returns npos
        // and the whole value is kept.
        a.scheme = value.substr(0, value.find(' '));
    }
    return a;
}

std::string makeWebSocketKey() {
    static const int anchor = 0;  // an address for the seed
    unsigned state = generateSeed(&anchor);
    unsigned char bytes[16];
    for (auto& b : bytes) b = static_cast<unsigned char>(safeRand(state) % 255);
    // Base64 turns 16 bytes into 24 characters: five groups of three make 20, and the last byte
    // makes four more with padding.
    char out[24];
    encode64(bytes, sizeof bytes, out);
    return std::string(out, sizeof out);
}

std::string upgradeRequest(const std::string& host, int port, const std::string& path, const std::string& extraHeaders,
                           const std::string& key) {
    std::string r = "GET " + path + " HTTP/1.1\r\n";
    if (extraHeaders.find("Host:") == std::string::npos) r += "Host: " + host + ":" + std::to_string(port) + "\r\n";
    r += extraHeaders;
    // The last CRLF pair closes the key line and adds the blank line that ends the request. The
    // key must be kept, since checkUpgradeAnswer needs the same one.
    r += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key +
         "\r\n\r\n";
    return r;
}

bool checkUpgradeAnswer(std::string_view answer, std::string_view key) {
    std::size_t end = answer.find("\r\n\r\n");
    if (end == std::string_view::npos || answerStatus(answer) != 101) return false;
    std::string_view head = answer.substr(0, end + 2);
    std::string_view accept;
    // The field name is matched without regard to case, but the value must match exactly, since
    // case matters in base64.
    return headerValue(head, "Sec-WebSocket-Accept", accept) && accept == webSocketAccept(key);
}

Socket* doConnect(const std::string& host, int port, bool tls) { return doConnect(host, port, tls, ConnectBound()); }

Socket* doConnect(const std::string& host, int port, bool tls, const ConnectBound& bound) {
    std::unique_ptr<Socket> s(doSocketConnect(host, port, tls, bound));
    if (!s) return nullptr;
    if (!s->FullSend(kPing, sizeof kPing)) return nullptr;
    char buf[kAnswerBuffer];
    std::size_t got = 0;
    int empty = 0;
    while (got < sizeof kPong) {
        int n = s->Receive(buf + got, kAnswerBuffer - got);
        if (n < 0) return nullptr;
        if (n == 0) {
            // The pause is cut to what the bound still allows; nothing left ends the attempt even
            // if few empty reads were counted.
            const int wait = bound.Left(kEmptyReadPauseMs);
            if (++empty >= kEmptyReads || wait <= 0) return nullptr;
            bound.Wait(s->GetFd(), POLLIN, wait);
            continue;
        }
        got += static_cast<std::size_t>(n);
    }
    // The peer must send the pong and nothing more at this point. If one read brings 7 bytes, got
    // is 7 and the connection is refused, so no early bytes are silently lost.
    if (got != sizeof kPong || std::memcmp(buf, kPong, sizeof kPong) != 0) return nullptr;
    return s.release();
}

Socket* doWebConnect(const std::string& url, const WebConnectOptions& options) {
    std::string host, path;
    int port = 0;
    bool tls = false;
    splitUrl(url, host, port, path, tls);
    std::unique_ptr<Socket> s;
    for (const std::string& route : proxyRoutes(options.proxy)) {
        if (route == "DIRECT") {
            s.reset(doSocketConnect(host, port, tls));
            if (s) break;
            continue;
        }
        std::string proxyHost, proxyPath;
        int proxyPort = 0;
        bool proxyTls = false;
        splitUrl(route, proxyHost, proxyPort, proxyPath, proxyTls);
        std::string authorization;
        // Two attempts, so that a 407 answer to the first can be met with credentials on the
        // second. Each uses a new connection, as p is destroyed at the end of the pass.
        for (int attempt = 0; attempt < 2 && !s; ++attempt) {
            std::unique_ptr<Socket> p(doSocketConnect(proxyHost, proxyPort, proxyTls));
            // An unreachable proxy is not tried again; the next route follows.
            if (!p) break;
            if (!requestTunnel(*p, host, port, authorization, options)) continue;
            // TLS to the target inside a TLS link to the proxy is not made.
            if (tls && (proxyTls || !p->SSLConnect(host))) continue;
            // Reached with the tunnel open and, for a TLS target, the handshake with the target
            // started through it. That handshake comes after CONNECT because the proxy has to read
            // the request itself.
            s = std::move(p);
        }
        if (s) break;
    }
    // Routes matter only up to here: if the upgrade fails below, the remaining ones are not tried.
    if (!s) return nullptr;
    std::string key = makeWebSocketKey();
    std::string request = upgradeRequest(host, port, path, options.headers, key);
    if (!s->FullSend(request.data(), request.size())) return nullptr;
    if (!checkUpgradeAnswer(readAnswer(*s), key)) return nullptr;
    return s.release();
}

WebConnectOptions webConnectOptions(const NodeSettings& settings) {
    WebConnectOptions options;
    options.proxy = settings.GetProxy();
    options.headers = settings.GetHeaders();
    if (const NodeSettings::Callback& callback = settings.GetCallback()) {
        // Captures the callback by value, so the options do not depend on the settings object
        // staying alive. Without a callback proxyCredentials stays empty and a 407 answer is not
        // met with credentials.
        options.proxyCredentials = [callback](std::string_view scheme) {
            return callback(StringView(scheme.data(), scheme.size()));
        };
    }
    return options;
}

Socket* doWebConnect(const std::string& url, const NodeSettings& settings) {
    return doWebConnect(url, webConnectOptions(settings));
}

}  // namespace QZ

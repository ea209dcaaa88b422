// Outgoing connections to other engines: a TCP (optionally TLS) connection
// proven by a ping, and a WebSocket connection to a ws:// or wss:// URL,
// directly or through HTTP proxies with CONNECT tunnels.  The parsing steps
// are separate pure functions so that they can be tested and fuzzed alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace QZ {

class NodeSettings;
class Socket;
struct ConnectBound;

// Takes a URL apart: scheme ws, wss, http or https (case-sensitive; none:
// plain), host, port (default 80, or 443 with TLS) and path (default "/").
void splitUrl(const std::string& url, std::string& host, int& port, std::string& path, bool& tls);
// True when url or other begins with "wss://" or "https://".
bool needSSL(const std::string& url, const std::string& other);

// A value whose first six bytes in memory are the frame 0x89 0x04 "ping",
// and the matching pong 0x8A 0x04 "ping".
std::uint64_t pingFrame();
std::uint64_t pongFrame();

// The routes of a proxy list ("PROXY p:3128; HTTPS q:443; DIRECT"): plain
// proxies as given, TLS proxies as "https://" + address, "DIRECT"; SOCKS
// proxies are skipped.  Never empty: no route means DIRECT.
std::vector<std::string> proxyRoutes(const std::string& list);
// The CONNECT request for host:port, with an optional authorization line
// (ending with CRLF).
std::string connectRequest(const std::string& host, int port, const std::string& authorization);

struct ProxyAnswer {
    bool complete = false;  // the blank line has arrived
    bool granted = false;   // 2xx status
    int status = 0;         // 0 when the answer is not HTTP
    std::string scheme;     // Proxy-Authenticate scheme of a 407 answer
};
// Examines what a proxy answered to CONNECT.
ProxyAnswer parseProxyAnswer(std::string_view answer);

// A new random Sec-WebSocket-Key (24 characters).
std::string makeWebSocketKey();
// The upgrade request; extraHeaders are whole lines ending with CRLF and
// replace the generated Host line when they hold one.
std::string upgradeRequest(const std::string& host, int port, const std::string& path, const std::string& extraHeaders,
                           const std::string& key);
// True when the answer accepts the upgrade: status 101 and the
// Sec-WebSocket-Accept value that key calls for.
bool checkUpgradeAnswer(std::string_view answer, std::string_view key);

// What an outgoing WebSocket connection takes from the node's settings.
struct WebConnectOptions {
    std::string proxy;    // proxy list, empty for direct
    std::string headers;  // extra header lines, each ending with CRLF
    // Credentials for a proxy asking for authentication, given its scheme.
    std::function<std::string(std::string_view scheme)> proxyCredentials;
};

// The options of a node's settings: its proxy list, extra headers and
// proxy-authentication callback.
WebConnectOptions webConnectOptions(const NodeSettings& settings);

// TCP connection to a node socket, proven by its answer to a ping; null on
// failure.  Blocks with bounded waits.
Socket* doConnect(const std::string& host, int port, bool tls);
// The same within bound (ConnectBound): null once it passed or stopped the
// connect.
Socket* doConnect(const std::string& host, int port, bool tls, const ConnectBound& bound);
// Upgraded WebSocket connection to url; null on failure.  Blocks with
// bounded waits.
Socket* doWebConnect(const std::string& url, const WebConnectOptions& options);
// The same with the options of a node's settings.
Socket* doWebConnect(const std::string& url, const NodeSettings& settings);

}  // namespace QZ

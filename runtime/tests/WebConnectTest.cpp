// The client side of outgoing connections: URLs, proxy lists and answers,
// the upgrade exchange, and doConnect/doWebConnect against small peers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "runtime/node/QZNodeSettings.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZSocketPool.h"
#include "runtime/transport/QZWebConnect.h"
#include "runtime/transport/QZWebSocketHandshake.h"

using namespace QZ;

namespace {

// A one-connection-at-a-time TCP peer on 127.0.0.1 driven by a handler.
struct Peer {
    // Filled by the constructor, polled and accepted from by the thread, and closed by the
    // destructor after the thread has ended.
    SocketInfo listener;
    std::thread thread;
    // Written by the destructor and read by the thread, hence atomic; the accept loop looks at it
    // once per round.
    std::atomic<bool> stop{false};
    // Counted before the handler runs, so a client that has had an answer is already included when
    // a test reads the number.
    std::atomic<int> connections{0};
    // Runs on the peer's thread, so whatever it captures by reference must be declared before the
    // Peer and outlive it.
    std::function<void(Socket&)> handler;

    // The thread is started in the body, after the listener and the handler are set, because it
    // uses both at once.
    explicit Peer(std::function<void(Socket&)> h) : handler(std::move(h)) {
        int port = 0;
        // Port 0 leaves the number open; tests learn the chosen one from Port().
        listener = SocketPool::GetOrCreateInstance()->Take(port, true);
        thread = std::thread([this] {
            while (!stop) {
                // A blocking accept would never see stop. Waiting 20 ms at a time bounds how long
                // the destructor waits for an idle peer.
                if (!waitForData(listener.fd, 20)) continue;
                int fd = ::accept(listener.fd, nullptr, nullptr);
                if (fd < 0) continue;
                ++connections;
                Socket s(fd, nullptr);
                // The handler runs to its end before the next accept, so a second client waits in
                // the listen queue meanwhile.
                handler(s);
            }
        });
    }
    // The order matters: the thread still uses the descriptor until join returns, so closing it
    // earlier would pull it away under the loop. A handler that is still running delays the join,
    // which is why the handlers' reads have limits.
    ~Peer() {
        stop = true;
        thread.join();
        ::close(listener.fd);
    }
    int Port() const { return listener.port; }
};

// Reads until the blank line of an HTTP head (or 5 s).
std::string readHead(Socket& s) {
    std::string got;
    char buf[512];
    // Up to 500 rounds of at most 10 ms give the 5 s. On a timeout or a lost connection the
    // partial text is returned, and bytes read past the blank line stay in the result.
    for (int i = 0; i < 500 && got.find("\r\n\r\n") == std::string::npos; ++i) {
        int n = s.Receive(buf, sizeof buf);
        if (n < 0) break;
        if (n == 0) {
            waitForData(s.GetFd(), 10);
            continue;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Returns fewer than n bytes when the connection ends or about 5 s pass without enough data, so
// callers compare the size or the content.
std::string readExactly(Socket& s, size_t n) {
    std::string got;
    char buf[512];
    for (int i = 0; i < 500 && got.size() < n; ++i) {
        // Asking only for what is missing leaves later bytes in the socket: for n = 5, if 2 bytes
        // come first, the next read asks for 3.
        int r = s.Receive(buf, std::min(sizeof buf, n - got.size()));
        if (r < 0) break;
        if (r == 0) {
            waitForData(s.GetFd(), 10);
            continue;
        }
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// Answers an upgrade request as a WebSocket server, then sends "after".
void webSocketServer(Socket& s) {
    UpgradeAnswer a;
    if (answerUpgradeRequest(readHead(s), a)) {
        // The extra bytes go out in the same send as the answer, so they can reach the client in
        // the same read as the HTTP head.
        std::string out = a.answer + "after";
        s.FullSend(out.data(), out.size());
    }
    readExactly(s, 1);  // until the client goes
}

}  // namespace

TEST(WebConnect, SplitUrl) {
    struct Case {
        std::string url, host, path;
        int port;
        bool tls;
    } cases[] = {
        {"wss://h:8443/node", "h", "/node", 8443, true},
        {"ws://h", "h", "/", 80, false},
        {"h:9000", "h", "/", 9000, false},
        {"https://example.org/a/b", "example.org", "/a/b", 443, true},
        {"http://h:x/", "h", "/", 0, false},
        {"WSS://h", "WSS", "//h", 0, false},  // the scheme is case-sensitive
    };
    for (auto& c : cases) {
        std::string host, path;
        // The starting values are wrong on purpose, -1 here and the opposite of the expected tls
        // below, so an output that splitUrl leaves unset fails the comparison.
        int port = -1;
        bool tls = !c.tls;
        splitUrl(c.url, host, port, path, tls);
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
        EXPECT_EQ(tls, c.tls) << c.url;
    }
    // One secure URL of the two is enough, here the second; this check is case-sensitive too.
    EXPECT_TRUE(needSSL("ws://a", "https://b"));
    EXPECT_FALSE(needSSL("ws://a", "HTTPS://b"));
}

TEST(WebConnect, ProxyRoutes) {
    using V = std::vector<std::string>;
    // The SOCKS5 entry disappears together with its address, while DIRECT keeps its place as a
    // route.
    EXPECT_EQ(proxyRoutes("PROXY p1:3128; SOCKS5 s:1080; DIRECT"), (V{"p1:3128", "DIRECT"}));
    // The keyword HTTPS turns into a URL prefix, which keeps the need for TLS visible in the route
    // itself.
    EXPECT_EQ(proxyRoutes("HTTPS p2:443"), (V{"https://p2:443"}));
    // An empty list, or one whose entries are all dropped as in the next check, still yields one
    // route: DIRECT.
    EXPECT_EQ(proxyRoutes(""), (V{"DIRECT"}));
    EXPECT_EQ(proxyRoutes("SOCKS s:1"), (V{"DIRECT"}));
    // Spaces separate entries as semicolons do, empty entries are skipped, and an address needs no
    // keyword in front.
    EXPECT_EQ(proxyRoutes("a:1 b:2;;HTTP c:3"), (V{"a:1", "b:2", "c:3"}));
    EXPECT_EQ(proxyRoutes("p:1 PROXY"), (V{"p:1", "PROXY"}));  // the last token is an address
}

TEST(WebConnect, ProxyAnswers) {
    // A status in the 200s grants the tunnel. The scheme is the first word of Proxy-Authenticate,
    // whose name matches in any case and needs no space after the colon. A cut-off answer, another
    // protocol or a four-digit status gives status 0 and no grant.
    struct Case {
        std::string answer;
        bool granted;
        int status;
        std::string scheme;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", true, 200, ""},
        {"HTTP/1.0 204 OK\r\n\r\n", true, 204, ""},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nproxy-authenticate: Basic realm=\"x\"\r\n\r\n", false, 407,
         "Basic"},
        {"HTTP/1.1 407 Nope\r\nProxy-Authenticate:Negotiate\r\n\r\n", false, 407, "Negotiate"},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", false, 403, ""},
        {"HTTP/1.1 2", false, 0, ""},
        {"SSH-2.0-OpenSSH_9.2\r\n\r\n", false, 0, ""},
        {"HTTP/1.1 2000 x\r\n\r\n", false, 0, ""},
    };
    for (auto& c : cases) {
        ProxyAnswer a = parseProxyAnswer(c.answer);
        EXPECT_EQ(a.granted, c.granted) << c.answer;
        EXPECT_EQ(a.status, c.status) << c.answer;
        EXPECT_EQ(a.scheme, c.scheme) << c.answer;
    }
    // The extra header text is inserted as it is, so it must bring its own line end; the blank
    // line is added after it.
    EXPECT_EQ(connectRequest("h", 443, "Proxy-Authorization: Basic eA==\r\n"),
              "CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\n\r\n");
}

TEST(WebConnect, UpgradeRequestAndAnswerCheck) {
    std::string key = makeWebSocketKey();
    // The protocol's key is the base64 of 16 bytes: five groups of three give 20 characters, and
    // the last byte gives 4 with its padding.
    EXPECT_EQ(key.size(), 24u);
    std::string r = upgradeRequest("h", 80, "/n", "X-A: 1\r\n", key);
    EXPECT_EQ(r, "GET /n HTTP/1.1\r\nHost: h:80\r\nX-A: 1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                     key + "\r\n\r\n");
    // A Host line among the caller's headers suppresses the generated one, so the request does not
    // name two hosts.
    EXPECT_EQ(upgradeRequest("h", 80, "/", "Host: other\r\n", key).find("Host: h:80"), std::string::npos);

    // The expected value depends on the key made above, so the accepted cases hold for this key
    // only.
    std::string accept = webSocketAccept(key);
    // The second case passes without Upgrade or Connection lines: what decides here is status 101,
    // the right accept value and the closing blank line.
    struct Case {
        std::string answer;
        bool ok;
    } cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             accept + "\r\n\r\n",
         true},
        {"HTTP/1.1 101 Switching Protocols\r\nsec-websocket-accept:" + accept + "\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n", false},
        {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n", false},
        {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + webSocketAccept("x") + "\r\n\r\n", false},
        {"HTTP/1.1 403 Forbidden\r\nX: Connection: Upgrade\r\n\r\n", false},
        {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + accept + "\r\n", false},  // no blank line
    };
    for (auto& c : cases) EXPECT_EQ(checkUpgradeAnswer(c.answer, key), c.ok) << c.answer;
}

TEST(WebConnect, DoConnectNeedsThePong) {
    // The handlers below capture this by reference from their threads. It is declared before the
    // peers and so destroyed after they have joined.
    auto pong = pongFrame();
    Peer good([&](Socket& s) {
        // doConnect speaks first with six bytes, and the connection counts only once the six bytes
        // of the pong frame come back.
        if (readExactly(s, 6).size() == 6) s.FullSend(&pong, 6);
        readExactly(s, 1);
    });
    std::unique_ptr<Socket> ok(doConnect("127.0.0.1", good.Port(), false));
    EXPECT_TRUE(ok);

    Peer chatty([&](Socket& s) {
        readExactly(s, 6);
        std::string more(reinterpret_cast<const char*>(&pong), 6);
        // The right six bytes with one more behind them are refused: the answer has to be the pong
        // and nothing else.
        more += "x";
        s.FullSend(more.data(), more.size());
    });
    EXPECT_EQ(doConnect("127.0.0.1", chatty.Port(), false), nullptr);

    Peer wrong([&](Socket& s) {
        readExactly(s, 6);
        // Six bytes again, but with other content, so the comparison and not the length decides.
        s.FullSend("HTTP/1", 6);
    });
    EXPECT_EQ(doConnect("127.0.0.1", wrong.Port(), false), nullptr);
}

TEST(WebConnect, DirectUpgradeKeepsTheBytesAfterTheAnswer) {
    Peer server(webSocketServer);
    WebConnectOptions options;
    std::unique_ptr<Socket> s(doWebConnect("ws://127.0.0.1:" + std::to_string(server.Port()) + "/n", options));
    ASSERT_TRUE(s);
    // The client may have read past the head while looking for the blank line; these bytes must
    // still come out of the returned socket.
    EXPECT_EQ(readExactly(*s, 5), "after");

    // A server that answers without a valid accept value is refused.
    Peer liar([](Socket& s) {
        readHead(s);
        // The status is right and only the accept line is missing, so this isolates that check.
        std::string a = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n";
        s.FullSend(a.data(), a.size());
        readExactly(s, 1);
    });
    EXPECT_EQ(doWebConnect("ws://127.0.0.1:" + std::to_string(liar.Port()), options), nullptr);
}

TEST(WebConnect, ProxyTunnelWithAuthentication) {
    Peer target(webSocketServer);
    // Counts only requests that carried the credentials, unlike proxy.connections, which counts
    // each accepted connection.
    std::atomic<int> authorized{0};
    // A proxy that asks for credentials once, then tunnels to the target.
    Peer proxy([&](Socket& s) {
        std::string head = readHead(s);
        if (head.find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n") == std::string::npos) {
            std::string a = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\n";
            s.FullSend(a.data(), a.size());
            return;
        }
        ++authorized;
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test.
        EXPECT_EQ(head.rfind("CONNECT 127.0.0.1:" + std::to_string(target.Port()) + " HTTP/1.1\r\n", 0), 0u);
        Socket up;
        if (!up.Connect("127.0.0.1", target.Port(), false)) return;
        std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        // Sent only once the target is reached, so a client that sees the 200 has a tunnel behind
        // it.
        s.FullSend(ok.data(), ok.size());
        char buf[4096];
        // idle adds up the rounds in which neither side had data and is not reset by traffic. At
        // up to 10 ms a round, the tunnel ends after about 3 s of silence in total.
        for (int idle = 0; idle < 300;) {
            int a = s.Receive(buf, sizeof buf);
            if (a > 0) up.FullSend(buf, static_cast<size_t>(a));
            int b = up.Receive(buf, sizeof buf);
            if (b > 0) s.FullSend(buf, static_cast<size_t>(b));
            // Checked after both directions were forwarded, so data read in the round in which one
            // side ends still goes across.
            if (a < 0 || b < 0) break;
            if (a == 0 && b == 0) {
                ++idle;
                // Only the client's side is waited on; data from the target is picked up after at
                // most 10 ms.
                waitForData(s.GetFd(), 10);
            }
        }
    });
    std::string url = "ws://127.0.0.1:" + std::to_string(target.Port()) + "/";
    WebConnectOptions options;
    // The SOCKS5 entry is dropped from the route list, so the attempts reach the PROXY entry.
    options.proxy = "SOCKS5 127.0.0.1:1; PROXY 127.0.0.1:" + std::to_string(proxy.Port());
    EXPECT_EQ(doWebConnect(url, options), nullptr);  // no credentials: two refusals
    EXPECT_EQ(proxy.connections.load(), 2);

    std::string scheme;
    // The callback gets the scheme named in the 407 answer and returns the whole header value,
    // scheme included.
    options.proxyCredentials = [&](std::string_view s) {
        scheme = std::string(s);
        return std::string("Basic dXNlcjpwdw==");
    };
    std::unique_ptr<Socket> s(doWebConnect(url, options));
    ASSERT_TRUE(s);
    EXPECT_EQ(scheme, "Basic");
    EXPECT_EQ(authorized.load(), 1);
    EXPECT_EQ(readExactly(*s, 5), "after");

    // The same route and credentials taken from a node's settings.
    NodeSettings settings;
    settings.SetProxyUrl(options.proxy.c_str());
    settings.AddWebsocketHeader("X-Test", "1");
    // An empty result stands for having no credentials for that scheme.
    settings.SetProxyAuthenticationCallback([](const StringView& scheme) {
        return scheme.ToString() == "Basic" ? std::string("Basic dXNlcjpwdw==") : std::string();
    });
    WebConnectOptions fromSettings = webConnectOptions(settings);
    EXPECT_EQ(fromSettings.proxy, options.proxy);
    EXPECT_EQ(fromSettings.headers, "X-Test: 1\r\n");
    // The first tunnel's socket is still alive and a Peer serves one connection at a time, so this
    // one waits until the relay's idle budget of about 3 s runs out. Raising that budget makes
    // this step slower.
    std::unique_ptr<Socket> viaSettings(doWebConnect(url, settings));
    ASSERT_TRUE(viaSettings);
    // The counter runs on from the first tunnel: 1 + 1.
    EXPECT_EQ(authorized.load(), 2);
    EXPECT_EQ(readExactly(*viaSettings, 5), "after");
}

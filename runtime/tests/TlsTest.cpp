// The TLS layer: server and client handshakes over non-blocking sockets,
// chain and address verification, certificate loading, and a handshake with
// the openssl command as a peer nobody here wrote.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "runtime/channels/QZClient.h"
#include "runtime/tests/TlsCertificates.h"
#include "runtime/transport/QZNodeSocket.h"
#include "runtime/transport/QZOutputs.h"
#include "runtime/transport/QZSocketConnector.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZSocketPool.h"
#include "runtime/transport/QZTls.h"

using namespace QZ;

namespace {

QZTest::TlsCertificates& certs() {
    static QZTest::TlsCertificates c;
    return c;
}

// A TLS echo server on 127.0.0.1 serving one connection at a time.
struct EchoServer {
    SocketInfo listener;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<int> handshakesStarted{0};

    EchoServer() {
        int port = 0;
        listener = SocketPool::GetOrCreateInstance()->Take(port, true);
        thread = std::thread([this] { Run(); });
    }
    ~EchoServer() {
        stop = true;
        thread.join();
        ::close(listener.fd);
    }
    void Run() {
        while (!stop) {
            if (!waitForData(listener.fd, 50)) continue;
            int fd = ::accept(listener.fd, nullptr, nullptr);
            if (fd < 0) continue;
            ssl_st* tls = sslAccept(fd);
            if (!tls) {
                ::close(fd);
                continue;
            }
            ++handshakesStarted;
            Socket s(fd, tls);
            char buf[4096];
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!stop && std::chrono::steady_clock::now() < until) {
                int n = s.Receive(buf, sizeof buf);
                if (n < 0) break;
                if (n == 0) {
                    waitForData(fd, 20);
                    continue;
                }
                if (!s.FullSend(buf, static_cast<size_t>(n))) break;
            }
        }
    }
};

// Sends text and reads the echo; empty when the connection failed.
std::string roundTrip(Socket& s, const std::string& text) {
    if (!s.FullSend(text.data(), text.size())) return std::string();
    std::string got;
    char buf[256];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < text.size() && std::chrono::steady_clock::now() < until) {
        int n = s.Receive(buf, sizeof buf);
        if (n < 0) return std::string();
        if (n == 0) {
            waitForData(s.GetFd(), 20);
            continue;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

class Tls : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(certs().ok);
        ASSERT_TRUE(sslInit());
        ASSERT_TRUE(sslLoad(certs().serverCert.c_str(), certs().serverKey.c_str()));
    }
};

}  // namespace

TEST_F(Tls, PlainCallsWithoutHandle) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(sslWrite(sv[0], nullptr, "abc", 3), 3);
    char buf[8];
    EXPECT_EQ(sslRead(sv[1], nullptr, buf, sizeof buf), 3);
    EXPECT_FALSE(sslWouldBlock(nullptr, -1));
    EXPECT_EQ(sslClose(sv[0], nullptr), 0);
    EXPECT_EQ(sslClose(sv[1], nullptr), 0);
    EXPECT_EQ(sslClose(-1, nullptr), 0);
}

// One process: an untrusted CA fails, then the same server is trusted once
// its CA is added, by address and by name, but not by a name its
// certificate lacks.
TEST_F(Tls, ClientVerifiesChainAndAddress) {
    EchoServer server;
    {
        // The check fails in the handshake itself or at the first exchange,
        // depending on how fast the server answers.
        Socket s;
        bool refused = !s.Connect("127.0.0.1", server.listener.port, true) || roundTrip(s, "hello").empty();
        EXPECT_TRUE(refused) << "a chain from an unknown CA must fail";
    }
    ASSERT_TRUE(sslTrust(certs().caCert.c_str()));
    {
        Socket s;
        ASSERT_TRUE(s.Connect("127.0.0.1", server.listener.port, true));
        ASSERT_NE(s.GetTls(), nullptr);
        EXPECT_EQ(roundTrip(s, "hello"), "hello");
        std::string big(300000, 'z');
        EXPECT_EQ(roundTrip(s, big), big);
    }
    {
        // By the name localhost, which the certificate carries too.
        Socket s;
        ASSERT_TRUE(s.Connect("localhost", server.listener.port, true));
        EXPECT_EQ(roundTrip(s, "hello"), "hello");
    }
    {
        // Reached at 127.0.0.1 but expecting a name the certificate lacks.
        Socket s;
        ASSERT_TRUE(s.Connect("127.0.0.1", server.listener.port, false));
        bool refused = !s.SSLConnect("elsewhere.invalid") || roundTrip(s, "hello").empty();
        EXPECT_TRUE(refused) << "the certificate names 127.0.0.1 and localhost only";
    }
    {
        // A plain client on the TLS port gets nothing back in clear.
        Socket s;
        ASSERT_TRUE(s.Connect("127.0.0.1", server.listener.port, false));
        EXPECT_EQ(roundTrip(s, "GET / HTTP/1.1\r\n\r\n"), "");
    }
}

TEST_F(Tls, OpensslCommandCompletesAHandshake) {
    EchoServer server;
    std::string cmd = "echo runweave-tls | timeout 20 openssl s_client -connect 127.0.0.1:" +
          std::to_string(server.listener.port) + " -CAfile " + certs().caCert +
          " -verify_return_error -verify_ip 127.0.0.1 -brief 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
    EXPECT_NE(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;
    EXPECT_GE(server.handshakesStarted.load(), 1);
}

// A node socket accepted by a TLS listener from clients (the first one).
NodeSocket* acceptedNodeSocket(SocketConnector& connector, Clients& clients) {
    for (int i = 0; i < 2000 && clients.Size() == 0; ++i) {
        connector.Accept(clients, 0);
        if (clients.Size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    NodeSocket* ns = nullptr;
    clients.Visit([&](Client& c) {
        ns = static_cast<NodeSocket*>(c->GetTransport());
        return true;
    });
    return ns;
}

// A client that never completes its handshake is dropped once the bound
// has passed, on the listening side and on the connecting side.
TEST_F(Tls, HandshakeHasATimeLimit) {
    Socket::SetTlsHandshakeTimeout(300);
    {
        int port = 0;
        std::unique_ptr<SocketConnector> connector(SocketConnector::Create(port, true, true));
        ASSERT_TRUE(connector);
        Socket silent;
        ASSERT_TRUE(silent.Connect("127.0.0.1", port, false));
        Clients clients;
        NodeSocket* ns = acceptedNodeSocket(*connector, clients);
        ASSERT_NE(ns, nullptr);
        std::string error;
        bool lost = false;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!lost && std::chrono::steady_clock::now() < until) {
            bool working = false;
            lost = ns->ReadStep([](char* d, std::size_t, std::size_t) { deallocateArrayChar(d); }, error, working);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(lost);
        clients.Close();
    }
    {
        // A listener that accepts in clear and never answers the hello.
        int port = 0;
        SocketInfo plain = SocketPool::GetOrCreateInstance()->Take(port, true);
        ASSERT_GE(plain.fd, 0);
        Socket s;
        ASSERT_TRUE(s.Connect("127.0.0.1", port, true));
        char buf[16];
        int r = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (r == 0 && std::chrono::steady_clock::now() < until) {
            r = s.Receive(buf, sizeof buf);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(r, -1);
        EXPECT_FALSE(s.FullSend("x", 1));
        ::close(plain.fd);
    }
    Socket::SetTlsHandshakeTimeout(Socket::kDefaultTlsHandshakeTimeoutMs);
}

// Outputs written through the queue to a TLS node socket go out batched
// (several messages per TLS write) and arrive whole and in order, a large
// one included.
TEST_F(Tls, BatchedOutputsOverTls) {
    int port = 0;
    std::unique_ptr<SocketConnector> connector(SocketConnector::Create(port, true, true));
    ASSERT_TRUE(connector);
    auto* socket = new Socket();
    ASSERT_TRUE(socket->Connect("127.0.0.1", port, true));
    Client writer(ClientId::From(0, 1), new NodeSocket(socket));
    Clients clients;
    NodeSocket* reader = acceptedNodeSocket(*connector, clients);
    ASSERT_NE(reader, nullptr);
    Outputs outputs;
    const std::uint64_t header = std::uint64_t(0x80) << 56;
    std::vector<std::string> expected, got;
    for (int i = 0; i < 300; ++i) {
        std::string text = "tls " + std::to_string(i) + std::string(i == 150 ? 200000 : i % 700, 'q');
        expected.push_back(std::string(1, '\x80') + text);
        outputs.Push(writer, header, toBinary(text.data(), text.size()));
    }
    std::string error;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < until) {
        outputs.Send(100, nullptr);
        bool working = false;
        if (reader->ReadStep([&](char* d, std::size_t n, std::size_t) {
                got.emplace_back(d ? d : "", n);
                deallocateArrayChar(d);
            }, error, working))
            break;
    }
    EXPECT_EQ(outputs.Size(), 0u);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == expected[i]) << i;
    clients.Close();
}

// Loading happens once per process: each case runs in a child process that
// starts afresh (threadsafe death-test style re-runs the test binary).
TEST(TlsLoad, FailedLoadTurnsTlsOffForGood) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(certs().ok);
    EXPECT_EXIT(
        {
            bool first = sslLoad(certs().serverCert.c_str(), "/nonexistent/server.key");
            bool second = sslLoad(certs().serverCert.c_str(), certs().serverKey.c_str());
            int sv[2];
            ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
            bool noAccept = sslAccept(sv[0]) == nullptr;
            bool noConnect = sslConnect(sv[1], "127.0.0.1") == nullptr;
            std::exit(!first && !second && !sslInit() && noAccept && noConnect ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(TlsLoad, Pkcs12ContainerWithoutKeyPath) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(certs().ok);
    EXPECT_EXIT(
        {
            bool ok = sslLoad(certs().serverP12.c_str(), "") && sslTrust(certs().caCert.c_str());
            if (ok) {
                EchoServer server;
                Socket s;
                ok = s.Connect("127.0.0.1", server.listener.port, true) && roundTrip(s, "p12") == "p12";
            }
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// With TLS turned off, a listener asked for TLS is refused rather than
// opened in clear; plain listeners still open.
TEST(TlsLoad, NoListenerInClearWhenTlsIsOff) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(certs().ok);
    EXPECT_EXIT(
        {
            bool off = !sslLoad(certs().serverCert.c_str(), "/nonexistent/server.key");
            int a = 0;
            int b = 0;
            int c = 0;
            std::unique_ptr<SocketConnector> tcp(SocketConnector::Create(a, true, true));
            std::unique_ptr<WebSocketConnector> web(WebSocketConnector::Create(b, true, true));
            std::unique_ptr<SocketConnector> plain(SocketConnector::Create(c, false, true));
            std::exit(off && !tcp && !web && plain ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(TlsLoad, MismatchedKeyIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(certs().ok);
    EXPECT_EXIT(std::exit(sslLoad(certs().serverCert.c_str(), (certs().dir + "/ca.key").c_str()) ? 1 : 0),
                testing::ExitedWithCode(0), "");
}

// The WebSocket listener with a client nobody here wrote: the npm package
// ws under Node.js, with and without permessage-deflate, in clear and over
// TLS (wss), exchanging text, binary, large and fragmented messages,
// ping/pong and close; our own client against a ws server; and our own
// client against our listener, over ws and wss.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZHeader.h"
#include "foundation/platform/QZWakeup.h"
#include "runtime/channels/QZClient.h"
#include "runtime/tests/TlsCertificates.h"
#include "runtime/transport/QZOutputs.h"
#include "runtime/tests/NpmWs.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZSocketConnector.h"
#include "runtime/transport/QZTls.h"
#include "runtime/transport/QZWebConnect.h"
#include "runtime/transport/QZWebSocket.h"

using namespace QZ;

namespace {

// Holds the installed package under node_modules; the peer scripts are written next to it before
// each run.
const std::string kNpmDir = QZTest::npmDir();

// Arguments from index 2: the path of ws, the port, "1" for deflate, and optionally a CA file,
// which also switches to wss. Replies are matched to sent by position, so they must come back in
// order. A reply must be longer than what was sent, so an echo without a header counts as bad. The
// two fragments have to return as one message. After the last reply the script closes with 1000;
// after 20 s it prints what it has and exits with 2.
const char kScript[] = R"JS(
const WebSocket = require(process.argv[2]);
const ca = process.argv[5];
const options = {perMessageDeflate: process.argv[4] === '1'};
if (ca) options.ca = require('fs').readFileSync(ca);  // the peer's certificate is verified
const ws = new WebSocket((ca ? 'wss' : 'ws') + '://127.0.0.1:' + process.argv[3] + '/node', options);
const sent = [Buffer.from('binary-hello'), Buffer.from('text-hello'), Buffer.alloc(200000, 7), Buffer.from('frag1-frag2')];
const out = [];
let got = 0;
const timer = setTimeout(() => { console.log(out.join('\n') + '\ntimeout'); process.exit(2); }, 20000);
ws.on('open', () => {
  out.push('ext=' + ws.extensions);
  ws.ping('abc');
  ws.send(sent[0], {binary: true});
  ws.send('text-hello');
  ws.send(sent[2], {binary: true});
  ws.send(Buffer.from('frag1-'), {binary: true, fin: false});
  ws.send(Buffer.from('frag2'), {binary: true, fin: true});
});
ws.on('pong', d => out.push('pong=' + d.toString()));
ws.on('message', d => {
  const s = sent[got];
  const ok = d.length > s.length && d.subarray(d.length - s.length).equals(s);
  out.push('msg' + got + '=' + (ok ? 'ok' : 'bad') + ' header=' + (d.length - s.length));
  if (++got === sent.length) ws.close(1000);
});
ws.on('close', code => { clearTimeout(timer); out.push('closed=' + code); console.log(out.join('\n')); process.exit(0); });
ws.on('error', e => out.push('error=' + e.message));
)JS";

// Made on first use, so a run of only the clear-text tests creates no certificates.
QZTest::TlsCertificates& certs() {
    static QZTest::TlsCertificates c;
    return c;
}

// TLS for listeners (the test server certificate) and for our client (its CA trusted).
bool setUpTls() {
    // Runs once per process, and the tests that need TLS share the result. The chain stops at the
    // first failure, so nothing is loaded into a library that did not initialise.
    static const bool ok = certs().ok && sslInit() && sslLoad(certs().serverCert.c_str(), certs().serverKey.c_str()) &&
                           sslTrust(certs().caCert.c_str());
    return ok;
}

void requireWs() {
    if (QZTest::haveNpmWs()) return;
    // On a CI machine a missing package is a failure, so these tests cannot drop out there
    // unnoticed; elsewhere they are skipped.
    if (std::getenv("CI")) FAIL() << "the npm package ws could not be installed";
    GTEST_SKIP() << "the npm package ws could not be installed";
}

std::string runPeer(int port, bool deflate, const std::string& ca) {
    std::string script = kNpmDir + "/peer.js";
    {
        // The inner scope closes the stream, so the script is fully on disk before node opens it.
        std::ofstream f(script);
        f << kScript;
    }
    // The arguments follow the order the script reads them in. The outer limit of 30 s is longer
    // than the script's own 20 s, so the script normally gets to print its report first. Error
    // output is merged in, so a failure of node itself shows up in the test's trace.
    std::string cmd = "timeout 30 node '" + script + "' '" + kNpmDir + "/node_modules/ws' " + std::to_string(port) +
                      (deflate ? " 1" : " 0") + (ca.empty() ? std::string() : " '" + ca + "'") + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    // The text contains none of the expected markers, so the checks fail with a readable reason.
    if (!p) return "popen failed";
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Serves the listener until the peer ends: every message comes back with an
// 8-byte message header in front.
std::string serve(WebSocketConnector& connector, bool deflate, const std::string& ca = std::string()) {
    Clients clients;
    // Set after output is written. The main thread uses it only to end the loop and reads output
    // after the join.
    std::atomic<bool> done{false};
    std::string output;
    // The peer blocks until node exits, so it needs a thread of its own while this one serves the
    // listener.
    std::thread peer([&] {
        output = runPeer(connector.GetPort(), deflate, ca);
        done = true;
    });
    const std::uint64_t header = std::uint64_t(0x80) << 56 | std::uint64_t(7) << 32;
    // Replies wait here because Send may return false; the front one is then tried again in the
    // next round, which keeps the order.
    std::vector<std::unique_ptr<Output>> queue;
    // Longer than the 30 s limit of the node process, so normally the peer ends the loop and not
    // the clock.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    bool lost = false;
    while (!done && std::chrono::steady_clock::now() < until) {
        connector.Accept(clients, 0);
        clients.Visit([&](Client& c) {
            auto* ws = static_cast<WebSocket*>(c->GetTransport());
            // lost outlives the visit, so a connection that has ended is not stepped again.
            if (lost || !ws) return false;
            // Messages can be read only after the upgrade, so until then a round makes one
            // handshake step. Its result true means that the connection is lost.
            if (!ws->IsUpgraded()) {
                lost = ws->HandshakeStep();
                return false;
            }
            std::string error;
            bool working = false;
            // One step does not wait for a whole message. The callback runs when one is complete,
            // pings and closes are dealt with inside, and the result has the same meaning as that
            // of HandshakeStep.
            lost = ws->GetNodeSocket().ReadStep(
                [&](char* d, std::size_t n, std::size_t) {
                    // The callback has to release the buffer; here the function given to Binary
                    // does it when the body is no longer needed.
                    Binary body(d, n, [](void* p) { deallocateArrayChar(p); });
                    queue.push_back(std::make_unique<Output>(Client(), header, body, nullptr));
                },
                error, working);
            while (!queue.empty() && ws->Send(*queue.front())) queue.erase(queue.begin());
            if (lost) ws->Close();  // as the engine does with a lost client
            EXPECT_TRUE(error.empty()) << error;
            return false;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Joining comes before output is returned, since the peer's thread writes it.
    peer.join();
    clients.Close();
    return output;
}

}  // namespace

void expectPeerExchange(const std::string& out, bool deflate) {
    SCOPED_TRACE(out);
    // The newline belongs to the plain case: "ext=" alone would also match a line that names an
    // extension.
    EXPECT_NE(out.find(deflate ? "ext=permessage-deflate" : "ext=\n"), std::string::npos);
    // serve has no code for pings or closes, so this and the close code below show that the
    // transport answers them itself.
    EXPECT_NE(out.find("pong=abc"), std::string::npos);
    // Four is the number of entries in the script's sent list.
    for (int i = 0; i < 4; ++i) {
        // serve also sets bits 32 to 34 of its header, which are left out here, so this relies on
        // them not changing the encoded size.
        EXPECT_NE(out.find("msg" + std::to_string(i) + "=ok header=" + std::to_string(Header::size(std::uint64_t(0x80) << 56))),
                  std::string::npos);
    }
    EXPECT_NE(out.find("closed=1000"), std::string::npos);
    EXPECT_EQ(out.find("error="), std::string::npos);
}

TEST(WebSocket, NodeWsPeerWithAndWithoutDeflate) {
    requireWs();
    for (bool deflate : {false, true}) {
        int port = 0;
        // Create writes the port it chose back into the variable. Each round gets its own
        // listener, as the peer ends with its connection.
        std::unique_ptr<WebSocketConnector> connector(WebSocketConnector::Create(port, false, true));
        ASSERT_TRUE(connector);
        expectPeerExchange(serve(*connector, deflate), deflate);
    }
}

TEST(WebSocket, NodeWsPeerOverTls) {
    requireWs();
    ASSERT_TRUE(setUpTls());
    for (bool deflate : {false, true}) {
        int port = 0;
        std::unique_ptr<WebSocketConnector> connector(WebSocketConnector::Create(port, true, true));
        ASSERT_TRUE(connector);
        // Passing the CA file is what makes the script use wss and verify the certificate.
        expectPeerExchange(serve(*connector, deflate, certs().caCert), deflate);
    }
}

// Our client and our listener, in clear and over TLS (the client verifies
// the listener's certificate for 127.0.0.1): the upgrade, then one message
// each way through the two WebSocket transports.
TEST(WebSocket, OurClientAgainstOurListener) {
    ASSERT_TRUE(setUpTls());
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        int port = 0;
        std::unique_ptr<WebSocketConnector> connector(WebSocketConnector::Create(port, tls, true));
        ASSERT_TRUE(connector);
        Clients clients;
        std::unique_ptr<Socket> socket;
        // doWebConnect waits for the server's answer, which only the loop below produces, so
        // calling it on this thread would hang. socket is written there and read only after the
        // join.
        std::thread t([&] {
            socket.reset(doWebConnect(std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) + "/",
                                      WebConnectOptions{}));
        });
        WebSocket* server = nullptr;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool upgraded = false;
        while (!upgraded && std::chrono::steady_clock::now() < until) {
            connector->Accept(clients, 0);
            clients.Visit([&](Client& c) {
                server = static_cast<WebSocket*>(c->GetTransport());
                // False means that the connection still stands, not that the upgrade is done;
                // IsUpgraded tells that.
                EXPECT_FALSE(server->HandshakeStep());
                upgraded = server->IsUpgraded();
                return true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        t.join();
        ASSERT_TRUE(upgraded);
        ASSERT_TRUE(socket);
        EXPECT_EQ(socket->GetTls() != nullptr, tls);
        // release gives the socket up, so the unique_ptr will not delete what the transport now
        // uses.
        WebSocket client(socket.release(), true);
        const std::uint64_t header = std::uint64_t(0x80) << 56;
        // The null release function is right for a literal, which must not be freed.
        Output toServer(Client(), header, Binary("to server", 9, nullptr), nullptr);
        Output toClient(Client(), header, Binary("to client", 9, nullptr), nullptr);
        std::string atServer, atClient, error;
        auto read = [&](WebSocket& ws, std::string& into) {
            bool working = false;
            EXPECT_FALSE(ws.GetNodeSocket().ReadStep([&](char* d, std::size_t n, std::size_t) {
                // This header encodes to one byte, so "to server" arrives as 10 bytes and the text
                // starts at offset 1. Another header value could need another offset.
                into.assign(d + 1, n - 1);
                deallocateArrayChar(d);
            }, error, working));
        };
        bool sentA = false, sentB = false;
        until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // One thread drives both ends, so a send or read that cannot finish has to give way to the
        // other side. The flags keep a message from being sent twice.
        while ((atServer.empty() || atClient.empty()) && std::chrono::steady_clock::now() < until) {
            if (!sentA) sentA = client.Send(toServer);
            if (!sentB) sentB = server->Send(toClient);
            read(*server, atServer);
            read(client, atClient);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(atServer, "to server");
        EXPECT_EQ(atClient, "to client");
        EXPECT_TRUE(error.empty()) << error;
        // An idle I/O loop waits on each end's descriptor: a frame that
        // arrives ends that wait.
        const int handle = client.GetWaitHandle();
        ASSERT_GE(handle, 0);
        EXPECT_GE(server->GetWaitHandle(), 0);
        // The client is armed before the wait begins, in the order an idle loop needs.
        EXPECT_TRUE(client.ArmWakeup());
        Wakeup idle;
        // With no time to wait and nothing on the way this must be false; otherwise the true
        // result below would prove nothing about the new frame.
        EXPECT_FALSE(idle.Wait(0, &handle, 1));
        Output again(Client(), header, Binary("again", 5, nullptr), nullptr);
        for (int i = 0; i < 2000 && !server->Send(again); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The long limit matters only on failure, as the arriving frame ends the wait.
        EXPECT_TRUE(idle.Wait(20000, &handle, 1));
        // Cleared so that a read that delivers nothing shows up as an empty string, not as the
        // earlier message.
        atClient.clear();
        read(client, atClient);
        EXPECT_EQ(atClient, "again");
        clients.Close();
    }
}

namespace {

// A ws server that echoes every message, pings its client once with "srv",
// and reports what it saw when the client closes.
const char kServerScript[] = R"JS(
const WebSocket = require(process.argv[2]);
const wss = new WebSocket.Server({port: 0, host: '127.0.0.1', perMessageDeflate: process.argv[3] === '1'});
const out = [];
const timer = setTimeout(() => { console.log(out.join('\n') + '\ntimeout'); process.exit(2); }, 20000);
wss.on('listening', () => console.log('port=' + wss.address().port));
wss.on('connection', ws => {
  ws.ping('srv');
  ws.on('pong', d => out.push('pong=' + d.toString()));
  ws.on('ping', d => out.push('ping'));
  ws.on('message', d => { out.push('msg=' + d.length); ws.send(d); });
  ws.on('error', e => out.push('error=' + e.message));
  ws.on('close', code => { clearTimeout(timer); out.push('closed=' + code); console.log(out.join('\n')); process.exit(0); });
});
)JS";

}  // namespace

// Our client against a ws server, which refuses unmasked client frames:
// messages of several sizes (with and without compression offered) come
// back whole, pings both ways are answered, and a close ends cleanly.
TEST(WebSocket, OurClientAgainstNodeWsServer) {
    requireWs();
    for (bool deflate : {false, true}) {
        SCOPED_TRACE(deflate ? "deflate offered" : "plain");
        const std::string script = kNpmDir + "/server.js";
        {
            // As in runPeer, the scope closes the file before node reads it.
            std::ofstream f(script);
            f << kServerScript;
        }
        // No port is passed: the server picks a free one and prints it.
        std::string cmd = "timeout 30 node '" + script + "' '" + kNpmDir + "/node_modules/ws' " + (deflate ? "1" : "0") +
                          " 2>&1";
        FILE* server = ::popen(cmd.c_str(), "r");
        ASSERT_TRUE(server);
        char line[256] = {0};
        // This blocks until the server prints its first line, which it does once it listens, so
        // the connection below cannot come too early.
        ASSERT_TRUE(std::fgets(line, sizeof line, server));
        ASSERT_EQ(std::strncmp(line, "port=", 5), 0) << line;
        // Skips "port=", so "port=40123" gives 40123.
        const int port = std::atoi(line + 5);
        WebConnectOptions options;
        if (deflate) options.headers = "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
        Socket* socket = doWebConnect("ws://127.0.0.1:" + std::to_string(port) + "/", options);
        ASSERT_TRUE(socket);
        WebSocket client(socket, true);
        client.Ping();
        const std::uint64_t header = std::uint64_t(0x80) << 56 | std::uint64_t(7) << 32;
        // A short body, one of 200000 bytes, and an empty one, whose message consists of the
        // header alone.
        std::vector<std::string> bodies = {"hello", std::string(200000, 'b'), ""};
        std::vector<std::unique_ptr<Output>> outputs;
        // The bodies keep their memory, since no release function is given; the vector is declared
        // before outputs and must not change while they exist.
        for (auto& b : bodies) outputs.push_back(std::make_unique<Output>(Client(), header, Binary(b.data(), b.size(), nullptr), nullptr));
        std::vector<std::string> echoes;
        std::string error;
        std::size_t next = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        bool lost = false;
        // The server may answer the ping after the echoes: read until both came.
        while (!lost && (echoes.size() < bodies.size() || client.LastPong() <= 0.0) &&
               std::chrono::steady_clock::now() < until) {
            while (next < outputs.size() && client.Send(*outputs[next])) ++next;
            bool working = false;
            lost = client.GetNodeSocket().ReadStep([&](char* d, std::size_t n, std::size_t) {
                // A message may come without a buffer, and a string must not be built from a null
                // pointer.
                echoes.emplace_back(d ? d : "", n);
                deallocateArrayChar(d);
            }, error, working);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(lost);
        EXPECT_TRUE(error.empty()) << error;
        // Encoded into room for eight bytes and then cut to the size this value needs. The server
        // echoes messages as they are, so the header must come back too.
        std::string head(8, '\0');
        Header::encode(header, head.data());
        head.resize(Header::size(header));
        ASSERT_EQ(echoes.size(), bodies.size());
        // Comparing inside EXPECT_TRUE keeps 200000 bytes out of a failure message; the index
        // names the body.
        for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_TRUE(echoes[i] == head + bodies[i]) << i;
        EXPECT_GT(client.LastPong(), 0.0);
        // Opcode 8 is a close frame, and its body is the code in big-endian order: 0x03E8 is 3 *
        // 256 + 232 = 1000.
        EXPECT_TRUE(client.GetNodeSocket().SendFrame(8, "\x03\xE8", 2));
        // The server prints its report and exits only after the close, so reading its output
        // before this would wait for its timer.
        client.Close();
        std::string report;
        char buf[512];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, server)) report.append(buf, n);
        ::pclose(server);
        SCOPED_TRACE(report);
        // The loop above never answers the server's ping itself; ReadStep does so on the way.
        EXPECT_NE(report.find("pong=srv"), std::string::npos);
        EXPECT_NE(report.find("ping"), std::string::npos);
        // The server counts the header as part of the message, so the large body arrives as 200000
        // bytes plus the header.
        EXPECT_NE(report.find("msg=" + std::to_string(head.size() + bodies[1].size())), std::string::npos);
        EXPECT_NE(report.find("closed=1000"), std::string::npos);
        EXPECT_EQ(report.find("error="), std::string::npos);
    }
}

TEST(WebSocket, RequestNotStartingWithGIsDropped) {
    int port = 0;
    std::unique_ptr<WebSocketConnector> connector(WebSocketConnector::Create(port, false, true));
    ASSERT_TRUE(connector);
    Socket s;
    ASSERT_TRUE(s.Connect("127.0.0.1", port, false));
    // The request is complete, 15 characters and two line ends, so the drop is due to its first
    // letter and not to missing data. It can be sent before Accept because the system holds it for
    // the waiting connection.
    ASSERT_TRUE(s.FullSend("POST / HTTP/1.1\r\n\r\n", 19));
    Clients clients;
    // A connection may take a few rounds to show up; 200 rounds of 5 ms allow about a second.
    for (int i = 0; i < 200 && clients.Size() == 0; ++i) {
        connector->Accept(clients, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool lost = false;
    // The bytes may not be there at the first step, so the handshake is stepped until it reports
    // the connection as lost.
    for (int i = 0; i < 200 && !lost; ++i) {
        clients.Visit([&](Client& c) {
            lost = static_cast<WebSocket*>(c->GetTransport())->HandshakeStep();
            return true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(lost);
    clients.Close();
}

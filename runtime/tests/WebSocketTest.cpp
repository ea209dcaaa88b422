// The WebSocket listener with a client nobody here wrote: the npm package
// ws under Node.js, with and without permessage-deflate, exchanging text,
// binary, large and fragmented messages, ping/pong and close.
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
#include "runtime/channels/QZClient.h"
#include "runtime/transport/QZOutputs.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZSocketConnector.h"
#include "runtime/transport/QZWebConnect.h"
#include "runtime/transport/QZWebSocket.h"

using namespace QZ;

namespace {

const std::string kNpmDir = std::string(QZ_BINARY_DIR) + "/npm";

// Installs ws once into the build folder; false when it cannot be had.
bool haveWs() {
    static const bool ok = [] {
        if (std::system(("test -d '" + kNpmDir + "/node_modules/ws'").c_str()) == 0) return true;
        std::string cmd = "mkdir -p '" + kNpmDir + "' && cd '" + kNpmDir +
                          "' && timeout 120 npm install --prefix . ws --no-audit --no-fund >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }();
    return ok;
}

const char kScript[] = R"JS(
const WebSocket = require(process.argv[2]);
const ws = new WebSocket('ws://127.0.0.1:' + process.argv[3] + '/node', {perMessageDeflate: process.argv[4] === '1'});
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

std::string runPeer(int port, bool deflate) {
    std::string script = kNpmDir + "/peer.js";
    {
        std::ofstream f(script);
        f << kScript;
    }
    std::string cmd = "timeout 30 node '" + script + "' '" + kNpmDir + "/node_modules/ws' " + std::to_string(port) +
                      (deflate ? " 1" : " 0") + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Serves the listener until the peer ends: every message comes back with an
// 8-byte message header in front.
std::string serve(WebSocketConnector& connector, bool deflate) {
    Clients clients;
    std::atomic<bool> done{false};
    std::string output;
    std::thread peer([&] {
        output = runPeer(connector.GetPort(), deflate);
        done = true;
    });
    const std::uint64_t header = std::uint64_t(0x80) << 56 | std::uint64_t(7) << 32;
    std::vector<std::unique_ptr<Output>> queue;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    bool lost = false;
    while (!done && std::chrono::steady_clock::now() < until) {
        connector.Accept(clients, 0);
        clients.Visit([&](Client& c) {
            auto* ws = static_cast<WebSocket*>(c->GetTransport());
            if (lost || !ws) return false;
            if (!ws->IsUpgraded()) {
                lost = ws->HandshakeStep();
                return false;
            }
            std::string error;
            bool working = false;
            lost = ws->GetNodeSocket().ReadStep(
                [&](char* d, std::size_t n, std::size_t) {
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
    peer.join();
    clients.Close();
    return output;
}

}  // namespace

TEST(WebSocket, NodeWsPeerWithAndWithoutDeflate) {
    if (!haveWs()) GTEST_SKIP() << "the npm package ws could not be installed";
    for (bool deflate : {false, true}) {
        int port = 0;
        std::unique_ptr<WebSocketConnector> connector(WebSocketConnector::Create(port, false, true));
        ASSERT_TRUE(connector);
        std::string out = serve(*connector, deflate);
        SCOPED_TRACE(out);
        EXPECT_NE(out.find(deflate ? "ext=permessage-deflate" : "ext=\n"), std::string::npos);
        EXPECT_NE(out.find("pong=abc"), std::string::npos);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NE(out.find("msg" + std::to_string(i) + "=ok header=" + std::to_string(Header::size(std::uint64_t(0x80) << 56))),
                      std::string::npos);
        }
        EXPECT_NE(out.find("closed=1000"), std::string::npos);
        EXPECT_EQ(out.find("error="), std::string::npos);
    }
}

TEST(WebSocket, OurClientAgainstOurListener) {
    int port = 0;
    std::unique_ptr<WebSocketConnector> connector(WebSocketConnector::Create(port, false, true));
    ASSERT_TRUE(connector);
    Clients clients;
    std::unique_ptr<Socket> client;
    std::thread t([&] {
        client.reset(doWebConnect("ws://127.0.0.1:" + std::to_string(port) + "/", WebConnectOptions{}));
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool upgraded = false;
    while (!upgraded && std::chrono::steady_clock::now() < until) {
        connector->Accept(clients, 0);
        clients.Visit([&](Client& c) {
            auto* ws = static_cast<WebSocket*>(c->GetTransport());
            EXPECT_FALSE(ws->HandshakeStep());
            upgraded = ws->IsUpgraded();
            EXPECT_TRUE(ws->IsWebSocket());
            return true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    EXPECT_TRUE(upgraded);
    EXPECT_TRUE(client);
    clients.Close();
}

TEST(WebSocket, RequestNotStartingWithGIsDropped) {
    int port = 0;
    std::unique_ptr<WebSocketConnector> connector(WebSocketConnector::Create(port, false, true));
    ASSERT_TRUE(connector);
    Socket s;
    ASSERT_TRUE(s.Connect("127.0.0.1", port, false));
    ASSERT_TRUE(s.FullSend("POST / HTTP/1.1\r\n\r\n", 19));
    Clients clients;
    for (int i = 0; i < 200 && clients.Size() == 0; ++i) {
        connector->Accept(clients, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool lost = false;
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

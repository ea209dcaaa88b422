// What peers can make a listener hold: connections that never send a whole
// first message (TCP, or WebSocket with or without a finished upgrade) are
// closed after the bound, and one address keeps at most so many connections
// open, a refused one being told to the owner.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/platform/QZPlatform.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/tests/EngineFixture.h"
#include "runtime/tests/LoopbackTcp.h"
#include "runtime/transport/QZNodeSocket.h"
#include "runtime/transport/QZOutputs.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZFrame.h"
#include "runtime/transport/QZInflightBound.h"
#include "runtime/transport/QZSocketConnector.h"

namespace {

using namespace std::chrono_literals;

// One whole text message as a peer frames it.
std::string message(const std::string& body) { return QZTest::framedText(body, true); }

const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Whether the other end closed fd within the wait (what it sent is read and dropped).
bool closedWithin(int fd, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

bool seen(QZTest::RunningEngine& e, const std::string& text) {
  for (const QZTest::Seen& s : e.recorder.Snapshot())
    if (s.text == text) return true;
  return false;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds wait = 15s) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A plain and a WebSocket listener with the same limits, on one running
// engine (made last, so that it stops before the listeners go).
struct TwoListeners {
  explicit TwoListeners(const QZ::ConnectionLimits& limits)
      : tcp(QZ::SocketConnector::Create(tcpPort, false, true)), ws(QZ::WebSocketConnector::Create(wsPort, false, true)) {
    if (!tcp || !ws) return;
    tcp->SetLimits(limits);
    ws->SetLimits(limits);
    e.connectors.Add(*tcp);
    e.connectors.Add(*ws);
    e.Start();
  }
  int tcpPort = 0, wsPort = 0;
  std::unique_ptr<QZ::SocketConnector> tcp;
  std::unique_ptr<QZ::WebSocketConnector> ws;
  QZTest::RunningEngine e{false};
};

// A peer that has not delivered a whole message when the bound passes is
// closed, on a plain and on a WebSocket listener, whatever part of a frame
// or of the upgrade it sent; a peer that spoke in time stays.
TEST(ConnectionLimits, SilentConnectionsAreClosedAfterTheFirstMessageBound) {
  QZ::ConnectionLimits limits;
  limits.firstMessageSeconds = 1.0;
  TwoListeners listeners(limits);
  ASSERT_TRUE(listeners.tcp && listeners.ws);
  const int tcpPort = listeners.tcpPort, wsPort = listeners.wsPort;
  QZ::SocketConnector* tcp = listeners.tcp.get();
  QZ::WebSocketConnector* ws = listeners.ws.get();
  QZTest::RunningEngine& e = listeners.e;

  const std::string spoke = message(R"({"_":"hello"})");
  const struct {
    const char* what;
    bool webSocket;
    std::string sent;
    bool closed;
  } cases[] = {
      {"nothing", false, "", true},
      {"part of a frame", false, spoke.substr(0, spoke.size() - 3), true},
      {"a whole message", false, spoke, false},
      {"part of the upgrade", true, kUpgrade.substr(0, 30), true},
      {"the upgrade alone", true, kUpgrade, true},
      {"the upgrade and then a message", true, kUpgrade, false},
  };
  std::vector<int> fds;
  for (const auto& c : cases) {
    const int fd = QZTest::connectTo(c.webSocket ? wsPort : tcpPort);
    ASSERT_GE(fd, 0);
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
    }
    if (!c.closed && c.webSocket) {
      // Frames follow the server's answer to the upgrade.
      std::string answer;
      char buf[512];
      while (answer.find("\r\n\r\n") == std::string::npos && QZ::waitForData(fd, 10000)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
      ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
      ASSERT_EQ(::send(fd, spoke.data(), spoke.size(), 0), static_cast<ssize_t>(spoke.size()));
    }
    fds.push_back(fd);
  }
  // The bound is a second; the wait is generous for loaded machines.
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (cases[i].closed) {
      EXPECT_TRUE(closedWithin(fds[i], 20s)) << cases[i].what;
    }
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (!cases[i].closed) {
      EXPECT_FALSE(closedWithin(fds[i], 200ms)) << cases[i].what;
    }
  }
  EXPECT_TRUE(waitFor([&] { return tcp->Watched() == 0 && ws->Watched() == 0; })) << "spoken or closed: forgotten";
  for (int fd : fds) ::close(fd);
  e.Shutdown();
}

// Past the bound a further connection from the same address is closed at
// once and the refusal told; once one of its connections closed, the
// address may connect again.
TEST(ConnectionLimits, OneAddressKeepsAtMostTheBoundOpen) {
  QZ::ConnectionLimits limits;
  limits.perAddress = 2;
  limits.countLocal = true;  // the tests' peers are all on loopback
  int port = 0;
  std::unique_ptr<QZ::SocketConnector> tcp(QZ::SocketConnector::Create(port, false, true));
  ASSERT_TRUE(tcp);
  tcp->SetLimits(limits);
  std::mutex mutex;
  std::vector<std::string> notices;
  tcp->SetNotice([&](const std::string& text) {
    std::lock_guard<std::mutex> g(mutex);
    notices.push_back(text);
  });
  QZTest::RunningEngine e(false);
  e.connectors.Add(*tcp);
  e.Start();

  int fds[3];
  for (int i = 0; i < 3; ++i) {
    fds[i] = QZTest::connectTo(port);
    ASSERT_GE(fds[i], 0);
    const std::string m = message("{\"n\":" + std::to_string(i) + "}");
    ASSERT_EQ(::send(fds[i], m.data(), m.size(), MSG_NOSIGNAL), static_cast<ssize_t>(m.size()));
  }
  EXPECT_TRUE(waitFor([&] { return seen(e, "{\"n\":0}") && seen(e, "{\"n\":1}"); }));
  EXPECT_TRUE(closedWithin(fds[2], 15s));
  EXPECT_FALSE(seen(e, "{\"n\":2}"));
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(mutex);
    return !notices.empty();
  }));
  {
    std::lock_guard<std::mutex> g(mutex);
    ASSERT_FALSE(notices.empty());
    EXPECT_NE(notices[0].find("A connection from 127.0.0.1 on port " + std::to_string(port) +
                              " is refused: 2 connections from that address are open"),
              std::string::npos)
        << notices[0];
  }

  ::close(fds[0]);
  // Its loss is read, then forgotten by the bound: a new connection is
  // served.  Until then another one may still be refused.
  EXPECT_TRUE(waitFor([&] {
    const int again = QZTest::connectTo(port);
    const std::string m = message(R"({"n":3})");
    ::send(again, m.data(), m.size(), MSG_NOSIGNAL);
    const bool served = !closedWithin(again, 300ms);
    ::close(again);
    return served && seen(e, R"({"n":3})");
  }));
  ::close(fds[1]);
  ::close(fds[2]);
  e.Shutdown();
}

// A peer that never reads what it is sent is closed once more than the
// bound waits for it, the closure told once and its queued outputs gone; a
// peer that reads a longer stream, sent no faster than it reads, is not.
TEST(ConnectionLimits, APeerThatDoesNotReadIsClosedPastTheQueuedBound) {
  constexpr std::uint64_t kBound = 2 << 20;
  QZTest::RunningEngine e(false);
  std::mutex mutex;
  std::vector<std::uint64_t> overflows;
  e.outputs.SetClientBound(kBound, [&](const QZ::Client&, std::uint64_t bytes) {
    std::lock_guard<std::mutex> g(mutex);
    overflows.push_back(bytes);
  });
  e.Start();
  int deaf[2], reader[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, deaf), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, reader), 0);
  QZ::Client deafPeer(QZ::ClientId::From(0xFFFFFF, 1), new QZ::NodeSocket(new QZ::Socket(deaf[0], nullptr)));
  QZ::Client readingPeer(QZ::ClientId::From(0xFFFFFF, 2), new QZ::NodeSocket(new QZ::Socket(reader[0], nullptr)));
  e.engine->GetClients().Add(deafPeer);
  e.engine->GetClients().Add(readingPeer);
  std::atomic<bool> reading{true};
  std::atomic<std::size_t> received{0};
  std::thread drain([&] {
    char buf[65536];
    while (reading.load()) {
      pollfd p{reader[1], POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(reader[1], buf, sizeof buf, 0);
      if (n <= 0) break;
      received.fetch_add(static_cast<std::size_t>(n));
    }
  });

  const std::string body = "{\"x\":\"" + std::string(64 * 1024, 'x') + "\"}";
  const QZ::Message chunk(body.c_str());
  // 4 MiB at once to the deaf peer: far beyond what its socket takes.
  for (int i = 0; i < 64; ++i) e.engine->SendText(deafPeer, chunk, QZ::SendOptions());
  EXPECT_TRUE(waitFor([&] { return deafPeer->IsClosed() && e.outputs.Size() == 0; }));
  EXPECT_TRUE(waitFor([&] { return seen(e, R"({"_":"clientClosed"})"); }));
  // 8 MiB to the reader, a MiB at a time as it takes them.
  for (int batch = 1; batch <= 8; ++batch) {
    for (int i = 0; i < 16; ++i) e.engine->SendText(readingPeer, chunk, QZ::SendOptions());
    EXPECT_TRUE(waitFor([&] { return received.load() >= std::size_t(batch) * 16 * body.size(); })) << batch;
  }
  EXPECT_FALSE(readingPeer->IsClosed());
  reading.store(false);
  drain.join();
  {
    std::lock_guard<std::mutex> g(mutex);
    ASSERT_EQ(overflows.size(), 1u);
    EXPECT_GT(overflows[0], kBound);
  }
  e.Shutdown();
  for (int fd : {deaf[1], reader[1]}) ::close(fd);
}

// With an inflight bound on the listeners, a peer the owner does not trust
// (one of another host, or any WebSocket client) that announces a large
// message and sends past the bound is closed and the closure published,
// over TCP and WebSocket alike; a peer of this host, and one granted since
// it connected, send a message larger than the bound.
TEST(ConnectionLimits, APeerThatProvedNothingIsClosedPastTheInflightBound) {
  constexpr std::size_t kPerPeer = std::size_t(1) << 20;
  QZ::ConnectionLimits limits;
  limits.inflight = std::make_shared<QZ::InflightBound>(kPerPeer, 16 * kPerPeer, [](const QZ::Client& client) {
    return client->HasBeenGranted() || (client->IsLocal() && !client->IsWebSocket());
  });
  TwoListeners listeners(limits);
  ASSERT_TRUE(listeners.tcp && listeners.ws);
  const int tcpPort = listeners.tcpPort, wsPort = listeners.wsPort;
  QZTest::RunningEngine& e = listeners.e;

  using QZTest::sendAll;
  // A frame announcing 8 MiB, of which 3 MiB come.
  const std::string announced = message(std::string(8 << 20, 'a')).substr(0, 3 << 20);
  const std::string big = R"({"_":"big","pad":")" + std::string(3 << 20, 'b') + "\"}";

  const int remote = QZTest::connectFrom("127.0.0.2", tcpPort);
  ASSERT_GE(remote, 0);
  sendAll(remote, announced);
  EXPECT_TRUE(closedWithin(remote, 20s));

  const int web = QZTest::connectTo(wsPort);
  ASSERT_GE(web, 0);
  ASSERT_EQ(sendAll(web, kUpgrade), kUpgrade.size());
  std::string answer;
  char buf[512];
  while (answer.find("\r\n\r\n") == std::string::npos && QZ::waitForData(web, 10000)) {
    const ssize_t n = ::recv(web, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
  char head[14];
  const unsigned char key[4] = {1, 2, 3, 4};
  const std::size_t headSize = QZ::makeMaskedFrame(head, 8 << 20, false, key);
  sendAll(web, std::string(head, headSize) + std::string(3 << 20, 'w'));
  EXPECT_TRUE(closedWithin(web, 20s));

  EXPECT_TRUE(waitFor([&] {
    int closures = 0;
    for (const std::string& text : e.recorder.Published())
      if (text.find("closed: a message of a peer that has not proved who it is passes " + std::to_string(kPerPeer) +
                    " bytes") != std::string::npos)
        ++closures;
    return closures == 2;
  }));
  bool fromRemote = false;
  for (const std::string& text : e.recorder.Published())
    fromRemote = fromRemote || text.find("connection from 127.0.0.2 closed") != std::string::npos;
  EXPECT_TRUE(fromRemote);

  const int local = QZTest::connectTo(tcpPort);
  ASSERT_GE(local, 0);
  EXPECT_EQ(sendAll(local, message(big)), message(big).size());
  EXPECT_TRUE(waitFor([&] { return seen(e, big); })) << "a peer of this host";

  const int granted = QZTest::connectFrom("127.0.0.3", tcpPort);
  ASSERT_GE(granted, 0);
  const std::string hello = message(R"({"_":"hello"})");
  EXPECT_EQ(sendAll(granted, hello), hello.size());
  EXPECT_TRUE(waitFor([&] { return seen(e, R"({"_":"hello"})"); }));
  e.engine->GetClients().Visit([](QZ::Client& client) {
    if (!client->IsLocal() && !client->IsClosed()) client->Grant();
    return false;
  });
  EXPECT_EQ(sendAll(granted, message(big)), message(big).size());
  EXPECT_TRUE(waitFor([&] { return e.recorder.Snapshot().size() >= 3 && e.recorder.Snapshot().back().text == big; }))
      << "a peer granted since it connected";
  EXPECT_FALSE(closedWithin(granted, 100ms));
  EXPECT_TRUE(waitFor([&] { return limits.inflight->Charged() == 0; }));
  for (int fd : {remote, web, local, granted}) ::close(fd);
  e.Shutdown();
}

}  // namespace

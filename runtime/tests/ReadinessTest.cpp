// The I/O loop's readiness poll: which endpoints a step may skip, what a
// node socket keeps for the next step without a descriptor to show it, and
// an engine with a listener and several TCP peers that reads, accepts and
// pings through the poll.
#include "runtime/transport/QZReadiness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "LoopbackTcp.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/platform/QZClock.h"
#include "runtime/channels/QZClient.h"
#include "runtime/transport/QZNodeSocket.h"
#include "runtime/transport/QZOutputs.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZSocketConnector.h"

using namespace QZ;

namespace {

// One end of a socket pair per endpoint; the test writes to or closes the other.
struct ReadinessPipes {
  std::vector<int> ours, theirs;
  explicit ReadinessPipes(int n) {
    for (int i = 0; i < n; ++i) {
      int sv[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      ours.push_back(sv[0]);
      theirs.push_back(sv[1]);
    }
  }
  ~ReadinessPipes() {
    for (int fd : ours) ::close(fd);
    for (int fd : theirs) {
      if (fd >= 0) ::close(fd);
    }
  }
};

enum class Endpoint { Idle, Data, HungUp, NoDescriptor };

struct ReadinessCase {
  const char* name;
  std::size_t listeners;  // the first entries stand for listeners
  std::vector<Endpoint> endpoints;
  std::vector<bool> mayHaveWork;
};

}  // namespace

TEST(Readiness, OnlyEndpointsThePollSawIdleAreSkipped) {
  using E = Endpoint;
  const std::vector<ReadinessCase> cases = {
      // Too few sockets to be worth a poll: every one is read.
      {"two sockets", 0, {E::Idle, E::Data}, {true, true}},
      {"three sockets", 0, {E::Idle, E::Data, E::Idle}, {false, true, false}},
      {"listener and one socket", 1, {E::Idle, E::Idle}, {false, false}},
      {"listener alone, pending", 1, {E::Data}, {true}},
      // A peer gone is work for the read, which reports it.
      {"hang-up", 0, {E::HungUp, E::Idle, E::Idle}, {true, false, false}},
      // Endpoints without a descriptor are never skipped, and do not count
      // towards the poll.
      {"no descriptor", 0, {E::NoDescriptor, E::Idle, E::Idle, E::Idle}, {true, false, false, false}},
      {"only rings", 0, {E::NoDescriptor, E::NoDescriptor, E::NoDescriptor}, {true, true, true}},
  };
  for (const ReadinessCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReadinessPipes pipes(static_cast<int>(c.endpoints.size()));
    Readiness r;
    r.Clear();
    for (std::size_t i = 0; i < c.endpoints.size(); ++i) {
      if (c.endpoints[i] == E::Data) {
        ASSERT_EQ(::send(pipes.theirs[i], "x", 1, 0), 1);
      }
      if (c.endpoints[i] == E::HungUp) {
        ::close(pipes.theirs[i]);
        pipes.theirs[i] = -1;
      }
      r.Add(&pipes.ours[i], c.endpoints[i] == E::NoDescriptor ? -1 : pipes.ours[i]);
    }
    r.Poll(c.listeners);
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < c.endpoints.size(); ++i)
      EXPECT_EQ(r.MayHaveWork(cursor, &pipes.ours[i]), c.mayHaveWork[i]) << i;
    // A key the poll never saw (accepted after it) is always tried.
    int late = 0;
    EXPECT_TRUE(r.MayHaveWork(cursor, &late));
  }
}

// Work held on this side has no descriptor to show it: a requested ping,
// control frames the socket did not take, a closed connection.  The node
// socket then asks to be read in every step.
TEST(Readiness, NodeSocketOffersItsDescriptorOnlyWhileNothingWaitsHere) {
  Socket::SetFullSendTimeout(300);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  NodeSocket ns(new Socket(sv[0], nullptr));
  std::string error;
  bool working = false;
  auto step = [&] {
    return ns.ReadStep([](char* d, std::size_t, std::size_t) { deallocateArrayChar(d); }, error, working);
  };
  EXPECT_EQ(ns.GetReadHandle(), sv[0]);
  ns.Ping();
  EXPECT_EQ(ns.GetReadHandle(), -1);
  EXPECT_FALSE(step());  // the ping goes out
  EXPECT_EQ(ns.GetReadHandle(), sv[0]);

  // A data frame the socket cannot take whole: the ping asked now stays
  // queued behind it after the step.
  int small = 4096;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string big(300000, 'd');
  Output out(Client(), std::uint64_t(0x80) << 56, Binary(big.data(), big.size(), nullptr), nullptr);
  ASSERT_FALSE(ns.Send(out));
  ns.Ping();
  EXPECT_FALSE(step());
  EXPECT_GT(ns.PendingControlBytes(), 0u);
  EXPECT_EQ(ns.GetReadHandle(), -1);

  ns.Close();
  EXPECT_EQ(ns.GetReadHandle(), -1);
  ::close(sv[1]);
  Socket::SetFullSendTimeout(0);
}

// Enough TCP peers and a listener for every step to go through the poll:
// each peer's messages arrive, including after the loop went idle, and a
// ping asked on a connection that receives nothing still goes out.
TEST(Readiness, EngineWithAListenerAndSeveralPeersReadsEachAndPingsTheIdle) {
  int port = 0;
  std::unique_ptr<SocketConnector> listener(SocketConnector::Create(port, false, true));
  ASSERT_NE(listener, nullptr);
  QZTest::RunningEngine e;
  e.connectors.Add(*listener);

  constexpr int kPeers = 5;
  std::vector<std::unique_ptr<NodeSocket>> peers;
  for (int i = 0; i < kPeers; ++i) {
    const int fd = QZTest::connectTo(port);
    ASSERT_GE(fd, 0);
    peers.push_back(std::make_unique<NodeSocket>(new Socket(fd, nullptr)));
  }
  auto sendFrom = [&](int i, const std::string& text) {
    Output out(Client(), toHeader(true), toBinary(text.data(), text.size()), nullptr);
    ASSERT_TRUE(peers[static_cast<std::size_t>(i)]->Send(out));
  };
  // Every peer but the last speaks, twice: once at once, once after the
  // loop had time to back off.
  for (int i = 0; i + 1 < kPeers; ++i) sendFrom(i, "first " + std::to_string(i));
  auto seen = e.recorder.WaitFor(kPeers - 1);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kPeers - 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  for (int i = 0; i + 1 < kPeers; ++i) sendFrom(i, "second " + std::to_string(i));
  seen = e.recorder.WaitFor(2 * (kPeers - 1));
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(2 * (kPeers - 1)));
  std::vector<std::string> texts;
  for (const auto& s : seen) texts.push_back(s.text);
  for (int i = 0; i + 1 < kPeers; ++i) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), "first " + std::to_string(i)), texts.end()) << i;
    EXPECT_NE(std::find(texts.begin(), texts.end(), "second " + std::to_string(i)), texts.end()) << i;
  }
  ASSERT_EQ(e.engine->GetClients().Size(), static_cast<std::size_t>(kPeers));

  // Ping every connection the engine accepted; the silent peer must see one.
  e.engine->VisitClients([](Client& c) {
    c->Ping();
    return false;  // go on
  });
  const int silent = peers.back()->GetSocketHandle();
  std::string wire;
  const double deadline = getCurrentTime() + 10;
  while (wire.empty() && getCurrentTime() < deadline) {
    if (!waitForData(silent, 100)) continue;
    char buf[64];
    const ssize_t n = ::recv(silent, buf, sizeof buf, 0);
    if (n > 0) wire.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(wire, std::string("\x89\x00", 2));
  e.Shutdown();
}

// What an engine sends beyond one peer: the reachability check of a
// WebSocket address, and the broadcast of a request to a pool's members.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "LoopbackTcp.h"
#include "foundation/QZResult.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "runtime/pools/QZMultiplexer.h"
#include "runtime/pools/QZNodePoolImpl.h"
#include "runtime/results/QZResults.h"
#include "runtime/transport/QZWebSocketHandshake.h"

using namespace QZ;
using QZTest::RunningEngine;

namespace {

// Reads what arrives on fd until the peer closes or 5 s pass.
std::string readUntilClosed(int fd, const std::string& stopAfter = std::string()) {
  std::string got;
  char buf[512];
  for (int i = 0; i < 250; ++i) {
    if (!stopAfter.empty() && got.find(stopAfter) != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// One WebSocket server connection: answers the upgrade, then records every
// byte the client sends after it.
struct WebSocketServer {
  int listener = -1;
  int port = 0;
  std::thread thread;
  std::string afterUpgrade;  // written by the thread, read after join

  WebSocketServer() {
    listener = QZTest::listenOnLoopback(port);
    thread = std::thread([this] {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      const std::string head = readUntilClosed(fd, "\r\n\r\n");
      UpgradeAnswer answer;
      if (answerUpgradeRequest(head, answer)) {
        ::send(fd, answer.answer.data(), answer.answer.size(), MSG_NOSIGNAL);
        afterUpgrade = readUntilClosed(fd);
      }
      ::close(fd);
    });
  }
  ~WebSocketServer() {
    if (thread.joinable()) thread.join();
    ::close(listener);
  }
};

}  // namespace

// The close frame a client sends must be masked (RFC 6455, 5.1): a
// conforming server drops a connection whose client frames are not.
TEST(SelfConnect, SendsOneMaskedCloseFrameAndReportsSuccess) {
  WebSocketServer server;
  ASSERT_GT(server.port, 0);
  RunningEngine e(false);
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port) + "/";
  std::string report;
  EXPECT_TRUE(e.engine->SelfConnect(url, report));
  server.thread.join();

  const std::string& frame = server.afterUpgrade;
  ASSERT_EQ(frame.size(), 6u);  // header, length byte and the 4-byte masking key; no payload
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x88);  // FIN, close
  EXPECT_EQ(static_cast<unsigned char>(frame[1]), 0x80);  // mask bit, length 0
  EXPECT_EQ(report.rfind("ReverseProxy ping succeeded to the URL " + url + " in ", 0), 0u) << report;
  EXPECT_EQ(report.substr(report.size() - 13), " milliseconds");
}

// Nothing listens: 25 attempts with growing pauses (about 8.7 s), then a
// failure report.  Only a lower bound on the time is checked.
TEST(SelfConnect, GivesUpAfterTwentyFiveAttempts) {
  int port = 0;
  const int fd = QZTest::listenOnLoopback(port);
  ASSERT_GE(fd, 0);
  ::close(fd);  // the port is now refused
  RunningEngine e(false);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port);
  std::string report;
  EXPECT_FALSE(e.engine->SelfConnect(url, report));
  const std::string prefix = "ReverseProxy ping failed to the URL " + url + " in ";
  ASSERT_EQ(report.rfind(prefix, 0), 0u) << report;
  const double ms = std::stod(report.substr(prefix.size()));
  EXPECT_GE(ms, 8000.0);
  const std::string number = report.substr(prefix.size(), report.find(' ', prefix.size()) - prefix.size());
  EXPECT_EQ(number.size() - number.find('.'), 7u) << number;  // six fractional digits
}

namespace {

// Counts the answers of a broadcast and its joins; when destroyed, signals
// joins * 10 + answers.
class BroadcastAnswers : public Results {
 public:
  BroadcastAnswers(Engine* engine, std::shared_ptr<SignalerData> done) : Results(engine), done_(std::move(done)) {}
  int OnText(const StringView& text, Channel&) override {
    std::lock_guard<std::mutex> g(mutex);
    answers.push_back(text.ToString());
    return 0;
  }
  int Join() override {
    ++joins;
    return 0;
  }
  std::mutex mutex;
  std::vector<std::string> answers;
  std::atomic<int> joins{0};

 protected:
  ~BroadcastAnswers() override { done_->Signal(joins.load() * 10 + static_cast<int>(answers.size())); }

 private:
  std::shared_ptr<SignalerData> done_;
};

}  // namespace

// Every open member of the pool gets the request, in order of connection:
// not the node's own connection, not a closed member, not a client of
// another pool; every answer reaches the one receiver, joined once.
TEST(ClientsBroadcast, RequestToEveryOpenMemberAnswersToOneReceiver) {
  RunningEngine node, m1, m2, stranger, self;
  auto* pool = new NodePoolImpl("render", nullptr);
  auto* otherPool = new NodePoolImpl("other", nullptr);
  const std::uint64_t ownId = ClientId::From(0xFFFFFF, 9);
  auto [m1InNode, nodeInM1] = QZTest::connect(*node.engine, *m1.engine, 1, 9);
  auto [m2InNode, nodeInM2] = QZTest::connect(*node.engine, *m2.engine, 2, 9);
  auto [strangerInNode, nodeInStranger] = QZTest::connect(*node.engine, *stranger.engine, 3, 9);
  auto [selfInNode, nodeInSelf] = QZTest::connect(*node.engine, *self.engine, 9, 9);
  Client closed(ClientId::From(0xFFFFFF, 4), nullptr);
  closed->Close();
  node.engine->GetClients().Add(closed);
  for (const Client& c : {m1InNode, m2InNode, selfInNode, closed}) c->SetPool(pool);
  strangerInNode->SetPool(otherPool);

  std::vector<std::pair<RunningEngine*, Client>> members = {
      {&m1, nodeInM1}, {&m2, nodeInM2}, {&stranger, nodeInStranger}, {&self, nodeInSelf}};
  for (auto& [member, back] : members) {
    RunningEngine* m = member;
    const Client to = back;
    m->recorder.hook = [m, to](int type, const std::string& text, Channel& channel) {
      if (type != 3) return;
      const int id = Header::id(channel.GetHeader());
      m->engine->PushOutput(to, toHeader(false, id, 4), Message(text.c_str()));
      m->engine->PushOutput(to, toHeader(false, id, 5), Binary());
    };
  }

  auto done = std::make_shared<SignalerData>();
  auto* answers = new BroadcastAnswers(node.engine, done);
  {
    Multiplexer multiplexer(answers);  // its only holder until the requests go out
    EXPECT_EQ(node.engine->GetClients().Broadcast(ownId, pool, Message("all"), multiplexer), 2);
  }
  ASSERT_TRUE(done->TimedWait(20000));
  EXPECT_EQ(done->GetValue(), 12);  // both answers, then joined once after both members ended

  for (RunningEngine* m : {&m1, &m2}) {
    auto seen = m->recorder.WaitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, 3);
    EXPECT_EQ(seen[0].text, "all");
  }
  EXPECT_TRUE(stranger.recorder.Snapshot().empty());
  EXPECT_TRUE(self.recorder.Snapshot().empty());
  EXPECT_EQ(node.engine->GetResultsHandlers().Size(), 0u);

  // Nobody of the pool is left: nothing goes out, the receiver is never joined.
  m1InNode->Close();
  m2InNode->Close();
  auto done2 = std::make_shared<SignalerData>();
  auto* none = new BroadcastAnswers(node.engine, done2);
  {
    Multiplexer multiplexer(none);
    EXPECT_EQ(node.engine->GetClients().Broadcast(ownId, pool, Message("again"), multiplexer), 0);
  }
  ASSERT_TRUE(done2->TimedWait(0));
  EXPECT_EQ(done2->GetValue(), 0);

  pool->Release();
  otherPool->Release();
}

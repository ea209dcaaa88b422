// Runs of small messages: an engine that takes them gets a peer's small
// plain messages, read from a ring or a socket, as few inputs, and its
// handlers still see every message alone, whole and in order, mixed with
// the messages that travel alone (texts, large ones, empty ones).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "foundation/header/QZHeader.h"
#include "runtime/engine/QZInputRun.h"
#include "runtime/transport/QZFrame.h"
#include "runtime/transport/QZIShm.h"
#include "runtime/transport/QZNodeSocket.h"
#include "runtime/transport/QZShm.h"
#include "runtime/transport/QZSocket.h"

using namespace QZ;

namespace {

struct Sent {
  bool binary;
  std::string body;
};

// Small records around a text, a message too large for a run and an empty
// one: what a logger node's peer sends, with its syncs and handshakes.
std::vector<Sent> mixedMessages() {
  std::vector<Sent> out;
  auto records = [&out](int from, int to) {
    for (int i = from; i < to; ++i) out.push_back({true, "record " + std::to_string(i) + std::string(90, '.')});
  };
  records(0, 300);
  out.push_back({false, "sync"});
  records(300, 310);
  out.push_back({true, std::string(InputRun::kMaxMessage + 1, 'L')});
  out.push_back({true, ""});
  records(310, 600);
  return out;
}

std::string payloadOf(const Sent& m) {
  char h[8];
  Header::encode(toHeader(m.binary), h);
  return std::string(h, Header::size(toHeader(m.binary))) + m.body;
}

std::string tcpFrame(const std::string& payload) {
  char head[10];
  const std::size_t n = makeFrame(head, payload.size(), false);
  return std::string(head, n) + payload;
}

struct Case {
  bool shm;
  bool runs;
};

class InputRunTest : public ::testing::TestWithParam<Case> {};

TEST_P(InputRunTest, HandlersSeeEveryMessageAloneAndInOrder) {
  const Case c = GetParam();
  const std::vector<Sent> sent = mixedMessages();
  QZTest::RunningEngine e(false);  // callback mode: the test dispatches
  e.engine->SetInputRuns(c.runs);
  Client from(ClientId::From(0, 1), nullptr);
  std::size_t inputs = 0;
  auto dispatch = [&] {
    inputs += e.engine->GetInputsCount();
    while (e.engine->Callback(e.recorder).treated) {
    }
  };

  if (c.shm) {
    std::vector<char> ring(IShm::kRingSize, 0);
    OShm writer(ring.data());
    IShm reader(ring.data());
    for (const Sent& m : sent) {
      Output out(Client(), toHeader(m.binary), toBinary(m.body.data(), m.body.size()), nullptr);
      ASSERT_EQ(writer.Send(out), 1);
    }
    for (int i = 0; i < 20 && e.recorder.Snapshot().size() < sent.size(); ++i) {
      EXPECT_FALSE(reader.Listen(*e.engine, from, &e.recorder));
      dispatch();
    }
  } else {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    NodeSocket socket(new Socket(sv[0], nullptr));
    std::string wire;
    for (const Sent& m : sent) wire += tcpFrame(payloadOf(m));
    ASSERT_EQ(::send(sv[1], wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    for (int i = 0; i < 20 && e.recorder.Snapshot().size() < sent.size(); ++i) {
      EXPECT_FALSE(socket.Listen(*e.engine, from, e.recorder, 0));
      dispatch();
    }
    ::close(sv[1]);
  }

  if (c.runs) {
    // Runs around each message that goes alone (over TCP, also each one
    // that a read cuts).
    EXPECT_LT(inputs, sent.size() / 8);
  } else {
    EXPECT_EQ(inputs, sent.size());
  }
  const std::vector<QZTest::Seen> seen = e.recorder.Snapshot();
  ASSERT_EQ(seen.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(seen[i].type, 0) << i;
    EXPECT_EQ(seen[i].text, sent[i].body) << i;
  }
  e.engine->Close(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Transports, InputRunTest,
                         ::testing::Values(Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.shm ? "Shm" : "Tcp") + (info.param.runs ? "Runs" : "Alone");
                         });

}  // namespace

namespace {

// Keeps every body it is handed, as a node caching messages would.
class Keeper : public NodeInterpreter {
 public:
  std::vector<Binary> kept;
  int OnBinary(int, const Client&, const Binary& body, Channel&) override {
    kept.push_back(body);
    return 0;
  }
};

}  // namespace

// A node that keeps the bodies of messages that came in one run keeps
// copies, not the run's block, unless it asked to share the block.
TEST(InputRuns, KeptBodiesHaveBlocksOfTheirOwnUnlessShared) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "copied");
    QZTest::RunningEngine e(false);
    e.engine->SetSharedRunBodies(shared);
    Keeper keeper;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    NodeSocket socket(new Socket(sv[0], nullptr));
    std::string wire;
    for (int i = 0; i < 50; ++i) wire += tcpFrame(payloadOf({true, "message " + std::to_string(i)}));
    ASSERT_EQ(::send(sv[1], wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    Client from(ClientId::From(0, 1), nullptr);
    EXPECT_FALSE(socket.Listen(*e.engine, from, keeper, 0));
    EXPECT_EQ(e.engine->GetInputsCount(), 1u);  // one run
    while (e.engine->Callback(keeper).treated) {
    }
    ASSERT_EQ(keeper.kept.size(), 50u);
    // In the run each message follows the previous one's body after its
    // count and one-byte header.
    int adjacent = 0;
    for (std::size_t i = 0; i + 1 < keeper.kept.size(); ++i) {
      EXPECT_EQ(std::string(static_cast<const char*>(keeper.kept[i].GetData()), keeper.kept[i].GetSize()),
                "message " + std::to_string(i));
      const char* end = static_cast<const char*>(keeper.kept[i].GetData()) + keeper.kept[i].GetSize();
      if (static_cast<const char*>(keeper.kept[i + 1].GetData()) == end + InputRun::kPrefix + 1) ++adjacent;
    }
    EXPECT_EQ(adjacent, shared ? 49 : 0);
    ::close(sv[1]);
    e.engine->Close(nullptr);
  }
}

namespace {

// Keeps the channel of every third message, as a node answering later would.
class ChannelKeeper : public NodeInterpreter {
 public:
  std::vector<Channel> kept;
  std::vector<const ChannelImpl*> seen;
  int OnBinary(int, const Client&, const Binary&, Channel& channel) override {
    if (seen.size() % 3 == 0) kept.push_back(channel);
    seen.push_back(getImpl(channel));
    return 0;
  }
};

}  // namespace

// The messages of one run share a channel only while no handler keeps it: a
// kept channel is never handed to a later message.
TEST(InputRuns, AKeptChannelIsNeverHandedToALaterMessage) {
  QZTest::RunningEngine e(false);
  ChannelKeeper keeper;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  NodeSocket socket(new Socket(sv[0], nullptr));
  std::string wire;
  for (int i = 0; i < 60; ++i) wire += tcpFrame(payloadOf({true, "message " + std::to_string(i)}));
  ASSERT_EQ(::send(sv[1], wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
  Client from(ClientId::From(0, 1), nullptr);
  EXPECT_FALSE(socket.Listen(*e.engine, from, keeper, 0));
  EXPECT_EQ(e.engine->GetInputsCount(), 1u);  // one run
  while (e.engine->Callback(keeper).treated) {
  }
  ASSERT_EQ(keeper.seen.size(), 60u);
  for (std::size_t k = 0; k < keeper.kept.size(); ++k)
    for (std::size_t i = 3 * k + 1; i < keeper.seen.size(); ++i)
      EXPECT_NE(keeper.seen[i], getImpl(keeper.kept[k])) << "message " << i << " got the channel kept from " << 3 * k;
  // The others share: far fewer channels than messages.
  std::vector<const ChannelImpl*> distinct = keeper.seen;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_LE(distinct.size(), keeper.kept.size() + 1);
  ::close(sv[1]);
  e.engine->Close(nullptr);
}

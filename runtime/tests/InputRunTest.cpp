// Runs of small messages: an engine that takes them gets a peer's small
// plain messages, read from a ring or a socket, as few inputs, and its
// handlers still see every message alone, whole and in order, mixed with
// the messages that travel alone (texts, large ones, empty ones).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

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

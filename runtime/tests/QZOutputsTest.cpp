#include "runtime/transport/QZOutputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "runtime/transport/QZFrame.h"
#include "runtime/transport/QZLocalIPC.h"

using namespace QZ;

namespace {

// A transport that records what it writes and can refuse (retry later).
struct Recording : IPC {
  bool Send(Output& out) override {
    std::lock_guard<std::mutex> g(m);
    if (refuse) return false;
    sent.emplace_back(static_cast<const char*>(out.body.GetData()), out.body.GetSize());
    return true;
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> g(m);
    return sent;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return sent.size();
  }
  void Refuse(bool r) {
    std::lock_guard<std::mutex> g(m);
    refuse = r;
  }
  std::mutex m;
  bool refuse = false;
  std::vector<std::string> sent;
};

}  // namespace

TEST(Outputs, LimitOrderAndBlockedClients) {
  Outputs outputs;
  auto* slowIpc = new Recording();
  auto* fastIpc = new Recording();
  Client slow(ClientId::From(0, 1), slowIpc), fast(ClientId::From(0, 2), fastIpc);
  slowIpc->Refuse(true);
  outputs.Push(slow, toHeader(false), Message("s1"));
  for (int i = 0; i < 150; ++i) outputs.Push(fast, toHeader(false), Message(std::to_string(i).c_str()));
  outputs.Push(slow, toHeader(false), Message("s2"));
  outputs.PushFront(fast, toHeader(false), Message("front"));

  int bytes = 0;
  EXPECT_TRUE(outputs.Send(100, [&](const Binary&, std::size_t n) { bytes += static_cast<int>(n); }));
  auto sent = fastIpc->Sent();
  ASSERT_EQ(sent.size(), 100u);
  EXPECT_EQ(sent[0], "front");
  EXPECT_EQ(sent[1], "0");
  EXPECT_GT(bytes, 0);
  EXPECT_TRUE(slowIpc->Sent().empty());  // refused: stays queued, its client skipped
  EXPECT_EQ(outputs.Size(), 53u);

  slowIpc->Refuse(false);
  EXPECT_TRUE(outputs.Send(-1, nullptr));
  EXPECT_EQ(slowIpc->Sent(), (std::vector<std::string>{"s1", "s2"}));  // order kept
  EXPECT_EQ(fastIpc->Sent().size(), 151u);
  EXPECT_EQ(outputs.Size(), 0u);
  EXPECT_FALSE(outputs.Send(-1, nullptr));

  // A closed client's outputs are dropped without being written, and not
  // counted as written.
  slow->Close();
  outputs.Push(slow, toHeader(false), Message("gone"));
  int reported = 0;
  EXPECT_FALSE(outputs.Send(-1, [&](const Binary&, std::size_t) { ++reported; }));
  EXPECT_EQ(reported, 0);
  EXPECT_EQ(outputs.Size(), 0u);
  EXPECT_EQ(slowIpc->Sent().size(), 2u);
}

TEST(Outputs, HeldHypervisorOutputsLeaveWhenTheEngineStops) {
  QZTest::RunningEngine e;
  auto* ipc = new Recording();
  Client hv(ClientId::From(0, -2), ipc);
  e.engine->GetClients().Add(hv);
  e.engine->HypervisorRemoved(hv);  // from now on, hypervisor outputs are held
  Client other(ClientId::From(0, 3), new Recording());
  for (const char* t : {"a", "b"}) e.outputs.Push(hv, toHeader(false), Message(t));
  e.outputs.Push(other, toHeader(false), Message("c"));
  while (e.outputs.Size() > 2) std::this_thread::yield();  // the other client's output went out
  EXPECT_TRUE(ipc->Sent().empty());
  e.Shutdown();  // stopping releases and flushes every output
  EXPECT_EQ(ipc->Sent(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(e.outputs.Size(), 0u);
}

// A blocked client with many queued outputs ahead of the others': every
// other client's outputs still leave in one call, in their order, however
// the queue changed between calls; the blocked client's leave in order once
// it takes them again.
TEST(Outputs, BlockedClientDoesNotHoldBackOthersAtAnyDepth) {
  Outputs outputs;
  auto* blockedIpc = new Recording();
  auto* otherIpc = new Recording();
  Client blocked(ClientId::From(0, 1), blockedIpc), other(ClientId::From(0, 2), otherIpc);
  auto closing = new Recording();
  Client gone(ClientId::From(0, 3), closing);
  blockedIpc->Refuse(true);
  std::vector<std::string> expectBlocked, expectOther;
  auto push = [&](const Client& c, std::vector<std::string>& expect, const std::string& text) {
    outputs.Push(c, toHeader(false), Message(text.c_str()));
    expect.push_back(text);
  };
  // Rounds: the other client's outputs behind, between and after the
  // blocked client's; a closed client's dropped among them.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 500; ++i) push(blocked, expectBlocked, "b" + std::to_string(round) + "." + std::to_string(i));
    push(other, expectOther, "o" + std::to_string(round) + ".0");
    outputs.Push(gone, toHeader(false), Message("dropped"));
    if (round == 1) gone->Close();
    push(blocked, expectBlocked, "b" + std::to_string(round) + ".tail");
    push(other, expectOther, "o" + std::to_string(round) + ".1");
    outputs.Send(-1, nullptr);
    EXPECT_EQ(otherIpc->Sent(), expectOther) << round;
    EXPECT_TRUE(blockedIpc->Sent().empty());
  }
  EXPECT_FALSE(outputs.Send(-1, nullptr));
  EXPECT_EQ(outputs.Size(), expectBlocked.size());
  blockedIpc->Refuse(false);
  EXPECT_TRUE(outputs.Send(-1, nullptr));
  EXPECT_EQ(blockedIpc->Sent(), expectBlocked);
  EXPECT_EQ(outputs.Size(), 0u);
}

// Senders push while the writer writes and one transport refuses from time
// to time: nothing is lost and each client's outputs leave in their order.
TEST(Outputs, ConcurrentPushesKeepEachClientsOrder) {
  constexpr int kPerClient = 20000;
  Outputs outputs;
  auto* flakyIpc = new Recording();
  auto* steadyIpc = new Recording();
  Client flaky(ClientId::From(0, 1), flakyIpc), steady(ClientId::From(0, 2), steadyIpc);
  auto produce = [&](const Client& c) {
    for (int i = 0; i < kPerClient; ++i) outputs.Push(c, toHeader(false), Message(std::to_string(i).c_str()));
  };
  std::thread a(produce, flaky), b(produce, steady);
  int turn = 0;
  while (flakyIpc->Count() + steadyIpc->Count() < 2u * kPerClient) {
    flakyIpc->Refuse(++turn % 3 == 0);
    if (!outputs.Send(100, nullptr)) std::this_thread::yield();
  }
  a.join();
  b.join();
  for (Recording* ipc : {flakyIpc, steadyIpc}) {
    auto sent = ipc->Sent();
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(kPerClient));
    for (int i = 0; i < kPerClient; ++i) ASSERT_EQ(sent[i], std::to_string(i));
  }
  EXPECT_EQ(outputs.Size(), 0u);
}

// Several threads push to one client, faster than the writer takes them, so
// their pushes go both through the intake and, once it is full, under the
// queue's lock: each thread's outputs still leave in the order it pushed
// them, and none is lost or doubled.
TEST(Outputs, ThreadsPushingToOneClientKeepTheirOwnOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10000;
  Outputs outputs;
  auto* ipc = new Recording();
  Client to(ClientId::From(0, 1), ipc);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        outputs.Push(to, toHeader(false), Message((std::to_string(t) + "." + std::to_string(i)).c_str()));
    });
  while (ipc->Count() < static_cast<std::size_t>(kThreads) * kPerThread)
    if (!outputs.Send(50, nullptr)) std::this_thread::yield();
  for (std::thread& p : producers) p.join();
  std::vector<int> next(kThreads, 0);
  for (const std::string& s : ipc->Sent()) {
    const std::size_t dot = s.find('.');
    ASSERT_NE(dot, std::string::npos);
    const int t = std::stoi(s.substr(0, dot));
    ASSERT_EQ(std::stoi(s.substr(dot + 1)), next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
  EXPECT_EQ(outputs.Size(), 0u);
  EXPECT_FALSE(outputs.Send(-1, nullptr));
}

namespace {

// Writes out to stream, at most budget bytes of it (taken from the budget);
// true when the output is finished.
bool writeWithin(Output& out, std::string& stream, std::size_t& budget) {
  return out.Send(
      [&](const char* d, std::size_t n) {
        const std::size_t k = std::min(n, budget);
        stream.append(d, k);
        budget -= k;
        return k;
      },
      nullptr);
}

// A transport of this machine that takes part of an output now and then, as
// a shared-memory ring does at its end: the rest must follow before any
// other output's bytes.
struct Piecewise : IPC {
  bool IsLocal() const override { return true; }
  bool Send(Output& out) override {
    std::lock_guard<std::mutex> g(m);
    std::size_t budget = ++calls % 4 == 0 ? 3 : SIZE_MAX;
    return writeWithin(out, stream, budget);
  }
  std::string Stream() {
    std::lock_guard<std::mutex> g(m);
    return stream;
  }
  std::mutex m;
  std::uint64_t calls = 0;
  std::string stream;
};

}  // namespace

// Senders race to write at once; the window between one output's partial
// write and its queuing is narrow, so the race runs many rounds.
TEST(Outputs, AnOutputWrittenInPartsIsNeverInterleavedWithAnothersBytes) {
  constexpr int kThreads = 8, kEach = 4000, kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Outputs outputs;
    auto* ipc = new Piecewise();
    Client to(ClientId::From(0, 1), ipc);
    std::atomic<int> done{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          outputs.Push(to, toHeader(false), Message(("t" + std::to_string(t) + ":" + std::to_string(i)).c_str()));
        ++done;
      });
    // The I/O loop's part: what was queued goes out in order.
    while (done.load() < kThreads || outputs.Size() != 0)
      if (!outputs.Send(100, nullptr)) std::this_thread::yield();
    for (auto& s : senders) s.join();

    // Every frame whole, each sender's in its order.
    const std::string stream = ipc->Stream();
    std::vector<int> next(kThreads, 0);
    std::size_t at = 0;
    int frames = 0;
    const std::size_t skip = Header::size(toHeader(false));  // the message header before the body
    while (at < stream.size()) {
      int first = 0;
      std::size_t length = 0;
      bool masked = false;
      const int head = readFrame(stream.data() + at, first, length, masked, static_cast<int>(stream.size() - at));
      ASSERT_GT(head, 0) << "at byte " << at;
      ASSERT_LE(at + head + length, stream.size());
      ASSERT_GE(length, skip);
      const std::string body = stream.substr(at + head + skip, length - skip);
      const std::size_t colon = body.find(':');
      ASSERT_TRUE(body.size() > 1 && body[0] == 't' && colon != std::string::npos) << body;
      const int t = std::stoi(body.substr(1, colon - 1));
      ASSERT_TRUE(t >= 0 && t < kThreads) << body;
      ASSERT_EQ(std::stoi(body.substr(colon + 1)), next[t]) << body;
      ++next[t];
      at += head + length;
      ++frames;
    }
    ASSERT_EQ(frames, kThreads * kEach);
  }
}

// A traced output is marked extended, so the receiver takes the trace block
// off before the body; the header is read before the extensions move into
// the output (a call's arguments are evaluated in no fixed order).
TEST(Outputs, ATracedOutputIsMarkedExtended) {
  struct Headers : IPC {
    bool Send(Output& out) override {
      std::lock_guard<std::mutex> g(m);
      headers.push_back(out.header);
      traced.push_back(out.extensions != nullptr);
      return true;
    }
    std::mutex m;
    std::vector<std::uint64_t> headers;
    std::vector<bool> traced;
  };
  Outputs outputs;
  auto* ipc = new Headers();
  Client to(ClientId::From(0, 1), ipc);
  const TraceContext trace(false);
  outputs.Push(to, toHeader(false, 5, 3), Message("{\"_\":\"dispatch\"}"), Extensions::ForTrace(trace));
  outputs.PushFront(to, toHeader(false), Message("{\"_\":\"front\"}"), Extensions::ForTrace(trace));
  outputs.Push(to, toHeader(false), Message("{\"_\":\"plain\"}"));
  outputs.Send(10, nullptr);
  ASSERT_EQ(ipc->headers.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(Header::isExtended(ipc->headers[i])) << i;
    EXPECT_TRUE(ipc->traced[i]) << i;
  }
  EXPECT_FALSE(Header::isExtended(ipc->headers[2]));
}

// The queue keeps its outputs in blocks: order holds when outputs are
// written from behind a blocked one (leaving gaps that are later closed
// up), pushed at the front, spread over many blocks, and when the queue is
// emptied and filled again.
TEST(Outputs, OrderHoldsAcrossBlocksGapsAndRefills) {
  Outputs outputs;
  auto* blockedIpc = new Recording();
  auto* otherIpc = new Recording();
  Client blocked(ClientId::From(0, 1), blockedIpc), other(ClientId::From(0, 2), otherIpc);
  std::vector<std::string> expectBlocked, expectOther;
  blockedIpc->Refuse(true);
  auto push = [&](const Client& c, std::vector<std::string>& expect, const std::string& text) {
    outputs.Push(c, toHeader(false), Message(text.c_str()));
    expect.push_back(text);
  };
  push(blocked, expectBlocked, "b.head");
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 1000; ++i) {
      push(other, expectOther, "o" + std::to_string(round) + "." + std::to_string(i));
      if (i % 97 == 0) push(blocked, expectBlocked, "b" + std::to_string(round) + "." + std::to_string(i));
    }
    // Written 100 at a time from behind the blocked head; a front push
    // between the passes leaves first.
    for (int pass = 0; outputs.Send(100, nullptr); ++pass) {
      if (pass == 3) {
        const std::string text = "front" + std::to_string(round);
        outputs.PushFront(other, toHeader(false), Message(text.c_str()));
        const std::size_t out = otherIpc->Sent().size();
        expectOther.insert(expectOther.begin() + static_cast<std::ptrdiff_t>(out), text);
      }
    }
    EXPECT_EQ(otherIpc->Sent(), expectOther) << round;
    EXPECT_EQ(outputs.Size(), expectBlocked.size()) << round;
  }
  blockedIpc->Refuse(false);
  EXPECT_TRUE(outputs.Send(-1, nullptr));
  EXPECT_EQ(blockedIpc->Sent(), expectBlocked);
  EXPECT_EQ(outputs.Size(), 0u);

  // Emptied, then filled again from either end.
  for (int i = 0; i < 700; ++i) push(other, expectOther, "r" + std::to_string(i));
  outputs.PushFront(other, toHeader(false), Message("refront"));
  expectOther.insert(expectOther.end() - 700, "refront");
  EXPECT_TRUE(outputs.Send(-1, nullptr));
  EXPECT_EQ(otherIpc->Sent(), expectOther);
  EXPECT_EQ(outputs.Size(), 0u);
  EXPECT_FALSE(outputs.Send(-1, nullptr));
}

namespace {

// A connection that writes batches, taking at most budget bytes in all until
// the budget is raised, as a full socket does.
struct Connection : IPC, BatchSender {
  BatchSender* GetBatchSender() override { return this; }
  bool Send(Output& out) override { return Write(out); }
  std::size_t SendBatch(Output* const* outs, std::size_t count, bool& progressed) override {
    std::size_t done = 0;
    while (done < count && Write(*outs[done])) ++done;
    progressed = true;
    return done;
  }
  bool Write(Output& out) { return writeWithin(out, stream, budget); }
  // The bodies of the frames written, in order.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> bodies;
    const std::size_t skip = Header::size(toHeader(false));
    for (std::size_t at = 0; at < stream.size();) {
      int first = 0;
      std::size_t length = 0;
      bool masked = false;
      const int head = readFrame(stream.data() + at, first, length, masked, static_cast<int>(stream.size() - at));
      if (head <= 0 || at + head + length > stream.size() || length < skip)
        return {"unreadable at byte " + std::to_string(at)};
      bodies.push_back(stream.substr(at + head + skip, length - skip));
      at += head + length;
    }
    return bodies;
  }
  std::size_t budget = SIZE_MAX;
  std::string stream;
};

}  // namespace

// Outputs for a node known through a linked hypervisor go out on the link's
// connection: they keep their place among the link's own outputs even when
// the connection takes part of an output and the rest waits for a later
// pass (a message of the link queued after them never overtakes them).
TEST(Outputs, OutputsRelayedOnAConnectionKeepTheirPlaceAmongItsOwn) {
  Outputs outputs;
  auto* connection = new Connection();
  const Client link(ClientId::From(1, -2), connection);
  const Client distant(ClientId::From(1, 7), new DistantIPC(link));
  const std::string big(4096, 'a');
  outputs.Push(link, toHeader(false), Message(big.c_str()));
  outputs.Push(distant, toHeader(false), Message("relayed"));
  outputs.Push(link, toHeader(false), Message("after"));
  connection->budget = 100;  // the first output is written in part
  outputs.Send(-1, nullptr);
  connection->budget = SIZE_MAX;
  for (int pass = 0; pass < 10 && outputs.Size() != 0; ++pass) outputs.Send(-1, nullptr);
  EXPECT_EQ(outputs.Size(), 0u);
  EXPECT_EQ(connection->Bodies(), (std::vector<std::string>{big, "relayed", "after"}));
}

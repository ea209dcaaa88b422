#include "runtime/transport/QZOutputs.h"

#include <gtest/gtest.h>

#include <thread>

#include "EngineFixture.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"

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
  while (flakyIpc->Sent().size() + steadyIpc->Sent().size() < 2u * kPerClient) {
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

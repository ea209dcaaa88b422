#include "runtime/engine/QZIOInterpreter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "runtime/engine/QZInterruption.h"

using namespace QZ;
using QZTest::RunningEngine;

namespace {

const Client hypervisor() { return Client(ClientId::From(0, -2), nullptr); }
const Client peer(int id = 7) { return Client(ClientId::From(0, id), nullptr); }

}  // namespace

TEST(Immediate, InterruptArrivesWhileTheRequestIsHandled) {
  RunningEngine e;
  Client from = peer();
  std::atomic<bool> inHandler{false};
  e.recorder.hook = [&](int type, const std::string&, Channel& channel) {
    if (type != 3) return;
    inHandler = true;
    // The interrupt is handled on the pushing thread while this handler runs.
    for (int i = 0; i < 20000 && !channel.IsInterrupted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  e.engine->PushInput(from, toHeader(false, 42, 3), Message("request"), nullptr, nullptr);
  while (!inHandler) std::this_thread::yield();
  e.engine->PushInput(from, toHeader(true, 42, 7), Binary(), nullptr, nullptr);
  auto seen = e.recorder.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].interrupted);
  EXPECT_EQ(e.engine->GetInputsCount(), 0u);  // the interrupt was never queued
}

TEST(Immediate, InterruptBeforeItsRequest) {
  RunningEngine e;
  Client from = peer();
  e.engine->PushInput(from, toHeader(true, 5, 7), Binary(), nullptr, nullptr);
  e.engine->PushInput(peer(8), toHeader(false, 5, 3), Message("other sender"), nullptr, nullptr);
  e.engine->PushInput(from, toHeader(false, 5, 3), Message("same sender"), nullptr, nullptr);
  auto seen = e.recorder.WaitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].interrupted);
  EXPECT_TRUE(seen[1].interrupted);
}

TEST(Immediate, ByTypeAndSender) {
  ConnectorComposite connectors;
  Outputs outputs;
  Engine* engine = new Engine(connectors, outputs, false, "p");
  QZTest::Recorder rec;
  rec.engine = engine;
  struct Case {
    const char* what;
    Client from;
    std::uint64_t header;
    const char* body;
    bool keep;
    std::uint64_t queuedAs;
  } cases[] = {
      {"id? from a peer", peer(), toHeader(false, 2), "{\"_\":\"id?\"}", true, toHeader(false, 2)},
      {"closeId", peer(), toHeader(false, 2), "{\"_\":\"closeId\"}", true, toHeader(false, 1)},
      {"unknown internal", peer(), toHeader(false, 2), "{\"_\":\"other\"}", true, toHeader(false, 2)},
      {"not JSON", peer(), toHeader(false, 2), "nope", true, toHeader(false, 2)},
      {"checks from a peer are plain messages", peer(), toHeader(false, 2), "{\"_\":\"delayedCheckReplyId\"}", true,
       toHeader(false, 2)},
      {"check from the engine", Client::Internal(), toHeader(false, 2), "{\"_\":\"delayedCheckIdRequest\"}", false, 0},
      {"hypervisor stopping", peer(), toHeader(false, 12), "{\"_\":\"callOnNodeStopping\"}", true, toHeader(false, 1)},
      {"plain", peer(), toHeader(true, 0), "x", true, toHeader(true, 0)},
      {"stop from a peer is ignored", peer(), toHeader(false, 11), "{\"stopOptions\":0}", false, 0},
  };
  for (const auto& c : cases) {
    auto [h, keep] = IOInterpreter::OnInputImmediate(c.from, c.header, Message(c.body), nullptr, *engine, &rec);
    EXPECT_EQ(keep, c.keep) << c.what;
    if (c.keep) {
      EXPECT_EQ(h, c.queuedAs) << c.what;
    }
  }
  EXPECT_TRUE(engine->IsHypervisorStopping());
  EXPECT_FALSE(engine->IsStopped());
  EXPECT_TRUE(rec.StopPendingCalls().empty());
  engine->Close(nullptr);
  engine->Release();
}

TEST(Immediate, HypervisorStop) {
  ConnectorComposite connectors;
  Outputs outputs;
  Engine* engine = new Engine(connectors, outputs, false, "p");
  QZTest::Recorder rec;
  rec.engine = engine;
  auto stop = [&](const char* body, NodeInterpreter* interp) {
    return IOInterpreter::OnInputImmediate(hypervisor(), toHeader(false, 11), Message(body), nullptr, *engine, interp)
        .second;
  };
  EXPECT_FALSE(stop("{\"stopOptions\":0}", nullptr));  // no interpreter: nothing
  EXPECT_FALSE(engine->IsHypervisorStopping());
  EXPECT_FALSE(stop("{\"stopOptions\":16,\"delayedTimeout\":0}", &rec));
  EXPECT_FALSE(stop("{\"stopOptions\":17,\"delayedTimeout\":30}", &rec));
  EXPECT_EQ(rec.StopPendingCalls(), (std::vector<unsigned>{1u, 30u}));
  EXPECT_FALSE(engine->IsStopped());
  EXPECT_FALSE(stop("{\"stopOptions\":1}", &rec));
  EXPECT_TRUE(engine->IsStopped());
  EXPECT_TRUE(engine->IsHypervisorStopping());
  engine->Close(nullptr);
  engine->Release();
}

TEST(Immediate, IdQuestionFromTheHypervisorIsAnsweredAtOnce) {
  ConnectorComposite connectors;
  Outputs outputs;
  Engine* engine = new Engine(connectors, outputs, false, "p");
  QZTest::Recorder rec;
  rec.engine = engine;
  auto [h, keep] = IOInterpreter::OnInputImmediate(hypervisor(), toHeader(false, 2),
                                                   Message("{\"_\":\"id?\",\"pool\":\"w\"}"), nullptr, *engine, &rec);
  (void)h;
  EXPECT_FALSE(keep);
  EXPECT_EQ(outputs.Size(), 1u);                             // "id!" queued to the hypervisor
  EXPECT_EQ(engine->GetDelayedEvents().Size(), 1u);          // the check in 60 s
  engine->Close(nullptr);
  engine->Release();
}

TEST(Interruption, SenderSide) {
  EXPECT_EQ(Interruption::none.Interrupt(), E_FAIL);
  EXPECT_FALSE(Interruption::none.IsInterrupted());
  Interruption a, b;
  Interruption copy = a;
  EXPECT_EQ(a, copy);
  EXPECT_NE(a, b);

  std::vector<std::uint64_t> sent;
  auto sender = [&](std::uint64_t header, const Binary&) {
    sent.push_back(header);
    return S_OK;
  };
  // Interrupted before the request went out: sent as soon as it does.
  EXPECT_EQ(a.Interrupt(), S_OK);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(getImpl(a)->MessageSent(sender, 12), S_OK);
  EXPECT_EQ(sent, std::vector<std::uint64_t>{toHeader(true, 12, 7)});
  EXPECT_EQ(a.Interrupt(), E_FAIL);  // twice: refused, nothing more sent
  EXPECT_EQ(sent.size(), 1u);

  EXPECT_EQ(getImpl(b)->MessageSent(sender, 3), S_OK);
  EXPECT_TRUE(getImpl(b)->IsUsed());
  EXPECT_EQ(b.Interrupt(), S_OK);
  EXPECT_EQ(sent.back(), toHeader(true, 3, 7));
}

TEST(Interruption, ChainedToAChannel) {
  Client from = peer();
  auto* channel = new ChannelImpl(from, toHeader(false, 1, 3), nullptr, nullptr);
  Interruption forwarded;
  getImpl(forwarded)->SetChannel(channel);
  int sends = 0;
  getImpl(forwarded)->MessageSent([&](std::uint64_t, const Binary&) { return ++sends, S_OK; }, 9);
  EXPECT_FALSE(getImpl(forwarded)->IsUsed());  // chained
  InterruptionsHandler handler;
  handler.InterruptIfNeeded(*channel, 1, from->Get());
  handler.Interrupt(1, from->Get());
  EXPECT_TRUE(channel->IsInterrupted());
  EXPECT_TRUE(forwarded.IsInterrupted());  // passed on to the request sent while handling
  EXPECT_EQ(sends, 1);
  handler.Remove(1, from->Get());
  EXPECT_EQ(handler.Size(), 0u);
  channel->Release();
}

// The table holds requests from their arrival to their end.  An interrupt
// that comes after its request ended is forgotten within a bounded number of
// arrivals, so the table stays small and a later request reusing the id
// starts uninterrupted.
TEST(Immediate, InterruptsAfterTheRequestEndedDoNotLinger) {
  RunningEngine e;
  Client from = peer();
  InterruptionsHandler& table = e.engine->GetInterruptionsHandler();
  e.engine->PushInput(from, toHeader(false, 5, 3), Message("first"), nullptr, nullptr);
  ASSERT_EQ(e.recorder.WaitFor(1).size(), 1u);
  for (int i = 0; i < 2000 && table.Size() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(table.Size(), 0u);  // ended: gone

  // A late interrupt of the ended request, and a flood of interrupts of
  // requests that never come.
  e.engine->PushInput(from, toHeader(true, 5, 7), Binary(), nullptr, nullptr);
  for (int id = 100; id < 100 + 20000; ++id) e.engine->PushInput(from, toHeader(true, id, 7), Binary(), nullptr, nullptr);
  EXPECT_LE(table.Size(), InterruptionsHandler::kMaxEarly);

  // Requests keep arriving; by the time the id comes back the stray
  // interrupt is long forgotten.
  const int others = static_cast<int>(InterruptionsHandler::kEarlyArrivals) + 1;
  for (int id = 30000; id < 30000 + others; ++id)
    e.engine->PushInput(from, toHeader(false, id, 3), Message("other"), nullptr, nullptr);
  e.engine->PushInput(from, toHeader(false, 5, 3), Message("reused id"), nullptr, nullptr);
  auto seen = e.recorder.WaitFor(2 + static_cast<std::size_t>(others));
  ASSERT_EQ(seen.size(), 2u + static_cast<std::size_t>(others));
  EXPECT_EQ(seen.back().text, "reused id");
  EXPECT_FALSE(seen.back().interrupted);
  for (int i = 0; i < 2000 && table.Size() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(table.Size(), 0u);
}

// A request waiting in the queue is interrupted however many requests
// arrive before it is handled.
TEST(Immediate, QueuedRequestKeepsItsInterrupt) {
  RunningEngine e(false);
  Client from = peer();
  e.engine->PushInput(from, toHeader(false, 9, 3), Message("waiting"), nullptr, nullptr);
  e.engine->PushInput(from, toHeader(true, 9, 7), Binary(), nullptr, nullptr);
  const int others = static_cast<int>(InterruptionsHandler::kEarlyArrivals) + 10;
  for (int id = 1000; id < 1000 + others; ++id)
    e.engine->PushInput(peer(8), toHeader(false, id, 3), Message("other"), nullptr, nullptr);
  e.Start();
  auto seen = e.recorder.WaitFor(1 + static_cast<std::size_t>(others));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].text, "waiting");
  EXPECT_TRUE(seen[0].interrupted);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_FALSE(seen[i].interrupted) << i;
}

// Interrupt and MessageSent race from two threads: exactly one interrupt
// message goes out, whichever comes first.  Each round shifts the two
// threads against each other by a few pauses, so that some rounds land the
// calls within the few nanoseconds where a store can still hide from the
// other thread.
TEST(Interruption, InterruptRacingTheSendIsNeverLost) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kRounds = 20000;
#else
  constexpr int kRounds = 250000;
#endif
  constexpr int kSpread = 16;
  auto pause = [](int n) {
    volatile int k = 0;
    while (k < n * 12) k = k + 1;
  };
  std::vector<Interruption> interruptions(kRounds);
  std::vector<std::atomic<int>> sends(kRounds);
  std::atomic<int> ready{0}, go{-1}, done{0};
  std::thread interrupter([&] {
    for (int r = 0; r < kRounds; ++r) {
      ready.fetch_add(1);
      while (go.load() < r) {
      }
      pause(r % kSpread);
      interruptions[r].Interrupt();
      done.fetch_add(1);
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    while (ready.load() <= r) {
    }
    go.store(r);
    pause((r / kSpread) % kSpread);
    getImpl(interruptions[r])->MessageSent(
        [&sends, r](std::uint64_t, const Binary&) {
          sends[r].fetch_add(1);
          return S_OK;
        },
        r);
    while (done.load() <= r) {
    }
  }
  interrupter.join();
  int lost = 0, doubled = 0;
  for (auto& s : sends) {
    lost += s.load() == 0;
    doubled += s.load() > 1;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
}

// An interruption taken from a channel may be kept and used after the
// request ended: it then chains to nothing.
TEST(Interruption, ChainedInterruptionOutlivesItsChannel) {
  Interruption kept;
  {
    Channel channel(new ChannelImpl(peer(), toHeader(false, 1, 3), nullptr, nullptr));
    kept = channel.GetChainedInterrupt();
  }
  int sends = 0;
  EXPECT_EQ(getImpl(kept)->MessageSent([&](std::uint64_t, const Binary&) { return ++sends, S_OK; }, 4), S_OK);
  EXPECT_EQ(sends, 0);
  EXPECT_EQ(kept.Interrupt(), S_OK);
  EXPECT_EQ(sends, 1);
}

#include "runtime/engine/QZIOInterpreter.h"

#include <gtest/gtest.h>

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

#include "runtime/engine/QZLambdaResults.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "runtime/channels/QZNodeId.h"
#include "foundation/QZResult.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"

using namespace QZ;

namespace {

struct Answer {
  bool binary;
  std::string text;
  const void* data;
};

// A channel on no client and no engine, enough to hand answers over.
Channel looseChannel() { return Channel(new ChannelImpl(Client(), toHeader(false, 4), nullptr, nullptr)); }

}  // namespace

TEST(LambdaResults, AnswersReachTheCallbackAsMessages) {
  std::vector<Answer> got;
  auto* r = new LambdaResults(nullptr, [&got](const Message& m, Channel&) {
    got.push_back(Answer{m.IsBinary(), std::string(static_cast<const char*>(m.GetData()), m.GetSize()), m.GetData()});
    return static_cast<int>(got.size()) == 1 ? S_OK : S_FALSE;
  });
  r->AddRef();  // held by the test, as a sender would hold it
  Channel channel = looseChannel();
  static const char bytes[] = {'\x01', '\0', 'z'};
  Binary body(bytes, sizeof bytes, nullptr);
  std::string text = "{\"a\":1}";

  EXPECT_EQ(r->OnBinary(body, channel), S_OK);
  EXPECT_EQ(r->OnText(StringView(text), channel), S_FALSE);  // the callback's result is returned
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].binary);
  EXPECT_EQ(got[0].text, std::string(bytes, sizeof bytes));
  EXPECT_EQ(got[0].data, body.GetData());  // shared, not copied
  EXPECT_FALSE(got[1].binary);
  EXPECT_EQ(got[1].text, text);
  EXPECT_NE(got[1].data, static_cast<const void*>(text.data()));  // a copy outliving the view
  EXPECT_EQ(r->Join(), 0);  // no signal: nothing else happens
  r->Release();             // never sent: destroyed at once
}

TEST(LambdaResults, EmptyCallbackRefusesAnswers) {
  auto* r = new LambdaResults(nullptr, LambdaResults::Callback());
  r->AddRef();
  Channel channel = looseChannel();
  EXPECT_EQ(r->OnText(StringView("x"), channel), E_INVALIDARG);
  EXPECT_EQ(r->OnBinary(Binary(), channel), E_INVALIDARG);
  r->Release();
}

TEST(LambdaResults, JoinSignalsZeroAndReleasesTheSignal) {
  auto signal = std::make_shared<SignalerData>();
  signal->Signal(-1);
  signal->Wait();  // consume: only Join may release the next waiter
  auto* r = new LambdaResults(nullptr, [](const Message&, Channel&) { return 0; }, signal);
  r->AddRef();
  EXPECT_EQ(signal.use_count(), 2);
  EXPECT_FALSE(signal->TimedWait(0));
  EXPECT_EQ(r->Join(), 0);
  EXPECT_TRUE(signal->TimedWait(0));
  EXPECT_EQ(signal->GetValue(), 0);
  r->Release();
  EXPECT_EQ(signal.use_count(), 1);
}

// The whole path: answers arrive on the compute thread, the end of answers
// drops the handler, and the last release joins the receiver there, waking
// the caller.
TEST(LambdaResults, CallAndWaitThroughTheEngine) {
  QZTest::RunningEngine e;
  auto signal = std::make_shared<SignalerData>();
  std::mutex m;
  std::vector<std::string> got;
  bool allOnCompute = true;
  Engine* engine = e.engine;
  auto* r = new LambdaResults(
      engine,
      [&](const Message& msg, Channel&) {
        std::lock_guard<std::mutex> g(m);
        got.emplace_back(static_cast<const char*>(msg.GetData()), msg.GetSize());
        allOnCompute = allOnCompute && engine->IsInsideCompute();
        return 0;
      },
      signal);
  r->AddRef();  // held by the test, as a sender would hold it
  Client peer(ClientId::From(0, 3), nullptr);
  int id = engine->GetResultsHandlers().Add(*getImpl(QZ::NodeId(*engine, peer)), *r);
  getImpl(*r)->MarkSent();
  r->Release();  // the handler table holds the last reference
  engine->PushInput(peer, toHeader(false, id, 4), Message("first"), nullptr, nullptr);
  engine->PushInput(peer, toHeader(true, id, 4), Binary("\x07", 1, nullptr), nullptr, nullptr);
  engine->PushInput(peer, toHeader(false, id, 5), Binary(), nullptr, nullptr);  // end of answers
  ASSERT_TRUE(signal->TimedWait(20000));
  EXPECT_EQ(signal->GetValue(), 0);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "\x07"}));
  EXPECT_TRUE(allOnCompute);
}

// A callback-mode engine that closes with a join still queued runs it: the
// waiting caller is released (and the receiver destroyed) instead of being
// forgotten with the input.
TEST(LambdaResults, ClosingACallbackModeEngineRunsQueuedJoins) {
  QZTest::RunningEngine e(false);
  Engine* engine = e.engine;
  engine->Start(nullptr, "program");  // no compute thread: callback mode
  auto signal = std::make_shared<SignalerData>();
  auto* r = new LambdaResults(engine, [](const Message&, Channel&) { return 0; }, signal);
  r->AddRef();
  Client peer(ClientId::From(0, 3), nullptr);
  const int id = engine->GetResultsHandlers().Add(*getImpl(QZ::NodeId(*engine, peer)), *r);
  getImpl(*r)->MarkSent();
  r->Release();
  engine->GetResultsHandlers().Decrement(id);  // the last responder ended: the join is queued
  ASSERT_EQ(engine->GetInputsCount(), 1u);
  EXPECT_FALSE(signal->TimedWait(0));
  engine->Stop();
  engine->Close(nullptr);
  EXPECT_TRUE(signal->TimedWait(0));
  EXPECT_EQ(signal->GetValue(), 0);
  EXPECT_EQ(signal.use_count(), 1);  // the receiver is gone
}

// A receiver dropped with its request by a closing engine releases its
// waiting caller with the failure, without a join.
TEST(LambdaResults, DroppedWithoutJoinReleasesTheCallerWithTheFailure) {
  auto e = std::make_unique<QZTest::RunningEngine>();
  Engine* engine = e->engine;
  auto signal = std::make_shared<SignalerData>();
  auto* r = new LambdaResults(engine, [](const Message&, Channel&) { return 0; }, signal);
  r->AddRef();
  Client peer(ClientId::From(0, 3), nullptr);
  engine->GetResultsHandlers().Add(*getImpl(QZ::NodeId(*engine, peer)), *r);
  getImpl(*r)->MarkSent();
  r->Release();
  engine->Stop();  // the recorder closes the engine when the stop arrives
  ASSERT_TRUE(signal->TimedWait(20000));
  EXPECT_EQ(signal->GetValue(), E_FAIL);
  e.reset();
}

#include "runtime/engine/QZEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <unistd.h>

#include "EngineFixture.h"
#include "runtime/channels/QZNodeId.h"
#include "foundation/QZResult.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZWakeup.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/engine/QZIOInterpreter.h"

using namespace QZ;
using QZTest::RunningEngine;
using QZTest::Seen;

namespace {

std::vector<std::string> texts(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) out.push_back(s.text);
  return out;
}

std::string named(const char* name) { return std::string("{\"_\":\"") + name + "\"}"; }

}  // namespace

TEST(Engine, TimersFireInDueOrderOnTheComputeThread) {
  RunningEngine e;
  DelayedEvents& timers = e.engine->GetDelayedEvents();
  double now = getCurrentTime();
  timers.Add("t3", now + 0.06, TraceContext::none);
  timers.Add("t1", now + 0.02, TraceContext::none);
  timers.Add("t2", now + 0.02, TraceContext::none);  // same due time: after t1
  timers.Add("gone", 7, now + 0.01, TraceContext::none);
  timers.Remove("gone", 8);  // other id: stays
  timers.Remove("gone", 7);
  auto seen = e.recorder.WaitFor(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(texts(seen), (std::vector<std::string>{named("t1"), named("t2"), named("t3")}));
  for (const auto& s : seen) {
    EXPECT_TRUE(s.onCompute);
    EXPECT_EQ(s.type, 0);
    EXPECT_EQ(s.client, ClientId::From(0, -3));  // the internal client
  }
}

TEST(Engine, TimerMessageCarriesIdAndTrace) {
  DelayedEvents timers;
  timers.Add("sel", 0x0000000500000007ull, 1.0, TraceContext::none);
  ConnectorComposite connectors;
  Outputs outputs;
  Engine* engine = new Engine(connectors, outputs, false, "p");
  QZTest::Recorder rec;
  rec.engine = engine;
  timers.Push(1.0, *engine, rec);  // due exactly now: not yet
  EXPECT_EQ(engine->GetInputsCount(), 0u);
  timers.Push(1.5, *engine, rec);
  Input* in = engine->Pop(false);
  ASSERT_NE(in, nullptr);
  std::string text(static_cast<const char*>(in->body.GetData()), in->body.GetSize());
  EXPECT_EQ(text, "{\"_\":\"sel\",\"hypervisorId\":5,\"id\":7}");
  EXPECT_EQ(in->extensions, nullptr);
  delete in;
  engine->Close(nullptr);
  engine->Release();
}

// Due inputs are handed over without the timer lock: immediate handling may
// schedule or cancel timers of the same engine.
TEST(Engine, ImmediateHandlingOfADueTimerMayUseTimers) {
  RunningEngine e;
  e.recorder.onStopPending = [&](unsigned) {
    double now = getCurrentTime();
    e.engine->GetDelayedEvents().Add("after", now + 0.01, TraceContext::none);
    e.engine->GetDelayedEvents().Remove("nothing", 1);
  };
  const char stop[] = "{\"stopOptions\":16,\"delayedTimeout\":0}";
  Input delayedStop(e.engine->GetInternalClient(), toHeader(false, 11), Message(stop), nullptr);
  e.engine->AddDelayedEvent("hvStop", 1, std::move(delayedStop), getCurrentTime() + 0.01);
  auto seen = e.recorder.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, named("after"));
  EXPECT_EQ(e.recorder.StopPendingCalls(), std::vector<unsigned>{1u});  // 0 becomes 1
}

TEST(Engine, StopFromAnotherThreadQueuesStopAndDrainsQueuedInputs) {
  RunningEngine e(false);  // inputs queue up before the compute thread exists
  for (int i = 0; i < 50; ++i) e.engine->PushInput(Message(std::to_string(i).c_str()));
  e.Start();
  e.Shutdown();
  auto seen = e.recorder.Snapshot();
  ASSERT_EQ(seen.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i].text, std::to_string(i));
  EXPECT_EQ(seen[50].text, named("stop"));
}

TEST(Engine, StopFromAHandlerQueuesClose) {
  RunningEngine e;
  e.recorder.hook = [&](int, const std::string& text, Channel&) {
    if (text == "quit") e.engine->Stop();
  };
  e.engine->PushInput(Message("quit"));
  auto seen = e.recorder.WaitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].text, named("close"));
  e.io.join();  // the I/O loop ends by itself
}

TEST(Engine, ComputeThreadIdentity) {
  ConnectorComposite connectors;
  Outputs outputs;
  Engine* engine = new Engine(connectors, outputs, false, "p");
  EXPECT_TRUE(engine->IsInsideCompute());  // constructing thread, before Start
  QZTest::Recorder rec;
  rec.engine = engine;
  engine->Start(&rec, "t");
  EXPECT_FALSE(engine->IsInsideCompute());
  EXPECT_FALSE(engine->IsComputeThread());
  engine->PushInput(Message("x"));
  auto seen = rec.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].onCompute);
  engine->Close(nullptr);
  engine->WaitForInterpret();
  engine->Release();
}

TEST(Engine, OnDisconnectionMessages) {
  RunningEngine e;
  Client open(ClientId::From(0, 4), nullptr), closed(ClientId::From(0, 5), nullptr);
  // A default-built client without transport starts open; close one.
  closed->Close();
  e.engine->PushInput(closed, toHeader(false, 8), Message("now"), nullptr, nullptr);
  e.engine->PushInput(open, toHeader(false, 8), Message("A"), nullptr, nullptr);
  e.engine->PushInput(open, toHeader(false, 8), Message("B"), nullptr, nullptr);
  e.engine->PushInput(Message("marker"));
  auto seen = e.recorder.WaitFor(2);
  ASSERT_EQ(texts(seen), (std::vector<std::string>{"now", "marker"}));
  EXPECT_EQ(seen[0].type, 8);
  e.engine->ClientInvalidate(open);
  seen = e.recorder.WaitFor(4);
  ASSERT_EQ(texts(seen), (std::vector<std::string>{"now", "marker", "B", "A"}));
  EXPECT_EQ(seen[2].type, 8);
}

TEST(Engine, ResultsJoinOnlyFromTheEngineItself) {
  RunningEngine e;
  Client peer(ClientId::From(0, 9), nullptr);
  // A join input from a peer, or of the wrong size, is never followed as a pointer.
  char bogus[8];
  std::memset(bogus, 0xAB, sizeof bogus);
  e.engine->PushInput(peer, toHeader(true, 6), Binary(bogus, 8, nullptr), nullptr, nullptr);
  e.engine->PushInput(e.engine->GetInternalClient(), toHeader(true, 6), Binary(bogus, 3, nullptr), nullptr, nullptr);

  struct Joined : Results {
    explicit Joined(Engine* e, std::atomic<int>& n) : Results(e), joins(n) {}
    int Join() override {
      ++joins;
      return 0;
    }
    std::atomic<int>& joins;
  };
  std::atomic<int> joins{0};
  auto* r = new Joined(e.engine, joins);
  r->AddRef();  // held by the test, as a sender would hold it
  getImpl(*r)->MarkSent();
  r->Release();  // last release after a send: joined on the compute thread
  e.engine->PushInput(Message("marker"));
  e.recorder.WaitFor(1);
  EXPECT_EQ(joins.load(), 1);
}

TEST(Engine, AnswersReachTheirResultsHandler) {
  RunningEngine e;
  struct Collect : Results {
    explicit Collect(Engine* e) : Results(e) {}
    int OnText(const StringView& t, Channel&) override {
      std::lock_guard<std::mutex> g(m);
      got.push_back(t.ToString());
      return 0;
    }
    std::mutex m;
    std::vector<std::string> got;
  };
  auto* r = new Collect(e.engine);
  r->AddRef();  // held by the test, as a sender would hold it
  Client peer(ClientId::From(0, 3), nullptr);
  int id = e.engine->GetResultsHandlers().Add(*getImpl(QZ::NodeId(*e.engine, peer)), *r);
  e.engine->PushInput(peer, toHeader(false, id, 4), Message("answer"), nullptr, nullptr);
  e.engine->PushInput(peer, toHeader(false, id, 5), Binary(), nullptr, nullptr);  // end of answers
  e.engine->PushInput(Message("marker"));
  e.recorder.WaitFor(1);
  EXPECT_EQ(e.engine->GetResultsHandlers().Size(), 0u);
  {
    std::lock_guard<std::mutex> g(r->m);
    EXPECT_EQ(r->got, std::vector<std::string>{"answer"});
  }
  r->Release();
}

TEST(Engine, CallbackModeWaitRunsInputsAndTimesOut) {
  ConnectorComposite connectors;
  Outputs outputs;
  Engine* engine = new Engine(connectors, outputs, false, "p");
  QZTest::Recorder rec;
  rec.engine = engine;
  engine->Start(nullptr, "cb");
  for (const char* t : {"a", "b"}) engine->PushInput(Message(t));
  SignalerData never;
  EXPECT_EQ(engine->AndWait(rec, never, S_OK, 200), E_ABORT);
  EXPECT_EQ(texts(rec.Snapshot()), (std::vector<std::string>{"a", "b"}));

  SignalerData answered;
  std::thread t([&] { answered.Signal(7); });
  EXPECT_EQ(engine->AndWait(rec, answered, 42, -1), 42);
  t.join();

  engine->PushInput(Message("left"));
  engine->Close(nullptr);  // callback mode: destroyed without dispatch
  EXPECT_EQ(engine->GetInputsCount(), 0u);
  CallbackResult r = engine->Callback(rec);
  EXPECT_FALSE(r.treated);
  engine->Release();
}

TEST(Engine, WaitingIsRefusedOnTheComputeThread) {
  RunningEngine e;
  std::atomic<int> rc{0};
  e.recorder.hook = [&](int, const std::string& text, Channel&) {
    SignalerData never;
    if (text == "wait") rc = e.engine->AndWait(e.recorder, never, S_OK, -1);
  };
  e.engine->PushInput(Message("wait"));
  e.recorder.WaitFor(1);
  EXPECT_EQ(rc.load(), E_FAIL);
  SignalerData answered;
  answered.Signal(1);
  EXPECT_EQ(e.engine->AndWait(e.recorder, answered, 5, 1000), 5);  // from another thread
}

TEST(Engine, BackOffSchedule) {
  struct Case {
    double idle;
    int ms;
  } cases[] = {{0, 0}, {0.0019, 0}, {0.002, 1}, {3.9, 1}, {4, 2}, {12.5, 10}, {16.9, 14}, {17, 15}, {600, 15}};
  for (const auto& c : cases) EXPECT_EQ(Engine::BackOffMs(c.idle), c.ms) << c.idle;
}

TEST(Wakeup, SignalEndsAWaitEarly) {
  Wakeup w;
  ASSERT_TRUE(w.IsValid());
  EXPECT_FALSE(w.Wait(0));
  w.Signal();
  w.Signal();  // coalesced
  EXPECT_TRUE(w.Wait(10000));
  EXPECT_FALSE(w.Wait(0));  // drained
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.Signal();
  });
  EXPECT_TRUE(w.Wait(60000));
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // A descriptor becoming readable ends the wait as well.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(write(fds[1], "x", 1), 1);
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(w.Wait(60000, &fds[0], 1));
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  close(fds[0]);
  close(fds[1]);
}

// An output queued while the I/O loop waits in its longest back-off is
// written without waiting for the back-off to end.
TEST(Engine, IdleLoopWakesForQueuedOutput) {
  struct Recording : IPC {
    bool Send(Output&) override {
      sent.fetch_add(1);
      return true;
    }
    std::atomic<int> sent{0};
  };
  RunningEngine e;
  auto* ipc = new Recording();
  Client peer(ClientId::From(0, 1), ipc);
  e.engine->GetClients().Add(peer);
  // Let the loop go idle, then queue one output at a time and wait for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 1; i <= 5; ++i) {
    e.outputs.Push(peer, toHeader(false), Message("x"));
    while (ipc->sent.load() < i) std::this_thread::yield();
  }
  EXPECT_EQ(ipc->sent.load(), 5);
}

// A timer added straight to the timer queue while the I/O loop waits in its
// longest back-off ends that wait at once: the loop measures its wait again,
// as it does for any new work, instead of sleeping on the due time it saw.
TEST(Engine, IdleLoopWakesForATimerAddedToTheQueue) {
  MockTime mock;
  RunningEngine e;
  // Once the loop is idle, a minute passes: it waits in its longest back-off.
  for (int i = 0; i < 2000 && e.engine->GetLastSleep() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  MockTime::FastForward(60);
  for (int i = 0; i < 2000 && e.engine->GetLastSleep() != 15; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(e.engine->GetLastSleep(), 15);
  // Due much later than any back-off: only the wake-up shortens the wait.
  e.engine->GetDelayedEvents().Add("later", getCurrentTime() + 1000, TraceContext::none);
  for (int i = 0; i < 2000 && e.engine->GetLastSleep() == 15; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_LT(e.engine->GetLastSleep(), 15);
}

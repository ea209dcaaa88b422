// Answer receivers, the request-id table and the join of a receiver after its last answer.
#include "runtime/results/QZResults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "foundation/QZResult.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/node/QZSendOptions.h"

using namespace QZ;
using QZTest::RunningEngine;

namespace {

// What a receiver saw, readable after the receiver is gone.
struct Trace {
  std::mutex m;
  std::vector<std::string> answers;
  int joins = 0;
  bool joinedOnCompute = false;
  bool destroyed = false;
  std::shared_ptr<SignalerData> destroyedSignal = std::make_shared<SignalerData>();

  std::vector<std::string> Answers() {
    std::lock_guard<std::mutex> g(m);
    return answers;
  }
  int Joins() {
    std::lock_guard<std::mutex> g(m);
    return joins;
  }
  bool Destroyed() {
    std::lock_guard<std::mutex> g(m);
    return destroyed;
  }
  // Waits (up to 20 s) for the receiver's destruction.
  bool WaitDestroyed() { return destroyedSignal->TimedWait(20000); }
};

class Probe : public Results {
 public:
  Probe(Engine* engine, std::shared_ptr<Trace> trace) : Results(engine), engine_(engine), trace_(std::move(trace)) {}
  int OnText(const StringView& text, Channel&) override {
    std::lock_guard<std::mutex> g(trace_->m);
    trace_->answers.push_back(text.ToString());
    return 0;
  }
  int OnBinary(const Binary& body, Channel&) override {
    std::lock_guard<std::mutex> g(trace_->m);
    trace_->answers.emplace_back(static_cast<const char*>(body.GetData()), body.GetSize());
    return 0;
  }
  int Join() override {
    std::lock_guard<std::mutex> g(trace_->m);
    ++trace_->joins;
    trace_->joinedOnCompute = engine_ && engine_->IsInsideCompute();
    return 0;
  }

 protected:
  ~Probe() override {
    {
      std::lock_guard<std::mutex> g(trace_->m);
      trace_->destroyed = true;
    }
    trace_->destroyedSignal->Signal(0);
  }

 private:
  Engine* engine_;
  std::shared_ptr<Trace> trace_;
};

Probe* newProbe(Engine* engine, const std::shared_ptr<Trace>& trace) {
  auto* p = new Probe(engine, trace);
  p->AddRef();  // the test holds it, as the multiplexer that sends would
  return p;
}

// Drives the compute thread past everything queued so far.
void drain(RunningEngine& e, std::size_t& markers) {
  e.engine->PushInput(Message("marker"));
  e.recorder.WaitFor(++markers);
}

}  // namespace

TEST(ResultsHandlers, IdsStartAtZeroWrapBeforeTheMaskAndPassOverPendingRequests) {
  auto trace = std::make_shared<Trace>();
  Probe* r = newProbe(nullptr, trace);
  NodeId fresh;  // a handle on no engine is enough for the table
  NodeIdImpl& peer = *getImpl(fresh);
  ResultsHandlers table;
  EXPECT_EQ(table.Add(peer, *r), 0);
  EXPECT_EQ(table.Add(peer, *r), 1);
  table.Decrement(0);
  table.Decrement(1);

  table.SetNextId(0xFFFFFE);
  EXPECT_EQ(table.Add(peer, *r), 0xFFFFFE);  // the last id
  EXPECT_EQ(table.Add(peer, *r), 0);         // 0xFFFFFF is never issued
  table.Decrement(0xFFFFFE);

  // Id 0 still waits: the counter comes back to it and passes over it.
  table.SetNextId(0xFFFFFE);
  EXPECT_EQ(table.Add(peer, *r), 0xFFFFFE);
  EXPECT_EQ(table.Add(peer, *r), 1);
  EXPECT_EQ(table.Add(peer, *r), 2);
  EXPECT_EQ(table.Size(), 4u);
  table.Close();
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_FALSE(trace->Destroyed());  // the test still holds it
  r->Release();                      // nothing was sent through it
  EXPECT_TRUE(trace->Destroyed());
  EXPECT_EQ(trace->Joins(), 0);
}

TEST(ResultsHandlers, AnswersOfAReissuedNeighbourReachTheirOwnReceiver) {
  RunningEngine e;
  auto oldTrace = std::make_shared<Trace>(), newTrace = std::make_shared<Trace>();
  Probe* oldR = newProbe(e.engine, oldTrace);
  Probe* newR = newProbe(e.engine, newTrace);
  Client peer(ClientId::From(0, 1), nullptr);
  NodeId handle(*e.engine, peer);
  ResultsHandlers& table = e.engine->GetResultsHandlers();
  table.SetNextId(5);
  const int k = table.Add(*getImpl(handle), *oldR);
  table.SetNextId(k);  // the counter came round to k while k still waits
  const int fresh = table.Add(*getImpl(handle), *newR);
  ASSERT_EQ(k, 5);
  ASSERT_EQ(fresh, 6);
  e.engine->PushInput(peer, toHeader(false, fresh, 4), Message("to-new"), nullptr, nullptr);
  e.engine->PushInput(peer, toHeader(false, k, 4), Message("to-old"), nullptr, nullptr);
  e.engine->PushInput(peer, toHeader(false, 4242, 4), Message("nobody"), nullptr, nullptr);
  std::size_t markers = 0;
  drain(e, markers);
  EXPECT_EQ(oldTrace->Answers(), std::vector<std::string>{"to-old"});
  EXPECT_EQ(newTrace->Answers(), std::vector<std::string>{"to-new"});
  Channel ch(new ChannelImpl(peer, toHeader(false, 4242, 4), nullptr, nullptr));
  EXPECT_EQ(table.OnText(4242, peer, StringView("x"), ch), S_FALSE);
  EXPECT_EQ(table.OnBinary(4242, peer, Binary("x", 1, nullptr), ch), S_FALSE);
  table.Decrement(4242);  // an end of answers nobody waits for is dropped
  oldR->Release();
  newR->Release();
}

// A receiver's lifetime: destroyed at once without a send; joined exactly
// once on the compute thread after its last responder ended and its last
// holder let go; a second responder (a reply on the channel of an answer)
// keeps the request open until its own end of answers.
TEST(Results, JoinedOnceOnTheComputeThreadAfterTheLastEndOfAnswers) {
  RunningEngine e;
  std::size_t markers = 0;
  Client peer(ClientId::From(0, 1), nullptr);
  NodeId handle(*e.engine, peer);
  ResultsHandlers& table = e.engine->GetResultsHandlers();

  auto unsent = std::make_shared<Trace>();
  newProbe(e.engine, unsent)->Release();
  EXPECT_TRUE(unsent->Destroyed());
  EXPECT_EQ(unsent->Joins(), 0);

  auto trace = std::make_shared<Trace>();
  Probe* r = newProbe(e.engine, trace);
  const int id = table.Add(*getImpl(handle), *r);
  getImpl(*r)->MarkSent();
  r->Release();  // the handler is the last holder now
  table.Increment(id);
  e.engine->PushInput(peer, toHeader(false, id, 4), Message("a1"), nullptr, nullptr);
  e.engine->PushInput(peer, toHeader(false, id, 5), Binary(), nullptr, nullptr);
  drain(e, markers);
  EXPECT_FALSE(trace->Destroyed());  // one responder still to end
  EXPECT_EQ(trace->Joins(), 0);
  e.engine->PushInput(peer, toHeader(false, id, 4), Message("a2"), nullptr, nullptr);
  e.engine->PushInput(peer, toHeader(false, id, 5), Binary(), nullptr, nullptr);
  ASSERT_TRUE(trace->WaitDestroyed());
  EXPECT_EQ(trace->Answers(), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(trace->Joins(), 1);
  EXPECT_TRUE(trace->joinedOnCompute);
  EXPECT_EQ(table.Size(), 0u);
}

TEST(Results, APeerThatGoesAwayEndsItsRequestsWithoutAnswers) {
  RunningEngine e;
  Client gone(ClientId::From(0, 1), nullptr), stays(ClientId::From(0, 2), nullptr);
  NodeId toGone(*e.engine, gone), toStays(*e.engine, stays);
  ResultsHandlers& table = e.engine->GetResultsHandlers();
  auto trace = std::make_shared<Trace>();
  Probe* r = newProbe(e.engine, trace);
  const int toGone1 = table.Add(*getImpl(toGone), *r);
  table.Add(*getImpl(toGone), *r);
  const int stayId = table.Add(*getImpl(toStays), *r);
  getImpl(*r)->MarkSent();
  r->Release();
  e.engine->ClientRemoved(gone);  // on the test thread here; the engine does it on the compute thread
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(table.Find(toGone1), nullptr);
  EXPECT_FALSE(trace->Destroyed());  // still waits for the other peer
  e.engine->PushInput(stays, toHeader(false, stayId, 5), Binary(), nullptr, nullptr);
  ASSERT_TRUE(trace->WaitDestroyed());
  EXPECT_TRUE(trace->Answers().empty());
  EXPECT_EQ(trace->Joins(), 1);
}

// Stop with requests in flight: the engine's close drops every handler, and
// a receiver released once the engine has stopped is destroyed without Join.
TEST(Results, StopWithRequestsInFlightDestroysWithoutJoin) {
  auto e = std::make_unique<RunningEngine>();
  Client peer(ClientId::From(0, 1), nullptr);
  NodeId handle(*e->engine, peer);
  auto trace = std::make_shared<Trace>();
  Probe* r = newProbe(e->engine, trace);
  e->engine->GetResultsHandlers().Add(*getImpl(handle), *r);
  getImpl(*r)->MarkSent();
  r->Release();
  e->engine->Stop();  // the recorder closes the engine when the stop arrives
  ASSERT_TRUE(trace->WaitDestroyed());
  EXPECT_EQ(trace->Joins(), 0);
  e.reset();
}

TEST(SignalerData, TimedWaitIsFalseOnlyOnTimeOut) {
  SignalerData data;
  EXPECT_FALSE(data.TimedWait(1));
  std::thread t([&] { data.Signal(7); });
  EXPECT_TRUE(data.TimedWait(20000));
  t.join();
  EXPECT_EQ(data.GetValue(), 7);
  EXPECT_EQ(data.Signal(3), 0);
  EXPECT_EQ(data.Wait(), 0);  // an earlier signal lets the wait pass
  EXPECT_EQ(data.GetValue(), 3);
}

// Two engines in one process: requests go out through the receiver, the
// responder answers and ends, and each answer reaches the receiver in order.
TEST(Results, RequestAndAnswersBetweenTwoEngines) {
  RunningEngine a, b;
  auto [bInA, aInB] = QZTest::connect(*a.engine, *b.engine);
  b.recorder.hook = [&b, aInB = aInB](int type, const std::string& text, Channel& channel) {
    if (type != 3) return;
    const int id = Header::id(channel.GetHeader());
    b.engine->PushOutput(aInB, toHeader(false, id, 4), Message(("re:" + text).c_str()));
    b.engine->PushOutput(aInB, toHeader(true, id, 4), Binary("\x01\x02", 2, nullptr));
    b.engine->PushOutput(aInB, toHeader(false, id, 5), Binary());
  };
  auto trace = std::make_shared<Trace>();
  Probe* r = newProbe(a.engine, trace);
  const NodeId peer(*a.engine, bInA);
  int id1 = -1, id2 = -1;
  ASSERT_EQ(getImpl(*r)->SendBinary(peer, Message("q1"), *r, id1, SendOptions()), S_OK);
  ASSERT_EQ(getImpl(*r)->SendBinary(peer, Message("q2"), *r, id2, SendOptions()), S_OK);
  EXPECT_NE(id1, id2);
  r->Release();
  ASSERT_TRUE(trace->WaitDestroyed());
  EXPECT_EQ(trace->Answers(), (std::vector<std::string>{"re:q1", "\x01\x02", "re:q2", "\x01\x02"}));
  EXPECT_EQ(trace->Joins(), 1);

  // A closed peer or a stopped engine refuses at once and registers nothing.
  auto refused = std::make_shared<Trace>();
  Probe* r2 = newProbe(a.engine, refused);
  Client closed(ClientId::From(0, 9), nullptr);
  closed->Close();
  int id = -1;
  EXPECT_EQ(getImpl(*r2)->SendBinary(NodeId(*a.engine, closed), Message("q"), *r2, id, SendOptions()), E_FAIL);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(a.engine->GetResultsHandlers().Size(), 0u);
  r2->Release();
  EXPECT_TRUE(refused->Destroyed());
  EXPECT_EQ(refused->Joins(), 0);
}

// Removing by handle drops only the requests sent through that very handle
// (another handle on the same peer keeps its own); dropped receivers, like
// those of a departed peer or a closing table, carry E_FAIL as failure, and
// an earlier failure is kept.
TEST(ResultsHandlers, RemovalByHandleAndWhatTheDroppedReceiversCarry) {
  RunningEngine e;
  Client peer(ClientId::From(0, 1), nullptr);
  NodeId first(*e.engine, peer), second(*e.engine, peer);
  ResultsHandlers& table = e.engine->GetResultsHandlers();
  auto viaFirst = std::make_shared<Trace>(), viaSecond = std::make_shared<Trace>();
  auto failedBefore = std::make_shared<Trace>();
  Probe* r1 = newProbe(e.engine, viaFirst);
  Probe* r2 = newProbe(e.engine, viaSecond);
  Probe* r3 = newProbe(e.engine, failedBefore);
  const int id1 = table.Add(*getImpl(first), *r1);
  table.Add(*getImpl(first), *r1);
  const int id2 = table.Add(*getImpl(second), *r2);
  table.Add(*getImpl(first), *r3);
  r3->SetFailure(E_ABORT);

  e.engine->Remove(*getImpl(first));
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(table.Find(id1), nullptr);
  EXPECT_EQ(table.Find(id2), r2);
  EXPECT_EQ(r1->GetFailure(), E_FAIL);
  EXPECT_EQ(r2->GetFailure(), 0);
  EXPECT_EQ(r3->GetFailure(), E_ABORT);
  table.Remove(*getImpl(first));  // nothing left of it: no change
  EXPECT_EQ(table.Size(), 1u);

  table.Close();
  EXPECT_EQ(r2->GetFailure(), E_FAIL);
  for (Probe* r : {r1, r2, r3}) r->Release();  // nothing was sent through them
  EXPECT_TRUE(viaFirst->Destroyed() && viaSecond->Destroyed() && failedBefore->Destroyed());
  EXPECT_EQ(viaFirst->Joins() + viaSecond->Joins() + failedBefore->Joins(), 0);
}

namespace {

// A probe that takes its answers on whichever thread reads them.
class AnyThreadProbe : public Probe {
 public:
  using Probe::Probe;
  bool AnswersOnAnyThread() const override { return true; }

 protected:
  ~AnyThreadProbe() override = default;
};

// A probe whose answers keep the compute thread but whose end, join and
// destruction may run on whichever thread reads the end.
class EndAnyThreadProbe : public Probe {
 public:
  using Probe::Probe;
  bool EndsOnAnyThread() const override { return true; }

 protected:
  ~EndAnyThreadProbe() override = default;
};

// Holds the compute thread inside a handler until let go (bounded).
struct ComputeHold {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, letGo = false;
  void Hold() {
    std::unique_lock<std::mutex> g(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(10), [this] { return letGo; });
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(20), [this] { return entered; });
  }
  void LetGo() {
    std::lock_guard<std::mutex> g(m);
    letGo = true;
    cv.notify_all();
  }
};

}  // namespace

// The answers of a receiver that takes them on any thread reach it from the
// thread that reads them, while the compute thread is busy, and it is joined
// and destroyed there.  An answer of its request from another client than
// the request went to goes through the compute queue (which drops it), and
// so does every later answer of that request, in order.  A receiver that
// takes only its end on any thread is joined and destroyed there when its
// request ends without answers; after an answer (which keeps the compute
// thread) its end follows that answer through the queue.  Other receivers
// keep the compute thread.
TEST(Results, AnswersOfAnAnyThreadReceiverSkipTheBusyComputeThread) {
  enum class Kind { Compute, AnyThread, EndAnyThread };
  struct Case {
    const char* name;
    Kind kind;
    bool otherClientFirst;
    bool answered;  // the peer sends an answer before its end
    bool atOnce;    // handled while the compute thread is held
  };
  const Case cases[] = {
      {"any thread", Kind::AnyThread, false, true, true},
      {"any thread, another client answers first", Kind::AnyThread, true, true, false},
      {"compute thread", Kind::Compute, false, true, false},
      {"compute thread, no answer", Kind::Compute, false, false, false},
      {"end on any thread, no answer", Kind::EndAnyThread, false, false, true},
      {"end on any thread, after an answer", Kind::EndAnyThread, false, true, false},
      {"end on any thread, another client answers first", Kind::EndAnyThread, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before the engine, so that the engine's end (which joins the
    // compute thread, maybe still waking in Hold) comes first.
    ComputeHold hold;
    RunningEngine e;
    e.recorder.hook = [&hold](int, const std::string& text, Channel&) {
      if (text == "hold") hold.Hold();
    };
    Client peer(ClientId::From(0, 1), nullptr), other(ClientId::From(0, 2), nullptr);
    NodeId handle(*e.engine, peer);
    auto trace = std::make_shared<Trace>();
    Probe* r = c.kind == Kind::AnyThread      ? new AnyThreadProbe(e.engine, trace)
               : c.kind == Kind::EndAnyThread ? new EndAnyThreadProbe(e.engine, trace)
                                              : new Probe(e.engine, trace);
    r->AddRef();
    const int id = e.engine->GetResultsHandlers().Add(*getImpl(handle), *r);
    getImpl(*r)->MarkSent();
    r->Release();  // the handler is the last holder
    e.engine->PushInput(Message("hold"));
    ASSERT_TRUE(hold.WaitEntered());
    if (c.otherClientFirst) e.engine->PushInput(other, toHeader(false, id, 4), Message("other"), nullptr, nullptr);
    if (c.answered) e.engine->PushInput(peer, toHeader(false, id, 4), Message("a1"), nullptr, nullptr);
    e.engine->PushInput(peer, toHeader(true, id, 5), Binary(), nullptr, nullptr);
    const std::vector<std::string> expected = c.answered ? std::vector<std::string>{"a1"} : std::vector<std::string>{};
    EXPECT_EQ(trace->Destroyed(), c.atOnce);
    if (c.atOnce) {
      EXPECT_EQ(trace->Answers(), expected);
      EXPECT_EQ(trace->Joins(), 1);
      EXPECT_FALSE(trace->joinedOnCompute);
    } else {
      EXPECT_TRUE(trace->Answers().empty());
    }
    hold.LetGo();
    ASSERT_TRUE(trace->WaitDestroyed());
    EXPECT_EQ(trace->Answers(), expected);
    EXPECT_EQ(trace->Joins(), 1);
    EXPECT_EQ(e.engine->GetResultsHandlers().Size(), 0u);
  }
}

// Request ids are sequential, so any connected peer can name another's
// pending request: its answers and its end of answers are dropped, and the
// request still gets the answers of the peer it went to, also when it was
// sent before that peer was known and whichever thread takes its answers.
TEST(Results, AnswersAndEndsFromAnotherPeerThanTheRequestWentToAreIgnored) {
  struct Case {
    const char* name;
    bool pending;  // sent through a handle whose peer is known only afterwards
    bool anyThread;
  };
  const Case cases[] = {
      {"connected handle", false, false},
      {"connected handle, receiver on any thread", false, true},
      {"pending handle resolved after the send", true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RunningEngine a, b, c;
    const Client bInA = QZTest::connect(*a.engine, *b.engine, 1, 2).first;
    const Client aInC = QZTest::connect(*a.engine, *c.engine, 3, 4).second;
    Channel held;  // B answers later: the request stays open while its channel lives
    b.recorder.hook = [&held](int type, const std::string&, Channel& channel) {
      if (type == 3) held = channel;
    };
    auto trace = std::make_shared<Trace>();
    Probe* r = k.anyThread ? new AnyThreadProbe(a.engine, trace) : new Probe(a.engine, trace);
    r->AddRef();
    NodeId toB;
    NodeIdImpl* pending = nullptr;
    if (k.pending) {
      pending = new NodeIdImpl(a.engine, nullptr, NodeId(), ChannelUid::undefined);
      toB = NodeId(pending);
      pending->Release();
    } else {
      toB = NodeId(*a.engine, bInA);
    }
    int id = -1;
    ASSERT_EQ(getImpl(*r)->SendBinary(toB, Message("q"), *r, id, SendOptions()), S_OK);
    r->Release();
    if (pending) pending->SetClient(bInA);
    const auto atB = b.recorder.WaitFor(1);
    ASSERT_EQ(atB.size(), 1u);
    ASSERT_EQ(atB[0].type, 3);

    c.engine->PushOutput(aInC, toHeader(false, id, 4), Message("forged"));
    c.engine->PushOutput(aInC, toHeader(true, id, 4), Binary("\x07", 1, nullptr));
    c.engine->PushOutput(aInC, toHeader(false, id, 5), Binary());
    c.engine->PushOutput(aInC, toHeader(false), Message("after"));  // handled after the forgeries
    const auto atA = a.recorder.WaitFor(1);
    ASSERT_EQ(atA.size(), 1u);
    EXPECT_EQ(atA[0].text, "after");
    EXPECT_TRUE(trace->Answers().empty());
    EXPECT_FALSE(trace->Destroyed());  // the request still waits for its peer

    EXPECT_EQ(held.AnswerText(Message("real")), S_OK);
    held = Channel();  // its end of answers
    ASSERT_TRUE(trace->WaitDestroyed());
    EXPECT_EQ(trace->Answers(), std::vector<std::string>{"real"});
    EXPECT_EQ(trace->Joins(), 1);
    EXPECT_EQ(a.engine->GetResultsHandlers().Size(), 0u);
  }
}

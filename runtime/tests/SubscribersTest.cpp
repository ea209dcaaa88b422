// Subscriptions of peers to keys and the emissions to them, and the worker task.
#include "runtime/results/QZSubscribers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "foundation/QZResult.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/logging/QZLogProvider.h"
#include "foundation/tests/QZRecordingLogContext.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/results/QZResults.h"
#include "runtime/results/QZTask.h"

using namespace QZ;
using QZTest::RunningEngine;

namespace {

// Slot numbers that tell the recorded events apart: 45 is counted for each subscription that
// changed the table, 46 for each removal that did.
constexpr int kSubscribeSlot = 45, kUnsubscribeSlot = 46;

Binary key(const char* text) { return Message(text); }

int countSlot(const std::vector<QZ::testing::RecordedEvent>& events, int slot) {
  int n = 0;
  for (const auto& e : events) n += e.slot == slot;
  return n;
}

// Counts answers and joins; signals its data when destroyed.
class Collector : public Results {
 public:
  // The signaler is shared with the test, which can therefore still wait on it after the receiver
  // itself is gone.
  Collector(Engine* engine, std::shared_ptr<SignalerData> done) : Results(engine), done_(std::move(done)) {}
  int OnText(const StringView& text, Channel&) override {
    std::lock_guard<std::mutex> g(m);
    answers.push_back(text.ToString());
    return 0;
  }
  int Join() override {
    ++joins;
    return 0;
  }
  // Static, so that the results outlive the object: the test reads them once the receiver has been
  // destroyed. The mutex guards answers on both sides, and joins is atomic.
  static std::mutex m;
  static std::vector<std::string> answers;
  static std::atomic<int> joins;

 protected:
  // Being protected, it keeps callers from deleting the object directly; they give up their
  // reference with Release. The signal then tells the test that the last reference is gone.
  ~Collector() override { done_->Signal(1); }

 private:
  std::shared_ptr<SignalerData> done_;
};
std::mutex Collector::m;
std::vector<std::string> Collector::answers;
std::atomic<int> Collector::joins{0};

}  // namespace

TEST(Subscribers, OneEntryPerClientAndKeyEachChangeLoggedOnce) {
  QZ::testing::RecordingScope recording;
  SetLogProvider(LogProvider::EventLibrary);
  Subscribers subs;
  // A null transport is enough here, because this test changes and counts subscriptions but never
  // emits to the clients.
  Client c1(ClientId::From(0, 1), nullptr), c2(ClientId::From(0, 2), nullptr);
  subs.Add(key("k"), c1, TraceContext::none, "pool");
  subs.Add(key("k"), c1, TraceContext::none, "pool");  // again: nothing
  subs.Add(key("k"), c2, TraceContext::none, "pool");
  subs.Add(key("other"), c1, TraceContext::none, "pool");
  EXPECT_EQ(subs.Count(key("k")), 2u);
  subs.Remove(key("never"), c1, TraceContext::none, "pool");  // not subscribed: nothing
  subs.Remove(key("k"), c2, TraceContext::none, "pool");
  subs.Remove(key("k"), c2, TraceContext::none, "pool");
  EXPECT_EQ(subs.Count(key("k")), 1u);
  // Take also empties the table, so the count of 0 after ClientRemoved below covers only what came
  // later. Of the four Add calls one repeats a pair, leaving 3 events; of the three Remove calls
  // only the first for c2 finds an entry, leaving 1.
  auto events = recording.table->Take();
  EXPECT_EQ(countSlot(events, kSubscribeSlot), 3);
  EXPECT_EQ(countSlot(events, kUnsubscribeSlot), 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].values.back(), "pool");

  subs.ClientRemoved(c1);  // every key of that client; not logged
  EXPECT_EQ(subs.Count(key("k")), 0u);
  EXPECT_EQ(subs.Count(key("other")), 0u);
  EXPECT_EQ(recording.table->Count(), 0u);
  SetLogProvider(LogProvider::Off);
}

// Peers subscribe over a real connection (type 9, type 10); plain
// emissions reach the subscribers only, dead subscribers are dropped.
TEST(Subscribers, PlainEmissionReachesLiveSubscribersAndDropsDeadOnes) {
  RunningEngine pub, s1, s2;
  // Each pair holds both ends of one connection: s1InPub is the publisher's handle for s1, pubInS1
  // is s1's handle for the publisher. A subscriber sends through the second, while the publisher's
  // table holds the first.
  auto [s1InPub, pubInS1] = QZTest::connect(*pub.engine, *s1.engine, 1, 10);
  auto [s2InPub, pubInS2] = QZTest::connect(*pub.engine, *s2.engine, 2, 10);
  s1.engine->PushOutput(pubInS1, toHeader(false, 9), key("news"));
  s2.engine->PushOutput(pubInS2, toHeader(false, 9), key("news"));
  s2.engine->PushOutput(pubInS2, toHeader(false, 9), key("sport"));
  Subscribers& subs = pub.engine->GetSubscribers();
  // The subscriptions arrive asynchronously, so the table is polled, for at most 20000 rounds of a
  // millisecond or more. Emitting earlier could miss a subscriber.
  for (int i = 0; i < 20000 && (subs.Count(key("news")) < 2 || subs.Count(key("sport")) < 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(subs.Count(key("news")), 2u);

  // S_FALSE means that the key had no subscriber to send to; S_OK needs just one live subscriber,
  // as the emission of n2 below shows.
  EXPECT_EQ(subs.EmitBinary(*pub.engine, key("none"), Message("x"), EmitOptions()), S_FALSE);
  EXPECT_EQ(subs.EmitBinary(*pub.engine, key("news"), Message("n1"), EmitOptions()), S_OK);
  EXPECT_EQ(s1.recorder.WaitFor(1)[0].text, "n1");
  EXPECT_EQ(s2.recorder.WaitFor(1)[0].text, "n1");
  EXPECT_EQ(s1.recorder.WaitFor(1)[0].type, 0);

  s2InPub->Close();  // s2 is gone for the publisher
  EXPECT_EQ(subs.EmitBinary(*pub.engine, key("news"), Message("n2"), EmitOptions()), S_OK);
  EXPECT_EQ(subs.Count(key("news")), 1u);
  EXPECT_EQ(s1.recorder.WaitFor(2)[1].text, "n2");

  pub.engine->ClientRemoved(s1InPub);  // its subscriptions go with it
  EXPECT_EQ(subs.Count(key("news")), 0u);
  EXPECT_EQ(subs.EmitBinary(*pub.engine, key("news"), Message("n3"), EmitOptions()), S_FALSE);

  s1.engine->PushOutput(pubInS1, toHeader(false, 10), key("news"));  // unsubscribe of a removed client: nothing
}

// An emission with a receiver: one request per subscriber, every answer to
// the one receiver, joined once after the last subscriber ended.
TEST(Subscribers, EmitWithResultsCollectsEveryAnswerThenJoins) {
  RunningEngine pub, s1, s2;
  auto [s1InPub, pubInS1] = QZTest::connect(*pub.engine, *s1.engine, 1, 10);
  auto [s2InPub, pubInS2] = QZTest::connect(*pub.engine, *s2.engine, 2, 10);
  for (RunningEngine* s : {&s1, &s2}) {
    const Client back = s == &s1 ? pubInS1 : pubInS2;
    const std::string name = s == &s1 ? "s1" : "s2";
    // The hook runs after this loop iteration has ended, so back and name are captured by value.
    // The pointer s stays valid because it refers to an engine of the enclosing test.
    s->recorder.hook = [s, back, name](int type, const std::string& text, Channel& channel) {
      if (type != 3) return;
      // The id of the incoming request is put in both replies, so that the publisher can match
      // them to the waiting receiver. For s1 the request "e" gives the answer "s1:e", and the
      // empty message after it ends that subscriber's part.
      const int id = Header::id(channel.GetHeader());
      s->engine->PushOutput(back, toHeader(false, id, 4), Message((name + ":" + text).c_str()));
      s->engine->PushOutput(back, toHeader(false, id, 5), Binary());
    };
  }
  Subscribers& subs = pub.engine->GetSubscribers();
  // Added straight to the publisher's table, so no subscription has to travel and no polling is
  // needed before the emission.
  subs.Add(key("k"), s1InPub, TraceContext::none, "pool");
  subs.Add(key("k"), s2InPub, TraceContext::none, "pool");
  Client dead(ClientId::From(0, 7), nullptr);
  dead->Close();
  subs.Add(key("k"), dead, TraceContext::none, "pool");

  Collector::joins = 0;
  auto done = std::make_shared<SignalerData>();
  auto* r = new Collector(pub.engine, done);
  // The test's own reference keeps the receiver alive through the first emission, which sends
  // nothing, so that the same object can be used for the second.
  r->AddRef();
  EXPECT_EQ(getImpl(*r)->EmitBinary(key("nobody"), Message("e"), *r, EmitOptions()), S_FALSE);
  EXPECT_FALSE(getImpl(*r)->IsSent());
  EXPECT_EQ(getImpl(*r)->EmitBinary(key("k"), Message("e"), *r, EmitOptions()), S_OK);
  EXPECT_EQ(subs.Count(key("k")), 2u);  // the dead subscriber is gone
  // From here on r must not be used: the receiver may be destroyed as soon as the engine has
  // finished with it.
  r->Release();
  ASSERT_TRUE(done->TimedWait(20000));
  EXPECT_EQ(Collector::joins.load(), 1);
  std::lock_guard<std::mutex> g(Collector::m);
  std::vector<std::string> got = Collector::answers;
  // The two subscribers answer independently, so their order of arrival is not fixed and is sorted
  // away before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"s1:e", "s2:e"}));

  // Nobody subscribed: the receiver never sent, so it is destroyed unjoined.
  auto done2 = std::make_shared<SignalerData>();
  auto* unused = new Collector(pub.engine, done2);
  unused->AddRef();
  EXPECT_EQ(subs.Emit(*pub.engine, key("nobody"), Message("e"), *unused, EmitOptions()), S_FALSE);
  unused->Release();
  // A wait of zero passes only if the destructor has already run, so Release itself must have
  // dropped the last reference.
  EXPECT_TRUE(done2->TimedWait(0));
  EXPECT_EQ(Collector::joins.load(), 1);
}

TEST(Task, DestructionWaitsForTheFunction) {
  static std::atomic<bool> finished{false};
  // Reset because the static keeps its value when the test is repeated within one process.
  finished = false;
  {
    // The task's destructor runs at the end of this block. The sleep makes it very likely that a
    // destructor which did not wait would leave finished false at the check that follows.
    TaskImpl task(
        [](void* arg) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          static_cast<std::atomic<bool>*>(arg)->store(true);
        },
        &finished);
    EXPECT_FALSE(task.GetError());
    task.SetName("worker");
  }
  EXPECT_TRUE(finished.load());
  TaskImpl joined([](void*) {}, nullptr);
  joined.Join();
  joined.Join();  // a second join does nothing
}

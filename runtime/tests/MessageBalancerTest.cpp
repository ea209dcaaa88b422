// Message balancing over a pool, driven through a fake node: members are
// bare clients, and the test plays the engine by completing the requests the
// pool handed to members.
#include "runtime/pools/QZMessageBalancer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/engine/QZInterruption.h"
#include "runtime/pools/QZBalancerData.h"
#include "runtime/pools/QZNodePoolImpl.h"
#include "FakePoolNode.h"

using namespace QZ;

using namespace QZTest;

namespace {

struct Fixture {
  Fixture() : pool(new NodePoolImpl("workers", &node)) {}
  ~Fixture() {
    while (node.CompleteOldest()) {
    }
    pool->Close();
    pool->Release();
  }
  MessageBalancer Balancer(MessageBalancerImpl::ErrorCallback onError = {}) {
    MessageBalancer b;
    EXPECT_EQ(pool->CreateMessageBalancer(b, std::move(onError)), S_OK);
    return b;
  }
  Client Join(int id) {
    Client c = node.Member(id);
    pool->Add(c);
    return c;
  }
  FakePoolNode node;
  NodePoolImpl* pool;
};

}  // namespace

TEST(MessageBalancer, SpreadsOverFreeMembersInConnectionOrderThenQueues) {
  Fixture f;
  MessageBalancer b = f.Balancer();
  EXPECT_EQ(f.node.connects, std::vector<std::string>{"workers"});
  Client a = f.Join(1), c = f.Join(2);

  EXPECT_EQ(b.SendText(Message("m1")), S_OK);
  EXPECT_EQ(b.SendText(Message("m2")), S_OK);
  EXPECT_EQ(b.SendText(Message("m3")), S_OK);
  ASSERT_EQ(f.node.sent.size(), 2u);
  EXPECT_EQ(f.node.sent[0].member, a);
  EXPECT_EQ(f.node.sent[1].member, c);
  EXPECT_EQ(f.pool->GetQueuedCount(), 1u);
  ASSERT_EQ(f.node.toHypervisor.size(), 1u);
  EXPECT_NE(f.node.toHypervisor[0].find("\"_\":\"chooseHypervisor\""), std::string::npos);
  EXPECT_NE(f.node.toHypervisor[0].find("\"pool\":\"workers\""), std::string::npos);

  // The first member to finish takes the waiting message.
  ASSERT_TRUE(f.node.CompleteOldest());
  ASSERT_EQ(f.node.sent.size(), 2u);
  EXPECT_EQ(f.node.sent[1].member, a);
  EXPECT_EQ(f.node.order, (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(f.pool->GetQueuedCount(), 0u);

  while (f.node.CompleteOldest()) {
  }
  EXPECT_EQ(b.WaitAll(), S_OK);
  EXPECT_TRUE(a->CanUseForBalancing());
  EXPECT_TRUE(c->CanUseForBalancing());
}

TEST(MessageBalancer, QueuedMessagesGoOutOldestFirstAsMembersJoin) {
  Fixture f;
  MessageBalancer b = f.Balancer();
  EXPECT_EQ(f.pool->ConnectToAll(Message("hello"), Message("bye")), S_OK);
  EXPECT_EQ(b.SendText(Message("m1")), S_OK);
  EXPECT_EQ(b.SendText(Message("m2")), S_OK);
  EXPECT_EQ(f.node.toHypervisor.size(), 2u);
  EXPECT_EQ(f.node.SentCount(), 0u);

  f.Join(7);
  ASSERT_EQ(f.node.order, std::vector<std::string>{"m1"});
  // The farewell is left first, then the greeting goes.
  EXPECT_EQ(f.node.greetings, (std::vector<std::string>{"7 farewell bye", "7 hello hello"}));
  f.Join(8);
  EXPECT_EQ(f.node.order, (std::vector<std::string>{"m1", "m2"}));

  // The node itself joins its own pool without being greeted.
  f.pool->Add(f.node.self);
  EXPECT_EQ(f.node.greetings.size(), 4u);

  while (f.node.CompleteOldest()) {
  }
  EXPECT_EQ(b.WaitAll(), S_OK);
}

TEST(MessageBalancer, LostMessagesAndTheErrorCallback) {
  struct Case {
    const char* name;
    bool withCallback;
    bool accept;
    const char* answer;  // received before the member went away
    int expected;
    std::size_t resent;
  };
  const Case cases[] = {
      {"no callback", false, false, nullptr, S_FALSE, 0},
      {"callback declines", true, false, nullptr, S_FALSE, 0},
      {"callback accepts", true, true, nullptr, S_OK, 0},
      {"resend when nothing came back", true, true, nullptr, S_OK, 1},
      {"no resend once answered", true, true, "partial", S_FALSE, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    std::vector<std::string> seen;
    const bool resend = std::string(k.name).rfind("resend", 0) == 0 || std::string(k.name).rfind("no resend", 0) == 0;
    MessageBalancerImpl::ErrorCallback onError;
    if (resend) {
      onError = resendIfNoAnswer;
    } else if (k.withCallback) {
      onError = [&seen, &k](MessageBalancer&, const Message& m, const std::vector<Message>& answers) {
        seen.push_back(text(m) + "/" + std::to_string(answers.size()));
        return k.accept;
      };
    }
    MessageBalancer b = f.Balancer(onError);
    Client a = f.Join(1);
    Client spare = f.Join(2);
    spare->SetForBalancing(1);  // busy elsewhere: the message goes to a
    ASSERT_EQ(b.SendText(Message("job")), S_OK);
    ASSERT_EQ(f.node.sent.size(), 1u);
    ASSERT_EQ(f.node.sent[0].member, a);
    spare->SetForBalancing(0);

    a->Close();  // the member went away before its end of answers
    ASSERT_TRUE(f.node.CompleteOldest(k.answer));
    EXPECT_EQ(f.node.SentCount(), k.resent);
    if (k.resent) {
      EXPECT_EQ(f.node.sent[0].member, spare);
      f.node.CompleteOldest();
    }
    if (k.withCallback && !resend) {
      EXPECT_EQ(seen, std::vector<std::string>{"job/0"});
    }
    EXPECT_EQ(b.WaitAll(), k.expected);
    // One loss spoils its own batch only.
    EXPECT_EQ(b.WaitAll(), S_OK);
  }
}

TEST(MessageBalancer, RefusedSendCompletesTheMessageAndFreesTheMember) {
  Fixture f;
  MessageBalancer b = f.Balancer(resendIfNoAnswer);
  Client a = f.Join(1);
  f.node.refuse = true;
  EXPECT_EQ(b.SendText(Message("m")), E_FAIL);
  EXPECT_TRUE(a->CanUseForBalancing());
  EXPECT_EQ(b.WaitAll(), S_FALSE);  // the refused message counts as lost, without a resend loop

  f.node.refuse = false;
  EXPECT_EQ(b.SendText(Message("next")), S_OK);
  f.node.CompleteOldest();
  EXPECT_EQ(b.WaitAll(), S_OK);
}

TEST(MessageBalancer, RefusalsWithoutRunningNode) {
  Fixture f;
  MessageBalancer b = f.Balancer();
  f.Join(1);
  EXPECT_EQ(getImpl(b)->Send(Message("x"), 0, nullptr, TraceContext::none), E_INVALIDARG);

  // On the node's compute thread WaitAll would block the thread that completes messages.
  f.node.computeThread = std::this_thread::get_id();
  EXPECT_EQ(b.WaitAll(), E_FAIL);
  f.node.computeThread = {};

  f.node.stopped = true;
  EXPECT_EQ(b.SendText(Message("x")), E_FAIL);
  EXPECT_EQ(getImpl(b)->GetInFlight(), 0);  // nothing counted
  EXPECT_EQ(b.WaitAll(), E_FAIL);
  EXPECT_EQ(f.node.SentCount(), 0u);

  // An empty balancer has no pool: sends fail, there is nothing to wait for.
  MessageBalancer empty;
  EXPECT_EQ(empty.SendText(Message("x")), E_FAIL);
  EXPECT_EQ(empty.WaitAll(), S_OK);

  // A pool without node makes no balancer.
  NodePoolImpl* orphan = new NodePoolImpl("orphan", nullptr);
  MessageBalancer none;
  EXPECT_EQ(orphan->CreateMessageBalancer(none, {}), E_FAIL);
  EXPECT_EQ(orphan->ConnectToAll(Message("a"), Message("b")), E_FAIL);
  orphan->Release();

  f.node.stopped = false;
  f.node.connectResult = E_FAIL;
  EXPECT_EQ(f.pool->CreateMessageBalancer(none, {}), E_FAIL);
}

TEST(MessageBalancer, WaitAllBlocksUntilTheBatchCompletes) {
  Fixture f;
  MessageBalancer b = f.Balancer();
  f.Join(1);
  ASSERT_EQ(b.SendText(Message("a")), S_OK);
  ASSERT_EQ(b.SendText(Message("b")), S_OK);  // queued behind a

  std::atomic<bool> returned{false};
  auto waiter = std::async(std::launch::async, [&] {
    int rc = b.WaitAll();
    returned = true;
    return rc;
  });
  // Completing the first hands the second to the freed member; only the
  // second completion lets WaitAll return.
  ASSERT_TRUE(f.node.CompleteOldest());
  EXPECT_FALSE(returned.load());
  ASSERT_TRUE(f.node.CompleteOldest());
  EXPECT_EQ(waiter.get(), S_OK);
}

// A batch closes only when nothing is in flight: a message sent while
// WaitAll waits (from another thread, or again by the error callback of a
// lost one) is waited for as well; one sent after it returned is the next
// batch's.
TEST(MessageBalancer, WaitAllWaitsForMessagesSentOrResentWhileItWaits) {
  Fixture f;
  MessageBalancer b = f.Balancer(resendIfNoAnswer);
  Client a = f.Join(1);
  Client spare = f.Join(2);
  spare->SetForBalancing(1);  // busy elsewhere: the first message goes to a
  ASSERT_EQ(b.SendText(Message("lost")), S_OK);
  spare->SetForBalancing(0);

  auto waiter = std::async(std::launch::async, [&] { return b.WaitAll(); });
  const auto stillWaiting = [&] { return waiter.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready; };
  ASSERT_TRUE(stillWaiting());
  ASSERT_EQ(b.SendText(Message("late")), S_OK);  // sent during the wait, to the spare member
  a->Close();
  ASSERT_TRUE(f.node.CompleteOldest());  // lost: sent again, it waits for a free member
  EXPECT_EQ(f.pool->GetQueuedCount(), 1u);
  EXPECT_TRUE(stillWaiting());
  ASSERT_TRUE(f.node.CompleteOldest());  // "late"; the spare member takes the resent one
  EXPECT_EQ(f.node.order, (std::vector<std::string>{"lost", "late", "lost"}));
  EXPECT_TRUE(stillWaiting());
  ASSERT_TRUE(f.node.CompleteOldest());  // the resent one
  EXPECT_EQ(waiter.get(), S_OK);

  // The next batch holds only what is sent from now on.
  ASSERT_EQ(b.SendText(Message("next")), S_OK);
  auto second = std::async(std::launch::async, [&] { return b.WaitAll(); });
  EXPECT_NE(second.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
  ASSERT_TRUE(f.node.CompleteOldest());
  EXPECT_EQ(second.get(), S_OK);
}

// Closing a pool completes its queued messages as lost.  The error callbacks
// run after the pool's lock is released: one that sends again (here through
// the balancer, which reaches the same pool) must not deadlock, and the
// closed pool refuses it.
TEST(MessageBalancer, CloseRunsErrorCallbacksOutsideThePoolLock) {
  Fixture f;
  std::vector<std::size_t> queuedSeen;
  std::vector<int> resends;
  MessageBalancer b = f.Balancer([&](MessageBalancer& self, const Message& m, const std::vector<Message>&) {
    queuedSeen.push_back(f.pool->GetQueuedCount());  // takes the pool's lock
    const int rc = self.SendBinary(m);
    resends.push_back(rc);
    return rc >= 0;
  });
  ASSERT_EQ(b.SendText(Message("q1")), S_OK);
  ASSERT_EQ(b.SendText(Message("q2")), S_OK);
  ASSERT_EQ(f.pool->GetQueuedCount(), 2u);

  auto closing = std::async(std::launch::async, [&] { f.pool->Close(); });
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "Close deadlocked";
  EXPECT_EQ(queuedSeen, (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(resends, (std::vector<int>{E_FAIL, E_FAIL}));
  EXPECT_EQ(b.WaitAll(), S_FALSE);
  EXPECT_EQ(b.SendText(Message("late")), E_FAIL);
}

TEST(MessageBalancer, ManySendersAndACompleterAgree) {
  Fixture f;
  MessageBalancer b = f.Balancer();
  for (int i = 1; i <= 3; ++i) f.Join(i);
  constexpr int kThreads = 4, kEach = 200;
  std::atomic<bool> done{false};
  std::thread completer([&] {
    for (;;) {
      if (!f.node.CompleteOldest()) {
        if (done.load() && f.node.SentCount() == 0 && f.pool->GetQueuedCount() == 0) return;
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&b, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(b.SendText(Message(std::to_string(t * kEach + i))), S_OK);
    });
  for (auto& s : senders) s.join();
  EXPECT_EQ(b.WaitAll(), S_OK);
  done = true;
  completer.join();
  EXPECT_EQ(f.node.order.size(), static_cast<std::size_t>(kThreads * kEach));
}

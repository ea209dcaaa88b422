#include "runtime/engine/QZInputCache.h"
#include "runtime/engine/QZInputs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"

using namespace QZ;

namespace {

std::string textOf(const Input& in) {
  return std::string(static_cast<const char*>(in.body.GetData()), in.body.GetSize());
}

std::vector<std::string> drain(Inputs& inputs) {
  std::vector<std::string> out;
  while (!inputs.Empty()) {
    Input* in = nullptr;
    inputs.Pop(in);
    out.push_back(textOf(*in));
    delete in;
  }
  return out;
}

}  // namespace

TEST(ConcurrentQueue, StoppedQueueRefusesAndNeverBlocks) {
  details::ConcurrentQueue q(true);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(q.Push(&a));
  EXPECT_TRUE(q.Push(&b));
  EXPECT_TRUE(q.PushFront(&c));
  EXPECT_TRUE(q.Stop());
  EXPECT_FALSE(q.Stop());
  EXPECT_FALSE(q.Push(&a));
  void* item = nullptr;
  // Everything queued before the stop is still popped, in order, without blocking.
  for (int* expected : {&c, &a, &b}) {
    q.Pop(item);
    EXPECT_EQ(item, expected);
  }
  EXPECT_FALSE(q.Pop(item));
  EXPECT_EQ(item, nullptr);
  EXPECT_FALSE(q.Pop(item));  // still never blocks
}

// The consumer takes queued items in batches: an item pushed to the front
// after a batch was taken still comes next, and Size counts the batch.
TEST(ConcurrentQueue, FrontPassesItemsAlreadyTaken) {
  details::ConcurrentQueue q(true);
  int a = 1, b = 2, c = 3, f = 4, g = 5;
  for (int* p : {&a, &b, &c}) q.Push(p);
  void* item = nullptr;
  q.Pop(item);  // takes a, b and c in one go
  EXPECT_EQ(item, &a);
  EXPECT_EQ(q.Size(), 2u);
  q.PushFront(&f);
  q.PushFront(&g);
  EXPECT_EQ(q.Size(), 4u);
  std::vector<void*> rest;
  while (!q.Empty()) {
    q.Pop(item);
    rest.push_back(item);
  }
  EXPECT_EQ(rest, (std::vector<void*>{&g, &f, &b, &c}));
  q.Stop();
}

TEST(Inputs, CloseDrainsInOrderThenNull) {
  Inputs inputs;
  Client c = Client::Internal();
  for (const char* t : {"a", "b", "c"}) EXPECT_TRUE(inputs.Emplace(c, toHeader(false), Message(t)));
  EXPECT_TRUE(inputs.EmplaceFront(c, toHeader(false), Message("first")));
  inputs.Close();
  EXPECT_FALSE(inputs.Emplace(c, toHeader(false), Message("late")));
  std::vector<std::string> seen;
  for (;;) {
    Input* in = nullptr;
    inputs.Pop(in);
    if (!in) break;
    seen.push_back(textOf(*in));
    delete in;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "a", "b", "c"}));
}

TEST(Inputs, ManyProducersOneBlockingConsumer) {
  Inputs inputs;
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&inputs, p] {
      Client c(ClientId::From(0, p), nullptr);
      for (int i = 0; i < kEach; ++i) inputs.Emplace(c, toHeader(false, i & 0xFFFF, 3), Message("x"));
    });
  std::vector<int> last(kProducers, -1);
  int total = 0;
  bool ordered = true;
  while (total < kProducers * kEach) {
    Input* in = nullptr;
    inputs.Pop(in);  // blocks while empty
    ASSERT_NE(in, nullptr);
    int p = ClientId::GetId(in->client->Get());
    int id = Header::id(in->header);
    ordered &= id == last[p] + 1;
    last[p] = id;
    ++total;
    delete in;
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(ordered);  // each producer's inputs arrive in its order
  inputs.Close();
}

TEST(InputCache, DisconnectDeliversNewestFirstAndForgets) {
  Inputs inputs;
  InputCache cache;
  Client a(ClientId::From(0, 1), nullptr), b(ClientId::From(0, 2), nullptr);
  cache.StoreOnDisconnect(a, toHeader(false, 8), Message("A"));
  cache.StoreOnDisconnect(a, toHeader(false, 8), Message("B"));
  cache.StoreOnDisconnect(b, toHeader(false, 8), Message("other"));
  EXPECT_EQ(cache.PushOnDisconnect(a, inputs), 2);
  EXPECT_EQ(drain(inputs), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(cache.PushOnDisconnect(a, inputs), 0);
  cache.Close(inputs);
  EXPECT_EQ(drain(inputs), (std::vector<std::string>{"other"}));
  EXPECT_EQ(cache.Size(), 0u);
}

// The compute thread stores while another thread removes clients: the cache
// must be safe to use from both.
TEST(InputCache, StoreAndDisconnectFromTwoThreads) {
  Inputs inputs;
  InputCache cache;
  std::vector<Client> clients;
  for (int i = 0; i < 8; ++i) clients.emplace_back(ClientId::From(0, i), nullptr);
  constexpr int kRounds = 2000;
  std::thread storer([&] {
    for (int i = 0; i < kRounds; ++i) cache.StoreOnDisconnect(clients[i % 8], toHeader(false, 8), Message("m"));
  });
  int delivered = 0;
  for (int i = 0; i < kRounds; ++i) delivered += cache.PushOnDisconnect(clients[i % 8], inputs);
  storer.join();
  cache.Close(inputs);
  EXPECT_EQ(inputs.Size(), static_cast<std::size_t>(kRounds));
  EXPECT_LE(delivered, kRounds);
}

// A burst's pushes wake a sleeping consumer once, when the burst ends; a
// push from another thread meanwhile wakes it as always; nothing is lost
// over many bursts against a consumer that keeps falling asleep.
TEST(Inputs, ABurstWakesItsConsumerWhenItEnds) {
  Inputs inputs;
  std::atomic<int> popped{0};
  std::thread consumer([&] {
    for (;;) {
      Input* in = nullptr;
      inputs.Pop(in);
      if (!in) return;
      delete in;
      popped.fetch_add(1);
    }
  });
  auto waitPopped = [&](int n) {
    for (int i = 0; i < 5000 && popped.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return popped.load();
  };
  auto waitAsleep = [&] {
    for (int i = 0; i < 5000 && !inputs.ConsumerSleeps(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return inputs.ConsumerSleeps();
  };
  Client c = Client::Internal();
  ASSERT_TRUE(waitAsleep());
  {
    Inputs::Burst burst(inputs);
    for (int i = 0; i < 3; ++i) inputs.Emplace(c, toHeader(false), Message("b"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(popped.load(), 0);  // still asleep: the burst has not ended
    EXPECT_TRUE(inputs.ConsumerSleeps());
    std::thread other([&] { inputs.Emplace(c, toHeader(false), Message("o")); });
    other.join();
    EXPECT_EQ(waitPopped(4), 4);  // the other thread's push woke it, and it took everything
    ASSERT_TRUE(waitAsleep());
    inputs.Emplace(c, toHeader(false), Message("b"));
    {
      Inputs::Burst inner(inputs);
      inputs.Emplace(c, toHeader(false), Message("n"));
    }
    EXPECT_EQ(waitPopped(6), 6);  // the inner burst's end woke it
  }
  int expected = 6;
  for (int round = 0; round < 2000; ++round) {
    Inputs::Burst burst(inputs);
    for (int i = 0; i <= round % 4; ++i, ++expected) inputs.Emplace(c, toHeader(false), Message("r"));
  }
  EXPECT_EQ(waitPopped(expected), expected);
  inputs.Close();
  consumer.join();
}

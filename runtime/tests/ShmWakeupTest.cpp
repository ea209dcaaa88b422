// Wake-ups of a sleeping shared-memory reader: a reader that sleeps whenever
// its ring is empty (as the engine's I/O loop does once idle, but with a
// far longer wait) gets every message of a writer that pauses between short
// bursts, in order, with no wait ended by its time-out; both sides of a
// connection and the listener's rendezvous ring their sleeper, and the
// listener's accept rings the connecting side waiting for it.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "runtime/channels/QZClient.h"
#include "runtime/transport/QZFileMapping.h"
#include "runtime/transport/QZOutputs.h"
#include "runtime/transport/QZShm.h"

using namespace QZ;

namespace {

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

struct Pair {
  unsigned seed = 0;
  std::unique_ptr<Shm> created{Shm::Create(&seed)};
  std::unique_ptr<Shm> opened{created ? Shm::Open(&seed) : nullptr};
};

TEST(ShmWakeup, SleepingReaderGetsEveryBurst) {
  for (const bool toCreator : {false, true}) {
    SCOPED_TRACE(toCreator ? "opening side writes" : "creating side writes");
    Pair pair;
    ASSERT_TRUE(pair.created && pair.opened);
    Shm& writer = toCreator ? *pair.opened : *pair.created;
    Shm& reader = toCreator ? *pair.created : *pair.opened;
    ASSERT_GE(reader.GetWaitHandle(), 0);

    constexpr int kBursts = 1500;
    constexpr int kPerBurst = 5;
    constexpr int kTotal = kBursts * kPerBurst;
    std::atomic<bool> failed{false};
    std::atomic<int> received{0};
    std::atomic<int> sleeps{0};
    bool ordered = true;

    std::thread sleeper([&] {
      bool working = false;
      const IShm::Deliver deliver = [&](char* data, std::size_t size) {
        const int n = received.load();
        if (std::string(data, size).find("m" + std::to_string(n) + ".") == std::string::npos) ordered = false;
        received.store(n + 1);
        deallocateArrayChar(data);
      };
      while (!failed.load()) {
        std::size_t before;
        do {
          before = reader.Reader().GetIndex();
          if (reader.Reader().ReadStep(deliver, working)) {
            ADD_FAILURE() << "the ring was refused";
            failed.store(true);
            return;
          }
        } while (reader.Reader().GetIndex() != before);
        if (received.load() == kTotal) break;
        // The engine's loop does other work between its read and its wait
        // (outputs, timers): a writer often publishes in between.
        std::this_thread::yield();
        if (reader.ArmWakeup()) {
          sleeps.fetch_add(1);
          ::pollfd p{reader.GetWaitHandle(), POLLIN, 0};
          ::poll(&p, 1, 30000);
        }
        reader.DisarmWakeup();
      }
    });
    // Each burst must reach the sleeper long before any time-out: a burst
    // whose wake-up is lost waits for a publication that does not come.
    for (int b = 0; b < kBursts && !failed.load(); ++b) {
      for (int i = 0; i < kPerBurst; ++i) {
        const std::string body = "m" + std::to_string(b * kPerBurst + i) + "." + std::string(b % 40, 'x');
        Output out(Client(), toHeader(false), toBinary(body.data(), body.size()), nullptr);
        while (!writer.Send(out)) std::this_thread::yield();
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (received.load() < (b + 1) * kPerBurst && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      if (received.load() < (b + 1) * kPerBurst) {
        ADD_FAILURE() << "burst " << b << " was not seen: its wake-up was lost";
        failed.store(true);
      }
      if (b % 4 != 0) std::this_thread::sleep_for(std::chrono::microseconds(b % 300));
    }
    writer.Close();  // rings a sleeper left waiting after a failure
    sleeper.join();
    EXPECT_EQ(received.load(), kTotal);
    EXPECT_TRUE(ordered);
    EXPECT_GT(sleeps.load(), 0) << "the reader never slept: the test did not test wake-ups";
  }
}

TEST(ShmWakeup, ArmingSaysWhenInputAlreadyWaitsAndCloseRings) {
  Pair pair;
  ASSERT_TRUE(pair.created && pair.opened);
  Shm& reader = *pair.opened;
  EXPECT_TRUE(reader.ArmWakeup()) << "an empty ring lets the reader sleep";
  const std::string body = "hello";
  Output out(Client(), toHeader(false), toBinary(body.data(), body.size()), nullptr);
  ASSERT_TRUE(pair.created->Send(out));
  EXPECT_TRUE(readable(reader.GetWaitHandle(), 5000));
  reader.DisarmWakeup();
  EXPECT_FALSE(reader.ArmWakeup()) << "input written while awake keeps the reader awake";
  reader.DisarmWakeup();
  EXPECT_FALSE(readable(reader.GetWaitHandle(), 0)) << "no ring while the reader was awake";

  Shm& other = *pair.created;
  EXPECT_TRUE(other.ArmWakeup());
  pair.opened->Close();
  EXPECT_TRUE(readable(other.GetWaitHandle(), 5000)) << "a closing writer wakes its reader";
  other.DisarmWakeup();
}

TEST(ShmWakeup, PostingWakesTheListener) {
  unsigned rseed = 0;
  std::unique_ptr<ShmConnector> listener(ShmConnector::Create(rseed));
  ASSERT_TRUE(listener);
  ASSERT_GE(listener->GetSocketHandle(), 0);
  FileMapping rendezvous;
  char* r = static_cast<char*>(rendezvous.Open(rseed));
  ASSERT_NE(r, nullptr);

  EXPECT_TRUE(listener->ArmWakeup());
  unsigned cseed = 0;
  std::unique_ptr<Shm> connecting(Shm::Create(&cseed));
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(r + 4), cseed, __ATOMIC_RELEASE);
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(r), std::uint32_t(ShmConnector::kPosted), __ATOMIC_SEQ_CST);
  ShmConnector::Notify(rendezvous);
  EXPECT_TRUE(readable(listener->GetSocketHandle(), 5000));
  listener->DisarmWakeup();
  EXPECT_FALSE(listener->ArmWakeup()) << "a posted connection keeps the listener awake";
  listener->DisarmWakeup();

  Clients clients;
  EXPECT_TRUE(connecting->ArmWakeup()) << "the connecting side sleeps until its post is answered";
  listener->Accept(clients, 0);
  EXPECT_EQ(clients.Size(), 1u);
  EXPECT_TRUE(readable(connecting->GetWaitHandle(), 5000)) << "the accept wakes the connecting side";
  connecting->DisarmWakeup();
  clients.Close();
}

}  // namespace

// Connecting through a listener's rendezvous (ShmConnector::Connect): many
// connecting sides racing for one listener are each accepted once, sides
// posted together are all accepted in one step, a refusal is taken only by
// the side whose post it answers, and a rendezvous of one slot (an older
// listener's) is used only within its size.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/channels/QZClient.h"
#include "runtime/transport/QZFileMapping.h"
#include "runtime/transport/QZShm.h"

using namespace QZ;

namespace {

std::uint32_t* rendezvousAt(FileMapping& mapping, int offset) {
  return reinterpret_cast<std::uint32_t*>(static_cast<char*>(mapping.GetBuffer()) + offset);
}

// The state word of slot i, and its posted seed.
std::uint32_t* slotState(FileMapping& mapping, int i) { return rendezvousAt(mapping, i == 0 ? 0 : 8 + 8 * i); }
std::uint32_t* slotSeed(FileMapping& mapping, int i) { return slotState(mapping, i) + 1; }

int postedSlots(FileMapping& mapping) {
  int n = 0;
  for (int i = 0; i < ShmConnector::kSlots; ++i)
    if (__atomic_load_n(slotState(mapping, i), __ATOMIC_ACQUIRE) == ShmConnector::kPosted) ++n;
  return n;
}

TEST(ShmRendezvous, ConnectorsRacingForOneListenerAreEachAcceptedOnce) {
  unsigned seed = 0;
  std::unique_ptr<ShmConnector> listener(ShmConnector::Create(seed));
  ASSERT_TRUE(listener);
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  Clients clients;
  std::atomic<bool> stop{false};
  std::thread accepting([&] {
    while (!stop.load()) {
      listener->Accept(clients, 0);
      std::this_thread::yield();
    }
  });
  std::atomic<int> failed{0};
  std::vector<std::thread> connecting;
  std::vector<std::vector<std::unique_ptr<Shm>>> made(kThreads);
  for (int t = 0; t < kThreads; ++t)
    connecting.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::unique_ptr<Shm> shm(ShmConnector::Connect(seed));
        if (!shm) ++failed;
        made[static_cast<std::size_t>(t)].push_back(std::move(shm));
      }
    });
  for (std::thread& t : connecting) t.join();
  stop.store(true);
  accepting.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(clients.Size(), static_cast<std::size_t>(kThreads * kEach));

  FileMapping rendezvous;
  ASSERT_NE(rendezvous.Open(seed), nullptr);
  EXPECT_EQ(__atomic_load_n(rendezvousAt(rendezvous, 0), __ATOMIC_ACQUIRE), std::uint32_t(ShmConnector::kFree));
  clients.Close();
}

TEST(ShmRendezvous, SidesPostedTogetherAreAcceptedInOneStep) {
  unsigned seed = 0;
  std::unique_ptr<ShmConnector> listener(ShmConnector::Create(seed));
  ASSERT_TRUE(listener);
  FileMapping rendezvous;
  ASSERT_NE(rendezvous.Open(seed), nullptr);
  constexpr int kSides = 5;
  std::vector<std::unique_ptr<Shm>> made(kSides);
  std::atomic<int> done{0};
  std::vector<std::thread> connecting;
  for (int t = 0; t < kSides; ++t)
    connecting.emplace_back([&, t] {
      made[static_cast<std::size_t>(t)].reset(ShmConnector::Connect(seed));
      ++done;
    });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (postedSlots(rendezvous) < kSides && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(postedSlots(rendezvous), kSides) << "every side posts while the listener has not looked yet";
  Clients clients;
  listener->Accept(clients, 0);
  EXPECT_EQ(clients.Size(), static_cast<std::size_t>(kSides)) << "one step accepts every posted side";
  // Whatever was left is accepted before the sides' own bound.
  const auto rest = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done.load() < kSides && std::chrono::steady_clock::now() < rest) listener->Accept(clients, 0);
  for (std::thread& t : connecting) t.join();
  for (const auto& shm : made) EXPECT_TRUE(shm);
  clients.Close();
}

// The listener's answer as a connecting side may find it: its own post
// refused, or (having slept through its own acceptance) the refusal of a
// post a later side made meanwhile; in the first slot, or in a later one
// when the slots before it are taken.
TEST(ShmRendezvous, ARefusalIsTakenOnlyByItsOwnPoster) {
  struct Case {
    const char* name;
    int held;                   // slots claimed by others before Connect
    bool ownPost;
    bool connected;             // what Connect gives
    std::uint32_t stateAfter;   // the slot once Connect returned
  };
  const Case cases[] = {
      {"its own post refused", 0, true, false, ShmConnector::kFree},
      {"a later post refused", 0, false, true, ShmConnector::kRefused},
      {"its own post refused, in slot 3", 3, true, false, ShmConnector::kFree},
      {"a later post refused, in slot 3", 3, false, true, ShmConnector::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned seed = 0;
    std::unique_ptr<ShmConnector> listener(ShmConnector::Create(seed));
    ASSERT_TRUE(listener);
    FileMapping rendezvous;
    ASSERT_NE(rendezvous.Open(seed), nullptr);
    for (int i = 0; i < c.held; ++i)
      __atomic_store_n(slotState(rendezvous, i), std::uint32_t(ShmConnector::kClaimed), __ATOMIC_SEQ_CST);
    std::uint32_t* state = slotState(rendezvous, c.held);
    std::uint32_t* posted = slotSeed(rendezvous, c.held);
    std::thread answering([&] {
      for (int i = 0; i < 500000 && __atomic_load_n(state, __ATOMIC_ACQUIRE) != ShmConnector::kPosted; ++i)
        std::this_thread::yield();
      if (!c.ownPost) {
        // Accepted, then another side claimed and posted, and its post was
        // refused, all before the first side looked again.
        const std::uint32_t own = __atomic_load_n(posted, __ATOMIC_ACQUIRE);
        __atomic_store_n(state, std::uint32_t(ShmConnector::kFree), __ATOMIC_SEQ_CST);
        __atomic_store_n(state, std::uint32_t(ShmConnector::kClaimed), __ATOMIC_SEQ_CST);
        __atomic_store_n(posted, own + 1, __ATOMIC_SEQ_CST);
        __atomic_store_n(state, std::uint32_t(ShmConnector::kPosted), __ATOMIC_SEQ_CST);
      }
      __atomic_store_n(state, std::uint32_t(ShmConnector::kRefused), __ATOMIC_SEQ_CST);
    });
    std::unique_ptr<Shm> shm(ShmConnector::Connect(seed));
    answering.join();
    EXPECT_EQ(shm != nullptr, c.connected);
    EXPECT_EQ(__atomic_load_n(state, __ATOMIC_ACQUIRE), c.stateAfter);
  }
}

// A listener whose segment holds slot 0 alone: a connecting side waits for
// that slot and writes nothing past the segment's end.
TEST(ShmRendezvous, AOneSlotRendezvousIsUsedWithinItsSize) {
  FileMapping rendezvous;
  unsigned seed = 0;
  char* r = static_cast<char*>(rendezvous.Create(seed, ShmConnector::kRendezvousMinSize));
  ASSERT_NE(r, nullptr);
  std::uint32_t* state = slotState(rendezvous, 0);
  __atomic_store_n(state, std::uint32_t(ShmConnector::kClaimed), __ATOMIC_SEQ_CST);
  std::unique_ptr<Shm> shm;
  std::thread connecting([&] { shm.reset(ShmConnector::Connect(seed)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The page goes on past the segment's 16 bytes: a side that took the
  // rendezvous for a full one would have claimed a slot there.
  bool untouched = true;
  for (std::size_t i = ShmConnector::kRendezvousMinSize; i < ShmConnector::kRendezvousSize; ++i)
    untouched = untouched && r[i] == 0;
  EXPECT_TRUE(untouched);
  __atomic_store_n(state, std::uint32_t(ShmConnector::kFree), __ATOMIC_SEQ_CST);
  for (int i = 0; i < 500000 && __atomic_load_n(state, __ATOMIC_ACQUIRE) != ShmConnector::kPosted; ++i)
    std::this_thread::yield();
  unsigned posted = __atomic_load_n(slotSeed(rendezvous, 0), __ATOMIC_ACQUIRE);
  std::unique_ptr<Shm> accepted(Shm::Open(&posted));
  EXPECT_TRUE(accepted);
  __atomic_store_n(state, std::uint32_t(accepted ? ShmConnector::kFree : ShmConnector::kRefused), __ATOMIC_SEQ_CST);
  connecting.join();
  EXPECT_EQ(shm != nullptr, accepted != nullptr);
}

}  // namespace

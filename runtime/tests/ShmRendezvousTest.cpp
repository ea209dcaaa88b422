// Connecting through a listener's rendezvous (ShmConnector::Connect): many
// connecting sides racing for one listener are each accepted once, and a
// refusal is taken only by the side whose post it answers.
#include <gtest/gtest.h>

#include <atomic>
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

// The listener's answer as a connecting side may find it: its own post
// refused, or (having slept through its own acceptance) the refusal of a
// post a later side made meanwhile.
TEST(ShmRendezvous, ARefusalIsTakenOnlyByItsOwnPoster) {
  struct Case {
    const char* name;
    bool ownPost;
    bool connected;             // what Connect gives
    std::uint32_t stateAfter;   // the rendezvous once Connect returned
  };
  const Case cases[] = {
      {"its own post refused", true, false, ShmConnector::kFree},
      {"a later post refused", false, true, ShmConnector::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned seed = 0;
    std::unique_ptr<ShmConnector> listener(ShmConnector::Create(seed));
    ASSERT_TRUE(listener);
    FileMapping rendezvous;
    ASSERT_NE(rendezvous.Open(seed), nullptr);
    std::uint32_t* state = rendezvousAt(rendezvous, 0);
    std::uint32_t* posted = rendezvousAt(rendezvous, 4);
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

}  // namespace

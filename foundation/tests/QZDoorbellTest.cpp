// The doorbell between a sleeper and a publisher: a ring reaches the
// sleeper's descriptor only while its word is armed, once per arming, and
// Disarm leaves nothing behind; names are checked and owned by one doorbell.
#include "foundation/platform/QZDoorbell.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

using QZ::Doorbell;
using QZ::DoorbellRinger;

namespace {

std::string uniqueName(const char* tag) { return std::string("test-") + tag + "-" + std::to_string(::getpid()); }

bool readable(int fd, int ms = 0) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

TEST(Doorbell, RingsOnlyAnArmedWordAndOncePerArming) {
  Doorbell bell;
  ASSERT_TRUE(bell.Bind(uniqueName("once")));
  DoorbellRinger ringer;
  ASSERT_TRUE(ringer.Open(uniqueName("once")));
  std::uint32_t word = 0;

  EXPECT_FALSE(ringer.Ring(&word)) << "an awake sleeper is not rung";
  EXPECT_FALSE(readable(bell.GetHandle()));

  Doorbell::Arm(&word);
  EXPECT_TRUE(ringer.Ring(&word));
  EXPECT_FALSE(ringer.Ring(&word)) << "the first ring took the arming";
  EXPECT_TRUE(readable(bell.GetHandle(), 5000));
  bell.Disarm(&word);
  EXPECT_FALSE(readable(bell.GetHandle())) << "Disarm takes every pending ring";
  EXPECT_EQ(word, 0u);

  Doorbell::Arm(&word);
  bell.Disarm(&word);
  EXPECT_FALSE(ringer.Ring(&word)) << "a disarmed word is not rung";
  EXPECT_FALSE(readable(bell.GetHandle()));
}

TEST(Doorbell, NamesAreCheckedAndTakenOnce) {
  const std::string name = uniqueName("taken");
  Doorbell first, second;
  EXPECT_TRUE(first.Bind(name));
  EXPECT_FALSE(second.Bind(name));
  EXPECT_FALSE(second.IsValid());
  EXPECT_EQ(second.GetHandle(), -1);
  EXPECT_FALSE(first.Bind(uniqueName("again"))) << "one name per doorbell";

  for (const std::string& bad : {std::string(), std::string("a/b"), std::string("a b"), std::string(65, 'x')}) {
    Doorbell bell;
    DoorbellRinger ringer;
    EXPECT_FALSE(bell.Bind(bad)) << bad;
    EXPECT_FALSE(ringer.Open(bad)) << bad;
  }
  {
    Doorbell gone;
    ASSERT_TRUE(gone.Bind(uniqueName("reused")));
  }
  Doorbell again;
  EXPECT_TRUE(again.Bind(uniqueName("reused"))) << "a destroyed doorbell frees its name";

  // Ringing a doorbell nobody holds any more is harmless.
  DoorbellRinger orphan;
  ASSERT_TRUE(orphan.Open(uniqueName("nobody")));
  std::uint32_t word = 1;
  EXPECT_TRUE(orphan.Ring(&word));
}

// A sleeper thread that waits without time-out bound but a generous one,
// against a publisher that pauses between short bursts: every burst must be
// seen, and no wait may end by its time-out while a publication is pending
// (that would be a lost ring).
TEST(Doorbell, NoRingIsLostBetweenBursts) {
  Doorbell bell;
  ASSERT_TRUE(bell.Bind(uniqueName("stress")));
  DoorbellRinger ringer;
  ASSERT_TRUE(ringer.Open(uniqueName("stress")));
  std::uint32_t word = 0;
  std::uint32_t published = 0;  // the shared data: a counter
  constexpr std::uint32_t kBursts = 3000;
  std::atomic<bool> lost{false};

  std::thread sleeper([&] {
    std::uint32_t seen = 0;
    while (seen < kBursts && !lost.load()) {
      Doorbell::Arm(&word);
      if (__atomic_load_n(&published, __ATOMIC_SEQ_CST) == seen) {
        if (!readable(bell.GetHandle(), 10000) && __atomic_load_n(&published, __ATOMIC_SEQ_CST) != seen)
          lost.store(true);
      }
      bell.Disarm(&word);
      seen = __atomic_load_n(&published, __ATOMIC_SEQ_CST);
    }
  });
  for (std::uint32_t i = 0; i < kBursts && !lost.load(); ++i) {
    __atomic_fetch_add(&published, 1u, __ATOMIC_SEQ_CST);
    ringer.Ring(&word);
    if (i % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 200));
  }
  sleeper.join();
  EXPECT_FALSE(lost.load()) << "a publication waited for the sleeper's time-out";
}

}  // namespace

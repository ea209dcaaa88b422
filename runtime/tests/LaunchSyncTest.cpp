// Launch synchronisation: a detached program tells its parent through a
// shared-memory segment that it is ready, or how it failed.  The children
// are this test program itself, running one of its DISABLED_ tests.
#include "runtime/process/QZProcessSync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "foundation/tests/QZChildProcess.h"
#include "runtime/process/QZRunSync.h"
#include "runtime/transport/QZFileMapping.h"

namespace {

using QZ::ProcessShmSync;
using QZ::ProcessSync;

std::string self() {
  char path[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// A command line that runs one child behaviour below.
std::string child(const char* behaviour) {
  return "'" + self() + "' --gtest_filter=LaunchSyncChild.DISABLED_" + behaviour + " --gtest_also_run_disabled_tests";
}

// --- child behaviours (run only as launched programs) ----------------------

std::shared_ptr<ProcessSync::Signaler> signaler() { return ProcessShmSync().CreateSignaler(); }

TEST(LaunchSyncChild, DISABLED_SignalsTwice) {
  auto s = signaler();
  s->Signal({7, 42});
  s->Signal({8, 43});  // a signaler signals once
}

TEST(LaunchSyncChild, DISABLED_SignalsLate) {
  auto s = signaler();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s->Signal({3, 4});
}

TEST(LaunchSyncChild, DISABLED_SignalsAfterASecond) {
  auto s = signaler();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  s->Signal({5, 6});
}

TEST(LaunchSyncChild, DISABLED_DropsSignaler) { signaler().reset(); }

TEST(LaunchSyncChild, DISABLED_DiesWithoutSignalling) {
  auto s = signaler();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::_exit(0);  // the signaler is never destroyed
}

TEST(LaunchSyncChild, DISABLED_ExitsWithSeven) {
  ::_exit(QZ::RunSync::GetEnvDetachSeed().empty() ? 1 : 7);
}

TEST(LaunchSyncChild, DISABLED_SignalsEightNine) { signaler()->Signal({8, 9}); }

// --- parent side -----------------------------------------------------------

bool allDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

TEST(LaunchSync, ChildSignalsOnceAndParentReadsIt) {
  ProcessShmSync sync;
  auto r = sync.LaunchAndWait(child("SignalsTwice"), "/dev/null", false, true, 20000);
  EXPECT_EQ(r.status, 0);
  EXPECT_GT(r.pid, 0);
  EXPECT_TRUE(allDigits(r.seed)) << r.seed;
  EXPECT_EQ(r.signal.first, 7u);
  EXPECT_EQ(r.signal.second, 42u);
  EXPECT_GT(sync.GetProgramPid(), 0);
  EXPECT_NE(sync.GetProgramPid(), r.pid);
  auto polled = sync.PollSignal();
  EXPECT_TRUE(polled.second);
  EXPECT_EQ(polled.first.first, 7u);
}

TEST(LaunchSync, WaitsWithoutLimitForALateSignal) {
  ProcessShmSync sync;
  auto r = sync.LaunchAndWait(child("SignalsLate"), "/dev/null", true, true, -1);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.signal.first, 3u);
  EXPECT_EQ(r.signal.second, 4u);
}

TEST(LaunchSync, ChildThatEndsWithoutSignallingStopsTheWait) {
  {
    ProcessShmSync sync;  // the signaler's destruction signals (1, 0)
    auto r = sync.LaunchAndWait(child("DropsSignaler"), "/dev/null", false, true, -1);
    EXPECT_EQ(r.signal.first, 1u);
    EXPECT_EQ(r.signal.second, 0u);
  }
  {
    // No signal at all: without a time-out the parent would wait for ever;
    // it stops when the program has ended and reports (99, 0).
    ProcessShmSync sync;
    auto r = sync.LaunchAndWait(child("DiesWithoutSignalling"), "/dev/null", false, true, -1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.signal.first, 99u);
    EXPECT_EQ(r.signal.second, 0u);
  }
}

TEST(LaunchSync, TimeoutZeroPollsOnceThenWaitSignalGoesOn) {
  ProcessShmSync sync;
  auto r = sync.LaunchAndWait(child("SignalsAfterASecond"), "/dev/null", false, true, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.signal.first, 99u);
  auto later = sync.WaitSignal(-1);
  EXPECT_TRUE(later.second);
  EXPECT_EQ(later.first.first, 5u);
  EXPECT_EQ(later.first.second, 6u);
}

TEST(LaunchSync, WithoutWaitingForASignalTheProgramIsWaitedFor) {
  ProcessShmSync sync;
  auto r = sync.LaunchAndWait(child("ExitsWithSeven"), "/dev/null", false, false, 1000);
  EXPECT_EQ(r.status, 7);  // the child saw its seed
  EXPECT_EQ(r.signal.first, 0u);
  EXPECT_EQ(r.signal.second, 0u);
}

TEST(LaunchSync, LaunchFailureIsNotWaitedFor) {
  ProcessShmSync sync;
  auto r = sync.LaunchAndWait("/nonexistent-dir/program", "", false, true, -1);
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.pid, -1);
  EXPECT_EQ(r.signal.first, 99u);
}

TEST(LaunchSync, SegmentIsRemovedWithTheParent) {
  std::uint32_t seed = 0;
  {
    ProcessShmSync sync;
    std::string text;
    ASSERT_TRUE(sync.PrepareLaunch(text));
    EXPECT_FALSE(sync.PollSignal().second);
    seed = static_cast<std::uint32_t>(std::stoul(text));
    QZ::FileMapping probe;
    EXPECT_NE(probe.Open(seed), nullptr);
  }
  QZ::FileMapping probe;
  EXPECT_EQ(probe.Open(seed), nullptr);
}

// The seed is read from the environment once per process: each case runs in
// a fresh copy of this program.  Only an all-digit seed names the segment.
TEST(LaunchSync, SeedMustBeAllDigits) {
  struct Case {
    std::string suffix;
    bool signals;
  };
  for (const Case& c : {Case{"", true}, Case{"x", false}, Case{" ", false}}) {
    ProcessShmSync sync;
    std::string seed;
    ASSERT_TRUE(sync.PrepareLaunch(seed));
    const std::string value = seed + c.suffix;
    EXPECT_EQ(QZ::testing::runFreshTest("LaunchSyncChild.DISABLED_SignalsEightNine",
                                        {{"QZRUN_DETACH_SEED", value.c_str()}}),
              0);
    auto polled = sync.PollSignal();
    EXPECT_EQ(polled.second, c.signals) << "'" << value << "'";
    if (c.signals) {
      EXPECT_EQ(polled.first.first, 8u);
      EXPECT_EQ(polled.first.second, 9u);
    }
  }
}

TEST(LaunchSync, SignalerWithoutSeedDoesNothing) {
  ProcessShmSync::ShmSignaler nothing(0);
  nothing.Signal({1, 2});
  EXPECT_EQ(nothing.GetSeed(), 0u);
}

}  // namespace

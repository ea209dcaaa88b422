// The back-off of a pool's minimum whose node processes end before their
// node registers: the waits double, the fifth failure in a row gives the
// minimum up (said once), and a reset or the long pause starts afresh.
#include <gtest/gtest.h>

#include "hypervisor/provisioning/QZPoolLaunchGuard.h"

namespace {

using QZ::PoolLaunchGuard;

TEST(PoolLaunchGuardTest, FailuresInARowBackOffThenGiveTheMinimumUpUntilAResetOrThePause) {
  PoolLaunchGuard guard(0.5);
  double now = 100.0;
  EXPECT_TRUE(guard.MayLaunch("p", now));
  for (const double wait : {0.5, 1.0, 2.0, 4.0}) {
    EXPECT_FALSE(guard.Failed("p", now));
    EXPECT_FALSE(guard.MayLaunch("p", now + wait - 0.01)) << wait;
    EXPECT_TRUE(guard.MayLaunch("p", now + wait)) << wait;
    EXPECT_TRUE(guard.MayLaunch("q", now));  // other pools are not held
    now += wait;
  }
  EXPECT_TRUE(guard.Failed("p", now));  // the fifth: given up, once
  EXPECT_TRUE(guard.IsGivenUp("p"));
  EXPECT_FALSE(guard.Failed("p", now + 1));
  EXPECT_FALSE(guard.MayLaunch("p", now + guard.Pause() - 1));
  // After the pause the minimum is tried afresh.
  EXPECT_TRUE(guard.MayLaunch("p", now + guard.Pause()));
  EXPECT_FALSE(guard.IsGivenUp("p"));
  EXPECT_FALSE(guard.Failed("p", now + guard.Pause()));
  EXPECT_FALSE(guard.MayLaunch("p", now + guard.Pause() + 0.1));

  // A registration, a request or a settings change forgets the failures.
  for (int i = 0; i < 4; ++i) guard.Failed("p", now);
  guard.Reset("p");
  EXPECT_TRUE(guard.MayLaunch("p", now));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(guard.Failed("p", now));
  EXPECT_TRUE(guard.Failed("p", now));
}

}  // namespace

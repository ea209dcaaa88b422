// The simulation factor is read once per process: this program makes an
// engine, and no context, before anything else looks at the variable.
#include <gtest/gtest.h>

#include <cstdlib>

#include "EngineFixture.h"
#include "foundation/platform/QZClock.h"

TEST(EngineSimulation, AnEngineMadeBeforeAnyContextRunsOnTheSimulatedClock) {
  setenv("QZ_SIMULATION", "10", 1);
  ASSERT_EQ(QZ::getAccelTime(), 0);  // nothing has read it yet
  QZTest::RunningEngine e(false);
  EXPECT_EQ(QZ::getAccelTime(), 10);
  EXPECT_FALSE(e.engine->GetSimulation().IsRunning());
  // The simulated clock starts at one second times the factor.
  const double now = QZ::getCurrentTime();
  EXPECT_GE(now, 10.0);
  EXPECT_LT(now, 1000.0);
}

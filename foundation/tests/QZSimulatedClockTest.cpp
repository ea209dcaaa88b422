// The simulation factor is read once per process: this test program sets it
// before the first reading.
#include "foundation/platform/QZClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

TEST(SimulatedClock, StartsAtTheFactorAndRunsFaster) {
    setenv("QZ_SIMULATION", "10", 1);
    QZ::initSimulation();
    setenv("QZ_SIMULATION", "50", 1);
    QZ::initSimulation();  // read once: stays 10
    ASSERT_EQ(QZ::getAccelTime(), 10);

    double first = QZ::getCurrentTime();
    EXPECT_GE(first, 10.0);
    EXPECT_LT(first, 12.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double later = QZ::getCurrentTime();
    EXPECT_GE(later - first, 4.5);  // half a real second is five simulated ones
    uint32_t sec = 0, usec = 0;
    QZ::getCurrentTime(sec, usec);
    EXPECT_GE(sec, 14u);
    EXPECT_LT(usec, 1000000u);

    QZ::MockTime mock;
    QZ::MockTime::FastForward(1000);  // the simulated clock ignores the offset
    EXPECT_LT(QZ::getCurrentTime(), later + 100);
    EXPECT_NEAR(QZ::getCurrentTimeSimul(), QZ::getCurrentTime(), 1.0);

    auto t0 = std::chrono::steady_clock::now();
    QZ::sleepAccel(1000);
    auto slept = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(slept, std::chrono::milliseconds(100));
    EXPECT_LT(slept, std::chrono::milliseconds(900));
}

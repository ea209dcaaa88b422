/*
 * Compares the clock functions with the raw microsecond clock while MockTime shifts them by an
 * offset. That offset is shared by the whole process and added up by FastForward, and a MockTime
 * going out of scope sets it back to 0, so tests keep one alive while they shift time. The raw
 * clock ignores the offset.
 */
#include "foundation/platform/QZClock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using QZ::MockTime;

namespace {

double offset() { return MockTime::CurrentTimeOffset()->load(); }

}  // namespace

TEST(Clock, FollowsTheWallClockWithoutOffset) {
    MockTime reset;
    double wall = QZ::getCurrentTimeInUs() / 1e6;
    double now = QZ::getCurrentTime();
    EXPECT_NEAR(now, wall, 0.5);
    uint32_t sec = 0, usec = 0;
    QZ::getCurrentTime(sec, usec);
    EXPECT_LT(usec, 1000000u);
    EXPECT_NEAR(sec + usec / 1e6, now, 0.5);
    EXPECT_EQ(QZ::getAccelTime(), 0);
    EXPECT_EQ(QZ::getCurrentTimeSimul(), 0.0);
}

TEST(Clock, FastForwardShiftsBothForms) {
    {
        MockTime mock;
        MockTime::FastForward(2.5);
        int64_t before = QZ::getCurrentTimeInUs();
        double ahead = QZ::getCurrentTime();
        uint32_t sec = 0, usec = 0;
        QZ::getCurrentTime(sec, usec);
        EXPECT_NEAR(ahead - before / 1e6, 2.5, 0.2);
        // The split form adds only whole seconds of the offset.
        int64_t wallSec = QZ::getCurrentTimeInUs() / 1000000;
        // The offset 2.5 counts as 2. The difference is 1 if the wall clock reaches a new second
        // between the two readings.
        EXPECT_TRUE(sec == wallSec + 2 || sec == wallSec + 1) << sec - wallSec;
        EXPECT_NEAR(QZ::getCurrentTimeInUs() / 1e6, before / 1e6, 0.2);  // raw clock unaffected

        MockTime::FastForward(-3.0);
        // Shifts accumulate: 2.5 - 3.0 = -0.5.
        EXPECT_DOUBLE_EQ(offset(), -0.5);
        EXPECT_NEAR(QZ::getCurrentTime() - QZ::getCurrentTimeInUs() / 1e6, -0.5, 0.2);
        QZ::getCurrentTime(sec, usec);
        wallSec = QZ::getCurrentTimeInUs() / 1000000;
        EXPECT_TRUE(sec == wallSec || sec + 1 == wallSec);  // a negative offset adds nothing
    }
    EXPECT_EQ(offset(), 0.0);
    MockTime::FastForward(7);
    { MockTime again; }
    EXPECT_EQ(offset(), 0.0);
}

TEST(Clock, ConcurrentFastForwardsAllCount) {
    MockTime mock;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) MockTime::FastForward(0.25);
        });
    }
    for (auto& t : threads) t.join();
    // 4 × 1000 × 0.25 = 1000, and each partial sum is exact in a double, so a shortfall means a
    // lost update.
    EXPECT_DOUBLE_EQ(offset(), 1000.0);
}

TEST(Clock, SimulationFactorParsing) {
    struct Case {
        const char* text;
        int factor;
    } cases[] = {
        {"10", 10}, {" 3", 3}, {"+4", 4}, {"10x", 0}, {"abc", 0}, {"", 0}, {nullptr, 0},
        {"-2", 0},  {"0", 0},  {"10 ", 0}, {"99999999999999", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(QZ::parseSimulationFactor(c.text), c.factor) << (c.text ? c.text : "null");
}

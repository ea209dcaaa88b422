// Port-range texts handed out one port at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/transport/QZPortsRange.h"

using namespace QZ;

namespace {

// Takes ports until -1 and keeps that -1 in the result, so a case compares the end of the sequence
// as well. The bound of 20 ends the loop for a text that gives more ports than that.
std::vector<int> drain(PortsRange& r, int max = 20) {
    std::vector<int> out;
    for (int i = 0; i < max; ++i) {
        int p = r.GetPort();
        out.push_back(p);
        if (p == -1) break;
    }
    return out;
}

}  // namespace

// A bound that does not start with a number reads as 0: "x" gives port 0, and "-2" runs from 0 to
// 2. A range whose end lies below its start gives nothing, so "6000-5000" is exhausted at once. A
// leading blank is accepted, while a trailing one turns "6000 " into 0. An upper end of 2147483647
// gives no port, one less still does.
TEST(PortsRange, SequencesOfTexts) {
    struct Case {
        std::string text;
        std::vector<int> ports;
    } cases[] = {
        {"5000-5002,6000", {5000, 5001, 5002, 6000, -1}},
        {"-2", {0, 1, 2, -1}},
        {"6000-5000", {-1}},
        {"9-1", {-1}},
        {"x", {0, -1}},
        {"0", {0, -1}},
        {" 6000", {6000, -1}},
        {"6000 ", {0, -1}},
        {"7000-7001-9999", {7000, 7001, -1}},
        {"70-70,abc-1", {70, 0, 1, -1}},
        {"2147483647", {-1}},
        {"1-2147483647", {-1}},
        {"2147483646", {2147483646, -1}},
    };
    for (auto& c : cases) {
        PortsRange r(c.text);
        EXPECT_EQ(drain(r), c.ports) << c.text;
    }
}

TEST(PortsRange, ExhaustedStaysExhausted) {
    PortsRange r("5000");
    EXPECT_EQ(r.GetPort(), 5000);
    EXPECT_EQ(r.GetPort(), -1);
    EXPECT_EQ(r.GetPort(), -1);
}

TEST(PortsRange, SpaceBeforeCommaMeansAnyPortThenTheNext) {
    PortsRange r("5000 ,6000");
    EXPECT_EQ(r.GetPort(), 0);
    EXPECT_EQ(r.GetPort(), 6000);
    EXPECT_EQ(r.GetPort(), -1);
}

TEST(PortsRange, EmptyTextGivesTenSystemChosenPortsWithPauses) {
    PortsRange r("");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r.GetPort(), 0);
    // The first port of the first range comes at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(r.GetPort(), 0);
    // The pause falls between the two calls, so the elapsed time since before the first one must
    // reach 500 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(PortsRange, WithinRange) {
    PortsRange r("5000-5010");
    EXPECT_TRUE(r.WithinRange(5005));
    EXPECT_FALSE(r.WithinRange(4999));
    // Eleven calls use up 5000 to 5010. The range still counts until the twelfth call finds
    // nothing left and returns -1.
    for (int i = 0; i < 11; ++i) r.GetPort();
    EXPECT_TRUE(r.WithinRange(5005));
    EXPECT_EQ(r.GetPort(), -1);
    EXPECT_TRUE(r.WithinRange(12345));  // nothing left: every port

    PortsRange invalid("9-1");
    EXPECT_TRUE(invalid.WithinRange(1));
    EXPECT_TRUE(invalid.WithinRange(65535));

    PortsRange any("5000,x");
    EXPECT_TRUE(any.WithinRange(80));  // (0, 0) is present
    EXPECT_EQ(any.GetPort(), 5000);
}

// The result is the largest upper end, wherever it stands in the text, and is not capped at 65535.
// No valid range at all gives -1.
TEST(PortsRange, HighestPort) {
    struct Case {
        std::string text;
        int highest;
    } cases[] = {
        {"5000-5010,6000", 6000}, {"70000", 70000}, {"6000,65530-70000,80", 70000},
        {"", 0},                  {"x", 0},         {"9-1", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(PortsRange(c.text).HighestPort(), c.highest) << c.text;
    PortsRange r("70000,5000");
    r.GetPort();
    r.GetPort();  // the first range is dropped
    EXPECT_EQ(r.HighestPort(), 5000);
}

// The host's traffic counters: the readers of the system's files, on texts
// of the forms the kernel writes, and the live figures of this host.
#include "foundation/platform/QZHostCounters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace {

using Interfaces = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

Interfaces received(const std::map<std::string, QZ::InterfaceCounters>& counters) {
    Interfaces out;
    for (const auto& [name, c] : counters) out[name] = {c.received, c.sent};
    return out;
}

TEST(HostCountersTest, NetworkCountersAreReadPerInterface) {
    const std::string heading =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        Interfaces expected;
    };
    const Case cases[] = {
        {"two interfaces",
         heading + "    lo: 60152356   20477    0    0    0     0          0         0 60152300   20477    0    0    0"
                   "     0       0          0\n"
                   "  eth0: 18446744073709551615 9 0 0 0 0 0 0 42 7 0 0 0 0 0 0\n",
         true,
         {{"eth0", {18446744073709551615ull, 42}}, {"lo", {60152356, 60152300}}}},
        // Older kernels write no blank after the colon.
        {"no blank after the name", heading + "  eth1:100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n", true,
         {{"eth1", {100, 200}}}},
        {"a cut line is left out", heading + "  eth0: 1 2 3\n  eth1: 5 0 0 0 0 0 0 0 6 0 0 0 0 0 0 0\n", true,
         {{"eth1", {5, 6}}}},
        {"headings only", heading, false, {}},
        {"not the file", "hello: world\n", false, {}},
    };
    for (const Case& c : cases) {
        std::map<std::string, QZ::InterfaceCounters> counters;
        EXPECT_EQ(QZ::parseNetworkCounters(c.text, counters), c.ok) << c.name;
        EXPECT_EQ(received(counters), c.expected) << c.name;
    }
}

TEST(HostCountersTest, DiskStatGivesBytesFromSectors) {
    std::uint64_t read = 1, written = 1;
    // reads merged sectors ticks writes merged sectors ticks in-flight ...
    EXPECT_TRUE(QZ::parseDiskStat("    9843     2650   612345     4021    71234    60123  9876543    99811        0\n",
                                  read, written));
    EXPECT_EQ(read, 612345ull * 512);
    EXPECT_EQ(written, 9876543ull * 512);
    EXPECT_FALSE(QZ::parseDiskStat("1 2 3", read, written));
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(written, 0u);
}

#ifdef __linux__
TEST(HostCountersTest, ThisHostHasALoopbackInterface) {
    std::map<std::string, QZ::InterfaceCounters> counters;
    ASSERT_TRUE(QZ::hostNetworkCounters(counters));
    EXPECT_EQ(counters.count("lo"), 1u);
    // Disks may be hidden from a container; when shown, their totals are read.
    std::uint64_t read = 0, written = 0;
    if (QZ::hostDiskCounters(read, written)) {
        EXPECT_GT(read + written, 0u);
    }
}
#endif

}  // namespace

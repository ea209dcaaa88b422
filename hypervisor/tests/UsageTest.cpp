/*
 * Checks QZ::Usage through the JSON it serializes: each test adds pools, counters or sessions,
 * then reads one section of a report. A report is more than a read, because reporting the current
 * counters, sessions or statistics also starts their next period. The order and number of report
 * calls are therefore part of what each test expects. Cumulative counts are expected to outlast
 * those periods.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/monitoring/QZUsage.h"

namespace {

JSON::JIStream report(QZ::Usage& usage, int mode) {
  JSON::JOStream out;
  usage.Serialize(out, mode);
  return JSON::JIStream(out);
}

// Every call serializes anew and so, with a current mode, uses up a period. Keep the returned
// object to check several values of one report.
JSON::JIStream counters(QZ::Usage& usage, int mode, const char* section, const char* tenant, const char* pool) {
  return report(usage, mode).ReadObject(section).ReadObject(tenant).ReadObject(pool);
}

TEST(UsageTest, PatternsMatchPoolsIgnoringCase) {
  QZ::Usage usage;
  usage.AddPool("Render*");
  EXPECT_TRUE(usage.HasUsageFor("renderPool"));
  EXPECT_FALSE(usage.HasUsageFor("compute"));
  usage.AddUsage("compute", "T", "selects", 1);  // a counted pool becomes a pattern too
  EXPECT_TRUE(usage.HasUsageFor("COMPUTE"));
  const JSON::JIStream all = report(usage, QZ::Usage::kCumulativeUsage).ReadObject("cumulativeUsage").ReadObject("");
  EXPECT_TRUE(all.Exist("Render*"));
  EXPECT_EQ(all.ReadObject("compute").ReadUint32("selects"), 1u);
  // A pattern that was only registered is reported as well, with its default counters at zero.
  EXPECT_EQ(all.ReadObject("Render*").ReadUint32("#timeout"), 0u);
}

TEST(UsageTest, CurrentCountersShowOnceAsZeroThenDisappear) {
  QZ::Usage usage;
  for (int i = 0; i < 3; ++i) usage.AddUsage("P", "T", "selects", 1);
  usage.AddUsage("P", "T", "frames", 2);
  const int mode = QZ::Usage::kCurrentUsage;
  // Three periods follow. The first shows 3 selects and 2 frames, the second keeps the name
  // "frames" although nothing was added, and the third drops it.
  JSON::JIStream first = counters(usage, mode, "currentUsage", "T", "P");
  EXPECT_EQ(first.ReadUint32("selects"), 3u);
  EXPECT_EQ(first.ReadUint32("frames"), 2u);
  EXPECT_TRUE(first.Exist("#aborted"));
  JSON::JIStream second = counters(usage, mode, "currentUsage", "T", "P");
  EXPECT_TRUE(second.Exist("frames"));
  EXPECT_EQ(second.ReadUint32("selects"), 0u);
  JSON::JIStream third = counters(usage, mode, "currentUsage", "T", "P");
  EXPECT_FALSE(third.Exist("frames"));
  EXPECT_TRUE(third.Exist("selects"));  // the three default counters always show
  EXPECT_TRUE(third.Exist("#timeout"));
}

// Every increment counts in the period it happens in, and no count wraps.
TEST(UsageTest, IncrementsCountInThePeriodAndNeverWrap) {
  QZ::Usage usage;
  usage.AddUsage("P", "T", "usage", 1);
  usage.AddUsage("P", "T", "usage", 5);  // non-unit increment on an existing counter
  EXPECT_EQ(counters(usage, QZ::Usage::kCurrentUsage, "currentUsage", "T", "P").ReadUint32("usage"), 6u);
  // The report of the current period has not reset this total: 1 + 5 is still 6.
  EXPECT_EQ(report(usage, 1).ReadObject("cumulativeUsage").ReadObject("").ReadObject("P").ReadUint32("usage"), 6u);

  // Taking 100 from 6 stops at 0 instead of wrapping to a huge unsigned count.
  usage.AddUsage("P", "T", "usage", -100);
  JSON::JIStream all = report(usage, 1).ReadObject("cumulativeUsage").ReadObject("").ReadObject("P");
  EXPECT_EQ(all.ReadUint32("usage"), 0u);
  usage.AddUsage("P", "T", "big", INT64_C(0xFFFFFFFF));
  usage.AddUsage("P", "T", "big", 7);
  all = report(usage, 1).ReadObject("cumulativeUsage").ReadObject("").ReadObject("P");
  // Adding 7 to the largest 32-bit value leaves it there; the 64-bit read would reveal a count
  // that had grown past it.
  EXPECT_EQ(all.ReadUint64("big"), 0xFFFFFFFFull);
}

TEST(UsageTest, SessionsAndTheirDurations) {
  QZ::Usage usage;
  usage.AddSession("P", "T");
  usage.AddSession("P", "T");
  usage.DelSession("P", "T", 2.4);
  // The figure is the peak of the period: two sessions were open before one ended, hence 2. The
  // next period begins with the one still open, hence 1.
  EXPECT_EQ(report(usage, QZ::Usage::kCurrentSessions).ReadObject("currentSessions").ReadObject("T").ReadUint32("P"),
            2u);
  EXPECT_EQ(report(usage, QZ::Usage::kCurrentSessions).ReadObject("currentSessions").ReadObject("T").ReadUint32("P"),
            1u);
  usage.DelSession("P", "T", 7.6);
  JSON::JIStream stats = counters(usage, QZ::Usage::kCurrentStats, "currentStats", "T", "P");
  // Durations come out as whole numbers: 2.4 gives 2 and 7.6 gives 8, with sum 10 and average 10 /
  // 2 = 5.
  EXPECT_EQ(stats.ReadUint32("min"), 2u);
  EXPECT_EQ(stats.ReadUint32("max"), 8u);
  EXPECT_EQ(stats.ReadUint32("sum"), 10u);
  EXPECT_EQ(stats.ReadUint32("avg"), 5u);
  // The previous report closed the period, so without new sessions the statistics are back at
  // zero.
  stats = counters(usage, QZ::Usage::kCurrentStats, "currentStats", "T", "P");
  EXPECT_EQ(stats.ReadUint32("max"), 0u);
  EXPECT_EQ(stats.ReadUint32("avg"), 0u);
  // More ends than opens (a session opened before accounting began) never
  // leave a huge count of open sessions.
  usage.DelSession("P", "T", 1.0);
  usage.DelSession("P", "T", 1.0);
  // Uses up the period in which one session was still open; the next report then starts from the
  // present count.
  report(usage, QZ::Usage::kCurrentSessions);
  EXPECT_EQ(report(usage, QZ::Usage::kCurrentSessions).ReadObject("currentSessions").ReadObject("T").ReadUint32("P"),
            0u);
}

}  // namespace

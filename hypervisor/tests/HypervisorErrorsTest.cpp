/*
 * Checks how the error list serves readers that each hold their own last-seen number: Serialize
 * takes it by reference, writes the records past it and moves it forward, so the list itself keeps
 * no reader state.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/monitoring/QZHypervisorErrors.h"

namespace {

JSON::JIStream serialize(const QZ::HypervisorErrors& errors, std::uint64_t& lastSeen) {
  JSON::JOStream out;
  errors.Serialize(out, lastSeen);
  return JSON::JIStream(out);
}

TEST(HypervisorErrorsTest, ReadersGetOnlyWhatIsNewAndTheListKeepsTheLatest1000) {
  QZ::HypervisorErrors errors;
  std::uint64_t seen = 0;
  JSON::JIStream fresh = serialize(errors, seen);
  // The key is written even when there is nothing to report, as an empty array.
  EXPECT_TRUE(fresh.Exist("errors"));
  EXPECT_TRUE(fresh.ReadObjects("errors").empty());
  EXPECT_EQ(fresh.ReadInt32("newErrors"), 0);

  // Five more than the bound: errors 1 to 5 drop out and 6 to 1005 remain, yet newErrors still
  // says 1005, so a reader can tell that it missed five.
  for (int i = 1; i <= 1005; ++i) errors.Add("error " + std::to_string(i));
  JSON::JIStream all = serialize(errors, seen);
  const auto records = all.ReadObjects("errors");
  ASSERT_EQ(records.size(), 1000u);
  EXPECT_EQ(records.front().ReadStringView("message").ToString(), "error 6");
  EXPECT_EQ(records.back().ReadStringView("message").ToString(), "error 1005");
  EXPECT_TRUE(records.back().Exist("sec"));
  EXPECT_TRUE(records.back().Exist("usec"));
  EXPECT_EQ(all.ReadInt32("newErrors"), 1005);
  EXPECT_EQ(seen, 1005u);

  errors.Add("later");
  JSON::JIStream next = serialize(errors, seen);
  ASSERT_EQ(next.ReadObjects("errors").size(), 1u);
  EXPECT_EQ(next.ReadInt32("newErrors"), 1);
  // The call before moved seen to 1006, so nothing is left to report.
  EXPECT_TRUE(serialize(errors, seen).ReadObjects("errors").empty());
}

TEST(HypervisorErrorsTest, ClearRestartsTheNumbering) {
  QZ::HypervisorErrors errors;
  errors.Add("a");
  errors.Add("b");
  std::uint64_t seen = 0;
  // Called only to move seen to 2; the result is dropped.
  serialize(errors, seen);
  errors.Clear();
  EXPECT_TRUE(errors.IsEmpty());
  errors.Add("c");
  std::uint64_t fromStart = 0;
  EXPECT_EQ(serialize(errors, fromStart).ReadObjects("errors").size(), 1u);
  // A reader that saw more than the list now holds gets nothing, and a
  // negative count, until the list passes it again.
  JSON::JIStream behind = serialize(errors, seen);
  EXPECT_TRUE(behind.ReadObjects("errors").empty());
  // "c" is number 1 after the clear while seen is still 2: 1 - 2 = -1.
  EXPECT_EQ(behind.ReadInt32("newErrors"), -1);
}

}  // namespace

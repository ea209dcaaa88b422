/*
 * Checks the event table against the compile-time traits and the emitter functions that have to
 * agree with it. Rows are reached by index, by key and by entry point, and all three ways must
 * lead to the same row. Signature mismatches on the sampled slots stop the build, while the
 * remaining disagreements show up as test failures.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "foundation/logging/QZEventCatalogue.h"
#include "foundation/logging/QZLoggerLib.h"

using namespace QZ;

namespace {

// The search resumes two characters after each hit, so "{}{}" counts as two and no brace is used
// twice.
std::size_t placeholders(const char* line) {
  std::size_t n = 0;
  for (const char* p = std::strstr(line, "{}"); p; p = std::strstr(p + 2, "{}")) ++n;
  return n;
}

// The general form has no definition, so a traits entry that is not a function returning void
// fails to compile.
template <class F>
struct Arity;
template <class... A>
struct Arity<void(A...)> {
  static constexpr std::size_t value = sizeof...(A);
};

// EventTraits needs a constant index, so the slots are expanded from an index sequence and joined
// with &&; one wrong slot makes the whole result false without naming it.
template <std::size_t... I>
bool aritiesMatch(std::index_sequence<I...>) {
  return ((Arity<typename EventTraits<I>::Function>::value == kEventCatalogue[I].fieldCount) && ...);
}

}  // namespace

TEST(EventCatalogue, RowsAreInSlotOrderWithUniqueNames) {
  std::set<std::string> keys, entries;
  for (std::size_t i = 0; i < kEventCount; ++i) {
    const EventInfo& e = kEventCatalogue[i];
    // Other tests index the table directly by slot number, which works only while position and
    // slot are equal.
    EXPECT_EQ(e.slot, static_cast<int>(i));
    EXPECT_EQ(std::string(e.key), std::string(e.provider) + ":" + e.event);
    // The second member of insert's result is false for a repeated key, so a duplicate fails at
    // its later row.
    EXPECT_TRUE(keys.insert(e.key).second) << e.key;
    EXPECT_TRUE(entries.insert(e.entryPoint).second) << e.entryPoint;
    // Addresses are compared, so a lookup must return the table's own row and not an equal copy.
    EXPECT_EQ(FindEventByKey(e.key), &e);
    EXPECT_EQ(FindEventByEntryPoint(e.entryPoint), &e);
  }
  EXPECT_EQ(FindEventByKey("rnwv_qz:nothing"), nullptr);
}

TEST(EventCatalogue, ProvidersFollowTheSlotRanges) {
  // Both bounds are inclusive and each range starts one past the end of the one before, so slots 0
  // to 101 are covered without a gap. An event added in the middle shifts every later range.
  struct Range {
    int first, last;
    const char* provider;
  } ranges[] = {{0, 50, "rnwv_qz"},          {51, 63, "rnwv_kvx"},   {64, 77, "rnwv_kvx_queuing"},
                {78, 79, "rnwv_kvx_graph"},  {80, 87, "rnwv_zivud"}, {88, 101, "rnwv_users"}};
  for (const Range& r : ranges)
    for (int i = r.first; i <= r.last; ++i) EXPECT_STREQ(kEventCatalogue[i].provider, r.provider) << i;
}

TEST(EventCatalogue, SignaturesMatchTheFieldLists) {
  EXPECT_TRUE(aritiesMatch(std::make_index_sequence<kEventCount>{}));
  static_assert(std::is_same_v<EventTraits<0>::Function, void(const char*)>);
  static_assert(std::is_same_v<EventTraits<29>::Function, void(const char*, const char*, unsigned long long, const char*)>);
  static_assert(std::is_same_v<EventTraits<47>::Function,
                               void(const char*, unsigned int, const char*, unsigned int, const char*)>);
  static_assert(std::is_same_v<EventTraits<51>::Function, void(const char*, const char*, const char*, double, int)>);
  static_assert(std::is_same_v<EventTraits<69>::Function, void(const char*, unsigned long long, int, const char*)>);
  static_assert(std::is_same_v<EventTraits<99>::Function, void(const char*, const char*, const char*, const char*,
                                                                float, const char*, const char*, const char*)>);
  static_assert(std::is_same_v<EventTraits<100>::Function,
                               void(const char*, const char*, bool, const char*, int, const char*)>);
  // Ties the declared emitter to its traits, so changing the parameters of one alone breaks the
  // build.
  static_assert(std::is_same_v<decltype(&LoggerLib::usrTraceEndWarning_v2), EventTraits<101>::Function*>);
}

TEST(EventCatalogue, LineTextsHaveOnePlaceholderPerWrittenField) {
  for (const EventInfo& e : kEventCatalogue) {
    std::size_t written = 0;
    // A Length field is an argument but not a text of its own, so it gets no placeholder: a row of
    // four fields with one Length needs three "{}".
    for (std::size_t f = 0; f < e.fieldCount; ++f)
      if (e.fields[f].type != EventFieldType::Length) ++written;
    EXPECT_EQ(placeholders(e.line), written) << e.key;
  }
  EXPECT_EQ(kEventCatalogue[69].fieldCount, 4u);
  EXPECT_EQ(kEventCatalogue[69].fields[0].type, EventFieldType::Bytes);
  EXPECT_STREQ(kEventCatalogue[51].fields[0].name, "class");
}

// Slots are fixed numbers here, and the entry point names at the end pin three of them to known
// events, so a shifted table is noticed even if the levels happen to agree.
TEST(EventCatalogue, LevelsOfSampleEvents) {
  struct Case {
    int slot;
    LogLevel level;
  } cases[] = {{0, LogLevel::Info},      {10, LogLevel::Warning},  {21, LogLevel::Error},  {23, LogLevel::Error},
               {30, LogLevel::Warning},  {37, LogLevel::Debug},    {50, LogLevel::Warning}, {51, LogLevel::Debug},
               {57, LogLevel::Critical}, {63, LogLevel::Warning},  {88, LogLevel::Critical}, {92, LogLevel::Debug},
               {100, LogLevel::Info},    {101, LogLevel::Warning}};
  for (const Case& c : cases) EXPECT_EQ(kEventCatalogue[c.slot].level, c.level) << c.slot;
  EXPECT_STREQ(kEventCatalogue[51].entryPoint, "kvxProfiler");
  EXPECT_STREQ(kEventCatalogue[99].entryPoint, "rnwvMetricInfo_v1");
  EXPECT_STREQ(kEventCatalogue[101].entryPoint, "usrTraceEndWarning_v2");
}

/*
 * Checks the value rules of ChannelUid, a node uid paired with an int id and written as uid, slash
 * and id. Values are built from fields, text, a criterion or the id generator, then their fields
 * and text are read back. Text that cannot be read falls back to the undefined uid or to the id
 * 1234567890, and comparison goes by the fields, not by the stored text.
 */
#include "runtime/channels/QZChannelUid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"

namespace {

using QZ::ChannelUid;
using QZ::Cuid;
using QZ::NodeUid;
using QZ::StringView;

const char kUid[] = "cabcdefgh0001host12345678";  // 25 characters

NodeUid uidOf(const char* text) { return NodeUid(Cuid(StringView(text))); }

}  // namespace

TEST(ChannelUid, TextIsUidSlashIdAndParsesBack) {
  NodeUid u = uidOf(kUid);
  // The last two ids are both ten characters long, so their text has 25 + 1 + 10 = 36 characters,
  // the longest that still parses.
  for (int id : {42, -3, 0, 2147483647, -999999999}) {
    ChannelUid c(u, id);
    std::string expected = std::string(kUid) + "/" + std::to_string(id);
    EXPECT_EQ(c.GetStringView().ToString(), expected);
    EXPECT_EQ(c.ToString(), expected);
    ChannelUid parsed{StringView(expected)};
    EXPECT_EQ(parsed, c);
    EXPECT_EQ(parsed.GetInitiator(), u);
    EXPECT_EQ(parsed.GetCriterionUniqueId(), id);
    EXPECT_EQ(parsed.GetStringView(), c.GetStringView());
  }
}

TEST(ChannelUid, ParsingIsLenient) {
  const std::string u = kUid;
  struct Case {
    std::string text;
    bool definedInitiator;
    // 1234567890 is also the id of ChannelUid::undefined, so a row that expects it mostly says
    // that no id could be read.
    int id;
  } cases[] = {
      {u, true, 1234567890},                       // uid alone
      {u + "/", true, 1234567890},                 // separator, no digits
      {u + "/12abc", true, 12},                    // stops at the first non-digit
      {u + "x7", true, 7},                         // separator not examined
      {u + "/-8", true, -8},
      {u + "/+8", true, 1234567890},               // no "+" sign
      {u + "/ 8", true, 1234567890},               // no leading blanks
      {u + "/abc", true, 1234567890},
      {u + "/2147483648", true, 1234567890},       // does not fit in 32 bits
      {u + "/9999999999", true, 1234567890},       // 36 characters, too big
      {u + "/-999999999", true, -999999999},
      {u + "/-1000000000", false, 1234567890},     // 37 characters: beyond the text form
      {u + "/12345678901", false, 1234567890},     // 37 characters
      {u.substr(0, 24), false, 1234567890},        // too short
      {"", false, 1234567890},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ChannelUid parsed{StringView(c.text)};
    EXPECT_EQ(parsed.GetCriterionUniqueId(), c.id);
    // An unreadable id leaves a good uid in place, but a text under 25 or over 36 characters loses
    // both parts.
    if (c.definedInitiator) {
      EXPECT_EQ(parsed.GetInitiator(), uidOf(kUid));
    } else {
      EXPECT_TRUE(parsed.GetInitiator() == NodeUid::undefined);
    }
    // The text is always recomputed from the fields.
    std::string initiatorText = c.definedInitiator ? u : std::string("cUndefNodeUidUndefNodeUid");
    EXPECT_EQ(parsed.GetStringView().ToString(), initiatorText + "/" + std::to_string(c.id));
  }
}

TEST(ChannelUid, UndefinedHasEmptyTextYetEqualsParsedEmptyText) {
  EXPECT_EQ(ChannelUid::undefined.GetStringView().Size(), 0u);
  EXPECT_EQ(ChannelUid::undefined.GetCriterionUniqueId(), 1234567890);
  EXPECT_EQ(ChannelUid::undefined.ToString(), "cUndefNodeUidUndefNodeUid/1234567890");
  ChannelUid empty{StringView("")};
  // One side has an empty text and the other 36 characters, so an equality that compared texts
  // would fail here.
  EXPECT_EQ(empty, ChannelUid::undefined);
  EXPECT_EQ(empty.GetStringView().ToString(), "cUndefNodeUidUndefNodeUid/1234567890");
}

TEST(ChannelUid, CriterionAndGeneratedIds) {
  NodeUid u;
  QZ::Criterion criterion = QZ::Criterion::OnlyMyHypervisor();
  ChannelUid fromCriterion(u, criterion);
  EXPECT_EQ(fromCriterion.GetCriterionUniqueId(), QZ::Constraint::UniqueId(criterion));
  EXPECT_EQ(fromCriterion.GetInitiator(), u);

  // Generated ids come from the criterion counter: never reused by a criterion.
  ChannelUid a(u, ChannelUid::generate{});
  // Must be made between a and b: its id has to fall strictly between theirs, which separate
  // counters would not guarantee.
  QZ::Criterion next;
  ChannelUid b(u, ChannelUid::generate{});
  EXPECT_LT(a.GetCriterionUniqueId(), QZ::Constraint::UniqueId(next));
  EXPECT_LT(QZ::Constraint::UniqueId(next), b.GetCriterionUniqueId());
  EXPECT_NE(a, b);
}

TEST(ChannelUid, OrdersByInitiatorThenUniqueId) {
  NodeUid low = uidOf("caaaaaaaa0000host00000000");
  NodeUid high = uidOf("cbbbbbbbb0000host00000000");
  // Already in the expected order. (low, 99) stands before (high, -100) because the initiator
  // decides first and ids count only between equal initiators.
  std::vector<ChannelUid> sorted = {ChannelUid(low, -5), ChannelUid(low, 1), ChannelUid(low, 99),
                                    ChannelUid(high, -100), ChannelUid(high, 0)};
  std::vector<ChannelUid> shuffled = {sorted[3], sorted[1], sorted[4], sorted[0], sorted[2]};
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, sorted);
  EXPECT_FALSE(ChannelUid(low, 1) < ChannelUid(low, 1));
  EXPECT_NE(ChannelUid(low, 1), ChannelUid(high, 1));
  // The text takes no part: a value equals its own parsed, recomputed form.
  EXPECT_FALSE(ChannelUid::undefined < ChannelUid(StringView("")));
  EXPECT_FALSE(ChannelUid(StringView("")) < ChannelUid::undefined);
}

TEST(ChannelUid, CopiesAndMovesKeepEveryField) {
  ChannelUid a(uidOf(kUid), 7);
  ChannelUid copy = a;
  ChannelUid moved = std::move(copy);
  EXPECT_EQ(moved, a);
  // Equality skips the text, so the text needs a check of its own.
  EXPECT_EQ(moved.GetStringView(), a.GetStringView());
  // Starts with an empty text, so an assignment that copied only the uid and the id would show
  // below.
  ChannelUid assigned = ChannelUid::undefined;
  assigned = moved;
  EXPECT_EQ(assigned.GetStringView().ToString(), std::string(kUid) + "/7");
}

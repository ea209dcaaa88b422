/*
 * Runs trace spans against a recording log table and checks which events they raise, in what order
 * and with which values. The fixture switches logging on; a span then raises its start when built
 * and its end on an explicit call or at destruction. Take hands over the events recorded since the
 * previous Take, each as a slot number and a list of texts. Ids in the events are compared with
 * ids read from the live span, so they are copied before the span goes out of scope.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/tracing/QZProcessTrace.h"
#include "foundation/tracing/QZSelectTrace.h"
#include "foundation/tracing/QZTrace.h"
#include "foundation/tests/QZRecordingLogContext.h"

using namespace QZ;
using QZ::testing::RecordedEvent;
using QZ::testing::RecordingScope;
using Values = std::vector<std::string>;

namespace {

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogProvider(LogProvider::EventLibrary); }
  void TearDown() override { SetLogProvider(LogProvider::Off); }
  std::vector<RecordedEvent> Take() { return scope_.table->Take(); }
  // Copies the characters, so the text outlives the span it came from.
  static std::string Id(const TraceId& id) { return id.data(); }

  // As a member it is built before SetUp and destroyed after TearDown, so logging is on only while
  // the recording table stands.
  RecordingScope scope_;
};

}  // namespace

TEST_F(TraceTest, RootSpanStartsAndEndsOnce) {
  std::string id;
  {
    // The third argument shows up as the text "async" in both the start and the end event.
    Trace span("prov", "work", true);
    id = Id(span.GetCurrentTraceId());
    EXPECT_EQ(id.size(), 25u);
    EXPECT_EQ(span.GetParentTraceId(), TraceId::empty);
  }
  const auto events = Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].slot, 93);
  // The order is provider, name, async mark, own id, parent id, previous id, tags; a root span
  // leaves the last three empty.
  EXPECT_EQ(events[0].values, (Values{"prov", "work", "async", id, "", "", ""}));
  // An end with rc 0 is expected in slot 100, while the ends with rc 3 and 4 in the other tests
  // land in 101.
  EXPECT_EQ(events[1].slot, 100);
  EXPECT_EQ(events[1].values, (Values{"prov", "work", "async", id, "0", ""}));
}

TEST_F(TraceTest, ExplicitEndsAreRaisedEachTime) {
  {
    Trace span("prov", "work");
    span.End(3);
    // Unlike the selection and process spans, a second End here raises a second event; having
    // ended only silences the destructor.
    span.End(3);
  }
  const auto events = Take();
  ASSERT_EQ(events.size(), 3u);  // start, two ends, nothing at destruction
  EXPECT_EQ(events[1].slot, 101);
  EXPECT_EQ(events[1].values[4], "3");
  EXPECT_EQ(events[2].slot, 101);
}

TEST_F(TraceTest, SpanEventsUseTheirOwnEventName) {
  JSON::JOStream tags;
  tags.Add("k", 1);
  Trace span("prov", "work");
  const std::string id = Id(span.GetCurrentTraceId());
  span.Critical("c", "m1");
  span.Error("e", "m2", tags);
  span.Warning("w", "m3");
  span.Info("i", "m4");
  span.Debug("d", "m5");
  span.End(0, tags);
  auto events = Take();
  // One start, five messages and one end; the span is still alive, so its destructor has added
  // nothing.
  ASSERT_EQ(events.size(), 7u);
  const int slots[] = {94, 95, 96, 97, 98};
  const char* names[] = {"c", "e", "w", "i", "d"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(events[1 + i].slot, slots[i]);
    EXPECT_EQ(events[1 + i].values[0], "prov");
    // Value 1 is the name given to the message, not the span's own name "work".
    EXPECT_EQ(events[1 + i].values[1], names[i]);
    EXPECT_EQ(events[1 + i].values[2], id);
    // Index 0 is the start, so message i sits at 1 + i; only Error, at i = 1, was given tags.
    EXPECT_EQ(events[1 + i].values[4], i == 1 ? tags.ToString() : "");
  }
  EXPECT_EQ(events[6].values[5], tags.ToString());
}

TEST_F(TraceTest, ChildrenRunUnderTheirParent) {
  Trace parent("prov", "parent");
  Trace child = parent.Child("prov2", "child", true);
  EXPECT_EQ(child.GetParentTraceId(), parent.GetCurrentTraceId());
  EXPECT_NE(child.GetCurrentTraceId(), parent.GetCurrentTraceId());
  // A child of no context is a root span: its parent id stays empty.
  Trace root = Trace::Child(TraceContext::none, "prov", "root");
  EXPECT_EQ(root.GetParentTraceId(), TraceId::empty);
  TraceContext verbose(true);
  Trace underVerbose = Trace::Child(verbose, "prov", "v");
  EXPECT_TRUE(TraceContextImpl::GetVerboseMode(underVerbose.GetTraceContext()));
  EXPECT_EQ(underVerbose.GetParentTraceId(), TraceContextImpl::GetTraceId(verbose));
  // The verbose flag travels from context to child to grandchild, though each has an id of its
  // own.
  EXPECT_TRUE(TraceContextImpl::GetVerboseMode(underVerbose.Child("p", "grandchild").GetTraceContext()));
  const auto events = Take();
  // Index 0 is the parent's start and index 1 the child's; the later spans add events that are not
  // counted here.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1].values, (Values{"prov2", "child", "async", Id(child.GetCurrentTraceId()),
                                      Id(parent.GetCurrentTraceId()), "", ""}));
}

TEST_F(TraceTest, NextEndsTheSpanAndFollowsIt) {
  TraceContext verbose(true);
  Trace span = Trace::Child(verbose, "prov", "first", true);
  const TraceId first = span.GetCurrentTraceId();
  JSON::JOStream startTags, endTags;
  startTags.Add("s", 1);
  endTags.Add("e", 2);
  // Drops the start of "first", so that the next Take holds only what Next raises.
  Take();
  // Ends the current span with rc 4 and endTags, then starts the new one with startTags; the same
  // object now stands for the new span.
  span.Next("prov", "second", startTags, 4, endTags);
  EXPECT_NE(span.GetCurrentTraceId(), first);
  // Neither the parent nor the verbose flag carries over; the previous id is the only link back to
  // the first span.
  EXPECT_EQ(span.GetParentTraceId(), TraceId::empty);
  EXPECT_FALSE(TraceContextImpl::GetVerboseMode(span.GetTraceContext()));
  auto events = Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].slot, 101);
  EXPECT_EQ(events[0].values, (Values{"prov", "first", "async", Id(first), "4", endTags.ToString()}));
  EXPECT_EQ(events[1].slot, 93);
  // The parent id at index 4 is empty and the ended span's id stands at index 5 as the previous
  // id. The async mark is kept.
  EXPECT_EQ(events[1].values,
            (Values{"prov", "second", "async", Id(span.GetCurrentTraceId()), "", Id(first), startTags.ToString()}));
  span.Next("prov", "third");
  events = Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].slot, 100);
  EXPECT_EQ(events[0].values[1], "second");
}

TEST_F(TraceTest, AssigningASpanEndsTheOneHeldBefore) {
  Trace a("prov", "a");
  Trace b("prov", "b");
  const std::string idA = Id(a.GetCurrentTraceId());
  const std::string idB = Id(b.GetCurrentTraceId());
  // Discards both starts, leaving the record empty for the assignment.
  Take();
  // The span held by a ends here, and a takes over the identity of b. The span from b does not
  // end, so only one event follows.
  a = std::move(b);
  auto events = Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].slot, 100);
  EXPECT_EQ(events[0].values[3], idA);
  EXPECT_EQ(Id(a.GetCurrentTraceId()), idB);
}

TEST_F(TraceTest, SelectionSpan) {
  TraceContext parent;
  std::string id;
  {
    SelectTrace span(parent, "pool", "uniq");
    id = Id(span.GetCurrentTraceId());
    span.SelectPending();
    span.SelectResolved("h:1", 2);
    span.SelectUnresolved("busy");
    span.SelectRefused("h:2", "full");
    span.SelectAccepted("h:3");
    span.End(5);
  }
  const auto events = Take();
  // One start, five selection events and one end: after End(5) the destructor's End(0) adds
  // nothing.
  ASSERT_EQ(events.size(), 7u);
  const std::string parentId = TraceContextImpl::GetData(parent);
  EXPECT_EQ(events[0].slot, 34);
  // A selection span has no previous id, so the third value is empty.
  EXPECT_EQ(events[0].values, (Values{id, parentId, "", "pool", "uniq"}));
  EXPECT_EQ(events[1].slot, 36);
  EXPECT_EQ(events[1].values, (Values{id, "pool", "uniq"}));
  EXPECT_EQ(events[2].slot, 35);
  EXPECT_EQ(events[2].values, (Values{id, "pool", "uniq", "h:1", "2"}));
  EXPECT_EQ(events[3].slot, 39);
  EXPECT_EQ(events[4].slot, 37);
  // Refused and accepted take another route through the log than the other events, yet are
  // recorded alike, with the span's own id first.
  EXPECT_EQ(events[4].values, (Values{id, "pool", "uniq", "h:2", "full"}));
  EXPECT_EQ(events[5].slot, 38);
  EXPECT_EQ(events[5].values, (Values{id, "pool", "uniq", "h:3"}));
  EXPECT_EQ(events[6].slot, 40);  // exactly one end, with its rc
  EXPECT_EQ(events[6].values, (Values{id, "5"}));
  { SelectTrace rootSpan("pool", "uniq"); }
  const auto more = Take();
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].values[1], "");
  // A span nobody ended gets its end from the destructor, with rc 0.
  EXPECT_EQ(more[1].values[1], "0");
}

TEST_F(TraceTest, ProcessSpan) {
  std::string id;
  {
    auto span = std::make_shared<ProcessTrace>(TraceContext::none, "/bin/tool", 4242, "/tmp/out", 8, 1);
    id = Id(span->GetCurrentTraceId());
    span->End(-2);
    // Only the first End counts, so -3 is never recorded and the destructor stays silent too.
    span->End(-3);
  }
  const auto events = Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].slot, 41);
  EXPECT_EQ(events[0].values, (Values{id, "", "", "/bin/tool", "4242", "/tmp/out", "8", "1"}));
  EXPECT_EQ(events[1].slot, 42);
  EXPECT_EQ(events[1].values, (Values{id, "-2", "4242"}));
  { ProcessTrace unended("/bin/x", 7, "", 0, 0); }
  const auto more = Take();
  ASSERT_EQ(more.size(), 2u);
  // The span is gone and its id was not saved, so the id comes from its start event.
  EXPECT_EQ(more[1].values, (Values{more[0].values[0], "0", "7"}));
}

TEST_F(TraceTest, SpansRaiseNothingWithLoggingOff) {
  // Undoes what SetUp switched on, before any span is built.
  SetLogProvider(LogProvider::Off);
  {
    Trace span("prov", "work");
    Trace child = span.Child("p", "c");
    span.Info("i", "m");
    span.Next("p", "n", 2);
    EXPECT_EQ(span.GetParentTraceId(), TraceId::empty);
    Trace moved = std::move(span);
    SelectTrace select("pool", "u");
    select.End(1);
    ProcessTrace process("x", 1, "", 0, 0);
    // Ids are still generated with logging off; only the events are left out.
    EXPECT_NE(TraceContextImpl::GetTraceId(moved.GetTraceContext()), TraceId::empty);
  }
  // Checked after the block closes, so that the ends raised by destructors are covered as well.
  EXPECT_TRUE(Take().empty());
}

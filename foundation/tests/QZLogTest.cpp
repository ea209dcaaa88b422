/*
 * Checks the typed calls of Log, Metric, Trace and TraceImpl against the raw events they raise:
 * which slot is reached, with which arguments, and how texts are cleaned, masked or given a span.
 * The fixture installs a recording table and turns the provider on, since with the provider off
 * these calls stop before the table. A case runs one call, takes the recorded events out of the
 * table and compares them as text in argument order. Taking empties the table, so each case counts
 * just its own events.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/ids/QZHypervisorIdentifier.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/tracing/QZTrace.h"
#include "foundation/tracing/QZTraceContext.h"
#include "foundation/tests/QZRecordingLogContext.h"

using namespace QZ;
using QZ::testing::RecordedEvent;
using QZ::testing::RecordingScope;
using Values = std::vector<std::string>;

namespace {

// A recording table as the default context and a provider that is not off.
class LogTest : public ::testing::Test {
 protected:
  // Runs after `scope_` has installed its table. TearDown runs before `scope_` is destroyed, so
  // the provider is off again by the time the table goes.
  void SetUp() override { SetLogProvider(LogProvider::EventLibrary); }
  void TearDown() override { SetLogProvider(LogProvider::Off); }
  std::vector<RecordedEvent> Take() { return scope_.table->Take(); }
  // The one event raised by `call`.
  RecordedEvent One(const std::function<void()>& call) {
    call();
    auto events = Take();
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_EQ(events.size(), 1u);
    // Slot -1 matches no expected slot, so a missing event fails the comparison instead of reading
    // an empty vector.
    return events.empty() ? RecordedEvent{-1, {}} : events[0];
  }

  // Kept as a member so that every test starts with a table of its own.
  RecordingScope scope_;
};

}  // namespace

TEST(Sanitize, LineBreaksBecomeOneBlank) {
  // Every '\r' is dropped and every '\n' becomes one blank. So "\r\n" gives one blank, "\n\n"
  // gives two, and "\r\r" disappears completely.
  struct Case {
    std::string in, out;
  } cases[] = {{"a\r\nb\nc", "a b c"}, {"\r\r", ""}, {"x\n\r", "x "}, {"\n\n", "  "}, {"plain", "plain"}, {"", ""}};
  // Taken by value because sanitize changes its argument in place.
  for (Case c : cases) {
    sanitize(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

TEST_F(LogTest, ProviderOffRaisesNothing) {
  SetLogProvider(LogProvider::Off);
  const std::string text = "x";
  Log::Error(text);
  Log::NodeCreation(text, 1, text);
  Log::info("p", "e", "m");
  Metric::info("p", "c", "s", "n", 1.0f, "u", "per");
  Log::Subscribe(TraceContext(), text);
  Log::SelectRequest(text, text, nullptr);
  TraceImpl::end("p", "e", false, "", 3);
  {
    // The inner block ends the span before the events are taken, so an end event raised by its
    // destructor would be noticed too.
    Trace span("p", "e");
    span.Info("i", "m");
    // A span still gets a real trace id with logging off, so its context can be handed on.
    EXPECT_NE(TraceContextImpl::GetTraceId(span.GetTraceContext()), TraceId::empty);
  }
  EXPECT_TRUE(Take().empty());
}

TEST_F(LogTest, HypervisorProviderStillComputesEvents) {
  SetLogProvider(LogProvider::Hypervisor);
  Log::Error("x");
  EXPECT_EQ(Take().size(), 1u);  // the calls go on; only a context decides to drop
}

TEST_F(LogTest, FrameworkEventsReachTheirSlots) {
  const std::string t = "t";
  // Pairs a typed call with its slot and the arguments as text. The node index -1 becomes
  // 18446744073709551615, that is 2^64 - 1, because slot 29 takes it as an unsigned 64-bit number.
  // The trailing empty text in the Log, Metric and TraceImpl rows is the place of the tags, which
  // are not given here. Session responses use a slot per login kind: 15 for Transient, 17 for
  // Cookie and 18 for Password.
  struct Case {
    std::function<void()> call;
    int slot;
    Values values;
  } cases[] = {
      {[&] { Log::HypervisorInfoAdd(t); }, 0, {"t"}},
      {[&] { Log::HypervisorInfoRemove(t); }, 1, {"t"}},
      {[&] { Log::HypervisorCommand(t); }, 2, {"t"}},
      {[&] { Log::HypervisorCreation(t, 77); }, 3, {"t", "77"}},
      {[&] { Log::HypervisorDestruction(t); }, 4, {"t"}},
      {[&] { Log::HypervisorFreeze(t); }, 5, {"t"}},
      {[&] { Log::HypervisorUnfreeze(t); }, 6, {"t"}},
      {[&] { Log::StoreCreation("store"); }, 7, {"store"}},
      {[&] { Log::AuthenticationRequest(t); }, 8, {"t"}},
      {[&] { Log::AuthenticationSucceeded(t); }, 9, {"t"}},
      {[&] { Log::AuthenticationRejected(t); }, 10, {"t"}},
      {[&] { Log::CASSessionResponse(Log::Transient, -1, 200); }, 15, {"-1", "200"}},
      {[&] { Log::CASSessionResponse(Log::Cookie, 0, 302); }, 17, {"0", "302"}},
      {[&] { Log::CASSessionResponse(Log::Password, 7, 401); }, 18, {"7", "401"}},
      {[&] { Log::AuthRequestUrlFromRegistry("ten", "svc"); }, 19, {"ten", "svc"}},
      {[&] { Log::AuthUrlRetrievedFromRegistry("ten", "svc", "https://cas"); }, 20, {"ten", "svc", "https://cas"}},
      {[&] { Log::AuthErrorFromRegistry("ten", "svc", 503, "down"); }, 21, {"ten", "svc", "503", "down"}},
      {[&] { Log::AuthNoResponseFromRegistry("ten", "svc", 28); }, 22, {"ten", "svc", "28"}},
      {[&] { Log::Error(t); }, 23, {"t"}},
      {[&] { Log::NodeAutoscaled(t, 4); }, 24, {"t", "4"}},
      {[&] { Log::NodeCreation(t, 5, "uid"); }, 25, {"t", "5", "uid"}},
      {[&] { Log::NodeDestruction(t, 6); }, 26, {"t", "6"}},
      {[&] { Log::SelectRequest("p", "42", nullptr); }, 27, {"p", "42"}},
      {[&] { Log::SelectPending("p", "42", nullptr); }, 28, {"p", "42"}},
      {[&] { Log::SelectResolved("p", "42", -1, "h:1", nullptr); }, 29, {"p", "42", "18446744073709551615", "h:1"}},
      {[&] { Log::SelectResolved("p", "42", 3, "h:1", nullptr); }, 29, {"p", "42", "3", "h:1"}},
      {[&] { Log::SelectUnresolved("p", "42", "none left", nullptr); }, 30, {"p", "42", "none left"}},
      {[&] { Log::CloseIdRequest("p", "u"); }, 31, {"p", "u"}},
      {[&] { Log::CloseIdForward("p", "u"); }, 32, {"p", "u"}},
      {[&] { Log::CloseIdResolved("p", "u", 1); }, 33, {"p", "u", "1"}},
      {[&] { Log::ProcessConnection("u\nv"); }, 43, {"u\nv"}},  // not a free text: unchanged here
      {[&] { Log::ProcessDisconnection("u"); }, 44, {"u"}},
      {[&] { Log::info("prov", "ev", "msg"); }, 91, {"prov", "ev", "msg", ""}},
      {[&] { Log::critical("prov", "ev", "msg"); }, 88, {"prov", "ev", "msg", ""}},
      {[&] { Log::error("prov", "ev", "msg"); }, 89, {"prov", "ev", "msg", ""}},
      {[&] { Log::warning("prov", "ev", "msg"); }, 90, {"prov", "ev", "msg", ""}},
      {[&] { Log::debug("prov", "ev", "msg"); }, 92, {"prov", "ev", "msg", ""}},
      {[&] { Metric::info("prov", "cat", "set", "name", 0.5f, "ms", "1m"); },
       99,
       {"prov", "cat", "set", "name", "0.5", "ms", "1m", ""}},
      {[&] { TraceImpl::end("prov", "ev", true, "id", 0); }, 100, {"prov", "ev", "async", "id", "0", ""}},
      {[&] { TraceImpl::end("prov", "ev", false, "id", 5); }, 101, {"prov", "ev", "sync", "id", "5", ""}},
      {[&] { TraceImpl::start("prov", "ev", false, "id", "par", "prev"); },
       93,
       {"prov", "ev", "sync", "id", "par", "prev", ""}},
      {[&] { TraceImpl::warning("prov", "ev", "id", "m"); }, 96, {"prov", "ev", "id", "m", ""}},
  };
  for (const Case& c : cases) {
    // Goes through One, so a call that raised two events would fail even if the first one matched.
    const RecordedEvent e = One(c.call);
    EXPECT_EQ(e.slot, c.slot);
    EXPECT_EQ(e.values, c.values) << "slot " << c.slot;
  }
}

TEST_F(LogTest, FreeTextsAreCleanedOnACopy) {
  const std::string text = "a\r\nb\nc";
  EXPECT_EQ(One([&] { Log::Error(text); }).values, Values{"a b c"});
  // Cleaning must work on a copy, as the caller's string is passed by const reference and may be
  // used again.
  EXPECT_EQ(text, "a\r\nb\nc");
  // The text of a node creation is cleaned, its uid is not.
  EXPECT_EQ(One([&] { Log::NodeCreation(text, 1, "u\nid"); }).values, (Values{"a b c", "1", "u\nid"}));
  EXPECT_EQ(One([&] { Log::HypervisorCreation("x\ny", 2); }).values, (Values{"x y", "2"}));
  // The line break at the end leaves a blank behind; the text is not trimmed.
  EXPECT_EQ(One([&] { Log::StoreCreation("s\r\n"); }).values, Values{"s "});
}

TEST_F(LogTest, LoginSecretsStayMasked) {
  // Each login kind has its own request slot. The key is replaced by "**" for three kinds; for
  // Password it passes through, and here it holds a user name.
  struct Case {
    Log::LoginByType kind;
    int slot;
    const char* key;
  } cases[] = {{Log::Transient, 11, "**"}, {Log::Secret, 12, "**"}, {Log::Cookie, 13, "**"}, {Log::Password, 14, "alice"}};
  for (const Case& c : cases) {
    const RecordedEvent e = One([&] { Log::CASSessionRequest(c.kind, "https://cas/", c.kind == Log::Password ? "alice" : "TGT-secret-cas", "svc"); });
    EXPECT_EQ(e.slot, c.slot);
    EXPECT_EQ(e.values, (Values{"https://cas/", c.key, "svc"}));
  }
  // Values outside the four kinds raise no event at all, for the request and for the response,
  // instead of reaching a neighbouring slot.
  Log::CASSessionRequest(static_cast<Log::LoginByType>(4), "u", "k", "r");
  Log::CASSessionResponse(static_cast<Log::LoginByType>(-1), 0, 0);
  EXPECT_TRUE(Take().empty());
}

TEST_F(LogTest, SelectionsWithASpanBecomeSpanEvents) {
  Trace span("myprov", "selecting");
  const std::string id = TraceContextImpl::GetData(span.GetTraceContext());
  // Throws away what creating the span recorded, so that One finds exactly one event per case.
  Take();
  // With a span, the selection calls leave their own slots 27 to 30 and become events of that
  // span, under its provider name and id, with the arguments written into one message. The
  // unresolved selection goes to the warning slot 96, the others to 97. The node index stays
  // signed here, so -1 is shown as -1 and not as 2^64 - 1.
  struct Case {
    std::function<void()> call;
    int slot;
    const char* event;
    const char* message;
  } cases[] = {
      {[&] { Log::SelectRequest("p", "42", &span); }, 97, "select_request_v2", "pool: p, id: 42"},
      {[&] { Log::SelectPending("p", "42", &span); }, 97, "select_pending_v2", "pool: p, id: 42"},
      {[&] { Log::SelectResolved("p", "42", -1, "h:9", &span); },
       97,
       "select_resolved_v3",
       "pool: p, id: 42, node_index: -1, hypervisor_identifier: h:9"},
      {[&] { Log::SelectUnresolved("p", "42", "busy", &span); }, 96, "select_unresolved_v2", "pool: p, id: 42, reason: busy"},
  };
  for (const Case& c : cases) {
    const RecordedEvent e = One(c.call);
    EXPECT_EQ(e.slot, c.slot);
    EXPECT_EQ(e.values, (Values{"myprov", c.event, id, c.message, ""}));
  }
}

TEST_F(LogTest, SubscriptionsCarryANewSpanUnderTheContext) {
  TraceContext context;
  const std::string parent = TraceContextImpl::GetData(context);
  const RecordedEvent a = One([&] { Log::Subscribe(context, "po\nol"); });
  const RecordedEvent b = One([&] { Log::Unsubscribe(TraceContext::none, "pool"); });
  EXPECT_EQ(a.slot, 45);
  EXPECT_EQ(b.slot, 46);
  ASSERT_EQ(a.values.size(), 4u);
  // The first argument is the id of a span made for this call: 25 characters long and different
  // for each subscription.
  EXPECT_EQ(a.values[0].size(), 25u);
  EXPECT_NE(a.values[0], b.values[0]);
  // The given context is the parent of the new span. With TraceContext::none the parent is an
  // empty text, as the second event shows.
  EXPECT_EQ(a.values[1], parent);
  EXPECT_EQ(a.values[2], "");
  // The pool name is cleaned like a free text, its line break becoming a blank.
  EXPECT_EQ(a.values[3], "po ol");
  EXPECT_EQ(b.values[1], "");
  // Accepting and refusing create no span: the given context itself comes first, followed by the
  // plain arguments.
  EXPECT_EQ(One([&] { Log::SelectRefused(context, "p", "u", "h:1", "why"); }).values,
            (Values{parent, "p", "u", "h:1", "why"}));
  EXPECT_EQ(One([&] { Log::SelectAccepted(TraceContext::none, "p", "u", "h:1"); }).values, (Values{"", "p", "u", "h:1"}));
}

TEST_F(LogTest, HypervisorLinksCarryBothEnds) {
  // The second port is 2^32 - 1, the largest 32-bit value. It would come out as -1 if it were
  // handled as a signed number on the way.
  const HypervisorIdentifier from("alpha", 7000, NodeUid()), to("beta", 4294967295u, NodeUid());
  struct Case {
    // A plain function pointer is enough, as the four link calls share one signature.
    void (*call)(const HypervisorIdentifier&, const HypervisorIdentifier&);
    int slot;
  } cases[] = {{&Log::HypervisorLinkRequest, 47},
               {&Log::HypervisorLinkRepairRequest, 48},
               {&Log::HypervisorLinkSucceeded, 49},
               {&Log::HypervisorLinkFailed, 50}};
  for (const Case& c : cases) {
    const RecordedEvent e = One([&] { c.call(from, to); });
    EXPECT_EQ(e.slot, c.slot);
    // Host and port of both ends, then the target once more as "host:port". The order matters:
    // swapping the two ends would still look plausible in a log.
    EXPECT_EQ(e.values, (Values{"alpha", "7000", "beta", "4294967295", "beta:4294967295"}));
  }
}

TEST_F(LogTest, TagsTravelAsCompactJson) {
  JSON::JOStream tags;
  tags.Add("b", 2);
  tags.Add("a", "x\ny");
  // The expected text comes from the same stream, so the test asks for the tags to be passed on
  // unchanged and does not fix the JSON layout.
  const std::string json = tags.ToString();
  EXPECT_EQ(One([&] { Log::warning("p", "e", "m", tags); }).values, (Values{"p", "e", "m", json}));
  // The tags are the last argument: position 7 for a metric and position 5 for the end of a span.
  EXPECT_EQ(One([&] { Metric::info("p", "c", "s", "n", 2.0f, "u", "per", tags); }).values[7], json);
  EXPECT_EQ(One([&] { TraceImpl::info("p", "e", "id", "m", tags); }).values, (Values{"p", "e", "id", "m", json}));
  EXPECT_EQ(One([&] { TraceImpl::end("p", "e", false, "id", 0, tags); }).values[5], json);
  // The tag value "x\ny" contains a line break, which JSON writes as an escape, so the tags can't
  // split a log line.
  EXPECT_EQ(json.find('\n'), std::string::npos);
}

TEST_F(LogTest, FlushAndFinishReachTheContext) {
  // With a provider chosen, the call is passed on to the table of the default context.
  Log::Flush();
  EXPECT_EQ(scope_.table->flushes.load(), 1);
  SetLogProvider(LogProvider::Off);
  Log::Flush();  // off: nothing
  // The count stays at 1 although the table is still installed, so it is the provider that stops
  // the second call.
  EXPECT_EQ(scope_.table->flushes.load(), 1);
}

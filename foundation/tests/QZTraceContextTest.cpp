// Trace ids, trace contexts and their wire form.
#include <gtest/gtest.h>

#include <string>

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/tracing/QZTraceContext.h"

using QZ::TraceContext;
using QZ::TraceContextImpl;
using QZ::TraceId;

namespace {

// Gives the bytes Write produces for a context, for comparing directly or feeding back through
// read.
QZ::Binary wire(const TraceContext& c) {
    QZ::BinaryWriter w(0);
    TraceContextImpl::Write(w, c);
    return w.CreateBinary(true);
}

// Puts any text behind the length prefix Write uses, so read can be given payloads that Write
// itself would not produce.
QZ::Binary frame(const std::string& text) {
    QZ::BinaryWriter w(0);
    w.WriteString(QZ::StringView(text));
    return w.CreateBinary(true);
}

// Each call has its own reader starting at the first byte, so the same binary can be read more
// than once.
TraceContext read(const QZ::Binary& b) {
    QZ::BinaryReader r(b);
    return TraceContextImpl::Read(r);
}

// The size is passed along because the binary may hold zero bytes, at which a plain C string would
// stop.
std::string str(const QZ::Binary& b) { return std::string(static_cast<const char*>(b.GetData()), b.GetSize()); }

}  // namespace

TEST(TraceId, FormsAndEquality) {
    TraceId empty;
    EXPECT_EQ(std::string(empty.data()), "");
    // The view spans all 25 bytes even when the id is empty; data() read as a C string stops at
    // the first zero byte.
    EXPECT_EQ(empty.GetStringView().Size(), 25u);
    EXPECT_TRUE(empty == TraceId::empty);

    TraceId g(TraceId::generate{});
    EXPECT_EQ(std::string(g.data()).size(), 25u);
    TraceId copy = g;
    EXPECT_TRUE(copy == g);
    TraceId same(g.GetStringView());
    EXPECT_TRUE(same == g);  // different objects, same bytes
    EXPECT_TRUE(TraceId(TraceId::generate{}) != g);

    TraceId shortId(QZ::StringView("abc"));
    EXPECT_EQ(std::string(shortId.data()), "abc");
    // The unused tail is zero bytes: 3 characters plus 22 zeros make 25.
    EXPECT_EQ(shortId.GetStringView().ToString(), std::string("abc") + std::string(22, '\0'));
    TraceId longId(QZ::StringView(std::string(30, 'x')));
    // Of 30 characters the first 25 stay. The temporary string is gone by now, so the id must hold
    // its own bytes.
    EXPECT_EQ(std::string(longId.data()), std::string(25, 'x'));
    EXPECT_TRUE(TraceId(QZ::StringView("")) == TraceId::empty);
}

TEST(TraceContext, HandlesAndEquality) {
    TraceContext a, b;
    EXPECT_TRUE(static_cast<bool>(a));
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(TraceContext::none == TraceContext(nullptr));
    EXPECT_FALSE(a == TraceContext::none);
    TraceContext shared = a;
    shared.SetVerboseMode(true);
    EXPECT_TRUE(TraceContextImpl::GetVerboseMode(a));  // copies share the flag
    // The flag is set through a copy and then read from the shared constant, where a stray write
    // would show.
    TraceContext noContext = TraceContext::none;
    noContext.SetVerboseMode(true);  // nothing on no context
    EXPECT_FALSE(TraceContextImpl::GetVerboseMode(TraceContext::none));
    EXPECT_EQ(std::string(TraceContextImpl::GetData(TraceContext::none)), "");
    EXPECT_EQ(std::string(TraceContextImpl::GetData(a)).size(), 25u);
    // The flag of a is true by now while this one gets false, so the equality below rests on the
    // id alone.
    TraceContext made = TraceContextImpl::CreateTraceContext(TraceContextImpl::GetTraceId(a), false);
    EXPECT_TRUE(made == a);
    EXPECT_TRUE(*getImpl(made) == *getImpl(a));
}

TEST(TraceContext, WireForm) {
    EXPECT_EQ(str(wire(TraceContext::none)), std::string(4, '\0'));
    // No context does not come back as none: the zero length reads as a real context with the
    // empty id.
    TraceContext fromZero = read(wire(TraceContext::none));
    EXPECT_TRUE(static_cast<bool>(fromZero));
    EXPECT_TRUE(TraceContextImpl::GetTraceId(fromZero) == TraceId::empty);
    EXPECT_FALSE(TraceContextImpl::GetVerboseMode(fromZero));

    TraceContext quiet(false);
    QZ::Binary q = wire(quiet);
    // The prefix takes 4 bytes and the text 34: 7 up to the id, 25 for the id, 2 to close.
    ASSERT_EQ(q.GetSize(), 4u + 34u);
    std::string id = TraceContextImpl::GetTraceId(quiet).GetStringView().ToString();
    EXPECT_EQ(str(q).substr(4), "{\"qz\":\"" + id + "\"}");
    TraceContext loud(true);
    QZ::Binary l = wire(loud);
    // A verbose context adds the 9 characters of the v member: 34 + 9 = 43.
    ASSERT_EQ(l.GetSize(), 4u + 43u);
    EXPECT_EQ(str(l).substr(l.GetSize() - 10), ",\"v\":true}");

    TraceContext r1 = read(l), r2 = read(l);
    EXPECT_TRUE(r1 == loud);
    EXPECT_TRUE(r1 == r2);
    EXPECT_TRUE(TraceContextImpl::GetVerboseMode(r1));
    r1.SetVerboseMode(false);
    EXPECT_TRUE(TraceContextImpl::GetVerboseMode(r2));  // read contexts share nothing
    EXPECT_TRUE(read(q) == quiet);
    EXPECT_FALSE(TraceContextImpl::GetVerboseMode(read(q)));
}

TEST(TraceContext, LenientReading) {
    // The mere presence of v turns verbose on; its value, here false, does not count.
    EXPECT_TRUE(TraceContextImpl::GetVerboseMode(read(frame(R"({"qz":"abc","v":false})"))));
    TraceContext three = read(frame(R"({"qz":"abc"})"));
    EXPECT_EQ(TraceContextImpl::GetTraceId(three).GetStringView().ToString(), std::string("abc") + std::string(22, '\0'));
    TraceContext thirty = read(frame("{\"qz\":\"" + std::string(30, 'y') + "\"}"));
    EXPECT_EQ(std::string(TraceContextImpl::GetData(thirty)), std::string(25, 'y'));
    TraceContext noKey = read(frame("{}"));
    EXPECT_TRUE(TraceContextImpl::GetTraceId(noKey) == TraceId::empty);
    // Broken text inside a sound frame still gives a context, with the empty id; only a broken
    // frame gives none.
    TraceContext notJson = read(frame("not json"));
    EXPECT_TRUE(static_cast<bool>(notJson));
    EXPECT_TRUE(TraceContextImpl::GetTraceId(notJson) == TraceId::empty);

    // A length beyond the bytes left, or no length at all: no trace context.
    QZ::Binary cut = frame(R"({"qz":"abc"})").Extract(0, 8);
    // The text has 12 characters and the prefix says so, but the cut leaves 4 prefix bytes and 4
    // characters.
    EXPECT_TRUE(read(cut) == TraceContext::none);
    // Two bytes cannot even fill the 4-byte length.
    EXPECT_FALSE(static_cast<bool>(read(QZ::Binary("\x01\x00", 2, nullptr))));
}

TEST(TraceContext, IdsWithOddBytesRoundTrip) {
    // A quote, a backslash and a line feed cannot stand raw in a JSON string, so they must be
    // escaped on writing and restored on reading for the ids to match.
    TraceContext odd = TraceContextImpl::CreateTraceContext(TraceId(QZ::StringView("a\"b\\c\n")), true);
    TraceContext back = read(wire(odd));
    EXPECT_TRUE(back == odd);
    EXPECT_TRUE(TraceContextImpl::GetVerboseMode(back));
}

// The log line of a record: exact format, time stamps, level words, escaping
// of the header texts, and whole records that are cut or damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>

#include "loggernode/QZEventEncoder.h"
#include "loggernode/QZEventLine.h"
#include "loggernode/tests/QZRecordTestSupport.h"

namespace QZ {
namespace {

// Checks the text that EventLine makes of log records, from both ends. The first group fills an
// EventRecordHeader by hand and mostly goes through line(), which compares the written line with
// the sizes EventLine reports. Time stamps and level words are checked on their own. The record
// tests instead let a FakeSink collect one sample record per event slot, then feed the bytes
// whole, cut short or damaged to EventLine::FromRecord. There the result code matters as much as
// the text, because a refused record must leave the output string as it was.
uint64_t nanosecondsAt(int y, unsigned m, unsigned d, int hh, int mm, int ss, uint64_t ns) {
  using namespace std::chrono;
  const sys_days date = year{y} / month{m} / day{d};
  // The time of day is at most 86399 seconds and fits an int, but times 1000000000 it would not,
  // so it is widened to 64 bits before the multiplication.
  return static_cast<uint64_t>(duration_cast<nanoseconds>(date.time_since_epoch()).count()) +
         static_cast<uint64_t>(hh * 3600 + mm * 60 + ss) * 1000000000ull + ns;
}

EventRecordHeader exampleHeader() {
  EventRecordHeader h;
  h.timestamp = nanosecondsAt(2026, 12, 15, 9, 35, 59, 123456000);
  h.hostname = "host1";
  h.level = 6;
  h.provider = "rnwv_qz";
  h.event = "cas_session_response_cookie_v1";
  h.packetSeqNum = 7;
  h.cpuId = 1234;
  h.procname = "myprog";
  h.vpid = 4242;
  h.vtid = 1234;
  return h;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void. The string starts empty, so its size is exactly what Append added.
std::string line(const EventRecordHeader& h, const StringView& fields) {
  std::string out;
  EventLine::Append(out, h, fields);
  // The measured size is the written size, and the bound found without
  // reading the texts holds it.
  EXPECT_EQ(out.size(), EventLine::Size(h, fields));
  EXPECT_GE(EventLine::MaxSize(h, fields), out.size());
  return out;
}

TEST(EventLineTest, FormatOfOneLine) {
  EXPECT_EQ(line(exampleHeader(), "rc = 0, http_code = 200"),
            "timestamp = 2026-12-15 09:35:59.123456000, trace:hostname = host1, trace:domain = qzloggernode, "
            "loglevel = TRACE_INFO (6), name = rnwv_qz:cas_session_response_cookie_v1, stream.packet.context = "
            "{ packet_seq_num = 7, cpu_id = 1234 }, stream.event.context = { procname = myprog, vpid = 4242, "
            "vtid = 1234 }, event.fields = { rc = 0, http_code = 200 }\n");

  EventRecordHeader h = exampleHeader();
  // Negative numbers keep their sign. INT32_MIN gives the longest 32-bit text, 11 characters,
  // which the bound below relies on as well.
  h.packetSeqNum = -1;
  h.cpuId = INT32_MIN;
  EXPECT_NE(line(h, "x").find("packet_seq_num = -1, cpu_id = -2147483648 }"), std::string::npos);

  // The longest line texts can make: every byte escaped in the long form,
  // the longest level word and numbers.
  const std::string controls(40, '\x01');
  h.hostname = h.provider = h.event = h.procname = controls;
  h.level = 0;
  h.packetSeqNum = h.cpuId = h.vpid = h.vtid = INT32_MIN;
  h.timestamp = UINT64_MAX;
  // Equality, where line() asks only for an upper bound: MaxSize may not reserve more than this
  // worst case needs.
  EXPECT_EQ(EventLine::MaxSize(h, StringView(controls)), line(h, StringView(controls)).size());
}

TEST(EventLineTest, TimestampsInUtcWithNineFractionDigits) {
  struct Case {
    uint64_t ns;
    const char* text;
  };
  // The dates sit on calendar edges: a leap day and the midnight after it, the leap century 2000
  // and the end of 2100, which is not a leap year. UINT64_MAX is 18446744073 whole seconds plus
  // 709551615 ns; the seconds are 213503 days and 84873 s, which is 23:34:33.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00.000000000"},
      {nanosecondsAt(2024, 2, 29, 23, 59, 59, 999999999), "2024-02-29 23:59:59.999999999"},
      {nanosecondsAt(2024, 2, 29, 23, 59, 59, 5), "2024-02-29 23:59:59.000000005"},  // the same second
      {nanosecondsAt(2024, 3, 1, 0, 0, 0, 0), "2024-03-01 00:00:00.000000000"},      // the next one
      {nanosecondsAt(2000, 3, 1, 0, 0, 0, 1), "2000-03-01 00:00:00.000000001"},
      {nanosecondsAt(2100, 12, 31, 12, 0, 0, 0), "2100-12-31 12:00:00.000000000"},
      {UINT64_MAX, "2554-07-21 23:34:33.709551615"},
  };
  // Forwards, then backwards: a time may follow any other.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[pass == 0 ? i : std::size(cases) - 1 - i];
      // WriteTimestamp adds no terminator that the test could count on. The zeroed extra byte ends
      // the string for EXPECT_STREQ, and the returned pointer must stop right before it.
      char buf[EventLine::kTimestampSize + 1] = {};
      EXPECT_EQ(EventLine::WriteTimestamp(buf, c.ns), buf + EventLine::kTimestampSize);
      EXPECT_STREQ(buf, c.text);
    }
  }
}

TEST(EventLineTest, LevelWords) {
  // A level without a word of its own loses its number too: 5 and -1 both print as 0.
  const std::pair<int32_t, const char*> cases[] = {
      {2, "TRACE_CRIT (2)"},   {3, "TRACE_ERR (3)"},        {4, "TRACE_WARNING (4)"},  {6, "TRACE_INFO (6)"},
      {14, "TRACE_DEBUG (14)"}, {0, "TRACE_UNKNOWN (0)"}, {5, "TRACE_UNKNOWN (0)"}, {-1, "TRACE_UNKNOWN (0)"},
  };
  for (const auto& [level, word] : cases) EXPECT_STREQ(EventLine::LevelWord(level), word);
}

TEST(EventLineTest, ControlBytesInHeaderTextsCannotForgeALine) {
  EventRecordHeader h = exampleHeader();
  // Written raw, the newline would end the line early and the rest would read as a second record
  // from another host.
  const std::string forgedHost = "evil\ntimestamp = 1970-01-01 00:00:00.000000000, trace:hostname = fake";
  h.hostname = forgedHost;
  h.procname = "prog\r\x1b[2K\t";
  h.provider = "rnwv\x01qz";
  h.event = "ev\nent";
  const std::string out = line(h, "field\n");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(out.back(), '\n');
  // Plain char may be signed, so without the cast a byte from 0x80 up would compare as negative
  // and fail. The final newline is left out because it is the one control byte a line may hold.
  for (char c : out.substr(0, out.size() - 1)) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << out;
  EXPECT_NE(out.find("trace:hostname = evil\\ntimestamp = 1970"), std::string::npos) << out;
  EXPECT_NE(out.find("procname = prog\\r\\u001b[2K\\t, vpid"), std::string::npos) << out;
  EXPECT_NE(out.find("name = rnwv\\u0001qz:ev\\nent, stream"), std::string::npos) << out;
  EXPECT_NE(out.find("event.fields = { field\\n }"), std::string::npos) << out;

  // Control bytes deep inside long texts, and a NUL ending one.
  const char longProc[] = "a-long-process-name\x7f\xc3\xa9-0123456789\v-end\0hidden\n";
  // The size drops only the literal's own terminator. The NUL inside stays in the view, so the
  // writer has to stop there itself, and "hidden" with its newline never reaches the line.
  h.procname = StringView(longProc, sizeof longProc - 1);
  const std::string second = line(h, "x");
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1);
  EXPECT_NE(second.find("procname = a-long-process-name\x7f\xc3\xa9-0123456789\\u000b-end, vpid"), std::string::npos)
      << second;
}

TEST(EventLineTest, PrintableHeaderTextsAreWrittenAsTheyCame) {
  EventRecordHeader h = exampleHeader();
  // Quotes and backslashes are not escaped, since a line is plain text and not JSON.
  h.hostname = "h\"o\\st.example.com";
  h.procname = "my prog \xc3\xa9";
  const std::string out = line(h, "x");
  EXPECT_NE(out.find("trace:hostname = h\"o\\st.example.com, trace:domain"), std::string::npos) << out;
  EXPECT_NE(out.find("procname = my prog \xc3\xa9, vpid"), std::string::npos) << out;

  // Texts end at their first NUL byte.
  const char withNul[] = "host\0hidden";
  h.hostname = StringView(withNul, sizeof withNul - 1);
  EXPECT_NE(line(h, "x").find("trace:hostname = host, trace:domain"), std::string::npos);
}

// The sample record of every event, as a sink would send it.
std::vector<Binary> sampleRecords(testing::FakeSink& sink) {
  // The encoders must be installed before the slots are called. The records come back in slot
  // order, which lets the tests below index them by slot.
  LogContextImpl table;
  EventEncoder::InstallAll(table, &sink);
  testing::callEverySlot(table);
  return sink.Take();
}

HRESULT fromBytes(const char* p, std::size_t n, std::string& out) {
  // An exact-size block, so that a read past its end is caught by ASan.
  std::unique_ptr<char[]> bytes(new char[n]);
  // An empty block may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) std::memcpy(bytes.get(), p, n);
  return EventLine::FromRecord(Binary(bytes.get(), n, nullptr), out);
}

TEST(EventLineRecordTest, WholeRecordsBecomeLinesAndCutRecordsNone) {
  testing::FakeSink sink("host1", "myprog", 4242);
  std::vector<Binary> records = sampleRecords(sink);
  // Stops the test on a wrong count, because the loop indexes records by slot.
  ASSERT_EQ(records.size(), kEventCount);
  for (std::size_t slot = 0; slot < kEventCount; ++slot) {
    const EventInfo& info = kEventCatalogue[slot];
    SCOPED_TRACE(info.key);
    const char* p = static_cast<const char*>(records[slot].GetData());
    const std::size_t n = records[slot].GetSize();

    // The prefix shows that FromRecord appends to the string instead of replacing it.
    std::string out = "before|";
    ASSERT_EQ(fromBytes(p, n, out), S_OK);
    // One record per slot from a fresh sink makes the sequence number equal the slot. The text
    // stops before the CPU number, which differs between runs.
    const std::string expectedEnd = std::string(", name = ") + info.key + ", stream.packet.context = { packet_seq_num = " +
                                    std::to_string(slot) + ", cpu_id = ";
    EXPECT_NE(out.find(expectedEnd), std::string::npos) << out;
    EXPECT_NE(out.find("event.fields = { " + testing::sampleFieldsText(info) + " }\n"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("before|timestamp = ", 0), 0u);

    // Starts at 1 because zero bytes are no cut record: an empty one gives S_FALSE, as the next
    // test shows.
    for (std::size_t cut = 1; cut < n; ++cut) {
      std::string cutOut = "before|";
      EXPECT_EQ(fromBytes(p, cut, cutOut), E_FAIL) << cut;
      // Even when the header is complete and only an argument is cut, nothing of the line may stay
      // behind.
      EXPECT_EQ(cutOut, "before|") << cut;
    }
  }
}

TEST(EventLineRecordTest, EmptyUnknownAndDamagedRecords) {
  std::string out;
  EXPECT_EQ(EventLine::FromRecord(Binary(), out), S_FALSE);  // the flush handshake
  EXPECT_EQ(out, "");

  testing::FakeSink sink;
  const EventRecordOrigin& origin = sink.RecordOrigin();
  // A record of an event that no decoder knows.
  BinaryWriter w(64);
  // The header itself is well formed, so only the event name can cause the refusal.
  origin.WriteHeader(w, LogLevel::Info, "rnwv_qz", "no_such_event");
  w.WriteString(StringView("m"));
  EXPECT_EQ(EventLine::FromRecord(w.CreateBinary(true), out), E_FAIL);

  // The host name's length word promises far more than the record holds.
  Binary good = sampleRecords(sink)[23];
  std::string bytes(static_cast<const char*>(good.GetData()), good.GetSize());
  // The length is stored lowest byte first. With its middle bytes zero it now reads 0x7f0000ff,
  // over two billion, yet still positive as a signed 32-bit number.
  bytes[8] = '\xff';
  bytes[11] = '\x7f';
  EXPECT_EQ(fromBytes(bytes.data(), bytes.size(), out), E_FAIL);
  // Covers the unknown event above as well, since both calls were given the same string.
  EXPECT_EQ(out, "");

  // Trailing bytes after the last argument change nothing.
  std::string a, b;
  bytes.assign(static_cast<const char*>(good.GetData()), good.GetSize());
  ASSERT_EQ(fromBytes(bytes.data(), bytes.size(), a), S_OK);
  // The explicit length 7 is needed because the literal holds NUL bytes and would otherwise end
  // after \x03. The bytes look like one more string argument, "abc" behind its length 3.
  bytes += std::string("\x03\0\0\0abc", 7);
  ASSERT_EQ(fromBytes(bytes.data(), bytes.size(), b), S_OK);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace QZ

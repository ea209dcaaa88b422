// The decoders' texts: literal parts, number forms, escaping of texts, the
// decoder names and table, and refusal of records that are cut or damaged.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <functional>
#include <limits>

#include "foundation/QZResult.h"
#include "loggernode/QZEventEncoder.h"
#include "loggernode/QZTracepoints.h"
#include "loggernode/tests/QZRecordTestSupport.h"

namespace QZ {
namespace {

using testing::FakeSink;

class TracepointsTest : public ::testing::Test {
 protected:
  // The encoders go in before the test body runs, so every slot called through table_ ends as a
  // record in sink_.
  void SetUp() override { EventEncoder::InstallAll(table_, &sink_); }

  // The fields text of the one record that `emit` sends.
  std::string Fields(const std::function<void(LogContextImpl&)>& emit) {
    // Each case calls one slot, and Take empties the sink, so the next call of Fields starts from
    // nothing. If records stayed behind, the second case would already fail the count of one.
    emit(table_);
    std::vector<Binary> records = sink_.Take();
    EXPECT_EQ(records.size(), 1u);
    // EXPECT_EQ does not leave the function, and ASSERT_EQ cannot be used in one that returns a
    // string. This guard therefore keeps records[0] from being read when nothing was sent; the
    // marker text then makes the caller's comparison fail too.
    if (records.empty()) return "<no record>";
    BinaryReader r(records[0]);
    EventRecordHeader h;
    // Reading the header moves the reader to the first argument, where the decoder must start. The
    // provider and event names just read choose that decoder.
    EXPECT_EQ(EventRecord::ReadHeader(r, h), S_OK);
    return Tracepoints::GetStringFromBinaryEvent(h.provider, h.event, r);
  }

  // Declared before table_, and so destroyed after it, because the table's encoders were given
  // this sink's address.
  FakeSink sink_;
  LogContextImpl table_;
};

TEST_F(TracepointsTest, LineTextsAndNumberForms) {
  struct Case {
    const char* what;
    std::function<void(LogContextImpl&)> emit;
    const char* fields;
  };
  // Words such as version = 1 belong to the event's line, since no call passes them. The numbers
  // test the shortest exact form: 2.0 prints as 2, 1e16 as 1e+16, and 0.1f as 0.1, where the same
  // float widened to double would need 0.10000000149011612. E_FAIL is 0x80004005, which as a
  // signed 32-bit value is 2147500037 - 4294967296 = -2147467259.
  const Case cases[] = {
      {"version suffix", [](auto& t) { t.template Slot<0>()("hello"); }, "message = \"hello\", version = 1"},
      {"ends with a number", [](auto& t) { t.template Slot<3>()("m", 7); }, "message = \"m\", build_rev = 7"},
      {"ends with the quote", [](auto& t) { t.template Slot<5>()("m"); }, "message = \"m\""},
      {"E_FAIL is signed", [](auto& t) { t.template Slot<40>()("t", static_cast<int>(E_FAIL)); },
       "traceid = \"t\", rc = -2147467259"},
      {"largest u64", [](auto& t) { t.template Slot<29>()("p", "i", std::numeric_limits<unsigned long long>::max(), "h"); },
       "pool = \"p\", id = \"i\", index = 18446744073709551615, hyp = \"h\""},
      {"largest u32", [](auto& t) { t.template Slot<47>()("a", 4294967295u, "b", 0u, "m"); },
       "from_host = \"a\", from_port = 4294967295, to_host = \"b\", to_port = 0, message = \"m\""},
      {"whole double", [](auto& t) { t.template Slot<51>()("c", "o", "f", 2.0, -1); },
       "class = \"c\", object = \"o\", filepath = \"f\", elapsed_time_ms = 2, rc = -1, version = 1"},
      {"large double", [](auto& t) { t.template Slot<51>()("c", "o", "f", 1e16, 0); },
       "class = \"c\", object = \"o\", filepath = \"f\", elapsed_time_ms = 1e+16, rc = 0, version = 1"},
      {"small double", [](auto& t) { t.template Slot<51>()("c", "o", "f", 0.00001, 0); },
       "class = \"c\", object = \"o\", filepath = \"f\", elapsed_time_ms = 1e-05, rc = 0, version = 1"},
      {"fixed double", [](auto& t) { t.template Slot<51>()("c", "o", "f", 123.25, 0); },
       "class = \"c\", object = \"o\", filepath = \"f\", elapsed_time_ms = 123.25, rc = 0, version = 1"},
      {"float shortest", [](auto& t) { t.template Slot<99>()("p", "c", "s", "n", 0.1f, "ms", "1s", ""); },
       "provider = \"p\", category = \"c\", set = \"s\", name = \"n\", value = 0.1, unit = \"ms\", period = \"1s\", tags = \"\""},
      {"sync flag", [](auto& t) { t.template Slot<93>()("p", "e", false, "t", "pt", "pv", ""); },
       "provider = \"p\", eventname = \"e\", async = \"sync\", version = 1, traceid = \"t\", parent_traceid = \"pt\", "
       "previous_traceid = \"pv\", tags = \"\""},
      {"async flag", [](auto& t) { t.template Slot<101>()("p", "e", true, "t", 3, ""); },
       "provider = \"p\", eventname = \"e\", async = \"async\", traceid = \"t\", rc = 3, tags = \"\""},
      {"user message version 2", [](auto& t) { t.template Slot<88>()("p", "e", "m", "{\"k\":\"v\"}"); },
       "provider = \"p\", eventname = \"e\", version = 2, message = \"m\", tags = \"{\\\"k\\\":\\\"v\\\"}\""},
      {"kvx info version 1", [](auto& t) { t.template Slot<56>()("ty", "m", 0); },
       "type = \"ty\", message = \"m\", rc = 0, version = 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fields(c.emit), c.fields) << c.what;
}

TEST_F(TracepointsTest, TextsAreJsonEscapedSoNoSenderCanBreakTheLine) {
  struct Case {
    const char* message;
    const char* printed;
  };
  const Case cases[] = {
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir", "C:\\\\dir"},
      {"one\ntwo\r\n", "one\\ntwo\\r\\n"},
      {"a\tb\bc\fd", "a\\tb\\bc\\fd"},
      {"\x01", "\\u0001"},
      {"\x1b[31m", "\\u001b[31m"},
      {"caf\xc3\xa9 \x7f", "caf\xc3\xa9 \x7f"},  // UTF-8 and DEL pass unchanged
      {"plain text, 100% printable: {}[]!", "plain text, 100% printable: {}[]!"},
      // Special bytes after long plain runs, at each position of a word.
      {"0123456789abcdef\"", "0123456789abcdef\\\""},
      {"0123456789a\\bcdef", "0123456789a\\\\bcdef"},
      {"01234567\x1f" "89abcdefghij", "01234567\\u001f89abcdefghij"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\\n"},
  };
  // Slot 80 takes a single text, so the expected line is just the escaped message between the
  // fixed parts.
  for (const Case& c : cases)
    EXPECT_EQ(Fields([&](auto& t) { t.template Slot<80>()(c.message); }),
              std::string("message = \"") + c.printed + "\"")
        << c.message;
}

TEST(TracepointsNamesTest, DecoderTableHoldsEveryEventUnderItsKey) {
  // The count covers the whole table; the names below then check single entries against their own
  // functions, among them keys with capitals such as trace_IOs.
  EXPECT_EQ(Tracepoints::readStringMap_.size(), kEventCount);
  const struct {
    const char* key;
    Tracepoints::Decoder decoder;
  } named[] = {
      {"rnwv_qz:hypervisorinfo_add", &Tracepoints::ReadString_RnwvQz_HypervisorinfoAdd},
      {"rnwv_qz:cas_session_request_transient_v1", &Tracepoints::ReadString_RnwvQz_CasSessionRequestTransientV1},
      {"rnwv_qz:error_qz", &Tracepoints::ReadString_RnwvQz_ErrorQz},
      {"rnwv_kvx:trace_IOs", &Tracepoints::ReadString_RnwvKvx_TraceIos},
      {"rnwv_kvx_queuing:job_answerW_v1", &Tracepoints::ReadString_RnwvKvxQueuing_JobAnswerwV1},
      {"rnwv_users:metric_v1", &Tracepoints::ReadString_RnwvUsers_MetricV1},
      {"rnwv_users:trace_endW_v2", &Tracepoints::ReadString_RnwvUsers_TraceEndwV2},
  };
  for (const auto& n : named) {
    auto it = Tracepoints::readStringMap_.find(n.key);
    // ASSERT is needed here: with a missing key the iterator is end(), and the next line would
    // dereference it.
    ASSERT_NE(it, Tracepoints::readStringMap_.end()) << n.key;
    EXPECT_EQ(it->second, n.decoder) << n.key;
  }
}

TEST(TracepointsNamesTest, LookUpIsExact) {
  // The result is compared by address, so a look-up must return the catalogue's own entry and not
  // an equal copy. Case counts, and provider and event must be given apart: the joined key passed
  // as the provider alone finds nothing.
  EXPECT_EQ(Tracepoints::FindEvent("rnwv_kvx", "trace_IOs"), &kEventCatalogue[54]);
  EXPECT_EQ(Tracepoints::FindEvent("rnwv_kvx", "trace_ios"), nullptr);
  EXPECT_EQ(Tracepoints::FindEvent("rnwv_kvx:trace_IOs", ""), nullptr);
  EXPECT_EQ(Tracepoints::FindEvent("", ""), nullptr);
  EXPECT_EQ(Tracepoints::FindEvent(std::string(300, 'x'), "e"), nullptr);

  Binary some("abcd", 4, nullptr);
  BinaryReader r(some);
  // An unknown event gives an empty text, whatever bytes the reader holds.
  EXPECT_EQ(Tracepoints::GetStringFromBinaryEvent("rnwv_none", "info", r), "");
}

// The arguments of one sample record of slot `slot`, without the header.
std::string sampleArguments(std::size_t slot) {
  FakeSink sink;
  LogContextImpl table;
  EventEncoder::InstallAll(table, &sink);
  // The slots are called in index order, because a fold over the comma operator runs from left to
  // right. Record n therefore belongs to slot n, which the indexing below relies on; at() throws
  // if fewer records were sent.
  testing::callEverySlot(table);
  std::vector<Binary> records = sink.Take();
  BinaryReader r(records.at(slot));
  EventRecordHeader h;
  EXPECT_EQ(EventRecord::ReadHeader(r, h), S_OK);
  const char* p = static_cast<const char*>(records[slot].GetData());
  // Tell is the offset just past the header. The length is passed explicitly because arguments may
  // hold zero bytes, as the job ids do.
  return std::string(p + r.Tell(), records[slot].GetSize() - r.Tell());
}

std::string decode(std::size_t slot, const std::string& arguments) {
  // An exact-size block, so that a read past its end is caught by ASan.
  std::unique_ptr<char[]> bytes(new char[arguments.size()]);
  std::memcpy(bytes.get(), arguments.data(), arguments.size());
  Binary b(bytes.get(), arguments.size(), nullptr);
  BinaryReader r(b);
  std::string out;
  // A refusal must leave out as empty as it was, even when the damage lies in a late field and
  // earlier ones were already decoded. Callers then see a refused record as "".
  if (!Tracepoints::AppendFields(kEventCatalogue[slot], r, out)) {
    EXPECT_EQ(out, "") << "left output behind";
  }
  return out;
}

TEST(TracepointsDamageTest, CutArgumentsAreRefusedForEveryEvent) {
  for (std::size_t slot = 0; slot < kEventCount; ++slot) {
    SCOPED_TRACE(kEventCatalogue[slot].key);
    const std::string whole = sampleArguments(slot);
    // If the whole record does not decode, the cuts below prove nothing, so this stops the test.
    ASSERT_EQ(decode(slot, whole), testing::sampleFieldsText(kEventCatalogue[slot]));
    // Every proper prefix is tried, from no bytes at all to all but the last one, so a cut inside
    // a length word, a text or a number must each be noticed.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) EXPECT_EQ(decode(slot, whole.substr(0, cut)), "") << cut;
    // Bytes after the last field change nothing.
    EXPECT_EQ(decode(slot, whole + std::string("\x05\0\0\0extra", 9)), testing::sampleFieldsText(kEventCatalogue[slot]));
  }
}

TEST(TracepointsDamageTest, TextLengthPastTheEndIsRefusedNotShifted) {
  // rnwv_zivud events carry one text: a length word promising more bytes
  // than the record holds must not print an empty or shifted message.
  std::string arguments("\x10\0\0\0short", 9);
  // The length word 10 00 00 00 is 16 in little-endian order, but only the five bytes of "short"
  // follow it.
  EXPECT_EQ(decode(80, arguments), "");
  // Same for a text followed by a number (the number's bytes stay unread).
  std::string withNumber("\xff\xff\xff\xff" "abcd" "\x01\0\0\0", 12);
  // The length here is 4294967295. Added to the 4 bytes already read, it wraps to 3 in 32-bit
  // arithmetic, so a bounds check that sums in 32 bits would let it pass.
  EXPECT_EQ(decode(23, withNumber), "");
  EXPECT_EQ(decode(3, withNumber), "");
}

}  // namespace
}  // namespace QZ

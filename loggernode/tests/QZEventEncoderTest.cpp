// Event records as the encoders build them: header, argument widths, the
// record counter, exact sizing, and the round trip through the decoders for
// every event of the catalogue.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"
#include "loggernode/QZEventEncoder.h"
#include "loggernode/QZTracepoints.h"
#include "loggernode/tests/QZRecordTestSupport.h"

namespace QZ {
namespace {

using testing::FakeSink;

// Bytes the arguments of a sample call take on the wire, from the kinds.
std::size_t sampleArgumentBytes(const EventInfo& info) {
  // Worked out from the catalogue alone, without the encoder, so that the record size can be
  // checked against an independent figure.
  std::size_t n = 0;
  for (std::size_t k = 0; k < info.fieldCount; ++k) {
    switch (info.fields[k].type) {
      // A text is a 4-byte length followed by its bytes, with no terminator.
      case EventFieldType::Text: n += 4 + testing::SampleArgument{info, k}.Text().size(); break;
      case EventFieldType::Bytes: n += 4 + testing::kJobIdsLength; break;
      // A flag travels as a text of 5 or 4 bytes, the lengths of "false" and "true"; the samples
      // alternate by field position.
      case EventFieldType::Flag: n += 4 + (k % 2 == 0 ? 5 : 4); break;
      // Takes no bytes of its own: the count is already the length in front of the byte range.
      case EventFieldType::Length: break;
      case EventFieldType::Int32:
      case EventFieldType::UInt32:
      case EventFieldType::Float: n += 4; break;
      case EventFieldType::UInt64:
      case EventFieldType::Double: n += 8; break;
    }
  }
  return n;
}

class EventEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { EventEncoder::InstallAll(table_, &sink_); }
  // Declared before table_, whose encoders point to it, so it outlives them.
  FakeSink sink_;
  LogContextImpl table_;
};

TEST_F(EventEncoderTest, EveryEventRoundTripsThroughItsDecoder) {
  EXPECT_EQ(table_.FilledSlotCount(), kEventCount);
  // The clock counts microseconds and records carry nanoseconds. Reading the same clock before and
  // after the calls gives bounds that each timestamp may equal but not pass.
  const uint64_t before = static_cast<uint64_t>(getCurrentTimeInUs()) * 1000;
  testing::callEverySlot(table_);
  const uint64_t after = static_cast<uint64_t>(getCurrentTimeInUs()) * 1000;

  std::vector<Binary> records = sink_.Take();
  ASSERT_EQ(records.size(), kEventCount);
  // The slots are called in catalogue order, so records[slot] belongs to kEventCatalogue[slot].
  for (std::size_t slot = 0; slot < kEventCount; ++slot) {
    const EventInfo& info = kEventCatalogue[slot];
    SCOPED_TRACE(info.key);
    const Binary& record = records[slot];
    // One block of exactly the header and the arguments.
    EXPECT_FALSE(record.IsSliced());
    // 5 and 6 are the lengths of "host1" and "myprog", the names the sink gives as the record's
    // origin.
    EXPECT_EQ(record.GetSize(), EventRecord::kFixedHeaderSize + 5 + 6 + std::strlen(info.provider) +
                                    std::strlen(info.event) + sampleArgumentBytes(info));

    BinaryReader reader(record);
    EventRecordHeader h;
    ASSERT_EQ(EventRecord::ReadHeader(reader, h), S_OK);
    EXPECT_EQ(h.timestamp % 1000, 0u);
    EXPECT_GE(h.timestamp, before);
    EXPECT_LE(h.timestamp, after);
    EXPECT_EQ(h.hostname, StringView("host1"));
    EXPECT_EQ(h.level, static_cast<int32_t>(info.level));
    EXPECT_EQ(h.provider, StringView(info.provider));
    EXPECT_EQ(h.event, StringView(info.event));
    // The counter starts at 0 and rises by one per record, so it equals the slot. As it is one
    // byte wide, this holds for a catalogue of up to 256 events.
    EXPECT_EQ(h.packetSeqNum, static_cast<int32_t>(slot));
    EXPECT_EQ(h.procname, StringView("myprog"));
    EXPECT_EQ(h.vpid, 4242);
    EXPECT_EQ(h.vtid, getTid());

    // Where the header ends, kept so that the second reader below can go straight to the
    // arguments.
    const std::size_t argumentsAt = reader.Tell();
    std::string fields;
    ASSERT_TRUE(Tracepoints::AppendFields(info, reader, fields));
    EXPECT_EQ(fields, testing::sampleFieldsText(info));
    EXPECT_FALSE(reader.Remains()) << "the decoder must read exactly what the encoder wrote";

    // The named decoder registered under the key says the same.
    auto it = Tracepoints::readStringMap_.find(info.key);
    ASSERT_NE(it, Tracepoints::readStringMap_.end());
    BinaryReader again(record);
    ASSERT_EQ(again.Seek(argumentsAt), S_OK);
    EXPECT_EQ(it->second(again), fields);
  }
}

// An event emitted while the sink is inactive is dropped, not kept for later: after the sink is
// active again, exactly one record arrives.
TEST_F(EventEncoderTest, InactiveSinkBuildsAndSendsNothing) {
  sink_.active = false;
  testing::callEverySlot(table_);
  EXPECT_TRUE(sink_.Take().empty());
  sink_.active = true;
  table_.Slot<23>()("back");
  EXPECT_EQ(sink_.Take().size(), 1u);
}

TEST_F(EventEncoderTest, RecordCounterIsOneByteAndWraps) {
  // 257 calls are the fewest that show the wrap: records 0 to 255 use up the byte's values and
  // record 256 starts again at 0.
  for (int i = 0; i < 257; ++i) table_.Slot<23>()("x");
  std::vector<Binary> records = sink_.Take();
  ASSERT_EQ(records.size(), 257u);
  auto seq = [](const Binary& b) {
    BinaryReader r(b);
    EventRecordHeader h;
    EXPECT_EQ(EventRecord::ReadHeader(r, h), S_OK);
    return h.packetSeqNum;
  };
  EXPECT_EQ(seq(records[0]), 0);
  EXPECT_EQ(seq(records[255]), 255);
  EXPECT_EQ(seq(records[256]), 0);
}

// 4 threads times 64 events make 256 records, as many as one byte has values. Each value must then
// occur exactly once, and a single duplicate leaves the set smaller than 256. More events would
// wrap and repeat values.
TEST_F(EventEncoderTest, ConcurrentEmittersGetDistinctCounterValues) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < 64; ++i) table_.Slot<91>()("app", "ev", "msg", "");
    });
  for (std::thread& t : threads) t.join();
  std::set<int32_t> seen;
  for (const Binary& b : sink_.Take()) {
    BinaryReader r(b);
    EventRecordHeader h;
    ASSERT_EQ(EventRecord::ReadHeader(r, h), S_OK);
    seen.insert(h.packetSeqNum);
  }
  EXPECT_EQ(seen.size(), 256u);
}

// The forked child is a copy of the calling thread, including a thread id remembered from before
// the fork, yet its own id differs. The child checks its record and sends the verdict through a
// pipe, since a test failure recorded in the child would not reach the parent. It leaves by _exit
// so that it does not run the rest of the test program.
TEST_F(EventEncoderTest, ThreadIdsAreTakenAgainInAForkedChild) {
  table_.Slot<23>()("parent");  // the parent's thread id is now known to this thread
  // Empties the sink before the fork, or the child's copy would also hold the parent's record.
  sink_.Take();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    table_.Slot<23>()("child");
    std::vector<Binary> records = sink_.Take();
    // Stays 0 unless there is exactly one record and its header matches the child's own ids.
    int ok = 0;
    if (records.size() == 1) {
      BinaryReader r(records[0]);
      EventRecordHeader h;
      ok = SUCCEEDED(EventRecord::ReadHeader(r, h)) && h.vtid == getTid() && h.cpuId == getCPUid();
    }
    (void)!::write(fds[1], &ok, sizeof ok);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its write end, so if the child dies without writing, the read returns 0
  // bytes and the next check fails instead of blocking.
  int ok = 0;
  EXPECT_EQ(::read(fds[0], &ok, sizeof ok), static_cast<ssize_t>(sizeof ok));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(ok, 1);
}

// Decodes the only record the sink holds into its fields text.
std::string takeFields(FakeSink& sink) {
  std::vector<Binary> records = sink.Take();
  EXPECT_EQ(records.size(), 1u);
  // EXPECT_EQ does not end the function, so this return keeps records[0] from being read when
  // there is none.
  if (records.size() != 1) return "<no record>";
  BinaryReader r(records[0]);
  EventRecordHeader h;
  EXPECT_EQ(EventRecord::ReadHeader(r, h), S_OK);
  // ReadHeader leaves the reader at the first argument, where the decoder found by provider and
  // event name goes on.
  return Tracepoints::GetStringFromBinaryEvent(h.provider, h.event, r);
}

TEST_F(EventEncoderTest, NullTextsAndByteRanges) {
  // A null text is sent as an empty one, so the field is still there for the decoder.
  table_.Slot<23>()(nullptr);
  EXPECT_EQ(takeFields(sink_), "message = \"\", version = 1");

  // A byte range is written with exactly its count, zero bytes included.
  table_.Slot<69>()("a\0b", 3ull, -1, nullptr);
  // All three bytes arrive, and the zero byte is printed as an escape; treating the range as a C
  // string would have stopped after "a".
  EXPECT_EQ(takeFields(sink_), "jobids = \"a\\u0000b\", rc = -1, reason = \"\"");
  // The count decides, not the terminator: 2 of the 6 letters are sent.
  table_.Slot<69>()("abcdef", 2ull, 0, "r");
  EXPECT_EQ(takeFields(sink_), "jobids = \"ab\", rc = 0, reason = \"r\"");
  // A null pointer is an empty text whatever the count.
  table_.Slot<69>()(nullptr, 5ull, 0, "r");
  EXPECT_EQ(takeFields(sink_), "jobids = \"\", rc = 0, reason = \"r\"");
}

// 5000000000 is above 4294967295, the largest value 32 bits can hold.
TEST_F(EventEncoderTest, ByteRangeBeyondTheWireLimitIsNotSent) {
  // The count cannot be written in a text's 32-bit length: no record at all
  // rather than one with a field missing.  The bytes are never read.
  table_.Slot<69>()("abc", 5000000000ull, 0, "r");
  EXPECT_TRUE(sink_.Take().empty());
}

TEST(EventRecordOriginTest, EmptyHostAndProcessNamesTakeOnlyTheFixedHeader) {
  FakeSink sink("", "", 1);
  LogContextImpl table;
  EventEncoder::InstallAll(table, &sink);
  table.Slot<15>()(0, 200);  // two i32 arguments
  std::vector<Binary> records = sink.Take();
  ASSERT_EQ(records.size(), 1u);
  const EventInfo& info = kEventCatalogue[15];
  // 44 bytes of fixed header, the two names from the catalogue and 2 arguments of 4 bytes each;
  // the empty host and process names add nothing.
  EXPECT_EQ(records[0].GetSize(), 44 + std::strlen(info.provider) + std::strlen(info.event) + 8);
  const EventArgument args[] = {0, 200};
  // RecordSize must agree with what was really built, as the record is one block of exactly that
  // size.
  EXPECT_EQ(EventEncoder::RecordSize(sink.RecordOrigin(), info, args, 2), records[0].GetSize());
}

// With one argument for an event that takes another number, Encode gives an empty record and
// RecordSize gives 0, rather than a record its decoder could not read.
TEST(EventRecordOriginTest, ArgumentCountMustMatchTheCatalogue) {
  EventRecordOrigin origin("h", "p", 1);
  const EventArgument args[] = {"only one"};
  EXPECT_EQ(EventEncoder::Encode(origin, kEventCatalogue[11], args, 1).GetSize(), 0u);
  EXPECT_EQ(EventEncoder::RecordSize(origin, kEventCatalogue[11], args, 1), 0u);
}

}  // namespace
}  // namespace QZ

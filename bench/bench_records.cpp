// Event records: encoding an event call into its record (sink side), and a
// record into its log line (logger-node side: header, decoder, line format),
// per event and over every event of the catalogue in turn.  Counters are
// events per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/logging/QZEventCatalogue.h"
#include "loggernode/QZEventEncoder.h"
#include "loggernode/QZEventLine.h"
#include "loggernode/QZTracepoints.h"

namespace {

using QZ::EventArgument;
using QZ::EventFieldType;

const QZ::EventRecordOrigin& origin() {
  static const QZ::EventRecordOrigin o("build-host-17.example.com", "QZWorker", 4242);
  return o;
}

// Typical arguments of one event: short identifiers, a sentence, small numbers.
struct Call {
  const QZ::EventInfo* info;
  std::vector<EventArgument> args;
};

Call typicalCall(const QZ::EventInfo& info) {
  static const char kText[] = "c1a2b3c4d5e6f7g8h9i0j1k2l";
  static const char kMessage[] = "node 3 of pool workers answered in 12 ms";
  Call c{&info, {}};
  for (std::size_t k = 0; k < info.fieldCount; ++k) {
    switch (info.fields[k].type) {
      case EventFieldType::Text: c.args.emplace_back(k % 2 ? kMessage : kText); break;
      case EventFieldType::Bytes: c.args.emplace_back(kText); break;
      case EventFieldType::Length: c.args.emplace_back(16ull); break;
      case EventFieldType::Int32: c.args.emplace_back(-2147467259); break;
      case EventFieldType::UInt32: c.args.emplace_back(6001u); break;
      case EventFieldType::UInt64: c.args.emplace_back(123456789ull); break;
      case EventFieldType::Double: c.args.emplace_back(12.375); break;
      case EventFieldType::Float: c.args.emplace_back(0.25f); break;
      case EventFieldType::Flag: c.args.emplace_back(true); break;
    }
  }
  return c;
}

const std::vector<Call>& everyCall() {
  static const std::vector<Call> calls = [] {
    std::vector<Call> v;
    for (const QZ::EventInfo& info : QZ::kEventCatalogue) v.push_back(typicalCall(info));
    return v;
  }();
  return calls;
}

QZ::Binary encode(const Call& c) { return QZ::EventEncoder::Encode(origin(), *c.info, c.args.data(), c.args.size()); }

// Slot 91 (rnwv_users:info_v2), the commonest application event.
constexpr std::size_t kUserInfo = 91;

void BM_EncodeUserInfo(benchmark::State& state) {
  const Call& c = everyCall()[kUserInfo];
  for (auto _ : state) benchmark::DoNotOptimize(encode(c));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeUserInfo);

void BM_RecordToLineUserInfo(benchmark::State& state) {
  const QZ::Binary record = encode(everyCall()[kUserInfo]);
  std::string line;
  for (auto _ : state) {
    line.clear();
    benchmark::DoNotOptimize(QZ::EventLine::FromRecord(record, line));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_RecordToLineUserInfo);

// The logger node's way: header, decoder into a reused text, the line's
// length, then the line written in place into a file buffer.
void BM_RecordToBufferUserInfo(benchmark::State& state) {
  const QZ::Binary record = encode(everyCall()[kUserInfo]);
  std::vector<char> buffer(16000);
  std::size_t used = 0;
  std::string fields;
  for (auto _ : state) {
    QZ::BinaryReader reader(record);
    QZ::EventRecordHeader h;
    QZ::EventRecord::ReadHeader(reader, h);
    const QZ::EventInfo* info = QZ::Tracepoints::FindEvent(h.provider, h.event);
    fields.clear();
    QZ::Tracepoints::AppendFields(*info, reader, fields);
    const std::size_t n = QZ::EventLine::Size(h, fields);
    if (used + n >= buffer.size()) used = 0;
    QZ::EventLine::Write(buffer.data() + used, h, fields);
    used += n;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordToBufferUserInfo);

// Encode, decode and format each of the 102 events in turn.
void BM_EncodeDecodeFormatEveryEvent(benchmark::State& state) {
  const std::vector<Call>& calls = everyCall();
  std::string line;
  std::size_t next = 0;
  for (auto _ : state) {
    const QZ::Binary record = encode(calls[next]);
    line.clear();
    benchmark::DoNotOptimize(QZ::EventLine::FromRecord(record, line));
    if (++next == calls.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDecodeFormatEveryEvent);

// The same per event, one benchmark per slot, for the slowest ones.
void BM_EncodeDecodeFormatSlot(benchmark::State& state) {
  const Call& c = everyCall()[static_cast<std::size_t>(state.range(0))];
  std::string line;
  for (auto _ : state) {
    const QZ::Binary record = encode(c);
    line.clear();
    benchmark::DoNotOptimize(QZ::EventLine::FromRecord(record, line));
  }
  state.SetLabel(c.info->key);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDecodeFormatSlot)->Arg(0)->Arg(29)->Arg(41)->Arg(51)->Arg(53)->Arg(69)->Arg(99)->Arg(100);

}  // namespace

BENCHMARK_MAIN();

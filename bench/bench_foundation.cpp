// Speed of the foundation's hot paths: the binary encoding of a typical control
// record, bulk appends by reference, buffer copies, identifier generation and
// the message header's wire form.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/header/QZHeader.h"
#include "foundation/ids/QZCuid.h"
#include "foundation/platform/QZClock.h"

namespace {

const std::string kName = "qz.local.worker.0042";  // 20 bytes

void writeRecord(QZ::BinaryWriter& w, int64_t i) {
    w.WriteUint32(static_cast<uint32_t>(i));
    w.WriteInt32(-7);
    w.WriteUint64(static_cast<uint64_t>(i) * 3);
    w.WriteUint16(12);
    w.WriteDouble(1.5 * static_cast<double>(i));
    w.WriteString(QZ::StringView(kName));
}

// Writer and binary are created and destroyed inside the loop, so their setup and release are part
// of the figure. The counter changes the record each time, which keeps the work from being folded
// into a constant.
void BM_RecordWrite(benchmark::State& state) {
    int64_t i = 0;
    for (auto _ : state) {
        QZ::BinaryWriter w(64);
        writeRecord(w, ++i);
        QZ::Binary b = w.CreateBinary();
        benchmark::DoNotOptimize(b.GetData());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordWrite);

void BM_RecordRead(benchmark::State& state) {
    QZ::BinaryWriter w(64);
    writeRecord(w, 5);
    QZ::Binary record = w.CreateBinary();
    for (auto _ : state) {
        // A new reader per iteration starts again at the beginning of the same record, which is
        // encoded once outside the timing.
        QZ::BinaryReader r(record);
        uint32_t a;
        int32_t b;
        uint64_t c;
        uint16_t d;
        double e;
        QZ::StringView name;
        HRESULT rc = r.ReadUint32(a) | r.ReadInt32(b) | r.ReadUint64(c) | r.ReadUint16(d) | r.ReadDouble(e) |
                     r.ReadStringView(name);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(name.Data());
        benchmark::DoNotOptimize(e);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordRead);

void BM_BulkAppend1MiB(benchmark::State& state) {
    constexpr size_t kPayload = 1 << 20;
    // The binary takes the buffer together with the function that frees it, so the allocation and
    // deallocation calls must stay a matching pair.
    QZ::Binary payload(QZ::allocateArrayChar(kPayload), kPayload, QZ::deallocateArrayChar);
    std::memset(const_cast<void*>(payload.GetData()), 7, kPayload);
    for (auto _ : state) {
        QZ::BinaryWriter w(32);
        w.ReserveSlices(2);
        w.WriteUint32(1);
        w.WriteUint64(kPayload);
        // The payload outlives every writer and result of the loop, so a slice that refers to its
        // bytes stays valid.
        w.WriteBuffer(payload, QZ::SliceIfLarge);
        QZ::Binary out = w.CreateBinary();
        benchmark::DoNotOptimize(out.GetSize());
    }
    // Counts the payload carried, not bytes copied: an append by reference can therefore show a
    // rate far above memory bandwidth.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BulkAppend1MiB);

void BM_BinaryCopy(benchmark::State& state) {
    QZ::Binary source(QZ::allocateArrayChar(256), 256, QZ::deallocateArrayChar);
    for (auto _ : state) {
        // The copy dies at the end of each iteration, so the time covers its destruction as well
        // as its construction.
        QZ::Binary copy(source);
        benchmark::DoNotOptimize(copy.GetData());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BinaryCopy);

void BM_CuidGenerate(benchmark::State& state) {
    for (auto _ : state) {
        // The braces matter: with generate() instead, this line would declare a function named id
        // and create nothing.
        QZ::Cuid id(QZ::Cuid::generate{});
        benchmark::DoNotOptimize(id.c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CuidGenerate);

void BM_GetCurrentTime(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(QZ::getCurrentTime());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetCurrentTime);

// A batch of headers of every wire form, encoded and decoded per iteration.
std::vector<uint64_t> sampleHeaders() {
    std::vector<uint64_t> headers;
    for (int i = 0; i < 256; ++i) {
        // The three remainders (3, 8 and 5) repeat together only every 120 steps, so 256 headers
        // cover each combination at least twice. For i = 15 the flag is true, the second argument
        // 14655, the type 9, and monitor 15 is added.
        int types[] = {0, 2, 3, 4, 5, 7, 8, 9};
        uint64_t h = QZ::toHeader(i % 3 == 0, i * 977, types[i % 8]);
        if (i % 5 == 0) h = QZ::Header::addMonitor(h, i);
        headers.push_back(h);
    }
    return headers;
}

void BM_HeaderEncode(benchmark::State& state) {
    std::vector<uint64_t> headers = sampleHeaders();
    // Room for 8 bytes for each of the 256 samples; it has to grow if sampleHeaders returns more.
    char out[8 * 256];
    for (auto _ : state) {
        char* p = out;
        for (uint64_t h : headers) {
            QZ::Header::encode(h, p);
            // Headers vary in length and are packed without gaps, so the next one starts right
            // behind the bytes this one uses.
            p += QZ::Header::size(h);
        }
        benchmark::DoNotOptimize(out);
        // Makes the compiler assume that memory is read here, so the stores into out are really
        // carried out in every iteration.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(headers.size()));
}
BENCHMARK(BM_HeaderEncode);

void BM_HeaderDecode(benchmark::State& state) {
    std::vector<uint64_t> headers = sampleHeaders();
    std::vector<char> wire(8 * headers.size() + 8);
    size_t length = 0;
    for (uint64_t h : headers) {
        // Encoded aside first, so that only the bytes that count as the header's size reach the
        // packed stream.
        char tmp[8];
        QZ::Header::encode(h, tmp);
        std::memcpy(wire.data() + length, tmp, QZ::Header::size(h));
        length += QZ::Header::size(h);
    }
    for (auto _ : state) {
        size_t at = 0;
        uint64_t sum = 0;
        while (at < length) {
            // The decoder is told how many encoded bytes remain, which leaves out the 8 spare
            // bytes at the end of wire.
            uint64_t h = QZ::Header::decode(wire.data() + at, length - at);
            sum += h;
            // Nothing marks the boundaries, so the walk relies on a decoded header having the same
            // size as the one encoded. The item count below relies on it too.
            at += QZ::Header::size(h);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(headers.size()));
}
BENCHMARK(BM_HeaderDecode);

}  // namespace

BENCHMARK_MAIN();

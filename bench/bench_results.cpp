// Request and answers through answer receivers between two engines of one
// process (in-process transport): a caller that sends and waits for the
// end of answers, and asynchronous requests kept in flight through one
// receiver, beside the raw round trip of the same transport without
// requests, ids or receivers (as bench_engine measures it).  BM_Send_*
// count the allocations of one send to a connected peer on the sending
// thread and check that the peer receives the very buffer that was sent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZHeader.h"
#include "bench/BenchEnginePair.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZNodeInterpreter.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/pools/QZMultiplexer.h"
#include "runtime/results/QZResults.h"
#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZLocalIPC.h"
#include "runtime/transport/QZOutputs.h"

// Allocations made by the current thread (every operator new goes through
// here).  Kept out of line: inlined into a caller, the pairing of malloc
// and free with new and delete is reported as a mismatch.
thread_local long tAllocations = 0;

__attribute__((noinline)) void* operator new(std::size_t n) {
  ++tAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++tAllocations;
  return std::malloc(n ? n : 1);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using QZBench::payload;
using QZBench::reportLatency;
using QZBench::timeEach;

using Clock = std::chrono::steady_clock;


// Answers every request once on its channel; the channel's end sends the
// end of answers.  Plain messages are counted, and so are those whose body
// is the very buffer the sender holds (expected).
class Responder : public QZ::NodeInterpreter, public QZBench::PeerLink {
 public:
  std::atomic<const void*> expected{nullptr};
  std::atomic<long> plain{0}, sameBuffer{0};
  int OnBinary(int type, const QZ::Client&, const QZ::Binary& body, QZ::Channel& channel) override {
    if (type == 3) {
      channel.AnswerBinary(body);
    } else {
      if (body.GetData() == expected.load(std::memory_order_relaxed)) sameBuffer.fetch_add(1, std::memory_order_relaxed);
      plain.fetch_add(1, std::memory_order_release);
    }
    return 0;
  }
  int OnText(int, const QZ::Client&, const QZ::StringView& text, QZ::Channel&) override {
    StopOn(text);
    return 0;
  }
};

// The requesting side only routes answers and joins receivers.
class Requester : public QZ::NodeInterpreter {
 public:
  QZ::Engine* engine = nullptr;
  int OnText(int, const QZ::Client&, const QZ::StringView& text, QZ::Channel&) override {
    if (text.ToStd() == "{\"_\":\"stop\"}") engine->Close(nullptr);
    return 0;
  }
};

// Wakes its waiter when destroyed, after the last end of answers.
class Waiter : public QZ::Results {
 public:
  Waiter(QZ::Engine* engine, std::shared_ptr<QZ::SignalerData> data) : Results(engine), data_(std::move(data)) {}
  int OnBinary(const QZ::Binary&, QZ::Channel&) override { return 0; }

 protected:
  ~Waiter() override { data_->Signal(0); }

 private:
  std::shared_ptr<QZ::SignalerData> data_;
};

// Counts answers of requests kept in flight.
class Counter : public QZ::Results {
 public:
  explicit Counter(QZ::Engine* engine) : Results(engine) {}
  int OnBinary(const QZ::Binary&, QZ::Channel&) override {
    answers.fetch_add(1, std::memory_order_release);
    return 0;
  }
  std::atomic<long> answers{0};
};

// Engine A (the requester) runs its own compute thread; engine B answers.
// The requester is a base of its own so that it exists before the engines
// start and outlives their threads.
struct RequesterSide {
  Requester requester;
};
struct Pair : RequesterSide, QZBench::EnginePair<Responder> {
  Pair() : EnginePair(&requester, [this](EnginePair&) { requester.engine = a; }) {}
};


// One request, one answer, one end of answers; the caller wakes when the
// receiver is joined and destroyed on the requester's compute thread.
void BM_Results_SendAndWait(benchmark::State& state) {
  Pair pair;
  QZ::NodeId peer(*pair.a, pair.bInA);
  QZ::Binary msg = payload(static_cast<std::size_t>(state.range(0)));
  const QZ::SendOptions options;
  auto once = [&] {
    auto data = std::make_shared<QZ::SignalerData>();
    {
      QZ::Multiplexer multiplexer(new Waiter(pair.a, data));
      if (multiplexer.SendBinary(peer, msg, options) != 0) std::abort();
    }
    data->Wait();
  };
  timeEach(state, once);
}
BENCHMARK(BM_Results_SendAndWait)->Arg(64)->Arg(1024)->UseRealTime();

// Requests kept in flight through one receiver, each with its own request
// id; the batch ends when every answer has arrived.
void BM_Results_Async(benchmark::State& state) {
  Pair pair;
  QZ::NodeId peer(*pair.a, pair.bInA);
  QZ::Binary msg = payload(64);
  const long batch = state.range(0);
  auto* counter = new Counter(pair.a);
  QZ::Multiplexer multiplexer(counter);
  const QZ::SendOptions options;
  long total = 0, allocations = 0;
  for (auto _ : state) {
    const long before = tAllocations;
    for (long i = 0; i < batch; ++i)
      if (multiplexer.SendBinary(peer, msg, options) != 0) std::abort();
    allocations += tAllocations - before;
    total += batch;
    while (counter->answers.load(std::memory_order_acquire) < total) std::this_thread::yield();
  }
  state.SetItemsProcessed(total);
  // The request's entry among the pending requests, and its output or input record.
  state.counters["allocs_per_request"] = static_cast<double>(allocations) / static_cast<double>(std::max(1L, total));
}
BENCHMARK(BM_Results_Async)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();

// The raw round trip of bench_engine: engine A in callback mode, its inputs
// popped by the benchmark thread; engine B echoes every message.
using RawPair = QZBench::EnginePair<QZBench::Echo>;

void BM_Raw_RoundTrip(benchmark::State& state) {
  RawPair pair;
  QZ::Binary msg = payload(static_cast<std::size_t>(state.range(0)));
  timeEach(state, [&] { pair.RoundTrip(msg); });
}
BENCHMARK(BM_Raw_RoundTrip)->Arg(64)->Arg(1024)->UseRealTime();

// One send to a connected peer: allocations on the sending thread per send
// (the in-process transport delivers at once when nothing is queued, so the
// peer's input record is made on this thread too), and the share of
// messages that reached the peer as the sender's own buffer.
template <class SendOne>
void sendToConnectedPeer(benchmark::State& state, SendOne&& sendOne) {
  Pair pair;
  QZ::NodeId peer(*pair.a, pair.bInA);
  QZ::Binary msg = payload(static_cast<std::size_t>(state.range(0)));
  pair.peer.expected = msg.GetData();
  for (int i = 0; i < 1000; ++i) sendOne(pair, peer, msg);
  long sent = 1000, allocations = 0;
  for (auto _ : state) {
    const long before = tAllocations;
    sendOne(pair, peer, msg);
    allocations += tAllocations - before;
    ++sent;
    // One message in flight at a time: every send finds an empty queue.
    while (pair.peer.plain.load(std::memory_order_acquire) < sent)
      std::this_thread::yield();
  }
  state.counters["allocs_per_send"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["by_reference"] =
      static_cast<double>(pair.peer.sameBuffer.load()) / static_cast<double>(std::max(1L, pair.peer.plain.load()));
}

// A plain message through the engine to the client.
void BM_Send_EngineSendBinary(benchmark::State& state) {
  sendToConnectedPeer(state, [](Pair& pair, QZ::NodeId&, const QZ::Binary& msg) {
    if (pair.a->SendBinary(pair.bInA, msg, QZ::SendOptions()) != 0) std::abort();
  });
}
BENCHMARK(BM_Send_EngineSendBinary)->Arg(64)->Arg(1 << 20)->UseRealTime();

// A plain message through a connected peer handle (the node's SendBinary).
void BM_Send_PeerHandle(benchmark::State& state) {
  sendToConnectedPeer(state, [](Pair& pair, QZ::NodeId& peer, const QZ::Binary& msg) {
    if (!getImpl(peer)->Send(QZ::toHeader(true), msg, pair.a, QZ::SendOptions())) std::abort();
  });
}
BENCHMARK(BM_Send_PeerHandle)->Arg(64)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

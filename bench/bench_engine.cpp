// Round trip and one-way throughput between two engines of one process over
// the in-process transport, beside libzmq's inproc transport.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZHeader.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZNodeInterpreter.h"
#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZLocalIPC.h"
#include "runtime/transport/QZOutputs.h"

#ifdef QZ_HAVE_ZMQ
#include <zmq.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

void reportLatency(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Engine B echoes every binary message back, or counts them.
class Peer : public QZ::NodeInterpreter {
 public:
  QZ::Outputs* outputs = nullptr;
  QZ::Client back;
  bool echo = true;
  std::atomic<long> received{0};

  int OnBinary(int, const QZ::Client&, const QZ::Binary& body, QZ::Channel&) override {
    if (echo)
      outputs->Push(back, QZ::toHeader(true), body);
    else
      received.fetch_add(1, std::memory_order_release);
    return 0;
  }
  int OnText(int, const QZ::Client&, const QZ::StringView& text, QZ::Channel&) override {
    if (text.ToStd() == "{\"_\":\"stop\"}") engine->Close(nullptr);
    return 0;
  }
  QZ::Engine* engine = nullptr;
};

// The driving side: engine A in callback mode, its inputs popped by the benchmark thread.
class Driver : public QZ::NodeInterpreter {};

struct Pair {
  QZ::ConnectorComposite ca, cb;
  QZ::Outputs oa, ob;
  QZ::Engine* a;
  QZ::Engine* b;
  Driver driver;
  Peer peer;
  QZ::Client bInA;
  std::thread ioA, ioB;

  explicit Pair(bool echo) {
    a = new QZ::Engine(ca, oa, false, "driver");
    b = new QZ::Engine(cb, ob, false, "peer");
    auto* toB = new QZ::LocalIPC();
    auto* toA = new QZ::LocalIPC();
    bInA = QZ::Client(QZ::ClientId::From(0xFFFFFF, 1), toB);
    QZ::Client aInB(QZ::ClientId::From(0xFFFFFF, 2), toA);
    toB->SetFrom(b, aInB);
    toA->SetFrom(a, bInA);
    a->GetClients().Add(bInA);
    b->GetClients().Add(aInB);
    peer.outputs = &ob;
    peer.back = aInB;
    peer.echo = echo;
    peer.engine = b;
    a->Start(nullptr, "driver");
    b->Start(&peer, "peer");
    ioA = std::thread([this] { a->Execute(driver, nullptr); });
    ioB = std::thread([this] { b->Execute(peer, nullptr); });
  }
  ~Pair() {
    b->Stop();
    ioB.join();
    a->Stop();
    a->Close(nullptr);
    ioA.join();
    bInA = QZ::Client();
    a->Release();
    b->Release();
  }
  void RoundTrip(const QZ::Binary& msg) {
    oa.Push(bInA, QZ::toHeader(true), msg);
    delete a->Pop(true);
  }
};

QZ::Binary payload(std::size_t n) {
  char* p = new char[n];
  std::memset(p, 'x', n);
  return QZ::Binary(p, n, QZ::Deleter(QZ::deallocateArrayChar));
}

void BM_Engine_RoundTrip(benchmark::State& state) {
  Pair pair(true);
  QZ::Binary msg = payload(static_cast<std::size_t>(state.range(0)));
  for (int i = 0; i < 1000; ++i) pair.RoundTrip(msg);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    pair.RoundTrip(msg);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  reportLatency(state, us);
}
BENCHMARK(BM_Engine_RoundTrip)->Arg(64)->Arg(1024)->UseRealTime();

void BM_Engine_RoundTripAfterIdle(benchmark::State& state) {
  Pair pair(true);
  QZ::Binary msg = payload(64);
  pair.RoundTrip(msg);
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both engines go idle
    state.ResumeTiming();
    auto t0 = Clock::now();
    pair.RoundTrip(msg);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  reportLatency(state, us);
}
BENCHMARK(BM_Engine_RoundTripAfterIdle)->Iterations(30)->UseRealTime();

void BM_Engine_Throughput(benchmark::State& state) {
  Pair pair(false);
  QZ::Binary msg = payload(static_cast<std::size_t>(state.range(0)));
  constexpr long kBatch = 10000;
  long total = 0;
  for (auto _ : state) {
    for (long i = 0; i < kBatch; ++i) pair.oa.Push(pair.bInA, QZ::toHeader(true), msg);
    total += kBatch;
    while (pair.peer.received.load(std::memory_order_acquire) < total) std::this_thread::yield();
  }
  state.SetItemsProcessed(total);
  state.SetBytesProcessed(total * state.range(0));
}
BENCHMARK(BM_Engine_Throughput)->Arg(64)->Arg(1024)->UseRealTime();

#ifdef QZ_HAVE_ZMQ

struct ZmqPair {
  void* ctx = zmq_ctx_new();
  void* a;
  void* b;
  std::thread peer;
  std::atomic<long> received{0};

  ZmqPair(bool echo, std::size_t size) {
    a = zmq_socket(ctx, ZMQ_PAIR);
    b = zmq_socket(ctx, ZMQ_PAIR);
    int hwm = 0;  // unbounded, like the engine's queues
    zmq_setsockopt(a, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(b, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_bind(b, "inproc://bench");
    zmq_connect(a, "inproc://bench");
    peer = std::thread([this, echo, size] {
      std::vector<char> buf(size + 16);
      for (;;) {
        int n = zmq_recv(b, buf.data(), buf.size(), 0);
        if (n < 0 || n == 1) break;  // a one-byte message ends the peer
        if (echo)
          zmq_send(b, buf.data(), static_cast<std::size_t>(n), 0);
        else
          received.fetch_add(1, std::memory_order_release);
      }
    });
  }
  ~ZmqPair() {
    zmq_send(a, "q", 1, 0);
    peer.join();
    zmq_close(a);
    zmq_close(b);
    zmq_ctx_term(ctx);
  }
};

void BM_Zmq_RoundTrip(benchmark::State& state) {
  std::size_t size = static_cast<std::size_t>(state.range(0));
  ZmqPair pair(true, size);
  std::vector<char> msg(size, 'x'), in(size + 16);
  auto rt = [&] {
    zmq_send(pair.a, msg.data(), size, 0);
    zmq_recv(pair.a, in.data(), in.size(), 0);
  };
  for (int i = 0; i < 1000; ++i) rt();
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    rt();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  reportLatency(state, us);
}
BENCHMARK(BM_Zmq_RoundTrip)->Arg(64)->Arg(1024)->UseRealTime();

void BM_Zmq_RoundTripAfterIdle(benchmark::State& state) {
  ZmqPair pair(true, 64);
  std::vector<char> msg(64, 'x'), in(80);
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.ResumeTiming();
    auto t0 = Clock::now();
    zmq_send(pair.a, msg.data(), 64, 0);
    zmq_recv(pair.a, in.data(), in.size(), 0);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  reportLatency(state, us);
}
BENCHMARK(BM_Zmq_RoundTripAfterIdle)->Iterations(30)->UseRealTime();

void BM_Zmq_Throughput(benchmark::State& state) {
  std::size_t size = static_cast<std::size_t>(state.range(0));
  ZmqPair pair(false, size);
  std::vector<char> msg(size, 'x');
  constexpr long kBatch = 10000;
  long total = 0;
  for (auto _ : state) {
    for (long i = 0; i < kBatch; ++i) zmq_send(pair.a, msg.data(), size, 0);
    total += kBatch;
    while (pair.received.load(std::memory_order_acquire) < total) std::this_thread::yield();
  }
  state.SetItemsProcessed(total);
  state.SetBytesProcessed(total * state.range(0));
}
BENCHMARK(BM_Zmq_Throughput)->Arg(64)->Arg(1024)->UseRealTime();

#endif

}  // namespace

BENCHMARK_MAIN();

// Round trip and one-way throughput between two engines of one process over
// the in-process transport, beside libzmq's inproc transport.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZHeader.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZNodeInterpreter.h"
#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZLocalIPC.h"
#include "runtime/transport/QZOutputs.h"
#include "bench/BenchEnginePair.h"

#ifdef QZ_HAVE_ZMQ
#include <zmq.h>
#endif

namespace {

using QZBench::payload;
using QZBench::reportLatency;
using QZBench::timeEach;
using Clock = std::chrono::steady_clock;

// Engine B echoes every binary message back, or counts them.
class Peer : public QZ::NodeInterpreter, public QZBench::PeerLink {
 public:
  // Must be settled before the engines start: the handler reads it on the peer's side without any
  // lock or atomic.
  bool echo = true;
  // Never reset during a run, so whoever waits on it compares it with a running total, not with
  // the size of one batch.
  std::atomic<long> received{0};
  std::atomic<Clock::rep> handledAt{0};  // when the last echoed message reached the handler

  int OnBinary(int, const QZ::Client&, const QZ::Binary& body, QZ::Channel&) override {
    if (echo) {
      // Stored before the echo is pushed, so once the sender has popped that echo the value
      // belongs to the message it just sent. The tick count is raw because the reader rebuilds a
      // time_point from it.
      handledAt.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      outputs->Push(back, QZ::toHeader(true), body);
    } else {
      // The release pairs with the acquire load in BM_Engine_Throughput's waiting loop.
      received.fetch_add(1, std::memory_order_release);
    }
    return 0;
  }
  int OnText(int, const QZ::Client&, const QZ::StringView& text, QZ::Channel&) override {
    StopOn(text);
    return 0;
  }
};

// Engine A in callback mode, its inputs popped by the benchmark thread;
// engine B echoes (or counts) what it gets.
struct Pair : QZBench::EnginePair<Peer> {
  // The flag goes through the configure callback because the base constructor has already started
  // the peer's thread when it returns; setting it in this constructor's body would race with
  // OnBinary.
  explicit Pair(bool echo) : EnginePair(nullptr, [echo](EnginePair& p) { p.peer.echo = echo; }) {}
};


// One message is in flight at a time, so this measures latency and not queueing. timeEach makes
// 1000 unrecorded trips before the first sample.
void BM_Engine_RoundTrip(benchmark::State& state) {
  Pair pair(true);
  QZ::Binary msg = payload(static_cast<std::size_t>(state.range(0)));
  timeEach(state, [&] { pair.RoundTrip(msg); });
}
// Real time is needed because half of each trip runs on the peer's threads, which the CPU time of
// the benchmark thread does not include.
BENCHMARK(BM_Engine_RoundTrip)->Arg(64)->Arg(1024)->UseRealTime();

// to_peer_us: from the send to the peer's handler (the wake-up of the
// peer's compute thread), the rest being the answer's way back.
void BM_Engine_RoundTripAfterIdle(benchmark::State& state) {
  Pair pair(true);
  QZ::Binary msg = payload(64);
  // An untimed trip, so that the first sample is a wake-up after idling and not also the pair's
  // very first message.
  pair.RoundTrip(msg);
  std::vector<double> us, toPeer;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both engines go idle
    state.ResumeTiming();
    auto t0 = Clock::now();
    pair.RoundTrip(msg);
    auto t1 = Clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    // handledAt comes from the same steady clock as t0, so the two can be subtracted. RoundTrip
    // has returned by now, so the peer has stored the time of this message.
    const Clock::time_point handled{Clock::duration{pair.peer.handledAt.load(std::memory_order_relaxed)}};
    toPeer.push_back(std::chrono::duration<double, std::micro>(handled - t0).count());
  }
  // With 30 samples p99 is index 30 * 99 / 100 = 29, which is simply the slowest trip.
  reportLatency(state, us);
  std::sort(toPeer.begin(), toPeer.end());
  // Indexing needs at least one sample. The fixed 30 iterations ensure it and make this element 15
  // of the sorted times.
  state.counters["to_peer_us"] = toPeer[toPeer.size() / 2];
}
BENCHMARK(BM_Engine_RoundTripAfterIdle)->Iterations(30)->UseRealTime();

// An iteration pushes a whole batch without waiting, then yields until the peer has counted it, so
// the time covers handling as well as sending and no backlog carries over into the next iteration.
void BM_Engine_Throughput(benchmark::State& state) {
  Pair pair(false);
  QZ::Binary msg = payload(static_cast<std::size_t>(state.range(0)));
  constexpr long kBatch = 10000;
  long total = 0;
  for (auto _ : state) {
    for (long i = 0; i < kBatch; ++i) pair.oa.Push(pair.bInA, QZ::toHeader(true), msg);
    // Cumulative like the peer's counter: the second iteration waits for 20000, not for 10000.
    total += kBatch;
    while (pair.peer.received.load(std::memory_order_acquire) < total) std::this_thread::yield();
  }
  state.SetItemsProcessed(total);
  state.SetBytesProcessed(total * state.range(0));
}
BENCHMARK(BM_Engine_Throughput)->Arg(64)->Arg(1024)->UseRealTime();

// The floor of a wake-up after a long sleep on this machine: a bare
// condition-variable or eventfd ping-pong between two threads, the
// answering one asleep for 100 ms before each exchange (as the engine's
// compute thread is in BM_Engine_RoundTripAfterIdle).  Busy variants
// (no pause) give the warm figure the idle one is compared with.
struct CvPingPong {
  // Guards ping, pong and stop. Both threads wait on the one condition variable, each with its own
  // predicate.
  std::mutex m;
  std::condition_variable cv;
  int ping = 0, pong = 0;
  bool stop = false;
  std::thread peer;
  CvPingPong() {
    peer = std::thread([this] {
      std::unique_lock<std::mutex> g(m);
      // The last ping answered. If the first ping arrives before this thread waits, ping is 1 and
      // seen is 0, so the predicate already holds and the wake-up is not lost.
      int seen = 0;
      for (;;) {
        cv.wait(g, [&] { return stop || ping != seen; });
        if (stop) return;
        seen = ping;
        ++pong;
        cv.notify_all();
      }
    });
  }
  ~CvPingPong() {
    {
      std::lock_guard<std::mutex> g(m);
      // Set under the mutex, so that it cannot slip in between the peer's check of the predicate
      // and its going to sleep.
      stop = true;
    }
    cv.notify_all();
    peer.join();
  }
  void RoundTrip() {
    std::unique_lock<std::mutex> g(m);
    // Taken under the lock before ping is raised. In the first trip want is 1, ping becomes 1, and
    // the peer can raise pong only once the wait below releases the mutex.
    const int want = pong + 1;
    ++ping;
    cv.notify_all();
    cv.wait(g, [&] { return pong == want; });
  }
};

#if defined(__linux__)
struct EventfdPingPong {
  // Both descriptors are opened before the constructor body starts the thread that reads them.
  // Each is a counter: a write adds to it, and a read returns the sum and sets it back to zero.
  int toPeer = ::eventfd(0, EFD_CLOEXEC), toMe = ::eventfd(0, EFD_CLOEXEC);
  std::thread peer;
  EventfdPingPong() {
    peer = std::thread([this] {
      std::uint64_t v;
      for (;;) {
        // Blocks while the counter is zero. A trip adds 1 and waits for the answer, so a normal
        // read yields exactly 1 and anything larger means the end.
        if (::read(toPeer, &v, sizeof v) != sizeof v || v > 1) return;  // 2 ends the peer
        v = 1;
        if (::write(toMe, &v, sizeof v) != sizeof v) return;
      }
    });
  }
  ~EventfdPingPong() {
    std::uint64_t two = 2;
    // The peer has to be gone before the descriptors are closed, since it may still be blocked
    // reading one of them.
    if (::write(toPeer, &two, sizeof two) == sizeof two) peer.join();
    else peer.detach();
    ::close(toPeer);
    ::close(toMe);
  }
  void RoundTrip() {
    std::uint64_t v = 1;
    if (::write(toPeer, &v, sizeof v) != sizeof v) return;
    if (::read(toMe, &v, sizeof v) != sizeof v) return;
  }
};
#endif

// PingPong needs a default constructor that starts its peer, a RoundTrip that blocks until the
// answer, and a destructor that ends the peer.
template <class PingPong>
void floorRoundTrip(benchmark::State& state, bool idle) {
  PingPong pp;
  // Warm-up trips, left out of the samples in both the busy and the idle variant.
  for (int i = 0; i < 100; ++i) pp.RoundTrip();
  std::vector<double> us;
  for (auto _ : state) {
    if (idle) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      state.ResumeTiming();
    }
    auto t0 = Clock::now();
    pp.RoundTrip();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  reportLatency(state, us);
}

void BM_Floor_CondVar_RoundTrip(benchmark::State& state) { floorRoundTrip<CvPingPong>(state, false); }
BENCHMARK(BM_Floor_CondVar_RoundTrip)->UseRealTime();
void BM_Floor_CondVar_RoundTripAfterIdle(benchmark::State& state) { floorRoundTrip<CvPingPong>(state, true); }
BENCHMARK(BM_Floor_CondVar_RoundTripAfterIdle)->Iterations(30)->UseRealTime();
#if defined(__linux__)
void BM_Floor_Eventfd_RoundTrip(benchmark::State& state) { floorRoundTrip<EventfdPingPong>(state, false); }
BENCHMARK(BM_Floor_Eventfd_RoundTrip)->UseRealTime();
void BM_Floor_Eventfd_RoundTripAfterIdle(benchmark::State& state) { floorRoundTrip<EventfdPingPong>(state, true); }
BENCHMARK(BM_Floor_Eventfd_RoundTripAfterIdle)->Iterations(30)->UseRealTime();
#endif

#ifdef QZ_HAVE_ZMQ

// Two PAIR sockets in one context, which inproc requires. After the constructor, a belongs to the
// benchmark thread and b to the peer until it is joined, as a libzmq socket must not be used by
// two threads at once.
struct ZmqPair {
  void* ctx = zmq_ctx_new();
  void* a;
  void* b;
  std::thread peer;
  std::atomic<long> received{0};

  ZmqPair(bool echo, std::size_t size) {
    a = zmq_socket(ctx, ZMQ_PAIR);
    b = zmq_socket(ctx, ZMQ_PAIR);
    // Zero means no limit in libzmq. Only the direction from a to b is lifted, the one that
    // carries whole batches; echoes come back one at a time.
    int hwm = 0;  // unbounded, like the engine's queues
    zmq_setsockopt(a, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(b, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_bind(b, "inproc://bench");
    zmq_connect(a, "inproc://bench");
    peer = std::thread([this, echo, size] {
      std::vector<char> buf(size + 16);
      for (;;) {
        int n = zmq_recv(b, buf.data(), buf.size(), 0);
        // Because of this rule a benchmark must not send one-byte payloads: the first would stop
        // the peer and leave the sender waiting.
        if (n < 0 || n == 1) break;  // a one-byte message ends the peer
        if (echo)
          zmq_send(b, buf.data(), static_cast<std::size_t>(n), 0);
        else
          received.fetch_add(1, std::memory_order_release);
      }
    });
  }
  ~ZmqPair() {
    // Order matters: end the peer, join it, and only then close b, which it was using.
    // zmq_ctx_term comes last because it blocks until every socket of the context is closed.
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
  // The receive buffer is separate and larger than the message, so the echo is never cut and msg
  // stays as it was.
  std::vector<char> msg(size, 'x'), in(size + 16);
  auto rt = [&] {
    zmq_send(pair.a, msg.data(), size, 0);
    zmq_recv(pair.a, in.data(), in.size(), 0);
  };
  timeEach(state, rt);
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

// Same batch size and same waiting loop as BM_Engine_Throughput, so that the two figures can be
// compared.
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

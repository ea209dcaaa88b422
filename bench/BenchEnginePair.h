// Two engines of one process linked by the in-process transport, the common
// ground of the engine, results and node benchmarks: engine A is driven by the
// benchmark (in callback mode its inputs are popped by the benchmark thread),
// engine B runs a peer interpreter that answers through its own outputs.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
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

namespace QZBench {

// Median and 99th percentile of latencies in microseconds, as counters.
inline void reportLatency(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Times each iteration of op after a warm-up, and reports the percentiles.
template <class Op>
void timeEach(benchmark::State& state, const Op& op, int warmUp = 1000) {
  for (int i = 0; i < warmUp; ++i) op();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    op();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  reportLatency(state, us);
}

inline QZ::Binary payload(std::size_t n) {
  char* p = new char[n];
  std::memset(p, 'x', n);
  return QZ::Binary(p, n, QZ::Deleter(QZ::deallocateArrayChar));
}

// Where a peer interpreter answers: B's outputs, A's client in B, engine B.
struct PeerLink {
  QZ::Outputs* outputs = nullptr;
  QZ::Client back;
  QZ::Engine* engine = nullptr;

  // "{"_":"stop"}" closes the peer's engine.
  void StopOn(const QZ::StringView& text) const {
    if (text.ToStd() == "{\"_\":\"stop\"}") engine->Close(nullptr);
  }
};

// Echoes every binary message back to its sender.
class Echo : public QZ::NodeInterpreter, public PeerLink {
 public:
  int OnBinary(int, const QZ::Client&, const QZ::Binary& body, QZ::Channel&) override {
    outputs->Push(back, QZ::toHeader(true), body);
    return 0;
  }
  int OnText(int, const QZ::Client&, const QZ::StringView& text, QZ::Channel&) override {
    StopOn(text);
    return 0;
  }
};

// Peer is a NodeInterpreter deriving from PeerLink. The link is filled and
// `configure` runs once both engines exist, before either starts.
template <class Peer>
struct EnginePair {
  QZ::ConnectorComposite ca, cb;
  QZ::Outputs oa, ob;
  QZ::Engine* a;
  QZ::Engine* b;
  QZ::NodeInterpreter idle;  // A's I/O interpreter in callback mode
  QZ::NodeInterpreter* driver;
  Peer peer;
  QZ::Client bInA;
  std::thread ioA, ioB;

  // driverCompute: A's compute interpreter, or null for callback mode.
  explicit EnginePair(QZ::NodeInterpreter* driverCompute = nullptr,
                      const std::function<void(EnginePair&)>& configure = {})
      : driver(driverCompute ? driverCompute : &idle) {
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
    peer.engine = b;
    if (configure) configure(*this);
    a->Start(driverCompute, "driver");
    b->Start(&peer, "peer");
    ioA = std::thread([this] { a->Execute(*driver, nullptr); });
    ioB = std::thread([this] { b->Execute(peer, nullptr); });
  }
  ~EnginePair() {
    b->Stop();
    ioB.join();
    a->Stop();
    if (driver == &idle) a->Close(nullptr);
    ioA.join();
    bInA = QZ::Client();
    a->Release();
    b->Release();
  }
  EnginePair(const EnginePair&) = delete;
  EnginePair& operator=(const EnginePair&) = delete;

  // One message to B and its echo back, in callback mode.
  void RoundTrip(const QZ::Binary& msg) {
    oa.Push(bInA, QZ::toHeader(true), msg);
    delete a->Pop(true);
  }
};

}  // namespace QZBench

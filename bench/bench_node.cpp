// What the node layer costs over the bare engines: a node-to-node request
// that the caller waits for (send and wait, call and wait) and an emission
// that waits for 1, 10 and 100 subscribers, all in-process, beside the raw
// engine round trip measured in the same run.
//
// Two raw baselines: the benchmark thread as the driving engine's compute
// thread (callback mode, as bench_engine measures it), and a threaded
// driving engine whose compute thread wakes the benchmark thread, which is
// the path a waiting node call takes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/platform/QZSemaphore.h"
#include "bench/BenchEnginePair.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContext.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZNodeInterpreter.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZLocalIPC.h"
#include "runtime/transport/QZOutputs.h"

namespace {

using QZBench::payload;
using QZBench::reportLatency;
using QZBench::timeEach;

using Clock = std::chrono::steady_clock;




// ---- Raw engines ----

// The driving engine's interpreter when it runs its own compute thread:
// every echo wakes the benchmark thread.
class Waker : public QZ::NodeInterpreter {
 public:
  QZ::Semaphore arrived;
  QZ::Engine* engine = nullptr;

  int OnBinary(int, const QZ::Client&, const QZ::Binary&, QZ::Channel&) override {
    arrived.Signal();
    return 0;
  }
  int OnText(int, const QZ::Client&, const QZ::StringView& text, QZ::Channel&) override {
    if (text.ToStd() == "{\"_\":\"stop\"}") engine->Close(nullptr);
    return 0;
  }
};

// Engine B echoes; engine A is either in callback mode (the benchmark thread
// pops its inputs) or runs its own compute thread, which wakes the benchmark
// thread at each echo. The waker is a base of its own so that it exists
// before the engines start and outlives their threads.
struct WakerSide {
  Waker waker;
};
struct RawPair : WakerSide, QZBench::EnginePair<QZBench::Echo> {
  const bool threaded;
  explicit RawPair(bool threadedDriver)
      : EnginePair(threadedDriver ? &waker : nullptr, [this](EnginePair&) { waker.engine = a; }),
        threaded(threadedDriver) {}
  void RoundTrip(const QZ::Binary& msg) {
    oa.Push(bInA, QZ::toHeader(true), msg);
    if (threaded)
      waker.arrived.Wait();
    else
      delete a->Pop(true);
  }
};

void BM_Raw_RoundTrip(benchmark::State& state) {
  RawPair pair(false);
  const QZ::Binary msg = payload(64);
  timeEach(state, [&] { pair.RoundTrip(msg); });
}
BENCHMARK(BM_Raw_RoundTrip)->UseRealTime();

void BM_Raw_ThreadedRoundTrip(benchmark::State& state) {
  RawPair pair(true);
  const QZ::Binary msg = payload(64);
  timeEach(state, [&] { pair.RoundTrip(msg); });
}
BENCHMARK(BM_Raw_ThreadedRoundTrip)->UseRealTime();

// ---- Nodes ----

// Answers every request with its own payload; accepts every subscription.
class Responder : public QZ::Node {
 public:
  using QZ::Node::Node;
  int OnBinary(const QZ::Binary& message, QZ::Channel& channel) override { return channel.AnswerBinary(message); }
  int OnSubscribe(const QZ::StringView&) override { return 1; }
};

class Quiet : public QZ::Node {
 public:
  using QZ::Node::Node;
  int OnBinary(const QZ::Binary&, QZ::Channel&) override { return 0; }
};

class QuietCallback : public QZ::CallbackNode {
 public:
  using QZ::CallbackNode::CallbackNode;
  int OnBinary(const QZ::Binary&, QZ::Channel&) override { return 0; }
};

bool waitConnected(const QZ::NodeId& id) {
  for (int i = 0; i < 5000 && id.GetStatus() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return id.GetStatus() == 1;
}

// A caller node and a responder node of one process, connected in-process.
template <class Caller>
struct NodePair {
  QZ::Context context{QZ::Context::noHypervisor{}};
  QZ::NodesLauncher launcher{context};
  Responder* responder = new Responder("responder");
  Caller* caller = new Caller("caller");
  QZ::NodeId peer;
  bool ready = false;

  NodePair() {
    launcher.Launch(*responder);
    launcher.Launch(*caller);
    ready = caller->ConnectNode(responder->GetUrl(QZ::ConnectionInProcess), peer) == S_OK;
    if constexpr (std::is_base_of_v<QZ::CallbackNode, Caller>) {
      // The program drives a callback node: the connection completes as it polls.
      for (int i = 0; i < 5000 && peer.GetStatus() != 1; ++i)
        if (!caller->Callback().treated) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ready = ready && waitConnected(peer);
  }
  ~NodePair() {
    caller->Stop();
    responder->Stop();
    launcher.WaitAll();
  }
};

void BM_Node_SendAndWait(benchmark::State& state) {
  NodePair<Quiet> nodes;
  if (!nodes.ready) return state.SkipWithError("no connection");
  const QZ::Binary msg = payload(64);
  timeEach(state, [&] { nodes.caller->SendBinaryAndWait(nodes.peer, msg); });
}
BENCHMARK(BM_Node_SendAndWait)->UseRealTime();

void BM_Node_CallAndWait(benchmark::State& state) {
  NodePair<Quiet> nodes;
  if (!nodes.ready) return state.SkipWithError("no connection");
  const QZ::Binary msg = payload(64);
  long answers = 0;
  auto count = [&answers](const QZ::Message&, QZ::Channel&) {
    ++answers;
    return 0;
  };
  timeEach(state, [&] { nodes.caller->CallAndWait(nodes.peer, msg, count); });
  benchmark::DoNotOptimize(answers);
}
BENCHMARK(BM_Node_CallAndWait)->UseRealTime();

// The caller's program drives its node (callback mode), as the benchmark
// thread drives the driving engine in BM_Raw_RoundTrip.
void BM_Node_SendAndWaitCallbackMode(benchmark::State& state) {
  NodePair<QuietCallback> nodes;
  if (!nodes.ready) return state.SkipWithError("no connection");
  const QZ::Binary msg = payload(64);
  timeEach(state, [&] { nodes.caller->SendBinaryAndWait(nodes.peer, msg); }, 100);
}
BENCHMARK(BM_Node_SendAndWaitCallbackMode)->UseRealTime();

// An emitter with n subscriptions (n connections of one subscriber node);
// each emission waits until every subscriber ended its answers.
void BM_Node_EmitAndWait(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  QZ::Context context{QZ::Context::noHypervisor{}};
  QZ::NodesLauncher launcher{context};
  auto* emitter = new Responder("emitter");
  auto* subscriber = new Quiet("subscriber");
  launcher.Launch(*emitter);
  launcher.Launch(*subscriber);
  std::vector<QZ::NodeId> links(static_cast<std::size_t>(n));
  bool ready = true;
  for (auto& link : links) {
    ready = ready && subscriber->ConnectNode(emitter->GetUrl(QZ::ConnectionInProcess), link) == S_OK &&
            waitConnected(link) && subscriber->Subscribe(link, QZ::Message("topic")) == S_OK;
  }
  // A waiting exchange behind the subscription on each link.
  for (auto& link : links) ready = ready && subscriber->SendBinaryAndWait(link, payload(1)) == S_OK;
  const QZ::Binary msg = payload(64);
  const QZ::Message topic("topic");
  if (ready) {
    timeEach(state, [&] { emitter->EmitBinaryAndWait(topic, msg); }, 200);
  } else {
    state.SkipWithError("no subscriptions");
  }
  subscriber->Stop();
  emitter->Stop();
  launcher.WaitAll();
}
BENCHMARK(BM_Node_EmitAndWait)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Test helpers: an engine with a recording interpreter and a running I/O loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/binary/QZStringView.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZNodeInterpreter.h"
#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZLocalIPC.h"
#include "runtime/transport/QZOutputs.h"

namespace QZTest {

struct Seen {
  int type;
  std::string text;
  std::uint64_t client;
  bool onCompute;
  bool interrupted;
};

// Records every input; "stop" and "close" close the engine as a node does.
class Recorder : public QZ::NodeInterpreter {
 public:
  QZ::Engine* engine = nullptr;
  // Runs on the compute thread before the input is recorded.
  std::function<void(int type, const std::string& text, QZ::Channel& channel)> hook;
  std::function<void(unsigned)> onStopPending;

  int OnText(int type, const QZ::Client& client, const QZ::StringView& text, QZ::Channel& channel) override {
    return Record(type, client, text.ToString(), channel);
  }
  int OnBinary(int type, const QZ::Client& client, const QZ::Binary& body, QZ::Channel& channel) override {
    return Record(type, client, std::string(static_cast<const char*>(body.GetData()), body.GetSize()), channel);
  }
  void StopPending(unsigned delayedTimeout) override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stopPending.push_back(delayedTimeout);
    }
    if (onStopPending) onStopPending(delayedTimeout);
  }
  void PublishError(const std::string& message) override {
    std::lock_guard<std::mutex> g(mutex_);
    published.push_back(message);
  }
  std::vector<std::string> Published() {
    std::lock_guard<std::mutex> g(mutex_);
    return published;
  }
  void IO_ClientClosed(const QZ::Client&) override {
    std::lock_guard<std::mutex> g(mutex_);
    ++ioClosed;
  }

  // Waits (up to 20 s) until n inputs were recorded; returns a copy.
  std::vector<Seen> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> g(mutex_);
    cv_.wait_for(g, std::chrono::seconds(20), [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::vector<Seen> Snapshot() {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
  }
  std::vector<unsigned> StopPendingCalls() {
    std::lock_guard<std::mutex> g(mutex_);
    return stopPending;
  }
  int IoClosed() {
    std::lock_guard<std::mutex> g(mutex_);
    return ioClosed;
  }

 private:
  int Record(int type, const QZ::Client& client, std::string text, QZ::Channel& channel) {
    if (text == "{\"_\":\"stop\"}" || text == "{\"_\":\"close\"}") engine->Close(nullptr);
    if (hook) hook(type, text, channel);
    std::lock_guard<std::mutex> g(mutex_);
    seen_.push_back(Seen{type, std::move(text), client->Get(), engine->IsInsideCompute(), channel.IsInterrupted()});
    cv_.notify_all();
    return 0;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::vector<unsigned> stopPending;
  std::vector<std::string> published;
  int ioClosed = 0;
};

// An engine, its owner's connectors and outputs, a compute thread and an I/O thread.
class RunningEngine {
 public:
  explicit RunningEngine(bool start = true) {
    engine = new QZ::Engine(connectors, outputs, false, "pool");
    recorder.engine = engine;
    if (start) Start();
  }
  void Start() {
    engine->Start(&recorder, "test");
    io = std::thread([this] { engine->Execute(recorder, nullptr); });
  }
  ~RunningEngine() { Shutdown(); }
  void Shutdown() {
    if (io.joinable()) {
      engine->Stop();
      io.join();
    }
    if (engine) {
      engine->Release();
      engine = nullptr;
    }
  }

  QZ::ConnectorComposite connectors;
  QZ::Outputs outputs;
  QZ::Engine* engine;
  Recorder recorder;
  std::thread io;
};

// Connects two engines in-process; returns {client of b in a, client of a in b}.
inline std::pair<QZ::Client, QZ::Client> connect(QZ::Engine& a, QZ::Engine& b, int idOfB = 1, int idOfA = 2) {
  auto* toB = new QZ::LocalIPC();
  auto* toA = new QZ::LocalIPC();
  QZ::Client bInA(QZ::ClientId::From(0xFFFFFF, idOfB), toB);
  QZ::Client aInB(QZ::ClientId::From(0xFFFFFF, idOfA), toA);
  toB->SetFrom(&b, aInB);
  toA->SetFrom(&a, bInA);
  a.GetClients().Add(bInA);
  b.GetClients().Add(aInB);
  return {bInA, aInB};
}

}  // namespace QZTest

// The message engine of one node or hypervisor: a compute loop fed by an input queue, and an I/O loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/ids/QZNodeUid.h"
#include "foundation/platform/QZWakeup.h"
#include "runtime/channels/QZClient.h"
#include "runtime/engine/QZDelayedEvents.h"
#include "runtime/engine/QZInputCache.h"
#include "runtime/engine/QZInputs.h"
#include "runtime/engine/QZInterruption.h"
#include "runtime/results/QZResults.h"
#include "runtime/results/QZSubscribers.h"

namespace QZ {

class ConnectorComposite;
class Message;
class MonitorMessage;
class Node;
class NodeInterpreter;
class Outputs;
class SendOptions;
class SignalerData;
class TraceContext;
struct Extensions;

// Stopped flag, idle flag and idle-since time of an engine.  The idle flag
// is swapped by the I/O loop's back-off; SetWorking from any thread clears
// it and ends the loop's idle wait at once.
class EngineState {
 public:
  explicit EngineState(double now) : idleSince(now) {}
  void Stop() { stopped.store(true); }
  bool IsStopped() const { return stopped.load(); }
  void SetWorking() {
    idle.store(false);
    WakeIfSleeping();
  }
  void WakeIfSleeping() {
    if (sleeping.load()) wakeup.Signal();
  }

  std::atomic<bool> stopped{false};
  std::atomic<bool> idle{false};
  std::atomic<bool> sleeping{false};  // the I/O loop is in (or entering) its idle wait
  double idleSince;                   // I/O thread
  Wakeup wakeup;
};

struct CallbackResult {
  bool treated = false;
  std::size_t remaining = 0;
};

class Engine {
 public:
  Engine(ConnectorComposite& connectors, Outputs& outputs, bool monitor, const std::string& pool);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Intrusive count: the owner holds one reference, every in-process
  // transport that delivers into this engine one more.
  void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Lifecycle.  A null interpreter leaves the engine in callback mode.
  void Start(NodeInterpreter* interpreter, const char* threadName);
  void Execute(NodeInterpreter& interpreter, const std::function<void(const Binary&, std::size_t)>& onSent);
  void Step(NodeInterpreter& interpreter, const std::function<void(const Binary&, std::size_t)>& onSent);
  void Interpret(NodeInterpreter& interpreter);
  CallbackResult Callback(NodeInterpreter& interpreter);
  void Stop();
  void Close(Node* node);
  void WaitForInterpret();
  // The next input (the caller deletes it), or null when the queue is empty
  // and wait is false.
  Input* Pop(bool wait);

  // Inputs, from any thread.
  void PushInput(const Client& client, std::uint64_t header, const Binary& body,
                 std::shared_ptr<Extensions> extensions, NodeInterpreter* interpreter);
  void PushInput(const Client& client, const char* data, std::size_t length, std::size_t receptionSize,
                 NodeInterpreter* interpreter);
  void PushInput(const Input& input, NodeInterpreter* interpreter);
  void PushInput(const Message& message);
  void PushInput(const Message& message, const TraceContext& trace);
  void PushFrontInput(const Client& client, Results* results, std::uint64_t header, const Binary& body);
  bool PushResultsJoin(Results* results);
  // Queues an output to a client on the owner's output queue.
  void PushOutput(const Client& to, std::uint64_t header, const Binary& body,
                  std::shared_ptr<Extensions> extensions = nullptr);

  // Timers (any thread).
  void AddDelayedEvent(const char* name, std::uint64_t id, Input&& input, double due) {
    delayedEvents_.Add(name, id, std::move(input), due);
  }
  DelayedEvents& GetDelayedEvents() { return delayedEvents_; }

  // Peers.
  void ClientInvalidate(const Client& client);
  void ClientRemoved(const Client& client);
  void HypervisorRemoved(const Client& client);
  Clients& GetClients() { return clients_; }
  Client& GetInternalClient() { return internal_; }

  // State and threads.
  bool IsStopped() const { return state_.IsStopped(); }
  void SetWorking() { state_.SetWorking(); }
  void SetHypervisorStopping() { hypervisorStopping_.store(true); }
  bool IsHypervisorStopping() const { return hypervisorStopping_.load(); }
  std::size_t GetInputsCount() { return inputs_.Size(); }
  const NodeUid& GetUid() const { return uid_; }
  const std::string& GetPool() const { return pool_; }
  InterruptionsHandler& GetInterruptionsHandler() { return interruptions_; }
  ResultsHandlers& GetResultsHandlers() { return resultsHandlers_; }
  Subscribers& GetSubscribers() { return subscribers_; }
  InputCache& GetInputCache() { return cache_; }
  Outputs& GetOutputs() { return outputs_; }
  bool IsComputeThread() const;
  bool IsInsideCompute() const;
  // Milliseconds the I/O loop waited in its last idle back-off (I/O thread; for tests).
  int GetLastSleep() const { return lastSleep_.load(); }

  // Idle back-off: milliseconds to wait after idle seconds without activity.
  static int BackOffMs(double idle);

  // Waits for an answer signal; rc when signalled, E_ABORT on time-out,
  // E_FAIL at once on the compute thread of a threaded engine.
  int AndWait(NodeInterpreter& interpreter, SignalerData& signal, int rc, int timeoutMs);

 private:
  ~Engine();
  void Dispatch(Input& input, NodeInterpreter& interpreter);
  void IdleWait(double now);

  std::atomic<std::int32_t> refCount_{1};
  NodeUid uid_;
  ConnectorComposite& connectors_;
  EngineState state_;
  Inputs inputs_;
  Outputs& outputs_;
  Clients clients_;
  InputCache cache_;
  ResultsHandlers resultsHandlers_;
  std::thread computeThread_;  // empty in callback mode
  MonitorMessage* monitor_ = nullptr;
  Subscribers subscribers_;
  InterruptionsHandler interruptions_;
  std::atomic<std::thread::id> computeThreadId_;
  std::atomic<bool> notStarted_{true}, interpreting_{false}, threaded_{false}, hypervisorStopping_{false};
  std::string pool_;
  DelayedEvents delayedEvents_;
  Client internal_;                 // the engine's own client: timers and looped-back messages
  std::vector<int> handles_;        // I/O thread: descriptors polled by the idle wait
  std::atomic<int> lastSleep_{0};   // I/O thread writes
};

}  // namespace QZ

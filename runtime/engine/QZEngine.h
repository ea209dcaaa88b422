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
#include "foundation/json/QZJOStream.h"
#include "foundation/ids/QZNodeUid.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZWakeup.h"
#include "runtime/channels/QZClient.h"
#include "runtime/engine/QZDelayedEvents.h"
#include "runtime/engine/QZInputCache.h"
#include "runtime/engine/QZInputs.h"
#include "runtime/engine/QZInterruption.h"
#include "runtime/results/QZResults.h"
#include "runtime/results/QZSubscribers.h"
#include "runtime/transport/QZReadiness.h"

namespace QZ {

class ConnectorComposite;
class Criterion;
class EmitOptions;
class InflightBound;
class LocalIPC;
class Message;
class MonitorMessage;
class Multiplexer;
class Node;
class NodeIdImpl;
class NodeImpl;
class NodeInterpreter;
class NodePoolImpl;
class NodeSettings;
class Outputs;
class SendOptions;
class SignalerData;
class Socket;
class TraceContext;
class UniqueName;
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
  // The engine's simulation flag.  Making one reads QZ_SIMULATION (once per
  // process), so that an engine made before any context already reads the
  // simulated clock when the variable asks for it.
  class Simulation {
   public:
    Simulation() { initSimulation(); }
    bool IsRunning() const { return running_.load(); }

   private:
    std::atomic<bool> running_{false};
  };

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
  // Ends the inputs and the pending answers.  The clients that asked for a
  // disconnection callback get it, outside the clients' lock, in order: from
  // onDisconnect when given (the result is that of its last call), else from
  // node's OnNodeDisconnect when a node is given (result 0).  Without either,
  // the callbacks stay armed.  Give a node only while it is whole (never from
  // its destructor).
  int Close(Node* node, const std::function<int(const ChannelId&)>& onDisconnect = {});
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
  // A run of plain messages of client (InputRun), queued as one input.
  void PushInputRun(const Client& client, Binary&& run);
  void PushInput(const Message& message);
  void PushInput(const Message& message, const TraceContext& trace);
  void PushFrontInput(const Client& client, Results* results, std::uint64_t header, const Binary& body);
  bool PushResultsJoin(Results* results);
  // Queues an output to a client on the owner's output queue.
  void PushOutput(Client to, std::uint64_t header, const Binary& body,
                  std::shared_ptr<Extensions> extensions = nullptr);
  // Whether PushOutput may deliver to to on the calling thread (otherwise
  // the output is only queued).
  static bool PushMayDeliverAtOnce(const Client& to, std::uint64_t header);

  void PushFrontOutput(const Client& to, std::uint64_t header, const Binary& body,
                       std::shared_ptr<Extensions> extensions = nullptr);

  // Sending (any thread).  Sends only queue; the I/O loop writes.  E_FAIL
  // when the engine is stopped or the client closed.
  int SendBinary(const Client& to, const Binary& body, const SendOptions& options);
  int SendText(const Client& to, const Message& message, const SendOptions& options);
  // A request (type 3) whose answers go to results.  On success requestId is
  // the new request id and the options' interruption, if any, is bound to
  // the request (it sends its interrupt through the same handle); on
  // failure no results handler is left behind.  The caller holds a
  // reference on results while it sends; success marks it as having sent.
  int Send(NodeIdImpl& to, const Binary& body, Results& results, int& requestId, const SendOptions& options);

  // Publications to the subscribers of topic; E_FAIL when the engine is
  // stopped, S_FALSE when nobody subscribed.
  int Emit(const Binary& topic, const Binary& body, Results& results, const EmitOptions& options);
  int EmitBinary(const Binary& topic, const Binary& body, const EmitOptions& options);

  // Message monitor hooks.
  // Starts the monitor (selection of the pool "qz.local.monitor" through the
  // hypervisor connection); 0 when the engine has no monitor.
  int StartMonitor(NodePoolImpl* monitorPool, const Client& hypervisor);
  bool IsMonitorEnabled() const;
  // Reports a send when the monitor is active (may set the header's
  // monitoring bit and word); false when it did not.
  bool MonitorSend(const Client& to, std::uint64_t& header, const Binary& body);
  void Monitor(const std::string& text, int hresult);
  MonitorMessage* GetMonitor() const { return monitor_; }

  // Connecting (calling thread; blocks while connecting).  Each adds the
  // new peer to the clients on success; failures give false or a default
  // (closed, invalid) client.
  bool HypervisorConnect(Client& client, const std::string& url);
  bool HypervisorWebConnect(Client& client, const std::string& url, const NodeSettings& settings);
  Client Connect(std::uint64_t clientId, const std::string& host, int port, bool tls);
  // Adds a node-socket connection made elsewhere (doConnect, ConnectWorker)
  // as the client clientId; a default client when socket is null.  With
  // inflight, what the peer is still sending counts against that bound
  // until the peer is trusted there or the bound is lifted (any thread).
  Client Connected(std::uint64_t clientId, Socket* socket, std::shared_ptr<InflightBound> inflight = nullptr);
  Client WebConnect(std::uint64_t clientId, const std::string& url, const NodeSettings& settings);
  // Waits at most maxWaitSeconds for the listener's answer (negative: the
  // transport's own bound).
  Client ShmConnect(std::uint64_t clientId, std::uint32_t seed, double maxWaitSeconds = -1.0);
  // In-process connection to target (this engine itself when targetId is
  // ownId, target then unused): the new client of this engine has id
  // clientId, and target accepts the connection as a client of id ownId.
  Client LocalConnect(Engine* target, std::uint64_t clientId, std::uint64_t targetId, std::uint64_t ownId);
  // The accepting half: a new client clientId whose transport delivers into
  // fromEngine as from; peer (the initiator's transport) now delivers here.
  Client LocalConnect(const Client& from, std::uint64_t clientId, LocalIPC& peer, Engine* fromEngine);
  // Checks that a WebSocket address reaches a listener (25 attempts).
  bool SelfConnect(const std::string& url, std::string& report);

  // Timers (any thread); due is absolute, on the framework clock.
  void AddDelayedEvent(const char* name, std::uint64_t id, Input&& input, double due) {
    delayedEvents_.Add(name, id, std::move(input), due);
  }
  void AddDelayedEvent(const char* name, double due, const TraceContext& trace);
  void AddDelayedEvent(const char* name, std::uint64_t id, double due, const TraceContext& trace);
  void AddDelayedEvent(const JSON::JOStream& message, double due, const TraceContext& trace);
  void AddDelayedEvent(std::uint64_t id, const JSON::JOStream& message, double due, const TraceContext& trace);
  void RemoveDelayedEvent(const char* name, std::uint64_t id) { delayedEvents_.Remove(name, id); }
  DelayedEvents& GetDelayedEvents() { return delayedEvents_; }

  // Forwarders to the clients, results handlers and input cache.
  Client FindClient(std::uint64_t clientId) { return clients_.Find(clientId); }
  Client FindClient(const ChannelUid& uid) { return clients_.Find(uid); }
  void VisitClients(const std::function<bool(Client&)>& visitor) { clients_.Visit(visitor); }
  bool AreOtherClientsConnected(const Client& client, std::uint64_t id) {
    return clients_.AreOtherClientsConnected(client, id);
  }
  bool CanClose() { return clients_.CanClose(); }
  Client GetClientFromPool(NodePoolImpl* pool) { return clients_.GetClientFromPool(pool); }
  Client GetClientFromPoolNoLock(NodePoolImpl* pool) { return clients_.GetClientFromPoolNoLock(pool); }
  int Broadcast(NodeImpl& node, NodePoolImpl* pool, const Binary& payload, Multiplexer& multiplexer) {
    return clients_.Broadcast(node, pool, payload, multiplexer);
  }
  void RemoveResults(const Client& client) { resultsHandlers_.ClientRemoved(client); }
  void Remove(const NodeIdImpl& handle);
  void PushMessage(std::uint64_t key, Client& client, NodePoolImpl& pool) { cache_.PushMessage(key, client, pool); }
  void StoreMessage(std::uint64_t key, const Criterion& criterion, const UniqueName& name) {
    cache_.StoreMessage(key, criterion, name);
  }

  // Hands an error meant for people to the interpreter (nothing in callback
  // mode before Start).
  void PublishError(const std::string& message);

  // Peers.
  void ClientInvalidate(const Client& client);
  void ClientRemoved(const Client& client);
  void HypervisorRemoved(const Client& client);
  Clients& GetClients() { return clients_; }
  Client& GetInternalClient() { return internal_; }

  // State and threads.
  bool IsStopped() const { return state_.IsStopped(); }
  // Started without a compute thread: the owner's program steps the inputs.
  bool IsCallbackMode() const { return !notStarted_.load() && !threaded_.load(); }
  void SetWorking() { state_.SetWorking(); }
  void SetHypervisorStopping() { hypervisorStopping_.store(true); }
  bool IsHypervisorStopping() const { return hypervisorStopping_.load(); }
  std::size_t GetInputsCount() { return inputs_.Size(); }
  Inputs& GetInputs() { return inputs_; }
  // Back-pressure on the input queue: once its inputs hold high bytes or
  // more (Inputs::Bytes), the I/O loop stops reading its peers (sockets and
  // rings fill up and push their senders back) until the compute thread has
  // brought the queue down to low bytes or fewer.  0 (the default): no bound.
  // Set before Start.
  void SetInputBound(std::size_t high, std::size_t low);
  std::size_t GetInputsBytes() const { return inputs_.Bytes(); }
  // Lets the transports queue small plain messages of a peer in runs
  // (InputRun): fewer allocations, queue pushes and wake-ups for a node that
  // receives many small messages.  On by default.  Set before Start.
  void SetInputRuns(bool on) { inputRuns_ = on; }
  // The handlers of messages that came in a run get bodies that share the
  // run's block instead of a copy each.  Only for a node whose handlers keep
  // no body once they return: a kept body keeps the whole block (up to
  // InputRun::kMaxBlock bytes) alive.  Off by default: each body gets a
  // block of its own, made on the compute thread.  Set before Start.
  void SetSharedRunBodies(bool on) { sharedRunBodies_ = on; }
  // I/O thread: whether a transport may make runs now (asked for, and no
  // message monitor active, which looks at every message on its arrival).
  bool TakesInputRuns() const;
  // True while the I/O loop holds its peers back (any thread; a snapshot).
  bool IsInputHeld() const { return inputHeld_.load(std::memory_order_relaxed); }
  const NodeUid& GetUid() const { return uid_; }
  const Simulation& GetSimulation() const { return simulation_; }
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
  // Each message of a run input in turn, as Dispatch would each alone.
  void DispatchRun(Input& input, NodeInterpreter& interpreter);
  // Dispatch after the monitor's look: the handler's result.
  int Handle(const Client& client, std::uint64_t header, const std::shared_ptr<Extensions>& extensions,
             const Binary& body, Channel& channel, NodeInterpreter& interpreter);
  void IdleWait(double now);
  // On the thread that read it: an answer or end of answers handed straight
  // to a receiver that takes its answers (or only its end) on any thread
  // (true), instead of through the compute queue (false).
  bool AnswerAtOnce(const Client& client, std::uint64_t header, const Binary& body,
                    const std::shared_ptr<Extensions>& extensions);
  // I/O thread: whether to read the peers in this step (see SetInputBound).
  bool ReadPeers();
  // Compute side, after a pop: wakes the held I/O loop at the low mark.
  void ReleaseInputHold() {
    // Sequentially consistent with the hold's store and second look in
    // ReadPeers: either that look sees this pop or this load sees the hold.
    if (inputHeld_.load() && inputs_.Bytes() <= inputLow_) state_.SetWorking();
  }

  std::atomic<std::int32_t> refCount_{1};
  NodeUid uid_;
  Simulation simulation_;  // before every clock reading of the constructor
  ConnectorComposite& connectors_;
  EngineState state_;
  Inputs inputs_;
  Outputs& outputs_;
  Clients clients_;
  InputCache cache_;
  ResultsHandlers resultsHandlers_;
  std::thread computeThread_;  // empty in callback mode
  MonitorMessage* monitor_ = nullptr;  // owned; set at construction
  std::atomic<NodeInterpreter*> interpreter_{nullptr};
  Subscribers subscribers_;
  InterruptionsHandler interruptions_;
  std::atomic<std::thread::id> computeThreadId_;
  std::atomic<bool> notStarted_{true}, interpreting_{false}, threaded_{false}, hypervisorStopping_{false};
  std::string pool_;
  DelayedEvents delayedEvents_;
  Client internal_;                 // the engine's own client: timers and looped-back messages
  std::vector<int> handles_;        // I/O thread: descriptors polled by the idle wait
  Readiness readiness_;             // I/O thread: the step's readiness poll
  std::atomic<int> lastSleep_{0};   // I/O thread writes
  std::size_t inputHigh_ = 0, inputLow_ = 0;  // set before Start, read-only after
  std::atomic<bool> inputHeld_{false};        // I/O thread writes
  bool inputRuns_ = true;                     // set before Start, read-only after
  bool sharedRunBodies_ = false;              // set before Start, read-only after
};

}  // namespace QZ

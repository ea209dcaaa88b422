#include "runtime/engine/QZEngine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "foundation/QZResult.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/platform/QZClock.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/engine/QZMonitorMessage.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeSettings.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/transport/QZLocalIPC.h"
#include "runtime/transport/QZNodeSocket.h"
#include "runtime/transport/QZShm.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZWebConnect.h"
#include "runtime/transport/QZWebSocket.h"
#include "runtime/engine/QZIOInterpreter.h"
#include "runtime/engine/QZInputRun.h"
#include "runtime/engine/QZNodeInterpreter.h"
#include "runtime/engine/QZWatch.h"
#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZFrame.h"
#include "runtime/transport/QZOutputs.h"
#include "runtime/transport/QZReadiness.h"

namespace QZ {
namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// How long a caller blocked on an answer watches for it before it sleeps.
constexpr std::chrono::microseconds kAnswerWatch{50};

// Handlers and receivers get contiguous bodies: the body itself, or a copy
// of a sliced one made in `joined`.
const Binary& contiguousBody(const Binary& body, Binary& joined) {
  if (getNbSlices(body) <= 1) return body;
  joined = Binary(unslicedClone(body), body.GetSize(), Deleter(deallocateArrayChar));
  return joined;
}

}  // namespace

int Engine::BackOffMs(double e) {
  if (e >= 17) return 15;
  if (e >= 4) return static_cast<int>(e - 2);
  if (e >= 0.002) return 1;
  return 0;
}

Engine::Engine(ConnectorComposite& connectors, Outputs& outputs, bool monitor, const std::string& pool)
    : connectors_(connectors),
      state_(getCurrentTime()),
      outputs_(outputs),
      computeThreadId_(std::this_thread::get_id()),
      pool_(pool),
      internal_(Client::Internal()) {
  outputs_.SetNotify([this] { state_.SetWorking(); });
  // A new earliest timer ends an idle wait measured on a later one.
  delayedEvents_.SetNotify([this] { state_.SetWorking(); });
  if (monitor) monitor_ = new MonitorMessage();
}

Engine::~Engine() {
  clients_.Close();
  delete monitor_;
  if (computeThread_.joinable()) {
    // The last reference may be dropped by a handler on the compute thread itself.
    if (computeThread_.get_id() == std::this_thread::get_id())
      computeThread_.detach();
    else
      computeThread_.join();
  }
}

void Engine::Start(NodeInterpreter* interpreter, const char* /*threadName*/) {
  notStarted_.store(false);
  interpreter_.store(interpreter);
  if (!interpreter) return;
  threaded_.store(true);
  computeThread_ = std::thread([this, interpreter] {
    computeThreadId_.store(std::this_thread::get_id());
    Interpret(*interpreter);
  });
  computeThreadId_.store(computeThread_.get_id());
}

void Engine::Execute(NodeInterpreter& interpreter, const std::function<void(const Binary&, std::size_t)>& onSent) {
  while (!IsStopped()) Step(interpreter, onSent);
  WaitForInterpret();
  outputs_.Release();
  outputs_.Send(-1, onSent, monitor_);
  clients_.Close();
  interruptions_.Close();
  subscribers_.Close();
  if (monitor_) monitor_->Detach();
}

void Engine::Step(NodeInterpreter& interpreter, const std::function<void(const Binary&, std::size_t)>& onSent) {
  double now = getCurrentTime();
  // One readiness poll for the listeners and the socket connections: accept
  // and read only where the kernel holds something.
  readiness_.Clear();
  const std::size_t listeners = connectors_.AddAcceptHandles(readiness_);
  const bool peers = ReadPeers();
  if (peers) clients_.AddReadHandles(readiness_);
  readiness_.Poll(listeners);
  connectors_.Accept(clients_, now, &readiness_);
  if (peers) clients_.Listen(*this, interpreter, now, &readiness_);
  if (outputs_.Send(100, onSent, monitor_)) SetWorking();
  interpreter.IO_Loop(now);
  delayedEvents_.Push(now, *this, interpreter);
  IdleWait(now);
}

void Engine::SetInputBound(std::size_t high, std::size_t low) {
  inputHigh_ = high;
  inputLow_ = std::min(low, high);
}

bool Engine::ReadPeers() {
  if (inputHigh_ == 0) return true;
  const std::size_t queued = inputs_.Bytes();
  if (inputHeld_.load(std::memory_order_relaxed)) {
    if (queued > inputLow_) return false;
    inputHeld_.store(false);
    return true;
  }
  if (queued < inputHigh_) return true;
  inputHeld_.store(true);
  // Look again after the store: a compute thread that took the queue below
  // the low mark before it could see the hold would not wake this loop.
  if (inputs_.Bytes() > inputLow_) return false;
  inputHeld_.store(false);
  return true;
}

void Engine::IdleWait(double now) {
  int ms;
  const bool worked = !state_.idle.exchange(true);
  if (worked) {
    state_.idleSince = now;
    ms = 0;
  } else {
    ms = BackOffMs(now - state_.idleSince);
  }
  // A timer due sooner than the back-off ends the wait when it is due.
  double next = delayedEvents_.NextDue();
  if (ms > 0 && next >= 0) ms = std::min(ms, std::max(0, static_cast<int>(std::ceil((next - now) * 1000))));
  lastSleep_.store(ms, std::memory_order_relaxed);
  if (ms == 0) {
    // No wait right after activity, but leave the processor to a thread
    // this loop shares it with (typically the compute thread it just fed).
    // A step that did work and left outputs to write goes on at once: a
    // thread that queues them back to back would otherwise get the
    // processor for its whole time slice, and the queue would only grow.
    if (!worked || !outputs_.Pending()) std::this_thread::yield();
    return;
  }
  handles_.clear();
  // While the peers are held back their descriptors stay readable: only a
  // wake-up (the compute thread at the low mark, an output, a timer) ends
  // the wait.  Peers without a descriptor of their own (shared-memory rings)
  // are asked to ring one, and say when input came before they could.
  const bool peers = !inputHeld_.load(std::memory_order_relaxed);
  bool quiet = true;
  if (peers) quiet = clients_.ArmWakeups(handles_);
  if (!connectors_.ArmWakeups(handles_)) quiet = false;
  // Announce the wait before looking at the idle flag one last time: a
  // producer clears the flag and then looks at sleeping, so either it sees
  // the announcement and signals, or this thread sees its work.
  state_.sleeping.store(true);
  if (quiet && state_.idle.load() && !IsStopped()) state_.wakeup.Wait(ms, handles_.data(), handles_.size());
  state_.sleeping.store(false);
  if (peers) clients_.DisarmWakeups();
  connectors_.DisarmWakeups();
}

void Engine::Interpret(NodeInterpreter& interpreter) {
  interpreting_.store(true);
  Input* input = nullptr;
  inputs_.Pop(input);
  while (input) {
    ReleaseInputHold();
    if (inputs_.Empty()) {
      // Its answers and end may leave at once: nothing else waits here.
      const LoneExchange exchange;
      Dispatch(*input, interpreter);
    } else {
      Dispatch(*input, interpreter);
    }
    delete input;
    inputs_.Pop(input);
  }
  interpreting_.store(false);
}

CallbackResult Engine::Callback(NodeInterpreter& interpreter) {
  CallbackResult result;
  // Without a compute thread of its own, the engine's compute thread is the
  // program's thread that steps it, whichever thread made the engine: its
  // own stop then closes it instead of queuing itself again.
  if (!threaded_.load()) computeThreadId_.store(std::this_thread::get_id());
  interpreting_.store(true);
  if (Input* input = Pop(false)) {
    Dispatch(*input, interpreter);
    delete input;
    result.treated = true;
  }
  interpreting_.store(false);
  result.remaining = inputs_.Size();
  return result;
}

Input* Engine::Pop(bool wait) {
  if (!wait && inputs_.Empty()) return nullptr;
  Input* input = nullptr;
  inputs_.Pop(input);
  if (input) ReleaseInputHold();
  return input;
}

void Engine::Dispatch(Input& input, NodeInterpreter& interpreter) {
  if (input.run) {
    DispatchRun(input, interpreter);
    return;
  }
  Binary joined;
  const Binary& body = contiguousBody(input.body, joined);
  const std::uint64_t header = input.header;
  const Client& client = input.client;
  const bool monitored = monitor_ && Header::isMonitoring(header) && client->IsUser();
  if (monitored) monitor_->MonitorOnBegin(client, header);
  Channel channel(new ChannelImpl(client, header, this, input.extensions));
  const int rc = Handle(client, header, input.extensions, body, channel, interpreter);
  if (monitored) monitor_->MonitorOnEnd(client, header, rc);
}

void Engine::DispatchRun(Input& input, NodeInterpreter& interpreter) {
  // Plain messages only (InputRun::Add): one-byte header, never monitored,
  // no extensions.  The bodies share the run's block only when asked for
  // (SetSharedRunBodies); otherwise each is copied.
  const char* const base = static_cast<const char*>(input.body.GetData());
  const char* p = base;
  const char* end = p + input.body.GetSize();
  const std::shared_ptr<Extensions> none;
  // One channel carries the run's messages one after the other, as long as
  // no handler keeps it: a message needs no allocation of its own.
  Channel channel;
  while (end - p >= static_cast<std::ptrdiff_t>(InputRun::kPrefix)) {
    std::uint32_t size;
    std::memcpy(&size, p, InputRun::kPrefix);
    p += InputRun::kPrefix;
    const std::uint64_t header = Header::decode(p, size);
    Binary body = input.body.Extract(static_cast<std::size_t>(p + 1 - base), size - 1);
    if (!sharedRunBodies_ && body.GetSize())
      body = toBinary(static_cast<const char*>(body.GetData()), body.GetSize(), true);
    p += size;
    if (getImpl(channel) && Header::type(header) != 3)
      getImpl(channel)->Reuse(header);
    else
      channel = Channel(new ChannelImpl(input.client, header, this, none));
    Handle(input.client, header, none, body, channel, interpreter);
    // A channel held elsewhere, or whose end has work to do, ends here as
    // it would without reuse.
    if (getImpl(channel) && !getImpl(channel)->Reusable()) channel = Channel();
  }
}

int Engine::Handle(const Client& client, std::uint64_t header, const std::shared_ptr<Extensions>& extensions,
                   const Binary& body, Channel& channel, NodeInterpreter& interpreter) {
  const int type = Header::type(header);
  const int id = Header::id(header);
  if (type == 3) {
    // Every request that arrived leaves the interruptions table when its channel ends.
    interruptions_.InterruptIfNeeded(*getImpl(channel), id, client->Get());
    getImpl(channel)->SetRegistered();
  }
  if (interpreter.AuthenticationCheckpointStop(client, body, channel)) return 0;

  const StringView text(static_cast<const char*>(body.GetData()), body.GetSize());
  switch (type) {
    case 5:
      resultsHandlers_.Decrement(id, client);
      return 0;
    case 6:
      // Only the engine itself queues joins (PushResultsJoin); the body holds
      // a raw pointer, which no peer may hand us.
      if (client->IsInternal()) runQueuedJoin(body);
      return 0;
    case 8:
      if (!client->IsClosed() && !IsStopped()) {
        cache_.StoreOnDisconnect(client, header, body);
        return 0;
      }
      break;
    case 9: {
      if (interpreter.OnSubscribe(text) != 0) {
        const auto& ext = extensions;
        subscribers_.Add(body, client, ext ? ext->traceContext : TraceContext::none, pool_);
      }
      return 0;
    }
    case 10: {
      const auto& ext = extensions;
      subscribers_.Remove(body, client, ext ? ext->traceContext : TraceContext::none, pool_);
      return 0;
    }
    default:
      break;
  }
  if (client->IsRejected()) return 0;
  if (!Header::isBinary(header)) {
    if (type == 4) return resultsHandlers_.OnText(id, client, text, channel);
    return interpreter.OnText(type, client, text, channel);
  }
  if (type == 4) return resultsHandlers_.OnBinary(id, client, body, channel);
  return interpreter.OnBinary(type, client, body, channel);
}

void Engine::PushInput(const Client& client, std::uint64_t header, const Binary& body,
                       std::shared_ptr<Extensions> extensions, NodeInterpreter* interpreter) {
  // Only a change of the flag is written: producers on other threads do not
  // keep pulling the I/O loop's cache line for an engine that is not idle.
  if (state_.idle.load(std::memory_order_relaxed)) state_.idle.store(false);
  if (monitor_ && client->IsUser() && monitor_->IsActive()) monitor_->MonitorReceive(client, header, body);
  auto [h, keep] = IOInterpreter::OnInputImmediate(client, header, body, extensions.get(), *this, interpreter);
  if (!keep) return;
  if (AnswerAtOnce(client, h, body, extensions)) return;
  // A request may be interrupted from its arrival on, also while it waits in the queue.
  const bool request = Header::type(h) == 3;
  if (request) interruptions_.Arrived(Header::id(h), client->Get());
  if (!inputs_.Emplace(client, h, body, std::move(extensions)) && request)
    interruptions_.Remove(Header::id(h), client->Get());
}

bool Engine::AnswerAtOnce(const Client& client, std::uint64_t header, const Binary& body,
                          const std::shared_ptr<Extensions>& extensions) {
  const int type = Header::type(header);
  if (type != 4 && type != 5) return false;
  // What Handle would look at before routing an answer: a client refused or
  // still to be granted, and monitored messages, keep the compute path.
  const bool allowed = !IsStopped() && !client->IsRejected() && !client->MustBeGranted() &&
                       !Header::isMonitoring(header) && !(monitor_ && monitor_->IsActive());
  const int id = Header::id(header);
  if (type == 5) return resultsHandlers_.EndAtOnce(id, client, allowed);
  Results* results = resultsHandlers_.TakeAtOnce(id, client, allowed);
  if (!results) return false;
  Binary joined;
  const Binary& whole = contiguousBody(body, joined);
  {
    Channel channel(new ChannelImpl(client, header, this, extensions));
    if (Header::isBinary(header))
      results->OnBinary(whole, channel);
    else
      results->OnText(StringView(static_cast<const char*>(whole.GetData()), whole.GetSize()), channel);
  }
  results->Release();
  return true;
}

void Engine::PushInput(const Client& client, const char* data, std::size_t length, std::size_t receptionSize,
                       NodeInterpreter* interpreter) {
  if (!data || length == 0) {
    deallocateArrayChar(const_cast<char*>(data));
    return;
  }
  MessageReader reader(data, length, receptionSize);
  if (!reader.valid || reader.header == Header::empty() || IsStopped()) return;
  std::shared_ptr<Extensions> ext(std::move(reader.extensions));
  PushInput(client, reader.header, reader.body, std::move(ext), interpreter);
}

void Engine::PushInputRun(const Client& client, Binary&& run) {
  if (IsStopped()) return;
  if (state_.idle.load(std::memory_order_relaxed)) state_.idle.store(false);
  inputs_.EmplaceRun(client, std::move(run));
}

bool Engine::TakesInputRuns() const { return inputRuns_ && !(monitor_ && monitor_->IsActive()); }

void Engine::PushInput(const Input& input, NodeInterpreter* interpreter) {
  PushInput(input.client, input.header, input.body, input.extensions, interpreter);
}

void Engine::PushInput(const Message& message) {
  PushInput(internal_, toHeader(isBinary(message)), message, nullptr, nullptr);
}

void Engine::PushInput(const Message& message, const TraceContext& trace) {
  std::shared_ptr<Extensions> ext;
  if (trace) {
    ext = std::make_shared<Extensions>();
    ext->flags = 1;
    ext->traceContext = trace;
  }
  PushInput(internal_, toHeader(isBinary(message)), message, std::move(ext), nullptr);
}

void Engine::PushFrontInput(const Client& client, Results* results, std::uint64_t header, const Binary& body) {
  // Recorded like any reception, though it skips immediate handling.
  if (monitor_ && client->IsUser() && monitor_->IsActive()) monitor_->MonitorReceive(client, header, body);
  state_.SetWorking();
  const NodeId handle(*this, client);
  int id = resultsHandlers_.Add(*getImpl(handle), *results);
  inputs_.EmplaceFront(client, toHeader(isBinary(body), id, 4), body);
}

bool Engine::PushResultsJoin(Results* results) {
  char* p = new char[sizeof results];
  std::memcpy(p, &results, sizeof results);
  Binary body(p, sizeof results, Deleter(deallocateArrayChar));
  state_.SetWorking();
  return inputs_.Emplace(internal_, toHeader(true, 6), body);
}

bool Engine::PushMayDeliverAtOnce(const Client& to, std::uint64_t header) {
  return Outputs::MayDeliverAtOnce(to, header);
}

void Engine::PushOutput(Client to, std::uint64_t header, const Binary& body,
                        std::shared_ptr<Extensions> extensions) {
  outputs_.Push(std::move(to), header, body, std::move(extensions));
}

void Engine::ClientInvalidate(const Client& client) {
  client->Close();
  cache_.PushOnDisconnect(client, inputs_);
  // Its subscriptions go before the waits it ends: a caller of an emit that
  // waited for it finds it gone once its wait returns.
  subscribers_.ClientRemoved(client);
  resultsHandlers_.ClientRemoved(client);
}

void Engine::ClientRemoved(const Client& client) {
  ClientInvalidate(client);
  clients_.Remove(client);
}

void Engine::HypervisorRemoved(const Client& client) {
  clients_.Remove(client);
  outputs_.WaitRelease();
}

void Engine::Stop() {
  state_.Stop();
  if (IsInsideCompute()) {
    cache_.Close(inputs_);
    PushInput(Message("{\"_\":\"close\"}"));
  } else {
    PushInput(Message("{\"_\":\"stop\"}"));
  }
}

int Engine::Close(Node* node, const std::function<int(const ChannelId&)>& onDisconnect) {
  cache_.Close(inputs_);
  resultsHandlers_.Close();
  inputs_.Close();
  int rc = 0;
  if (onDisconnect) {
    for (const ChannelId& id : clients_.TakeDisconnectCallbacks(*this)) rc = onDisconnect(id);
  } else if (node) {
    // The node hears of every peer it was told about: the engine ends them all.
    for (const ChannelId& id : clients_.TakeDisconnectCallbacks(*this)) node->OnNodeDisconnect(id);
  }
  if (!threaded_.load()) {
    while (Input* input = Pop(false)) {
      // Joins still run: their receivers would otherwise never be released, nor their waiting callers.
      if (Header::type(input->header) == 6 && input->client->IsInternal()) runQueuedJoin(input->body);
      delete input;
    }
  }
  if (monitor_) monitor_->Detach();
  return rc;
}

void Engine::WaitForInterpret() {
  while (interpreting_.load()) sleepMs(1);
  if (computeThread_.joinable() && computeThread_.get_id() != std::this_thread::get_id()) computeThread_.join();
}

bool Engine::IsComputeThread() const { return std::this_thread::get_id() == computeThreadId_.load(); }

bool Engine::IsInsideCompute() const {
  if (!notStarted_.load() && !interpreting_.load()) return false;
  return IsComputeThread();
}

int Engine::AndWait(NodeInterpreter& interpreter, SignalerData& signal, int rc, int timeoutMs) {
  // The answer can only be handled by the compute thread: waiting on it
  // there would never end.
  if (threaded_.load() && IsComputeThread()) return E_FAIL;
  if (threaded_.load() || interpreting_.load()) {
    // An answer is usually microseconds away: watched for, it is taken
    // without the wake-up of a sleeping thread.
    if (timeoutMs != 0) watchBeforeSleep([&signal] { return signal.IsPosted(); }, kAnswerWatch);
    if (timeoutMs == -1) {
      signal.Wait();
      return rc;
    }
    return signal.TimedWait(timeoutMs) ? rc : E_ABORT;
  }
  // Callback mode: the waiting thread handles the inputs itself.  Queued
  // inputs run back to back; an empty queue is watched without sleeping
  // for up to 2 ms (an answer is usually microseconds away), then in
  // 1 ms waits.
  const double start = getCurrentTime();
  double lastInput = start;
  for (;;) {
    if (signal.TimedWait(0)) return rc;
    const double now = getCurrentTime();
    if (timeoutMs != -1 && now > start + timeoutMs / 1000.0) return E_ABORT;
    if (Callback(interpreter).treated) {
      lastInput = now;
    } else if (now - lastInput < 0.002) {
      std::this_thread::yield();
    } else if (signal.TimedWait(1)) {
      return rc;
    }
  }
}

}  // namespace QZ

namespace QZ {

void Engine::PushFrontOutput(const Client& to, std::uint64_t header, const Binary& body,
                             std::shared_ptr<Extensions> extensions) {
  outputs_.PushFront(to, header, body, std::move(extensions));
}

int Engine::SendBinary(const Client& to, const Binary& body, const SendOptions& options) {
  if (IsStopped() || to->IsClosed()) return E_FAIL;
  std::uint64_t header = toHeader(isBinary(body));
  if (to->IsUser() && IsMonitorEnabled()) MonitorSend(to, header, body);
  outputs_.Push(to, header, body, Extensions::ForTrace(options.traceContext));
  return S_OK;
}

int Engine::SendText(const Client& to, const Message& message, const SendOptions& options) {
  return SendBinary(to, message, options);
}

int Engine::Send(NodeIdImpl& to, const Binary& body, Results& results, int& requestId,
                 const SendOptions& options) {
  const int id = resultsHandlers_.Add(to, results);
  const std::uint64_t header = toHeader(isBinary(body), id, 3);
  if (!to.Send(header, body, this, options)) {
    resultsHandlers_.Decrement(id);
    return E_FAIL;
  }
  getImpl(results)->MarkSent();
  requestId = id;
  if (InterruptionImpl* interruption = getImpl(options.interruption))
    interruption->MessageSent(NodeId(&to), id);
  return S_OK;
}

int Engine::Emit(const Binary& topic, const Binary& body, Results& results, const EmitOptions& options) {
  if (IsStopped()) return E_FAIL;
  return subscribers_.Emit(*this, topic, body, results, options);
}

int Engine::EmitBinary(const Binary& topic, const Binary& body, const EmitOptions& options) {
  if (IsStopped()) return E_FAIL;
  return subscribers_.EmitBinary(*this, topic, body, options);
}

int Engine::StartMonitor(NodePoolImpl* monitorPool, const Client& hypervisor) {
  if (!monitor_) return 0;
  return monitor_->Start(*this, monitorPool, hypervisor);
}

bool Engine::IsMonitorEnabled() const { return monitor_ && monitor_->IsActive(); }

bool Engine::MonitorSend(const Client& to, std::uint64_t& header, const Binary& body) {
  if (!IsMonitorEnabled()) return false;
  monitor_->MonitorSend(to, header, body);
  return true;
}

void Engine::Monitor(const std::string& text, int hresult) {
  if (IsMonitorEnabled()) monitor_->Monitor(text, hresult);
}

bool Engine::HypervisorConnect(Client& client, const std::string& url) {
  std::string host, path;
  int port = 0;
  bool tls = false;
  splitUrl(url, host, port, path, tls);
  Socket* socket = doConnect(host, port, tls);
  if (!socket) return false;
  client->Swap(new NodeSocket(socket));
  clients_.Add(client);
  SetWorking();
  return true;
}

namespace {

WebConnectOptions webOptions(const NodeSettings& settings) {
  WebConnectOptions options;
  options.proxy = settings.GetProxy();
  options.headers = settings.GetHeaders();
  return options;
}

}  // namespace

bool Engine::HypervisorWebConnect(Client& client, const std::string& url, const NodeSettings& settings) {
  Socket* socket = doWebConnect(url, webOptions(settings));
  if (!socket) return false;
  client->Swap(new WebSocket(socket, true));
  clients_.Add(client);
  SetWorking();
  return true;
}

Client Engine::Connect(std::uint64_t clientId, const std::string& host, int port, bool tls) {
  return Connected(clientId, doConnect(host, port, tls));
}

Client Engine::Connected(std::uint64_t clientId, Socket* socket, std::shared_ptr<InflightBound> inflight) {
  if (!socket) return Client();
  auto* transport = new NodeSocket(socket);
  // Before the I/O loop reads it.
  if (inflight) transport->SetInflightBound(std::move(inflight));
  Client client(clientId, transport);
  clients_.Add(client);
  SetWorking();
  return client;
}

Client Engine::WebConnect(std::uint64_t clientId, const std::string& url, const NodeSettings& settings) {
  Socket* socket = doWebConnect(url, webOptions(settings));
  if (!socket) return Client();
  Client client(clientId, new WebSocket(socket, true));
  client->SetIP(settings.GetTenant());
  clients_.Add(client);
  SetWorking();
  return client;
}

Client Engine::ShmConnect(std::uint64_t clientId, std::uint32_t seed, double maxWaitSeconds) {
  Shm* shm = ShmConnector::Connect(seed, maxWaitSeconds < 0 ? ShmConnector::kDefaultMaxWaitSeconds : maxWaitSeconds);
  if (!shm) return Client();
  Client client(clientId, shm);
  clients_.Add(client);
  SetWorking();
  return client;
}

Client Engine::LocalConnect(Engine* target, std::uint64_t clientId, std::uint64_t targetId, std::uint64_t ownId) {
  auto* transport = new LocalIPC();
  Client client(clientId, transport);
  if (targetId == ownId || !target || target == this) {
    transport->SetFrom(this, client);
  } else {
    target->LocalConnect(client, ownId, *transport, this);
  }
  clients_.Add(client);
  SetWorking();
  return client;
}

Client Engine::LocalConnect(const Client& from, std::uint64_t clientId, LocalIPC& peer, Engine* fromEngine) {
  auto* transport = new LocalIPC();
  Client client(clientId, transport);
  transport->SetFrom(fromEngine, from);
  peer.SetFrom(this, client);
  clients_.Add(client);
  SetWorking();
  return client;
}

bool Engine::SelfConnect(const std::string& url, std::string& report) {
  const double start = getCurrentTime();
  bool connected = false;
  int pause = 100;
  for (int attempt = 0; attempt < 25; ++attempt) {
    if (attempt > 0) {
      sleepMs(pause);
      pause = static_cast<int>(pause * 1.1);
    }
    std::unique_ptr<Socket> socket(doWebConnect(url, WebConnectOptions()));
    if (!socket) continue;
    // A close frame without payload, masked as every client frame must be.
    char frame[6] = {static_cast<char>(0x88), static_cast<char>(0x80)};
    const std::uint32_t key = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(frame + 2, &key, 4);
    socket->FullSend(frame, sizeof frame);
    connected = true;
    break;
  }
  char elapsed[64];
  std::snprintf(elapsed, sizeof elapsed, "%.6f", (getCurrentTime() - start) * 1000.0);
  report = std::string("ReverseProxy ping ") + (connected ? "succeeded" : "failed") + " to the URL " + url + " in " +
           elapsed + " milliseconds";
  return connected;
}

void Engine::AddDelayedEvent(const char* name, double due, const TraceContext& trace) {
  delayedEvents_.Add(name, due, trace);
}

void Engine::AddDelayedEvent(const char* name, std::uint64_t id, double due, const TraceContext& trace) {
  delayedEvents_.Add(name, id, due, trace);
}

void Engine::AddDelayedEvent(const JSON::JOStream& message, double due, const TraceContext& trace) {
  delayedEvents_.Add(message, due, trace);
}

void Engine::AddDelayedEvent(std::uint64_t id, const JSON::JOStream& message, double due, const TraceContext& trace) {
  delayedEvents_.Add(id, message, due, trace);
}

void Engine::Remove(const NodeIdImpl& handle) { resultsHandlers_.Remove(handle); }

void Engine::PublishError(const std::string& message) {
  if (NodeInterpreter* interpreter = interpreter_.load()) interpreter->PublishError(message);
}

}  // namespace QZ

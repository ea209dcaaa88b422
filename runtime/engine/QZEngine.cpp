#include "runtime/engine/QZEngine.h"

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
#include "runtime/engine/QZIOInterpreter.h"
#include "runtime/engine/QZNodeInterpreter.h"
#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZFrame.h"
#include "runtime/transport/QZOutputs.h"

namespace QZ {
namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int Engine::BackOffMs(double e) {
  if (e >= 17) return 15;
  if (e >= 4) return static_cast<int>(e - 2);
  if (e >= 0.002) return 1;
  return 0;
}

Engine::Engine(ConnectorComposite& connectors, Outputs& outputs, bool /*monitor*/, const std::string& pool)
    : connectors_(connectors),
      state_(getCurrentTime()),
      outputs_(outputs),
      computeThreadId_(std::this_thread::get_id()),
      pool_(pool),
      internal_(Client::Internal()) {
  outputs_.SetNotify([this] { state_.SetWorking(); });
}

Engine::~Engine() {
  clients_.Close();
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
}

void Engine::Step(NodeInterpreter& interpreter, const std::function<void(const Binary&, std::size_t)>& onSent) {
  double now = getCurrentTime();
  connectors_.Accept(clients_, now);
  clients_.Listen(*this, interpreter, now);
  if (outputs_.Send(100, onSent, monitor_)) SetWorking();
  interpreter.IO_Loop(now);
  delayedEvents_.Push(now, *this, interpreter);
  IdleWait(now);
}

void Engine::IdleWait(double now) {
  int ms;
  if (!state_.idle.exchange(true)) {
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
    std::this_thread::yield();
    return;
  }
  handles_.clear();
  clients_.CollectHandles(handles_);
  connectors_.CollectHandles(handles_);
  // Announce the wait before looking at the idle flag one last time: a
  // producer clears the flag and then looks at sleeping, so either it sees
  // the announcement and signals, or this thread sees its work.
  state_.sleeping.store(true);
  if (state_.idle.load() && !IsStopped()) state_.wakeup.Wait(ms, handles_.data(), handles_.size());
  state_.sleeping.store(false);
}

void Engine::Interpret(NodeInterpreter& interpreter) {
  interpreting_.store(true);
  Input* input = nullptr;
  inputs_.Pop(input);
  while (input) {
    Dispatch(*input, interpreter);
    delete input;
    inputs_.Pop(input);
  }
  interpreting_.store(false);
}

CallbackResult Engine::Callback(NodeInterpreter& interpreter) {
  CallbackResult result;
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
  return input;
}

void Engine::Dispatch(Input& input, NodeInterpreter& interpreter) {
  // Handlers get contiguous bodies; only a sliced body is copied.
  Binary joined;
  if (getNbSlices(input.body) > 1)
    joined = Binary(unslicedClone(input.body), input.body.GetSize(), Deleter(deallocateArrayChar));
  const Binary& body = getNbSlices(input.body) > 1 ? joined : input.body;
  const std::uint64_t header = input.header;
  const int type = Header::type(header);
  const int id = Header::id(header);
  const Client& client = input.client;
  Channel channel(new ChannelImpl(client, header, this, input.extensions));
  if (interpreter.AuthenticationCheckpointStop(client, body, channel)) return;

  const StringView text(static_cast<const char*>(body.GetData()), body.GetSize());
  switch (type) {
    case 5:
      resultsHandlers_.Decrement(id);
      return;
    case 6:
      // Only the engine itself queues joins (PushResultsJoin); the body holds
      // a raw pointer, which no peer may hand us.
      if (body.GetSize() == sizeof(Results*) && client->IsInternal()) {
        Results* results;
        std::memcpy(&results, body.GetData(), sizeof results);
        results->Join();
        results->Release();
      }
      return;
    case 8:
      if (!client->IsClosed() && !IsStopped()) {
        cache_.StoreOnDisconnect(client, header, body);
        return;
      }
      break;
    case 9: {
      if (interpreter.OnSubscribe(text) != 0) {
        const auto& ext = input.extensions;
        subscribers_.Add(body, client, ext ? ext->traceContext : TraceContext::none, pool_);
      }
      return;
    }
    case 10: {
      const auto& ext = input.extensions;
      subscribers_.Remove(body, client, ext ? ext->traceContext : TraceContext::none, pool_);
      return;
    }
    default:
      break;
  }
  if (client->IsRejected()) return;
  if (type == 3) {
    interruptions_.InterruptIfNeeded(*getImpl(channel), id, client->Get());
    getImpl(channel)->SetRegistered();
  }
  if (!Header::isBinary(header)) {
    if (type == 4)
      resultsHandlers_.OnText(id, text, channel);
    else
      interpreter.OnText(type, client, text, channel);
  } else {
    if (type == 4)
      resultsHandlers_.OnBinary(id, body, channel);
    else
      interpreter.OnBinary(type, client, body, channel);
  }
}

void Engine::PushInput(const Client& client, std::uint64_t header, const Binary& body,
                       std::shared_ptr<Extensions> extensions, NodeInterpreter* interpreter) {
  // Only a change of the flag is written: producers on other threads do not
  // keep pulling the I/O loop's cache line for an engine that is not idle.
  if (state_.idle.load(std::memory_order_relaxed)) state_.idle.store(false);
  auto [h, keep] = IOInterpreter::OnInputImmediate(client, header, body, extensions.get(), *this, interpreter);
  if (keep) inputs_.Emplace(client, h, body, std::move(extensions));
  // The compute thread was signalled first: it, not the I/O loop, has work.
  state_.WakeIfSleeping();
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

void Engine::PushFrontInput(const Client& client, Results* results, std::uint64_t, const Binary& body) {
  state_.SetWorking();
  int id = resultsHandlers_.Add(client, *results);
  inputs_.EmplaceFront(client, toHeader(isBinary(body), id, 4), body);
}

bool Engine::PushResultsJoin(Results* results) {
  char* p = new char[sizeof results];
  std::memcpy(p, &results, sizeof results);
  Binary body(p, sizeof results, Deleter(deallocateArrayChar));
  state_.SetWorking();
  return inputs_.Emplace(internal_, toHeader(true, 6), body);
}

void Engine::PushOutput(const Client& to, std::uint64_t header, const Binary& body,
                        std::shared_ptr<Extensions> extensions) {
  outputs_.Push(to, header, body, std::move(extensions));
}

void Engine::ClientInvalidate(const Client& client) {
  client->Close();
  cache_.PushOnDisconnect(client, inputs_);
  resultsHandlers_.ClientRemoved(client);
  subscribers_.ClientRemoved(client);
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

void Engine::Close(Node* /*node*/) {
  cache_.Close(inputs_);
  resultsHandlers_.Close();
  inputs_.Close();
  // The node's disconnection callbacks (Clients::DisconnectCallback) are
  // called here once nodes exist.
  if (!threaded_.load()) {
    while (Input* input = Pop(false)) delete input;
  }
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
    if (timeoutMs == -1) {
      signal.Wait();
      return rc;
    }
    return signal.TimedWait(timeoutMs) ? rc : E_ABORT;
  }
  double start = getCurrentTime();
  if (signal.TimedWait(1)) return rc;
  for (;;) {
    if (timeoutMs != -1 && getCurrentTime() > start + timeoutMs / 1000.0) return E_ABORT;
    Callback(interpreter);
    if (signal.TimedWait(1)) return rc;
  }
}

}  // namespace QZ

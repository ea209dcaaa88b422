/*
 * Carries a dispatched input through its handling: answers get a header derived from the input's
 * own and go to the engine's queues, an interrupt fans out to the chained interruptions, and the
 * last release of a request sends its end of answers. Channel is the counted handle that forwards
 * to ChannelImpl and gives a failure or an empty result when it holds none. The chained list and
 * the anchor are shared under lock_, while the reason, the header and the reference count are
 * atomics.
 */
#include "runtime/channels/QZChannel.h"

#include "foundation/QZResult.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/auth/QZCASSession.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZInterruption.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZCredentials.h"
#include "runtime/transport/QZFrame.h"
#include "zulsys/ZULUnicodeString.h"

namespace QZ {

ChannelImpl::ChannelImpl(const Client& client, std::uint64_t header, Engine* engine,
                         std::shared_ptr<Extensions> extensions)
    : client_(client), header_(header), engine_(engine), extensions_(std::move(extensions)) {}

// Clear takes the same mutex from the destructor, so a channel seen here cannot be freed before
// TryAddRef has read its count; a count already at 0 gives null.
ChannelImpl* ChannelAnchor::Acquire() {
  std::lock_guard<std::mutex> g(mutex_);
  return channel_ && channel_->TryAddRef() ? channel_ : nullptr;
}

void ChannelAnchor::Clear() {
  std::lock_guard<std::mutex> g(mutex_);
  channel_ = nullptr;
}

ChannelImpl::~ChannelImpl() {
  // Interruptions kept after the request ended no longer reach it.
  if (anchor_) anchor_->Clear();
  const std::uint64_t header = header_.load();
  // A request of type 3 with id 7 ends with a header of type 5 and id 7; other types, and a header
  // of 0, end silently.
  if (header != 0 && Header::type(header) == 3 && engine_) {
    // Leave the interruptions table first: the I/O thread may be about to
    // interrupt this channel through it.
    if (registered_) engine_->GetInterruptionsHandler().Remove(Header::id(header), client_->Get(), this);
    // One end of answers per request, after every answer queued before it.
    if (!engine_->IsStopped()) {
      std::uint64_t end = toHeader(true, Header::id(header), 5);
      if (engine_->IsMonitorEnabled()) engine_->MonitorSend(client_, end, Binary());
      engine_->PushOutput(client_, end, Binary());
    }
  }
  for (InterruptionImpl* i : chained_) i->Release();
}

bool ChannelImpl::Reusable() const {
  // The acquire pairs with the release of every other holder's last
  // reference: what they did with the channel is seen here, and with a
  // count of 1 and no anchor nobody else can reach it any more.
  if (refCount_.load(std::memory_order_acquire) != 1) return false;
  const std::uint64_t last = header_.load();
  return (last == 0 || Header::type(last) != 3) && !anchor_ && chained_.empty();
}

void ChannelImpl::Reuse(std::uint64_t header) {
  // Only the caller holds the channel (Reusable): no order to keep.
  header_.store(header, std::memory_order_relaxed);
  // The mark of the previous message must not make the next one look interrupted.
  reason_.store(0, std::memory_order_relaxed);
  registered_ = false;
}

bool ChannelImpl::TryAddRef() {
  std::int32_t count = refCount_.load(std::memory_order_relaxed);
  // A failed exchange reloads count, so the test against 0 is repeated; a plain increment could
  // revive a channel whose destructor is already running.
  while (count > 0)
    if (refCount_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
  return false;
}

void ChannelImpl::Release() {
  // The release half publishes this holder's writes, and the acquire half lets the last holder see
  // them before it deletes the object.
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void ChannelImpl::Interrupt(int reason) {
  std::vector<InterruptionImpl*> chained;
  {
    // Marking and taking the list together: an interruption chained later
    // finds the mark and interrupts itself.
    std::lock_guard<std::mutex> g(lock_);
    int expected = 0;
    // Succeeds only while the reason is 0: after reason 1, a call with 2 leaves 1, yet the chained
    // interruptions are interrupted again.
    reason_.compare_exchange_strong(expected, reason, std::memory_order_acq_rel);
    chained = chained_;
    // The copy holds references of its own, because delivery runs without the lock and must not
    // depend on the channel keeping its list.
    for (InterruptionImpl* i : chained) i->AddRef();
  }
  for (InterruptionImpl* i : chained) {
    i->Interrupt();
    i->Release();
  }
}

// Polls the engine only while no reason is set, then reads the reason again, since the poll or
// another thread may just have set it.
bool ChannelImpl::IsInterrupted() {
  if (reason_.load(std::memory_order_acquire) == 0 && engine_ && engine_->IsHypervisorStopping())
    Interrupt(kHypervisorStopping);
  return reason_.load(std::memory_order_acquire) != 0;
}

int ChannelImpl::Chain(InterruptionImpl& interruption) {
  {
    // Interrupt copies the list under this same lock, so the interruption is either listed in time
    // for that copy or finds the reason set and is interrupted below, outside the lock.
    std::lock_guard<std::mutex> g(lock_);
    if (reason_.load(std::memory_order_acquire) == 0) {
      interruption.AddRef();
      chained_.push_back(&interruption);
      return S_OK;
    }
  }
  interruption.Interrupt();
  return S_OK;
}

std::shared_ptr<ChannelAnchor> ChannelImpl::GetAnchor() {
  std::lock_guard<std::mutex> g(lock_);
  // Once made, the anchor stays for the life of the channel, and Reusable then gives false.
  if (!anchor_) anchor_ = std::make_shared<ChannelAnchor>(this);
  return anchor_;
}

// Call this only when a send follows: the type 4 case has by then raised the number of ends
// awaited. On false, header is left as it was.
bool ChannelImpl::AnswerHeader(bool binary, std::uint64_t& header) {
  if (!engine_ || engine_->IsStopped() || client_->IsClosed()) return false;
  const std::uint64_t h = header_.load();
  const int id = Header::id(h);
  switch (Header::type(h)) {
    case 3:
      header = toHeader(binary, id, 4);
      break;
    case 4:
      // Answering an answer: the reply travels as a request with the same
      // id, and the results handler waits for one more end of answers.
      engine_->GetResultsHandlers().Increment(id);
      header = toHeader(binary, id, 3);
      break;
    // Any other type is answered with a header that carries no id of the original.
    default:
      header = toHeader(binary);
      break;
  }
  return true;
}

int ChannelImpl::AnswerBinary(const Binary& payload) {
  std::uint64_t header;
  if (!AnswerHeader(isBinary(payload), header)) return E_FAIL;
  if (client_->IsUser() && engine_->IsMonitorEnabled()) engine_->MonitorSend(client_, header, payload);
  engine_->PushOutput(client_, header, payload, extensions_);
  return S_OK;
}

int ChannelImpl::PushFrontInput(Results* results, const Binary& payload) {
  std::uint64_t header;
  // The null test on results comes first, so that a call that cannot send does not reach the
  // increment in AnswerHeader.
  if (!results || !AnswerHeader(isBinary(payload), header)) return E_FAIL;
  if (client_->IsUser() && engine_->IsMonitorEnabled()) engine_->MonitorSend(client_, header, payload);
  engine_->PushFrontInput(client_, results, header, payload);
  return S_OK;
}

int ChannelImpl::Reject(const std::string& reason) {
  if (client_->IsRejected()) return E_FAIL;
  if (engine_ && !engine_->IsStopped() && !client_->IsClosed()) {
    JSON::JOStream message;
    message.Add("_", "clientRejected");
    if (!reason.empty()) message.Add("reason", reason);
    client_->Serialize(message);
    message.Add(ClientId::kConnectionKey, client_->GetSerial());
    // The notice enters this engine's own input rather than going out to the client. It is skipped
    // when the engine is stopped or the client closed, but the client is rejected all the same.
    engine_->PushInput(message.ToMessage());
  }
  client_->Reject();
  return S_OK;
}

int ChannelImpl::GetStatus() const {
  if (!engine_ || engine_->IsStopped() || !client_->IsValid() || client_->IsClosed()) return 2;
  return 1;
}

Channel& Channel::operator=(const Channel& o) {
  if (impl_ != o.impl_) {
    // The new reference is taken before the old one is dropped, since the drop can run a
    // destructor.
    if (o.impl_) o.impl_->AddRef();
    if (impl_) impl_->Release();
    impl_ = o.impl_;
  }
  return *this;
}

int Channel::AnswerBinary(const Binary& payload) const { return impl_ ? impl_->AnswerBinary(payload) : E_FAIL; }
int Channel::AnswerText(const Message& message) const { return AnswerBinary(message); }
int Channel::PushFrontInput(Results* results, const Binary& payload) const {
  return impl_ ? impl_->PushFrontInput(results, payload) : E_FAIL;
}
int Channel::Reject() const { return impl_ ? impl_->Reject(std::string()) : E_FAIL; }
int Channel::Reject(const ZULUnicodeString& reason) const {
  return impl_ ? impl_->Reject(std::string(reason.CastToCharPtr())) : E_FAIL;
}

// An empty channel gives an id without an engine, so two empty channels compare equal through
// operator==.
ChannelId Channel::GetId() const {
  if (!impl_) return ChannelId();
  const Client& c = impl_->GetClient();
  return ChannelId(impl_->GetEngine(), c->Get(), c->GetChannelUid(), c->GetSerial());
}

NodeId Channel::ToNodeId() const {
  if (!impl_ || !impl_->GetEngine()) return NodeId();
  return NodeId(*impl_->GetEngine(), impl_->GetClient());
}

int Channel::GetStatus() const { return impl_ ? impl_->GetStatus() : 2; }

ChannelInfos Channel::GetInfos() const {
  if (impl_)
    if (ConnectionInfos* infos = impl_->GetClient()->GetConnectionInfos()) return ChannelInfos(*infos);
  return ChannelInfos(static_cast<ConnectionInfos*>(nullptr));
}

int Channel::GetCredentials(Credentials& credentials) const {
  if (!impl_) return E_FAIL;
  ConnectionInfos* infos = impl_->GetClient()->GetConnectionInfos();
  // On each failure path credentials keeps its value, including when the connection has an empty
  // TollbayURL.
  if (!infos || infos->TollbayURL().empty()) return E_FAIL;
  credentials = Credentials(*infos);
  return S_OK;
}

std::unique_ptr<CASSession> Channel::RequestCASSessionBySecret() const {
  if (!impl_) return nullptr;
  ConnectionInfos* infos = impl_->GetClient()->GetConnectionInfos();
  if (!infos) return nullptr;
  return infos->RequestCASSessionBySecret();
}

Interruption Channel::GetChainedInterrupt() const {
  if (!impl_) return Interruption();
  auto* interruption = new InterruptionImpl();
  interruption->SetChannel(impl_);
  return Interruption(interruption);
}

TraceContext Channel::GetTraceContext() const {
  if (impl_ && impl_->GetExtensions()) return impl_->GetExtensions()->traceContext;
  return TraceContext::none;
}

}  // namespace QZ

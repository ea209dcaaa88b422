/*
 * Counts the messages handed to a pool and lets a caller block until the counted ones have ended.
 * Send ties each message it counts to the current batch and passes it to the pool; WaitAll takes
 * one signal from the batch for each counted message, then puts a fresh batch in place. The
 * counter and the batch change under one mutex, so they stay in step. The handle class below
 * shares one counted implementation, and its send variants end in Send with a time-out of -1.
 */
#include "runtime/pools/QZMessageBalancer.h"

#include <utility>

#include "foundation/QZResult.h"
#include "runtime/engine/QZInterruption.h"
#include "runtime/pools/QZNodePoolImpl.h"

namespace QZ {

MessageBalancerImpl::MessageBalancerImpl() : pool_(nullptr), batch_(std::make_shared<BalancerBatch>()) {}

MessageBalancerImpl::MessageBalancerImpl(NodePoolImpl* pool, ErrorCallback onError)
    : pool_(pool), onError_(std::move(onError)), batch_(std::make_shared<BalancerBatch>()) {
  if (pool_) pool_->AddRef();
}

MessageBalancerImpl::~MessageBalancerImpl() {
  if (pool_) pool_->Release();
}

bool MessageBalancerImpl::NodeRunning() const {
  PoolHost* host = pool_ ? pool_->GetHost() : nullptr;
  return host && !host->IsStopped();
}

int MessageBalancerImpl::Send(const Binary& payload, int timeoutMs, InterruptionImpl* interruption,
                              const TraceContext& trace) {
  if (timeoutMs >= 0) return E_INVALIDARG;
  // A message refused here is not yet counted, so WaitAll does not wait for it.
  if (!NodeRunning() || pool_->IsClosed()) return E_FAIL;
  std::shared_ptr<BalancerBatch> batch;
  {
    // Counting and picking the batch are one step: if WaitAll could swap batches in between, it
    // would wait on one batch while the message signals another. The count is not taken back when
    // the pool's send fails, so that message needs its signal too.
    std::lock_guard<std::mutex> g(mutex_);
    ++inFlight_;
    batch = batch_;
  }
  auto data = std::make_unique<BalancerData>(std::move(batch), onError_ ? this : nullptr, payload, interruption, trace);
  return pool_->SendBinary(std::move(data));
}

int MessageBalancerImpl::WaitAll() {
  if (!pool_) return S_OK;  // an empty balancer never sent anything
  PoolHost* host = pool_->GetHost();
  if (!host || host->IsStopped() || host->IsComputeThread()) return E_FAIL;
  // Messages sent while this waits, from another thread or again by the
  // error callback of a lost one, join the batch and are waited for too.
  // The batch closes under the lock at the moment nothing is in flight, so
  // a message sent after that belongs to the next WaitAll.
  std::shared_ptr<BalancerBatch> batch;
  std::unique_lock<std::mutex> g(mutex_);
  while (inFlight_ > 0) {
    batch = batch_;
    // The lock is let go while blocking so that Send can count further messages. With two in
    // flight the loop takes two signals; a third sent meanwhile raises the count and adds one more
    // round.
    g.unlock();
    batch->WaitOne();
    g.lock();
    --inFlight_;
  }
  batch = std::exchange(batch_, std::make_shared<BalancerBatch>());
  // The loss is read from the retired batch, so it does not carry over to the next WaitAll.
  return batch->Failed() ? S_FALSE : S_OK;
}

bool MessageBalancerImpl::OnError(const Message& payload, const std::vector<Message>& answers) {
  if (!NodeRunning() || !onError_) return false;
  // This handle holds a reference of its own, so the balancer outlives the callback even if the
  // other holders let go during it.
  MessageBalancer handle(*this);
  return onError_(handle, payload, answers);
}

int MessageBalancerImpl::GetInFlight() {
  std::lock_guard<std::mutex> g(mutex_);
  return inFlight_;
}

// ---------------------------------------------------------------------------

MessageBalancer::MessageBalancer() : impl_(new MessageBalancerImpl()) {}

MessageBalancer::MessageBalancer(MessageBalancerImpl& impl) : impl_(&impl) { impl.AddRef(); }

MessageBalancer::MessageBalancer(const MessageBalancer& other) : impl_(other.impl_.load()) { impl_.load()->AddRef(); }

MessageBalancer& MessageBalancer::operator=(const MessageBalancer& other) {
  MessageBalancerImpl* incoming = other.impl_.load();
  // Referencing the incoming one first keeps self-assignment from freeing the object.
  incoming->AddRef();
  impl_.exchange(incoming)->Release();
  return *this;
}

MessageBalancer::~MessageBalancer() { impl_.load()->Release(); }

int MessageBalancer::SendBinary(const Binary& payload, const TraceContext& trace) {
  return impl_.load()->Send(payload, -1, nullptr, trace);
}

int MessageBalancer::SendText(const Message& payload, const TraceContext& trace) {
  return SendBinary(payload.AsBinary(), trace);
}

int MessageBalancer::SendBinaryWithInterrupt(const Binary& payload, Interruption& interruption) {
  return impl_.load()->Send(payload, -1, getImpl(interruption), TraceContext::none);
}

int MessageBalancer::SendTextWithInterrupt(const Message& payload, Interruption& interruption) {
  return SendBinaryWithInterrupt(payload.AsBinary(), interruption);
}

int MessageBalancer::WaitAll() { return impl_.load()->WaitAll(); }

bool resendIfNoAnswer(MessageBalancer& balancer, const Message& payload, const std::vector<Message>& answers) {
  if (!answers.empty()) return false;
  return balancer.SendBinary(payload.AsBinary()) >= 0;
}

}  // namespace QZ

#include "runtime/engine/QZInterruption.h"

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZHeader.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/node/QZSendOptions.h"

namespace QZ {

const Interruption Interruption::none{Interruption::NoneTag{}};

Interruption& Interruption::operator=(const Interruption& o) {
  if (impl_ != o.impl_) {
    if (o.impl_) o.impl_->AddRef();
    if (impl_) impl_->Release();
    impl_ = o.impl_;
  }
  return *this;
}

int Interruption::Interrupt() const { return impl_ ? impl_->Interrupt() : E_FAIL; }

int InterruptionImpl::SendInterrupt() {
  Sender target;
  {
    std::lock_guard<std::mutex> g(mutex_);
    target = target_;
  }
  if (!target) return E_FAIL;
  return target(toHeader(true, messageId_.load(), 7), Binary()) == S_OK ? S_OK : E_FAIL;
}

int InterruptionImpl::Interrupt() {
  if (interrupted_.exchange(true, std::memory_order_acq_rel)) return E_FAIL;
  if (used_.load(std::memory_order_acquire)) return SendInterrupt();
  return S_OK;
}

int InterruptionImpl::MessageSent(Sender target, int messageId) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    target_ = std::move(target);
  }
  messageId_.store(messageId);
  used_.store(true, std::memory_order_release);
  int rc = S_OK;
  if (ChannelImpl* channel = channel_.load()) rc = channel->Chain(*this);
  // Interrupted before the request went out: pass it on now.
  if (interrupted_.load(std::memory_order_acquire)) rc = SendInterrupt();
  return rc;
}

int InterruptionImpl::MessageSent(const NodeId& target, int messageId) {
  return MessageSent(
      [target](std::uint64_t header, const Binary& body) {
        return getImpl(target)->Send(header, body, nullptr, SendOptions()) ? S_OK : E_FAIL;
      },
      messageId);
}

void InterruptionsHandler::Interrupt(int messageId, std::uint64_t clientId) {
  std::lock_guard<std::mutex> g(mutex_);
  auto [it, inserted] = entries_.emplace(std::make_pair(messageId, clientId), nullptr);
  if (!inserted && it->second) it->second->Interrupt(1);
}

void InterruptionsHandler::InterruptIfNeeded(ChannelImpl& channel, int messageId, std::uint64_t clientId) {
  std::lock_guard<std::mutex> g(mutex_);
  auto [it, inserted] = entries_.emplace(std::make_pair(messageId, clientId), &channel);
  if (!inserted) channel.Interrupt(1);
}

void InterruptionsHandler::Remove(int messageId, std::uint64_t clientId) {
  std::lock_guard<std::mutex> g(mutex_);
  entries_.erase(std::make_pair(messageId, clientId));
}

void InterruptionsHandler::Close() {
  std::lock_guard<std::mutex> g(mutex_);
  entries_.clear();
}

std::size_t InterruptionsHandler::Size() {
  std::lock_guard<std::mutex> g(mutex_);
  return entries_.size();
}

}  // namespace QZ

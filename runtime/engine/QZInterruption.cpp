/*
 * Carries an interrupt to the peer that received a request, and applies a peer's interrupts to the
 * requests handled here. On the sending side, Interrupt and MessageSent may run in either order:
 * whichever finds the other's mark sends the message, and sent_ keeps it to one attempt. On the
 * receiving side, a request goes through Arrived, InterruptIfNeeded and Remove under one key, and
 * an Interrupt may come before or between them. The table remembers it until a channel can take
 * it, and channels are interrupted after the mutex is released.
 */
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
  // Interrupt and MessageSent may both find the request sent and interrupted.
  if (sent_.exchange(true)) return S_OK;
  // Copied under the mutex but called outside it, so the send never runs with mutex_ held.
  Sender target;
  {
    std::lock_guard<std::mutex> g(mutex_);
    target = target_;
  }
  if (!target) return E_FAIL;
  return target(toHeader(true, messageId_.load(), 7), Binary()) == S_OK ? S_OK : E_FAIL;
}

int InterruptionImpl::Interrupt() {
  if (interrupted_.exchange(true)) return E_FAIL;
  // Before the request has gone out there is no target yet: the mark alone is enough, and
  // MessageSent sends the interrupt later.
  if (used_.load()) return SendInterrupt();
  return S_OK;
}

void InterruptionImpl::SetChannel(ChannelImpl* channel) { anchor_ = channel ? channel->GetAnchor() : nullptr; }

int InterruptionImpl::MessageSent(Sender target, int messageId) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    target_ = std::move(target);
  }
  // The target and the id are stored before used_, because an Interrupt that sees used_ set reads
  // both at once.
  messageId_.store(messageId);
  used_.store(true);
  int rc = S_OK;
  if (anchor_)
    if (ChannelImpl* channel = anchor_->Acquire()) {
      rc = channel->Chain(*this);
      channel->Release();
    }
  // Interrupted before the request went out: pass it on now.
  if (interrupted_.load()) rc = SendInterrupt();
  return rc;
}

int InterruptionImpl::MessageSent(const NodeId& target, int messageId) {
  return MessageSent(
      [target](std::uint64_t header, const Binary& body) {
        return getImpl(target)->Send(header, body, nullptr, SendOptions()) ? S_OK : E_FAIL;
      },
      messageId);
}

void InterruptionsHandler::EraseIfDone(std::map<Key, Entry>::iterator it) {
  const Entry& e = it->second;
  if (!e.channel && e.queued == 0 && e.early == 0) entries_.erase(it);
}

void InterruptionsHandler::ForgetEarly() {
  // Stamps grow towards the back, so the scan stops at the first one to keep. An interrupt made at
  // arrivals_ 10 has stamp 11: at 1034 the difference is 1024 and it stays, at 1035 it is 1025 and
  // it goes.
  while (!early_.empty() &&
         (early_.size() > kMaxEarly || arrivals_ + 1 - early_.front().second > kEarlyArrivals)) {
    const auto [key, stamp] = early_.front();
    early_.pop_front();
    auto it = entries_.find(key);
    // Claimed meanwhile by its request, or a later early interrupt of that key.
    if (it == entries_.end() || it->second.early != stamp) continue;
    it->second.early = 0;
    it->second.interrupted = false;
    EraseIfDone(it);
  }
}

void InterruptionsHandler::Arrived(int messageId, std::uint64_t clientId) {
  std::lock_guard<std::mutex> g(mutex_);
  ++arrivals_;
  Entry& e = entries_[std::make_pair(messageId, clientId)];
  // A count rather than a flag, since a key may arrive again before its earlier request is
  // handled.
  ++e.queued;
  e.early = 0;  // an early interrupt found its request
  ForgetEarly();
}

void InterruptionsHandler::Interrupt(int messageId, std::uint64_t clientId) {
  ChannelImpl* target = nullptr;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Only a new entry gets a stamp: an existing one belongs to a known request or to an earlier
    // interrupt already listed in early_.
    auto [it, inserted] = entries_.try_emplace(std::make_pair(messageId, clientId));
    Entry& e = it->second;
    if (inserted) {
      // Stamped with the arrival count plus one, so that a stamp is never 0.
      e.early = arrivals_ + 1;
      early_.emplace_back(it->first, e.early);
    }
    if (e.channel) {
      // A channel whose last reference is gone is ending: its request is over.
      if (e.channel->TryAddRef()) target = e.channel;
    } else {
      e.interrupted = true;
    }
    ForgetEarly();
  }
  if (target) {
    target->Interrupt(kInterruptedBySender);
    target->Release();
  }
}

void InterruptionsHandler::InterruptIfNeeded(ChannelImpl& channel, int messageId, std::uint64_t clientId) {
  bool interrupted;
  {
    std::lock_guard<std::mutex> g(mutex_);
    Entry& e = entries_[std::make_pair(messageId, clientId)];
    if (e.queued > 0) --e.queued;
    e.early = 0;
    e.channel = &channel;
    interrupted = e.interrupted;
    // Consumed here, so that a later request with the same key does not inherit it.
    e.interrupted = false;
  }
  if (interrupted) channel.Interrupt(kInterruptedBySender);
}

void InterruptionsHandler::Remove(int messageId, std::uint64_t clientId, const ChannelImpl* channel) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = entries_.find(std::make_pair(messageId, clientId));
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (channel) {
    // A newer request with the same key may have replaced the channel, and its registration must
    // stay.
    if (e.channel == channel) e.channel = nullptr;
  } else if (e.queued > 0) {
    --e.queued;
  } else {
    e.channel = nullptr;
  }
  EraseIfDone(it);
}

void InterruptionsHandler::Close() {
  std::lock_guard<std::mutex> g(mutex_);
  entries_.clear();
  early_.clear();
}

std::size_t InterruptionsHandler::Size() {
  std::lock_guard<std::mutex> g(mutex_);
  return entries_.size();
}

}  // namespace QZ

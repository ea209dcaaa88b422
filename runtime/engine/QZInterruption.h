// Interruption of a sent request, and the per-engine table of requests a peer may interrupt.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace QZ {

class Binary;
class ChannelImpl;
class NodeId;

// Shared by every copy of one Interruption.
class InterruptionImpl {
 public:
  // Hands one message (header, body) to the peer that received the request;
  // S_OK when the hand-over succeeded.
  using Sender = std::function<int(std::uint64_t header, const Binary& body)>;

  InterruptionImpl() = default;
  void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // E_FAIL when already interrupted; otherwise marks it and, once the
  // request has gone out, sends the interrupt message.
  int Interrupt();
  // Called right after the request went out with this interruption.
  int MessageSent(Sender target, int messageId);
  // The same with the peer handle the request went through: the interrupt
  // (type 7, empty body) goes out through that handle, kept while pending.
  int MessageSent(const NodeId& target, int messageId);
  // Chains this interruption to the channel of the request being handled.
  void SetChannel(ChannelImpl* channel) { channel_.store(channel); }
  bool IsInterrupted() const { return interrupted_.load(std::memory_order_acquire); }
  bool IsUsed() const { return channel_.load() == nullptr && used_.load(std::memory_order_acquire); }
  int GetMessageId() const { return messageId_.load(); }

 private:
  ~InterruptionImpl() = default;
  int SendInterrupt();

  std::atomic<std::int32_t> refCount_{1};
  std::mutex mutex_;                        // guards target_
  Sender target_;                           // under mutex_; empty until sent
  std::atomic<ChannelImpl*> channel_{nullptr};
  std::atomic<std::int32_t> messageId_{-1};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> used_{false};
};

// Handle on an InterruptionImpl; none holds no object.
class Interruption {
 public:
  Interruption() : impl_(new InterruptionImpl()) {}
  explicit Interruption(InterruptionImpl* impl) : impl_(impl) {}  // no reference added
  Interruption(const Interruption& o) : impl_(o.impl_) {
    if (impl_) impl_->AddRef();
  }
  Interruption& operator=(const Interruption& o);
  ~Interruption() {
    if (impl_) impl_->Release();
  }

  static const Interruption none;

  int Interrupt() const;
  bool IsInterrupted() const { return impl_ && impl_->IsInterrupted(); }
  bool operator==(const Interruption& o) const { return impl_ == o.impl_; }
  bool operator!=(const Interruption& o) const { return impl_ != o.impl_; }
  friend InterruptionImpl* getImpl(const Interruption& i) { return i.impl_; }

 private:
  struct NoneTag {};
  explicit Interruption(NoneTag) : impl_(nullptr) {}
  InterruptionImpl* impl_;
};

// Maps (request id, sender client id) to the channel of the request being
// handled.  Interrupt runs on the I/O thread, InterruptIfNeeded on the
// compute thread; both under the mutex, so either order of arrival ends with
// the channel interrupted.
class InterruptionsHandler {
 public:
  void Interrupt(int messageId, std::uint64_t clientId);
  void InterruptIfNeeded(ChannelImpl& channel, int messageId, std::uint64_t clientId);
  void Remove(int messageId, std::uint64_t clientId);
  void Close();
  std::size_t Size();

 private:
  std::mutex mutex_;
  std::map<std::pair<int, std::uint64_t>, ChannelImpl*> entries_;  // under mutex_; null: interrupt came first
};

}  // namespace QZ

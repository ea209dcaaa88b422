// Interruption of a sent request, and the per-engine table of requests a peer may interrupt.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace QZ {

class Binary;
class ChannelAnchor;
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
  // Chains this interruption to the channel of the request being handled,
  // before the interruption is shared.  It does not keep the channel alive:
  // once the request ended, sending with it chains nothing.
  void SetChannel(ChannelImpl* channel);
  bool IsInterrupted() const { return interrupted_.load(); }
  bool IsUsed() const { return !anchor_ && used_.load(); }
  int GetMessageId() const { return messageId_.load(); }

 private:
  ~InterruptionImpl() = default;
  int SendInterrupt();

  std::atomic<std::int32_t> refCount_{1};
  std::mutex mutex_;                        // guards target_
  Sender target_;                           // under mutex_; empty until sent
  std::shared_ptr<ChannelAnchor> anchor_;   // set before sharing, then read-only
  std::atomic<std::int32_t> messageId_{-1};
  // Interrupt stores interrupted_ then loads used_, MessageSent stores used_
  // then loads interrupted_: sequentially consistent, so at least one of
  // them sees the other's store and the interrupt goes out.
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> used_{false};
  std::atomic<bool> sent_{false};  // the interrupt message went out (once at most)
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

// Maps (request id, sender client id) to the requests a peer may interrupt:
// from their arrival (Arrived, on the pushing thread) through their handling
// (InterruptIfNeeded, compute thread) to their end (Remove).  Interrupt runs
// on the I/O thread; the table is read and changed under the mutex, so
// either order of arrival ends with the channel interrupted, but no channel
// is interrupted under it: an interrupt passed on in-process may come
// straight back into this table.
//
// An interrupt for a request not in the table either came before its
// request or after its end.  It is kept as an early interrupt only for the
// next kEarlyArrivals requests to arrive, and at most kMaxEarly of them are
// kept, so that stray interrupts neither pile up nor hit a later request that
// reuses the id.
class InterruptionsHandler {
 public:
  static constexpr std::size_t kMaxEarly = 256;
  static constexpr std::uint64_t kEarlyArrivals = 1024;

  // A request (type 3) arrived and is about to be queued.
  void Arrived(int messageId, std::uint64_t clientId);
  void Interrupt(int messageId, std::uint64_t clientId);
  void InterruptIfNeeded(ChannelImpl& channel, int messageId, std::uint64_t clientId);
  // A request of that key ended: channel is the one that handled it, or null
  // for one that left without being handled.
  void Remove(int messageId, std::uint64_t clientId, const ChannelImpl* channel = nullptr);
  void Close();
  std::size_t Size();

 private:
  using Key = std::pair<int, std::uint64_t>;
  struct Entry {
    ChannelImpl* channel = nullptr;  // the request being handled
    int queued = 0;                  // arrived, not handled yet
    bool interrupted = false;        // an interrupt for a request not handled yet
    std::uint64_t early = 0;         // arrival count stamp of an early interrupt; 0 when claimed or none
  };
  void EraseIfDone(std::map<Key, Entry>::iterator it);
  void ForgetEarly();

  std::mutex mutex_;
  std::map<Key, Entry> entries_;                       // under mutex_
  std::deque<std::pair<Key, std::uint64_t>> early_;   // under mutex_: early interrupts, oldest first
  std::uint64_t arrivals_ = 0;                        // under mutex_
};

}  // namespace QZ

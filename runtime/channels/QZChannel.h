// The request being handled on the compute thread: its client, header, extension block and interruption state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/channels/QZClient.h"

namespace QZ {

class Engine;
class InterruptionImpl;
struct Extensions;

// Built by the engine for every dispatched input.  Interrupt may be called
// from the I/O thread (through the interruptions handler) while the compute
// thread handles the request.
class ChannelImpl {
 public:
  ChannelImpl(const Client& client, std::uint64_t header, Engine* engine, std::shared_ptr<Extensions> extensions);
  ChannelImpl(const ChannelImpl&) = delete;
  ChannelImpl& operator=(const ChannelImpl&) = delete;

  void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  void Release();

  // Marks the request interrupted (first reason wins) and interrupts every
  // interruption chained to it.
  void Interrupt(int reason);
  bool IsInterrupted() const { return reason_.load(std::memory_order_acquire) != 0; }
  int GetInterruptReason() const { return reason_.load(std::memory_order_acquire); }
  // Chains an interruption of a request sent while handling this one.
  int Chain(InterruptionImpl& interruption);

  const Client& GetClient() const { return client_; }
  std::uint64_t GetHeader() const { return header_; }
  Engine* GetEngine() const { return engine_; }
  const std::shared_ptr<Extensions>& GetExtensions() const { return extensions_; }
  // Set by the engine once the request was registered with its interruptions handler.
  void SetRegistered() { registered_ = true; }

 private:
  ~ChannelImpl();

  std::atomic<std::int32_t> refCount_{1};
  Client client_;
  std::uint64_t header_;
  Engine* engine_;
  std::shared_ptr<Extensions> extensions_;
  bool registered_ = false;         // compute thread
  std::atomic<int> reason_{0};      // 0: not interrupted
  std::mutex lock_;                 // guards chained_
  std::vector<InterruptionImpl*> chained_;  // counted references
};

// Copyable handle on a ChannelImpl.
class Channel {
 public:
  explicit Channel(ChannelImpl* impl) : impl_(impl) {}  // takes the reference
  Channel(const Channel& o) : impl_(o.impl_) {
    if (impl_) impl_->AddRef();
  }
  Channel& operator=(const Channel& o);
  ~Channel() {
    if (impl_) impl_->Release();
  }

  bool IsInterrupted() const { return impl_ && impl_->IsInterrupted(); }
  const Client& GetClient() const { return impl_->GetClient(); }
  std::uint64_t GetHeader() const { return impl_->GetHeader(); }
  friend ChannelImpl* getImpl(const Channel& c) { return c.impl_; }

 private:
  ChannelImpl* impl_;
};

}  // namespace QZ

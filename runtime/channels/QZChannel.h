// The request being handled: answering it, rejecting its sender, its
// interruption state, the sender's credentials and trace context.  The last
// handle on a request's channel sends its end of answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/channels/QZChannelId.h"
#include "runtime/channels/QZClient.h"

class ZULUnicodeString;

namespace QZ {

class Binary;
class CASSession;
class ChannelInfos;
class Credentials;
class Engine;
class Interruption;
class InterruptionImpl;
class Message;
class NodeId;
class Results;
class TraceContext;
struct Extensions;

class ChannelImpl;

// Lets an interruption chained to a channel reach it without keeping it
// alive: the channel clears the anchor as it ends.
class ChannelAnchor {
 public:
  explicit ChannelAnchor(ChannelImpl* channel) : channel_(channel) {}
  // A counted reference to the channel, or null once it is ending.
  ChannelImpl* Acquire();
  void Clear();

 private:
  std::mutex mutex_;
  ChannelImpl* channel_;  // under mutex_
};

// 0 none, 1 interrupted by the sender, 2 the hypervisor is stopping.
enum InterruptReason : std::uint8_t { kNotInterrupted = 0, kInterruptedBySender = 1, kHypervisorStopping = 2 };

// Built by the engine for every dispatched input, on the compute thread;
// copies may be used and released on any thread.  Interrupt may come from
// the I/O thread (through the interruptions handler) while the compute
// thread handles the request.
class ChannelImpl {
 public:
  ChannelImpl(const Client& client, std::uint64_t header, Engine* engine, std::shared_ptr<Extensions> extensions);
  ChannelImpl(const ChannelImpl&) = delete;
  ChannelImpl& operator=(const ChannelImpl&) = delete;

  void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  // AddRef unless the last reference is already gone (the channel is ending).
  bool TryAddRef();
  void Release();

  // Marks the request interrupted (first reason wins) and interrupts every
  // interruption chained to it.
  void Interrupt(int reason);
  // Also notices a stopping hypervisor (reason 2).
  bool IsInterrupted();
  int GetInterruptReason() const { return reason_.load(std::memory_order_acquire); }
  // Chains an interruption of a request sent while handling this one.
  int Chain(InterruptionImpl& interruption);
  // The anchor of interruptions chained to this channel (made on first use).
  std::shared_ptr<ChannelAnchor> GetAnchor();

  int AnswerBinary(const Binary& payload);
  int PushFrontInput(Results* results, const Binary& payload);
  int Reject(const std::string& reason);
  int GetStatus() const;

  const Client& GetClient() const { return client_; }
  std::uint64_t GetHeader() const { return header_; }
  // Takes the header over: the end of this object then sends nothing.
  std::uint64_t StealHeader() { return header_.exchange(0); }
  Engine* GetEngine() const { return engine_; }
  const std::shared_ptr<Extensions>& GetExtensions() const { return extensions_; }
  // Set by the engine once the request was registered with its interruptions handler.
  void SetRegistered() { registered_ = true; }
  // After its message was handled (compute thread): true when nothing but
  // the caller's handle holds this channel and its end would do nothing (not
  // a request, no chained interruption, no anchor), so that it may carry the
  // next message of the same client (Reuse) instead of a new channel.
  bool Reusable() const;
  void Reuse(std::uint64_t header);

 private:
  ~ChannelImpl();
  // The header of an answer with binary flag b; false when the engine is
  // stopped or the client closed.
  bool AnswerHeader(bool binary, std::uint64_t& header);

  std::atomic<std::int32_t> refCount_{1};
  Client client_;
  std::atomic<std::uint64_t> header_;
  Engine* engine_;  // not owned: the engine outlives the inputs it dispatches
  std::shared_ptr<Extensions> extensions_;
  bool registered_ = false;         // compute thread, before any copy exists
  std::atomic<int> reason_{0};      // 0: not interrupted
  // Interrupting sends on: no lock is held while chained interruptions
  // deliver, since the delivery may come straight back into this engine.
  std::mutex lock_;                 // guards chained_ and anchor_
  std::vector<InterruptionImpl*> chained_;  // counted references
  std::shared_ptr<ChannelAnchor> anchor_;
};

// Copyable handle on a ChannelImpl; an empty channel answers every call
// with a failure.
class Channel {
 public:
  Channel() : impl_(nullptr) {}
  explicit Channel(ChannelImpl* impl) : impl_(impl) {}  // takes the reference
  Channel(const Channel& o) : impl_(o.impl_) {
    if (impl_) impl_->AddRef();
  }
  Channel& operator=(const Channel& o);
  ~Channel() {
    if (impl_) impl_->Release();
  }

  int AnswerBinary(const Binary& payload) const;
  int AnswerText(const Message& message) const;
  int PushFrontInput(Results* results, const Binary& payload) const;
  int Reject() const;
  int Reject(const ZULUnicodeString& reason) const;
  ChannelId GetId() const;
  NodeId ToNodeId() const;
  int GetStatus() const;
  ChannelInfos GetInfos() const;
  int GetCredentials(Credentials& credentials) const;
  std::unique_ptr<CASSession> RequestCASSessionBySecret() const;
  bool IsInterrupted() const { return impl_ && impl_->IsInterrupted(); }
  int GetInterruptedReason() const { return impl_ ? impl_->GetInterruptReason() : 0; }
  Interruption GetChainedInterrupt() const;
  bool IsWebSocket() const { return impl_ && impl_->GetClient()->IsWebSocket(); }
  TraceContext GetTraceContext() const;

  const Client& GetClient() const { return impl_->GetClient(); }
  std::uint64_t GetHeader() const { return impl_->GetHeader(); }
  friend ChannelImpl* getImpl(const Channel& c) { return c.impl_; }

  friend bool operator==(const Channel& a, const Channel& b) { return a.GetId() == b.GetId(); }
  friend bool operator!=(const Channel& a, const Channel& b) { return !(a == b); }
  friend bool operator<(const Channel& a, const Channel& b) { return a.GetId() < b.GetId(); }

 private:
  ChannelImpl* impl_;
};

}  // namespace QZ

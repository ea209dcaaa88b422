// Spreads messages over the members of one pool: each goes, as a request, to a
// member that is not busy with another balanced message, or waits in the
// pool's queue until one is free; WaitAll blocks until every message sent
// since the last WaitAll has completed and tells whether one was lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZMessage.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/pools/QZBalancerData.h"

namespace QZ {

class Interruption;
class InterruptionImpl;
class MessageBalancer;
class NodePoolImpl;

class MessageBalancerImpl {
 public:
  // Sees a message whose member went away before completing it, with the
  // answers received so far; true when it took care of it (sent it again).
  using ErrorCallback = std::function<bool(MessageBalancer&, const Message&, const std::vector<Message>&)>;

  // An empty balancer: no pool, no node; sends fail, WaitAll has nothing to wait for.
  MessageBalancerImpl();
  // A balancer over the pool (a reference on it is held) and its node.
  MessageBalancerImpl(NodePoolImpl* pool, ErrorCallback onError);
  MessageBalancerImpl(const MessageBalancerImpl&) = delete;
  MessageBalancerImpl& operator=(const MessageBalancerImpl&) = delete;

  void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Any thread.  E_INVALIDARG with a time-out (>= 0): a balancer never waits;
  // E_FAIL without a running node; otherwise the pool's result (a message
  // queued for a member counts as sent).
  int Send(const Binary& payload, int timeoutMs, InterruptionImpl* interruption, const TraceContext& trace);
  // Blocks until the messages sent since the last WaitAll have completed:
  // S_OK, S_FALSE when one of them was lost and not taken care of, E_FAIL
  // without a running node or on the node's compute thread.
  int WaitAll();
  // False without a running node; otherwise the error callback's answer.
  bool OnError(const Message& payload, const std::vector<Message>& answers);

  NodePoolImpl* GetPool() const { return pool_; }
  // Messages sent since the last WaitAll.
  int GetInFlight();

 private:
  ~MessageBalancerImpl();
  bool NodeRunning() const;

  std::atomic<std::int32_t> refCount_{1};
  NodePoolImpl* pool_;          // counted reference, or null; fixed at construction
  ErrorCallback onError_;       // fixed at construction
  std::mutex mutex_;            // pairs each counted message with the batch it signals
  int inFlight_ = 0;                        // under mutex_
  std::shared_ptr<BalancerBatch> batch_;    // under mutex_
};

// Handle sharing one MessageBalancerImpl.
class MessageBalancer {
 public:
  MessageBalancer();  // an empty balancer
  explicit MessageBalancer(MessageBalancerImpl& impl);  // shares it
  MessageBalancer(const MessageBalancer& other);
  MessageBalancer& operator=(const MessageBalancer& other);
  ~MessageBalancer();

  // Plain sends: no time-out (-1), no interruption.
  int SendBinary(const Binary& payload, const TraceContext& trace = TraceContext::none);
  int SendText(const Message& payload, const TraceContext& trace = TraceContext::none);
  // With an interruption, no trace context.
  int SendBinaryWithInterrupt(const Binary& payload, Interruption& interruption);
  int SendTextWithInterrupt(const Message& payload, Interruption& interruption);
  int WaitAll();

  friend MessageBalancerImpl* getImpl(const MessageBalancer& b) { return b.impl_.load(); }

 private:
  std::atomic<MessageBalancerImpl*> impl_;  // one reference
};

// Ready-made error callback: sends a message that got no answer at all once
// more (no time-out, no interruption, no trace context); true when that send
// succeeded.  A message that got answers is left lost.
bool resendIfNoAnswer(MessageBalancer& balancer, const Message& payload, const std::vector<Message>& answers);

}  // namespace QZ

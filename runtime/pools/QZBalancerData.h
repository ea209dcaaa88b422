// One message spread by a message balancer, from its send until a member of
// the pool completed it (or lost it), and the batch of messages a WaitAll
// waits for.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZMessage.h"
#include "foundation/platform/QZSemaphore.h"
#include "foundation/tracing/QZTraceContext.h"

namespace QZ {

class InterruptionImpl;
class MessageBalancerImpl;

// The messages of a balancer sent between two WaitAll calls.  Each message
// completes once; one loss that nobody handled marks the whole batch failed.
class BalancerBatch {
 public:
  void Complete(bool failed) {
    if (failed) failed_.store(true, std::memory_order_release);
    semaphore_.Signal();
  }
  void WaitOne() { semaphore_.Wait(); }
  bool Failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  Semaphore semaphore_;
  std::atomic<bool> failed_{false};
};

class BalancerData {
 public:
  // balancer: set only when it has an error callback (a reference is taken);
  // interruption: may be null (a reference is taken).
  BalancerData(std::shared_ptr<BalancerBatch> batch, MessageBalancerImpl* balancer, const Binary& payload,
               InterruptionImpl* interruption, const TraceContext& trace);
  ~BalancerData();
  BalancerData(const BalancerData&) = delete;
  BalancerData& operator=(const BalancerData&) = delete;

  // Keeps an answer for the error callback (only when there is one).  Compute thread.
  void AddAnswer(const Message& answer);
  // Completes the message once.  A lost message is first offered to the
  // balancer's error callback (retry true), which may send it again; when it
  // does not accept it, or retry is false, the batch is marked failed.
  // Never call it under a pool's lock: the callback may send.
  void Join(bool lost, bool retry = true);

  const Binary& GetPayload() const { return payload_; }
  const std::vector<Message>& GetAnswers() const { return answers_; }
  InterruptionImpl* GetInterruption() const { return interruption_; }
  const TraceContext& GetTraceContext() const { return trace_; }
  bool IsJoined() const { return joined_; }

 private:
  std::shared_ptr<BalancerBatch> batch_;
  MessageBalancerImpl* balancer_;  // counted reference, or null
  Binary payload_;
  std::vector<Message> answers_;   // compute thread; kept only with a balancer
  InterruptionImpl* interruption_; // counted reference, or null
  TraceContext trace_;
  bool joined_ = false;            // whoever holds the message
};

}  // namespace QZ

/*
 * Tracks one balanced message until its batch is told the outcome. The destructor only drops
 * references and does not complete the message, so the holder must call Join first or a waiter on
 * the batch keeps waiting.
 */
#include "runtime/pools/QZBalancerData.h"

#include <utility>

#include "runtime/engine/QZInterruption.h"
#include "runtime/pools/QZMessageBalancer.h"

namespace QZ {

BalancerData::BalancerData(std::shared_ptr<BalancerBatch> batch, MessageBalancerImpl* balancer, const Binary& payload,
                           InterruptionImpl* interruption, const TraceContext& trace)
    : batch_(std::move(batch)), balancer_(balancer), payload_(payload), interruption_(interruption), trace_(trace) {
  if (balancer_) balancer_->AddRef();
  if (interruption_) interruption_->AddRef();
}

BalancerData::~BalancerData() {
  if (interruption_) interruption_->Release();
  if (balancer_) balancer_->Release();
}

void BalancerData::AddAnswer(const Message& answer) {
  if (balancer_) answers_.push_back(answer);
}

void BalancerData::Join(bool lost, bool retry) {
  if (joined_) return;
  // Set before OnError runs, so a Join made from inside that callback returns at once and the
  // batch is signalled once.
  joined_ = true;
  bool failed = false;
  if (lost) failed = !(retry && balancer_ && balancer_->OnError(Message(payload_), answers_));
  batch_->Complete(failed);
}

}  // namespace QZ

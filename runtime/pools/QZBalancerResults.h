// The answer receiver of one balanced message: hands the member's answers to
// the node's ordinary callbacks, frees the member when its answers have
// ended, and completes the message (lost when the member went away first).
#pragma once

#include "runtime/channels/QZClient.h"
#include "runtime/results/QZResults.h"

namespace QZ {

class BalancerData;
class NodeImpl;
class NodePoolImpl;

class BalancerResults : public Results {
 public:
  // Takes over data; holds a reference on the pool.
  BalancerResults(NodeImpl& node, const Client& member, NodePoolImpl& pool, BalancerData& data);

  // Compute thread: keep the answer for the error callback, then the node's callback.
  int OnBinary(const Binary& body, Channel& channel) override;
  int OnText(const StringView& text, Channel& channel) override;
  // The member's answers have ended: it takes the next queued message.
  int Join() override;

  // The send through this receiver was refused: the message goes back to
  // the pool, which completes it.
  void GiveBackData() { data_ = nullptr; }

 protected:
  ~BalancerResults() override;

 private:
  NodeImpl& node_;
  Client member_;
  NodePoolImpl* pool_;   // counted reference
  BalancerData* data_;   // owned; null once given back
};

}  // namespace QZ

// Answer receiver behind a node's call operations: hands every answer, binary
// or text, to one callback as a Message, and wakes a waiting caller when the
// request is joined, or when the receiver goes without a join.
#pragma once

#include <functional>
#include <memory>

#include "foundation/header/QZMessage.h"
#include "runtime/results/QZResults.h"

namespace QZ {

class LambdaResults : public Results {
 public:
  using Callback = std::function<int(const Message&, Channel&)>;

  // The callback must not be empty: answers to an empty one are refused with
  // E_INVALIDARG.  With a signal, Join (or the destructor, when no join
  // came) stores 0 or the receiver's failure in it and releases one
  // waiter; once the waiter abandoned the signal, answers are dropped
  // (S_FALSE) and the callback no longer runs.
  LambdaResults(Engine* engine, Callback callback);
  LambdaResults(Engine* engine, Callback callback, std::shared_ptr<SignalerData> signal);
  ~LambdaResults() override;

  // Both run on the compute thread and return the callback's result.
  int OnBinary(const Binary& body, Channel& channel) override;  // shares the buffer
  int OnText(const StringView& text, Channel& channel) override;  // copies the text
  int Join() override;

 private:
  int Deliver(const Message& answer, Channel& channel);

  bool joined_ = false;                   // compute thread
  Callback callback_;                     // set at construction, then read-only
  std::shared_ptr<SignalerData> signal_;  // set at construction, then read-only
};

}  // namespace QZ

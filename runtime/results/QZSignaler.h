// The answer receiver of a blocking call: hands every answer to the node's own callbacks and wakes the caller when it goes.
#pragma once

#include <memory>

#include "runtime/results/QZResults.h"

namespace QZ {

class Node;

// Answers run the node's OnBinary / OnText on its compute thread, until the
// waiting caller abandons the data (its time-out passed).  The receiver is
// destroyed after the last responder ended (or at once when the engine has
// stopped); its destructor signals the data, which wakes the waiting
// thread: with 0, or with the failure a request ended with instead of its
// answers (E_FAIL when its peer went away or its engine closed).
class Signaler : public Results {
 public:
  Signaler(Node& node, std::shared_ptr<SignalerData> data);

  int OnBinary(const Binary& body, Channel& channel) override;
  int OnText(const StringView& text, Channel& channel) override;
  // Its destruction only signals the data: a request that ends without
  // answers wakes the caller from the thread that read the end.
  bool EndsOnAnyThread() const override { return true; }

 protected:
  ~Signaler() override;

 private:
  Node& node_;                          // not owned; outlives its engine's receivers
  std::shared_ptr<SignalerData> data_;  // the waiting thread holds the other share
};

}  // namespace QZ

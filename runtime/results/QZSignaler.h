// The answer receiver of a blocking call: hands every answer to the node's own callbacks and wakes the caller when it goes.
#pragma once

#include <memory>

#include "runtime/results/QZResults.h"

namespace QZ {

class Node;

// Answers run the node's OnBinary / OnText on its compute thread.  The
// receiver is destroyed after the last responder ended (or at once when the
// engine has stopped); its destructor signals the data with 0, which wakes
// the waiting thread.
class Signaler : public Results {
 public:
  Signaler(Node& node, std::shared_ptr<SignalerData> data);

  int OnBinary(const Binary& body, Channel& channel) override;
  int OnText(const StringView& text, Channel& channel) override;

 protected:
  ~Signaler() override;

 private:
  Node& node_;                          // not owned; outlives its engine's receivers
  std::shared_ptr<SignalerData> data_;  // the waiting thread holds the other share
};

}  // namespace QZ

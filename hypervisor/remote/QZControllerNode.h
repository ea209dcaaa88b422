// The one-shot node "qz.local.send" that sends a command to a hypervisor and
// keeps the last answer text it received.
#pragma once

#include <mutex>
#include <string>

#include "runtime/node/QZNode.h"

namespace QZ {

class ControllerNode : public Node {
 public:
  static constexpr const char* kName = "qz.local.send";

  // preset: the answer when none arrives.
  explicit ControllerNode(const std::string& preset);
  ~ControllerNode() override;

  // Keeps the text as the answer.  Compute thread.
  int OnText(const StringView& message, Channel& channel) override;
  using Node::OnText;

  std::string GetAnswer() const;

 private:
  mutable std::mutex mutex_;
  std::string answer_;  // under mutex_: written on the compute thread, read by the sender
};

}  // namespace QZ

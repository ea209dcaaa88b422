#include "hypervisor/remote/QZControllerNode.h"

#include "foundation/binary/QZStringView.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodeSettings.h"

namespace QZ {

// The sender needs no registration to command its hypervisor, so its request
// is not held back until "setId": it follows "createNode" at once.
ControllerNode::ControllerNode(const std::string& preset)
    : Node(*new NodeImpl(kName, NodeSettings(), false)), answer_(preset) {}

ControllerNode::~ControllerNode() = default;

int ControllerNode::OnText(const StringView& message, Channel&) {
  std::lock_guard<std::mutex> g(mutex_);
  answer_ = message.ToString();
  return 0;
}

std::string ControllerNode::GetAnswer() const {
  std::lock_guard<std::mutex> g(mutex_);
  return answer_;
}

}  // namespace QZ

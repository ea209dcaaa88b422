/*
 * Passes the answers of a blocking call to the node's callbacks through the shared data, which can
 * refuse them, and reports the end of the request there on destruction.
 */
#include "runtime/results/QZSignaler.h"

#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"

namespace QZ {

Signaler::Signaler(Node& node, std::shared_ptr<SignalerData> data)
    : Results(&getImpl(node)->GetEngine()), node_(node), data_(std::move(data)) {}

Signaler::~Signaler() {
  // 0 after the answers, or the failure a request ended with instead.
  data_->Signal(GetFailure());
  data_.reset();
}

int Signaler::OnBinary(const Binary& body, Channel& channel) {
  // Gives back the callback's own result, or S_FALSE without running it.
  return data_->DeliverUnlessAbandoned([&] { return node_.OnBinary(body, channel); });
}

int Signaler::OnText(const StringView& text, Channel& channel) {
  return data_->DeliverUnlessAbandoned([&] { return node_.OnText(text, channel); });
}

}  // namespace QZ

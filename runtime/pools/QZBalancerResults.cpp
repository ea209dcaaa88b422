/*
 * Receives a member's answers, records them in the message's data and passes them on to the user's
 * node. The end of the answers and the end of the message are separate steps: Join frees the
 * member, while the destructor completes the message.
 */
#include "runtime/pools/QZBalancerResults.h"

#include "foundation/QZResult.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/pools/QZBalancerData.h"
#include "runtime/pools/QZNodePoolImpl.h"

namespace QZ {

BalancerResults::BalancerResults(NodeImpl& node, const Client& member, NodePoolImpl& pool, BalancerData& data)
    : Results(&node.GetEngine()), node_(node), member_(member), pool_(&pool), data_(&data) {
  pool_->AddRef();
}

BalancerResults::~BalancerResults() {
  if (data_) {
    // A member closed by now means the message counts as lost, and the error callback may retry
    // it. After GiveBackData the pointer is null and this is skipped.
    data_->Join(member_->IsClosed());
    delete data_;
  }
  pool_->Release();
}

int BalancerResults::OnBinary(const Binary& body, Channel& channel) {
  if (data_) data_->AddAnswer(Message(body));
  Node* node = node_.GetNode();
  return node ? node->OnBinary(body, channel) : E_NOTIMPL;
}

int BalancerResults::OnText(const StringView& text, Channel& channel) {
  if (data_) data_->AddAnswer(Message(text));
  Node* node = node_.GetNode();
  return node ? node->OnText(text, channel) : E_NOTIMPL;
}

int BalancerResults::Join() {
  pool_->MemberDone(member_);
  return S_OK;
}

}  // namespace QZ

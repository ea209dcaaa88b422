#include "runtime/node/QZCredentialsNode.h"

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZSendOptions.h"

namespace QZ {

// Framework code makes the implementation itself: the reserved prefix would
// stop a node made by name.
CredentialsNode::CredentialsNode() : Node(*new NodeImpl(kPool)) {}

CredentialsNode::~CredentialsNode() {
    NodeImpl* impl = getImpl(*this);
    impl->Stop();
    impl->Join();  // also forgets it in the context
}

int CredentialsNode::OnText(const StringView& message, Channel&) {
    JSON::JIStream answer;
    if (!answer.Parse(message, true)) return 0;
    std::lock_guard<std::mutex> g(lock_);
    answered_ = true;
    empty_ = answer.Empty();
    name_ = answer.ReadStringView("name").ToString();
    key_ = answer.ReadStringView("key").ToString();
    return 0;
}

HRESULT CredentialsNode::RequestSecret(ContextImpl& context, std::string& name, std::string& key,
                                       bool& emptyAnswer) {
    name.clear();
    key.clear();
    emptyAnswer = false;
    if (context.NoHypervisor()) return E_FAIL;
    CredentialsNode node;
    NodeImpl& impl = *getImpl(node);
    if (impl.ExecuteAsync(context, &impl, nullptr) < 0) return E_FAIL;
    // Queued until the hypervisor has registered the node ("setId").
    const NodeId hypervisor(impl.GetEngine(), impl.GetHypervisorClient());
    const HRESULT rc = impl.SendTextAndWait(hypervisor, Message("{\"_\":\"secret?\"}"), SendOptions(kWaitMs));
    std::lock_guard<std::mutex> g(node.lock_);
    if (node.answered_) {
        name = node.name_;
        key = node.key_;
        emptyAnswer = node.empty_;
    }
    return rc;
}

}  // namespace QZ

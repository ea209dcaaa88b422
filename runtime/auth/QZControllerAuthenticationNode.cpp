/*
 * Puts the authentication service behind a node: a request text from a local peer goes to the
 * service, and its result returns on the same channel as one message. A peer on another machine is
 * rejected before the service sees the text. Errors the service reports are published through the
 * node.
 */
#include "runtime/auth/QZControllerAuthenticationNode.h"

#include "foundation/header/QZMessage.h"
#include "runtime/auth/QZAuthenticationProtocol.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZNodeImpl.h"

namespace QZ {

ControllerAuthenticationNode::ControllerAuthenticationNode(const NodeSettings& settings)
    : Node(*new NodeImpl(AuthenticationProtocol::kAuthenticationNodeName, settings, true)),
      service_([this](const std::string& text) { getImpl(*this)->PublishErrorWithoutLog(text); }) {}

ControllerAuthenticationNode::~ControllerAuthenticationNode() {
    NodeImpl* impl = getImpl(*this);
    // Members are destroyed after this body, so joining here keeps service_ alive until no node
    // thread can still call it.
    impl->Stop();
    impl->Join();
}

int ControllerAuthenticationNode::Start(ContextImpl& context) {
    return getImpl(*this)->ExecuteAsync(context, getImpl(*this), nullptr);
}

void ControllerAuthenticationNode::WatchDeadlock() {
    service_.WatchDeadlock([this] { return IsStopped(); });
}

int ControllerAuthenticationNode::OnText(const StringView& request, Channel& channel) {
    if (!isLocalPeer(channel.GetClient())) {
        getImpl(*this)->PublishError("refuses a request from a peer that is not on this machine");
        channel.Reject();
        return S_OK;
    }
    channel.AnswerText(Message(service_.Handle(request)));
    return S_OK;
}

}  // namespace QZ

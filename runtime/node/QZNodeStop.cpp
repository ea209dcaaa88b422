// How a node ends (stop, join) and how it reports an error: once through the
// process context, to the hypervisor and, for every node but the logger
// node, as a log event.
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"

namespace QZ {

int NodeImpl::Stop() {
    // One caller wins; a node stopped by its hypervisor or engine is stopped too.
    if (engine_->IsStopped() || stopRequested_.exchange(true)) return S_FALSE;
    SendToHypervisor(Message("{\"_\":\"clientRemoved\"}"));
    engine_->Stop();
    return S_OK;
}

Node* NodeImpl::Join() {
    std::lock_guard<std::mutex> g(joinLock_);
    bool onIoThread = false;
    if (ioThread_.joinable()) {
        onIoThread = ioThread_.get_id() == std::this_thread::get_id();
        if (onIoThread)
            ioThread_.detach();
        else
            ioThread_.join();
    }
    if (!onIoThread && engine_->IsCallbackMode() && engine_->IsStopped() && !closed_) HandleClose();
    ContextImpl* context = context_.load();
    if (context && selfRegistered_) context->RemoveNode(this);
    return node_;
}

void NodeImpl::HandleClose() {
    ClosePools();
    engine_->Close(node_);
    if (node_ && !closed_) {
        node_->OnHypervisorDisconnect();
        autoDisconnected_.store(false);
    }
    closed_ = true;
}

int NodeImpl::SendToHypervisor(const Message& message) {
    const Client hypervisor = GetHypervisorClient();
    // Without a link (no hypervisor, or let go) there is nobody to tell, and
    // a held queue would only grow.
    if (!hypervisor->GetTransport() || hypervisor->IsClosed()) return E_FAIL;
    engine_->PushOutput(hypervisor, toHeader(false), message);
    return S_OK;
}

void NodeImpl::PublishError(const std::string& text) {
    if (logErrors_) Log::Error(text);
    PublishError(text, "Runweave");
}

void NodeImpl::PublishErrorWithoutLog(const std::string& text) { PublishError(text, "Runweave"); }

void NodeImpl::PublishErrorInProcess(const std::string& text) {
    if (logErrors_) Log::Error(text);
    PublishInProcess(text, "Runweave");
}

std::string NodeImpl::PublishInProcess(const std::string& text, const char* source) {
    std::string message = "A node from pool '" + name_ + "' ";
    const std::string identifier = GetIdentifier();
    if (!identifier.empty()) message += "with the identifier '" + identifier + "' ";
    message += text;
    ContextImpl* context = context_.load();
    if (!context) context = errorContext_.load();
    if (context) context->PublishError(message, source);
    return message;
}

void NodeImpl::PublishError(const std::string& text, const char* source) {
    const std::string message = PublishInProcess(text, source);
    JSON::JOStream report;
    report.Add("_", "publishError");
    report.Add("message", message.c_str());
    SendToHypervisor(report.ToMessage());
}

}  // namespace QZ

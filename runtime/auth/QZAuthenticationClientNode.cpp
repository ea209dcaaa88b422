#include "runtime/auth/QZAuthenticationClientNode.h"

#include <chrono>

#include "foundation/QZResult.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/auth/QZAuthenticationProtocol.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/transport/QZLocalIPC.h"

namespace QZ {

AuthenticationClientNode::AuthenticationClientNode(const std::string& name, Engine* parent)
    : Node(*new NodeImpl(name)), parent_(parent) {
    // The owner may release its engine before this node's threads end.
    if (parent_) parent_->AddRef();
}

AuthenticationClientNode::~AuthenticationClientNode() {
    {
        std::lock_guard<std::mutex> lifecycle(lifecycle_);
        NodeImpl* impl = getImpl(*this);
        impl->Stop();
        impl->Join();
    }
    if (parent_) parent_->Release();
}

int AuthenticationClientNode::Start(ContextImpl& context, const Url& url) {
    std::lock_guard<std::mutex> g(state_);
    url_ = url;
    const int rc = getImpl(*this)->ExecuteAsync(context, getImpl(*this), nullptr);
    // Reaching an authentication node by address or by pool needs node
    // connections, which this node does not make: only the in-process link
    // below is supported.
    return rc;
}

int AuthenticationClientNode::Start(ContextImpl& context, Engine& target) {
    const int rc = getImpl(*this)->ExecuteAsync(context, getImpl(*this), nullptr);
    if (rc < 0) return rc;
    Engine& own = getImpl(*this)->GetEngine();
    // One in-process connection: each side's transport delivers into the
    // other engine as the other side's client.  Both ends are wired before
    // either is filed with its engine: an I/O loop that listens on a transport
    // not yet given its peer takes it for closed and ends the link.
    auto* toTarget = new LocalIPC();
    auto* toOwn = new LocalIPC();
    const Client mine(ClientId::From(0xFFFFFF, ClientId::GetAutoId()), toTarget);
    const Client theirs(ClientId::From(0xFFFFFF, ClientId::GetAutoId()), toOwn);
    toTarget->SetFrom(&target, theirs);
    toOwn->SetFrom(&own, mine);
    target.GetClients().Add(theirs);
    own.GetClients().Add(mine);
    std::lock_guard<std::mutex> g(state_);
    link_ = mine;
    return rc;
}

Client AuthenticationClientNode::link() const {
    std::lock_guard<std::mutex> g(state_);
    return link_;
}

bool AuthenticationClientNode::IsReady() const {
    const Client l = link();
    return l->IsValid() && !l->IsClosed() && !IsStopped();
}

void AuthenticationClientNode::PublishError(const std::string& text) { getImpl(*this)->PublishError(text); }

bool AuthenticationClientNode::send(const JSON::JOStream& request) {
    const Client l = link();
    if (!l->IsValid() || l->IsClosed() || IsStopped()) return false;
    getImpl(*this)->GetEngine().PushOutput(l, toHeader(false), request.ToMessage());
    return true;
}

bool AuthenticationClientNode::ProxyValidate(const Client& client, const std::string& tollbayURL,
                                             const std::string& serviceURL, const std::string& serviceTicket,
                                             int timeoutMs) {
    return send(
        AuthenticationProtocol::ValidationRequest(client->Get(), tollbayURL, serviceURL, serviceTicket, timeoutMs));
}

bool AuthenticationClientNode::RetrieveServicesURL(const std::string& registryURL, const std::string& tenant,
                                                   const std::string& service, double timeoutSeconds,
                                                   std::string& url, const Client& client, const std::string& pool,
                                                   bool async, const JSON::JIStream& createNode) {
    if (registryURL.empty()) return false;
    if (async) {
        const std::uint64_t id = client->Get();
        return send(
            AuthenticationProtocol::RegistryRequest(registryURL, tenant, service, pool, timeoutSeconds, createNode, &id));
    }

    // The blocking form marks its request, so that the late answer of an
    // earlier request that timed out is never taken for this one's.
    JSON::JOStream marked(createNode);
    std::unique_lock<std::mutex> g(state_);
    const std::uint64_t serial = ++serial_;
    expected_ = serial;
    hasAnswer_ = false;
    g.unlock();
    marked.Add(kSerialKey, serial);
    const JSON::JOStream blocking = AuthenticationProtocol::RegistryRequest(registryURL, tenant, service, pool,
                                                                            timeoutSeconds, JSON::JIStream(marked),
                                                                            nullptr);
    if (!send(blocking)) return false;
    g.lock();
    const auto wait = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
    const bool answered = answered_.wait_for(g, wait, [this] { return hasAnswer_; });
    expected_ = 0;
    hasAnswer_ = false;
    std::string answer;
    answer.swap(lastAnswer_);
    g.unlock();
    if (!answered) return false;
    JSON::JIStream parsed;
    parsed.Parse(StringView(answer), true);
    const std::string found = parsed.ReadStringView("serviceURL").ToString();
    if (found.empty()) return false;
    url = found;
    return true;
}

int AuthenticationClientNode::OnText(const StringView& message, Channel&) {
    std::lock_guard<std::mutex> g(state_);
    std::string kept;
    if (AuthenticationProtocol::Route(message, parent_, kept) != AuthenticationProtocol::Routed::kept) return S_OK;
    JSON::JIStream answer;
    answer.Parse(StringView(kept), true);
    if (expected_ == 0 || answer.ReadObject("createNode").ReadUint64(kSerialKey) != expected_) return S_OK;
    lastAnswer_ = std::move(kept);
    hasAnswer_ = true;
    answered_.notify_all();
    return S_OK;
}

}  // namespace QZ

/*
 * Keeps one link to the authentication node, sends validations and registry look-ups over it, and
 * sorts the answers that come back. Start stores the address and makes the first link; after that,
 * status changes drive the renewal of a link found by pool. A request for a peer returns at once,
 * and OnText later passes its answer to the parent engine. A blocking look-up instead sleeps on
 * answered_ until OnText stores the answer bearing its serial number. Both kinds of request go out
 * through send, which must be called without state_ held.
 */
#include "runtime/auth/QZAuthenticationClientNode.h"

#include <chrono>

#include "foundation/QZResult.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/auth/QZAuthenticationProtocol.h"
#include "runtime/auth/QZAuthenticationSettings.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZNodePool.h"

namespace QZ {

AuthenticationClientNode::AuthenticationClientNode(const std::string& name, Engine* parent)
    : Node(*new NodeImpl(name)), parent_(parent) {
    // The owner may release its engine before this node's threads end.
    if (parent_) parent_->AddRef();
}

AuthenticationClientNode::~AuthenticationClientNode() {
    {
        // A status change under way ends before this, or sees stopping_ and
        // makes no new link.
        std::lock_guard<std::mutex> lifecycle(lifecycle_);
        stopping_ = true;
    }
    // The pools may still drop the link while the node ends: nothing may
    // call back into this object then.
    UnregisterOnStatusChange();
    // The lifecycle lock is already released here. A node thread waiting for it in onLinkStatus
    // could otherwise never finish, and Join would wait for that thread forever.
    NodeImpl* impl = getImpl(*this);
    impl->Stop();
    impl->Join();
    // The engine is released last, because until Join returns a node thread may still be pushing
    // an answer into it.
    if (parent_) parent_->Release();
}

int AuthenticationClientNode::Start(ContextImpl& context, const Url& url) {
    std::lock_guard<std::mutex> g(state_);
    url_ = url;
    const int rc = getImpl(*this)->ExecuteAsync(context, getImpl(*this), nullptr);
    // The state lock is still held, so a status change or an answer arriving early on another
    // thread waits until link_ is set. A failed connection is only published; rc does not show it.
    if (rc >= 0) connect();
    return rc;
}

void AuthenticationClientNode::connect() {
    NodeImpl& impl = *getImpl(*this);
    // Readiness belongs to one link, so a new link has to earn it again.
    linkWasReady_ = false;
    if (!url_.IsEmpty()) {
        if (impl.ConnectNode(url_, link_, ConnectOptions()) < 0)
            impl.PublishError("unable to connect to the authentication node at " + url_.ToString());
        // No status handler was set on this path, so nothing here leads to a later reconnection.
        return;
    }
    NodePool pool;
    NodeId fresh;
    // The handler is set on a fresh handle: the selection's handle inherits it.
    fresh.OnStatusChange([this](const NodeId& id, const StringView&) { onLinkStatus(id); });
    if (impl.Connect(AuthenticationProtocol::kAuthenticationNodeName, pool) < 0 ||
        pool.Select(fresh, Criterion::OnlyMyHypervisor()) < 0) {
        impl.PublishError(std::string("unable to select a node of the pool ") +
                          AuthenticationProtocol::kAuthenticationNodeName);
    }
    // From here on onLinkStatus treats callbacks of the previous link as outdated, since it
    // compares against link_.
    link_ = fresh;
}

void AuthenticationClientNode::onLinkStatus(const NodeId& id) {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    // Tested under the lifecycle lock, so the destructor cannot set stopping_ between this test
    // and a call of connect.
    if (stopping_ || IsStopped()) return;
    std::lock_guard<std::mutex> g(state_);
    // If link A was replaced by B, a late close of A would otherwise throw away B, which may be
    // working.
    if (getImpl(id) != getImpl(link_)) return;  // an earlier link
    if (id.GetStatus() == 1) {
        linkWasReady_ = true;
        return;
    }
    if (id.GetStatus() != 2) return;
    // A link that once worked is replaced at once; one that never did takes the delayed path
    // below.
    if (linkWasReady_) {
        connect();
        return;
    }
    // The selection ended without reaching any authentication node: ask
    // again a little later rather than in a tight loop.
    PushDelayedCallback(
        [this, closed = getImpl(link_)] {
            std::lock_guard<std::mutex> lifecycle(lifecycle_);
            if (stopping_ || IsStopped()) return;
            std::lock_guard<std::mutex> g(state_);
            // Another link may have been made during the delay, and it must not be replaced. The
            // captured value is only compared, never used to reach the old link.
            if (getImpl(link_) == closed) connect();
        },
        kRetryDelaySeconds);
}

void AuthenticationClientNode::UnregisterOnStatusChange() {
    std::lock_guard<std::mutex> g(state_);
    link_.UnregisterOnStatusChange();
}

NodeId AuthenticationClientNode::link() const {
    std::lock_guard<std::mutex> g(state_);
    // Returns a copy of the handle, so callers can send or read the status after the lock is
    // released.
    return link_;
}

bool AuthenticationClientNode::IsReady() const { return link().GetStatus() == 1 && !IsStopped(); }

void AuthenticationClientNode::PublishError(const std::string& text) { getImpl(*this)->PublishError(text); }

bool AuthenticationClientNode::send(const JSON::JOStream& request) {
    if (IsStopped()) return false;
    // link() takes state_, which is not recursive: a caller already holding it would block itself
    // here.
    return SendText(link(), request.ToMessage()) >= 0;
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
    // The caller's url is written only when a blocking look-up finds one; on every other path it
    // keeps its value.
    if (registryURL.empty()) return false;
    if (async) {
        // The answer comes back with the request: its mark names the
        // connection it is for, whichever other connection claims its id.
        const std::uint64_t id = client->Get();
        JSON::JOStream marked(createNode);
        marked.Add(ClientId::kConnectionKey, client->GetSerial());
        return send(AuthenticationProtocol::RegistryRequest(registryURL, tenant, service, pool, timeoutSeconds,
                                                            JSON::JIStream(marked), &id));
    }

    // The blocking form marks its request, so that the late answer of an
    // earlier request that timed out is never taken for this one's.
    JSON::JOStream marked(createNode);
    std::unique_lock<std::mutex> g(state_);
    const std::uint64_t serial = ++serial_;
    // Set before the request is sent, since an answer may arrive before the wait begins and OnText
    // ignores answers while this is 0.
    expected_ = serial;
    hasAnswer_ = false;
    g.unlock();
    marked.Add(kSerialKey, serial);
    const JSON::JOStream blocking = AuthenticationProtocol::RegistryRequest(registryURL, tenant, service, pool,
                                                                            timeoutSeconds, JSON::JIStream(marked),
                                                                            nullptr);
    if (!send(blocking)) return false;
    g.lock();
    const auto wait = std::chrono::milliseconds(AuthenticationSettingsImpl::TimeoutMs(timeoutSeconds));
    // The predicate is tested before sleeping, so an answer that came between the send and this
    // line is not missed.
    const bool answered = answered_.wait_for(g, wait, [this] { return hasAnswer_; });
    // Cleared under the same lock, so an answer that arrives after a timeout finds no one waiting
    // and is ignored.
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
    // Answers already posted to the engine or dropped need nothing more; only a kept one can
    // belong to a blocking look-up.
    if (AuthenticationProtocol::Route(message, parent_, kept) != AuthenticationProtocol::Routed::kept) return S_OK;
    JSON::JIStream answer;
    answer.Parse(StringView(kept), true);
    // Serials are incremented before use and so start at 1, which leaves 0 free to mean that no
    // one waits. With 8 expected, an answer echoing 7 is ignored.
    if (expected_ == 0 || answer.ReadObject("createNode").ReadUint64(kSerialKey) != expected_) return S_OK;
    lastAnswer_ = std::move(kept);
    hasAnswer_ = true;
    answered_.notify_all();
    return S_OK;
}

}  // namespace QZ

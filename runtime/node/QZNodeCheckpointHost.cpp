/*
 * Answers the checkpoint's questions from the node, its engine, its context and an optional
 * authentication subsystem. An input enters through NodeImpl::AuthenticationCheckpointStop, and
 * the checkpoint's decisions come back here as calls on the client, the channel or the engine. The
 * subsystem exists only if the node's settings ask for authentication, and Start runs it once and
 * brings the node's granting up to date. Where it is absent, several methods fall back to an empty
 * text, a default or a temporary client node.
 */
#include "runtime/node/QZNodeCheckpointHost.h"

#include "foundation/QZResult.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/auth/QZAuthenticationClientNode.h"
#include "runtime/auth/QZAuthenticationProtocol.h"
#include "runtime/auth/QZAuthenticationSettings.h"
#include "runtime/auth/QZAuthenticationSubSystem.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZClient.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZGranting.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeHandshake.h"
#include "runtime/node/QZNodeImpl.h"

namespace QZ {

// The node's checkpoint, as its engine calls it before any other handling.
bool NodeImpl::AuthenticationCheckpointStop(const Client& client, const Binary& message, Channel& channel) {
    return checkpoint_->Stop(client, message, channel);
}

// Takes ownership and lets go of the previous granting, so a pointer obtained earlier from
// GetGranting must not be used after this call.
void NodeImpl::SetGranting(std::unique_ptr<Granting> granting) { granting_ = std::move(granting); }

// The checkpoint only stores the reference to this object, which is still under construction here.
// The subsystem is handed the node's engine, so the engine must exist before this constructor
// runs.
NodeCheckpointHost::NodeCheckpointHost(NodeImpl& node) : node_(node), checkpoint_(*this) {
    if (const AuthenticationSettings* settings = node.GetSettings().GetAuthentication()) {
        subsystem_ = std::make_unique<AuthenticationSubSystem>(*settings, node.GetEngine());
    }
}

NodeCheckpointHost::~NodeCheckpointHost() = default;

int NodeCheckpointHost::Start() {
    // A node starts again to rebuild its hypervisor link; its subsystem runs once.
    if (!subsystem_ || started_) return S_OK;
    // Set before the attempt, so a failed start is not repeated: a later call returns S_OK at
    // once.
    started_ = true;
    const int rc = subsystem_->Start();
    // The subsystem works on a const copy that it may replace, and the node gets a fresh copy back
    // only if UpdateGranting reports a change and leaves a record. The copy starts null when the
    // node has no granting. This happens whatever rc says, and rc is still what the caller
    // receives.
    std::unique_ptr<const Granting> granting;
    if (const Granting* current = node_.GetGranting()) granting = std::make_unique<const Granting>(*current);
    if (subsystem_->UpdateGranting(granting) && granting) node_.SetGranting(std::make_unique<Granting>(*granting));
    return rc;
}

const Granting* NodeCheckpointHost::GetGranting() { return node_.GetGranting(); }

bool NodeCheckpointHost::IsRejected(const Client& client) { return client->IsRejected(); }

bool NodeCheckpointHost::MustBeGranted(const Client& client) { return client->MustBeGranted(); }

std::string NodeCheckpointHost::GetIP(const Client& client) { return client->GetIP(); }

bool NodeCheckpointHost::HasHypervisor() {
    ContextImpl* context = node_.GetContext();
    // A node without context counts as having no hypervisor, which is one of the conditions for
    // asking a peer for credentials.
    return context != nullptr && !context->NoHypervisor();
}

bool NodeCheckpointHost::StreamCredentials(JSON::JOStream& message, const Client& client, const std::string& pool,
                                           const JSON::JIStream& setPool) {
    // Uses subsystem_ without a test: the checkpoint gets here only through askCredentials, which
    // Stop enters after HasAuthenticationSubSystem returned true.
    return subsystem_->StreamCredentials(message, client, true, pool, setPool);
}

std::string NodeCheckpointHost::GetRegistryURL() { return subsystem_ ? subsystem_->GetRegistryURL() : ""; }

std::string NodeCheckpointHost::FindTenant(const Client& client, const JSON::JIStream& setPool) {
    return subsystem_ ? subsystem_->FindTenant(client, setPool) : "";
}

double NodeCheckpointHost::GetTimeoutInSeconds() {
    return subsystem_ ? subsystem_->GetTimeoutInSeconds() : AuthenticationSettingsImpl::kDefaultTimeoutInSeconds;
}

// Without a subsystem the answer is false, which makes askCredentials send its request at once.
bool NodeCheckpointHost::RetrieveServicesURLAsync() { return subsystem_ && subsystem_->RetrieveServicesURLAsync(); }

bool NodeCheckpointHost::RetrieveTollbayURL(const std::string& registryURL, const std::string& tenantId,
                                            double timeoutSeconds, std::string& url) {
    std::shared_ptr<AuthenticationClientNode> node;
    if (subsystem_) node = subsystem_->GetAuthenticationClientNode();
    ContextImpl* context = node_.GetContext();
    // The subsystem's client node is preferred; a temporary one is created only if there is none
    // and a context can start it. The local shared_ptr drops its reference on return.
    if (!node && context) {
        node = std::make_shared<AuthenticationClientNode>(AuthenticationProtocol::kClientNodeName, nullptr);
        if (node->Start(*context, Url()) < 0) PublishError("unable to launch the authClientNode to contact R9Evodazev");
    }
    // With neither a client node nor a context there is no way to ask; false leaves the URL empty
    // and validate rejects the peer.
    if (!node) return false;
    return node->RetrieveServicesURL(registryURL, tenantId, tollbayId, timeoutSeconds, url, Client(), "", false,
                                     JSON::JIStream());
}

std::unique_ptr<ConnectionInfos> NodeCheckpointHost::ProxyValidate(const std::string& tollbayURL,
                                                                   const std::string& serviceURL,
                                                                   const std::string& ticket,
                                                                   const std::string& tenant, int& status,
                                                                   double timeoutSeconds) {
    ContextImpl* context = node_.GetContext();
    // Null makes validate reject the peer; status keeps the caller's 0, which is the number its
    // error line then shows.
    if (!context) return nullptr;
    std::shared_ptr<AuthenticationClientNode> node;
    if (subsystem_) node = subsystem_->GetAuthenticationClientNode();
    // node may be null here and is passed on as it is. A null result means that the credentials
    // were not validated.
    return std::unique_ptr<ConnectionInfos>(
        context->ProxyValidate(tollbayURL, serviceURL, ticket, tenant, status, timeoutSeconds, node));
}

bool NodeCheckpointHost::CheckLimits(const Client&, const ConnectionInfos& infos) {
    // The limits live in the node's settings; the handshake's check reads and fixes them there.
    NodeHandshake limits(node_.GetSettings(), [this](const std::string& text) { PublishError(text); });
    return limits.CheckLimitsToFirstUserTenant(&infos);
}

void NodeCheckpointHost::Grant(const Client& client, std::unique_ptr<ConnectionInfos> infos) {
    // release hands the record over to the client, which holds it from now on. The disconnect
    // callback is switched on only afterwards, so a peer turned away before its grant does not
    // have it enabled here.
    client->Grant(infos.release());
    client->SetDisconnectCallback(true);
}

int NodeCheckpointHost::OnNodeConnect(const Client& client, Channel& channel) {
    // Announced like every other peer, so that its departure is announced too.
    return node_.OnNodeConnect(client, channel.GetId(), channel.GetInfos());
}

bool NodeCheckpointHost::IsProvisioned() { return node_.IsProvisioned(); }

bool NodeCheckpointHost::AreOtherClientsConnected(const Client& client) {
    // The node's own id is passed along so that its connection to itself is not counted; otherwise
    // it could keep a node with no other peer from being stopped.
    return node_.GetEngine().GetClients().AreOtherClientsConnected(client, node_.GetMySelfId());
}

void NodeCheckpointHost::StopNode() { node_.Stop(); }

void NodeCheckpointHost::PublishError(const std::string& text) { node_.PublishError(text); }

void NodeCheckpointHost::Monitor(const std::string& text, int code) { node_.GetEngine().Monitor(text, code); }

void NodeCheckpointHost::Reject(Channel& channel) { channel.Reject(); }

void NodeCheckpointHost::AddCheckAuthTimeout(const Client& client, double due) {
    // The event carries both the client's id and the connection's serial, so whoever handles it
    // can match it to the connection it was armed for. It is filed under the client's id, and due
    // is a point in time, not a delay.
    JSON::JOStream timeout;
    timeout.Add("_", "checkAuthTimeout");
    ClientId::Serialize(timeout, client->Get());
    timeout.Add(ClientId::kConnectionKey, client->GetSerial());
    node_.GetEngine().GetDelayedEvents().Add(client->Get(), timeout, due, TraceContext::none);
}

void NodeCheckpointHost::PushAuthRequest(const Client& client, const JSON::JOStream& message) {
    // Goes out through the engine's output queue and not through the Channel of the message being
    // handled, since askCredentials has only the client.
    node_.GetEngine().PushOutput(client, toHeader(false, 2), message.ToMessage());
}

}  // namespace QZ

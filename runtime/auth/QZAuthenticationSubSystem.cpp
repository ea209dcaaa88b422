/*
 * Runs an authentication node and a client node for it inside the process of a parent engine, in a
 * private context of their own. Start brings up the node and then connects the client to it in
 * process. Credentials for a connecting peer are either written straight from the settings or, in
 * registry mode, announced as pending while the client node asks for the tenant's URL; a delayed
 * event limits that wait. The settings are cloned at construction, so later changes to the
 * caller's handle have no effect here.
 */
#include "runtime/auth/QZAuthenticationSubSystem.h"

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/auth/QZAuthenticationClientNode.h"
#include "runtime/auth/QZAuthenticationProtocol.h"
#include "runtime/auth/QZControllerAuthenticationNode.h"
#include "runtime/channels/QZClient.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZGranting.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodeSettings.h"

namespace QZ {

namespace {

// Restricts the private authentication node to connections from within this process.
NodeSettings inProcessOnly() {
    NodeSettings settings;
    settings.SetConnectionType(ConnectionInProcess);
    return settings;
}

}  // namespace

// Held by a shared pointer because two parties need it: the subsystem and the deleter of the
// client node.
struct AuthenticationSubSystem::Private {
    Context context{Context::noHypervisor{}};
    // Ends before the context it runs in.
    std::unique_ptr<ControllerAuthenticationNode> authenticationNode =
        std::make_unique<ControllerAuthenticationNode>(inProcessOnly());
};

AuthenticationSubSystem::AuthenticationSubSystem(const AuthenticationSettings& settings, Engine& parent)
    : private_(std::make_shared<Private>()),
      settings_(clone(settings)),
      // The client node keeps what it runs with until it is deleted itself.
      clientNode_(new AuthenticationClientNode(AuthenticationProtocol::kClientNodeName, &parent),
                  [kept = private_](AuthenticationClientNode* node) mutable {
                      // The node goes first, while the context it runs in still exists. The
                      // explicit reset then drops this share at once instead of when the deleter
                      // object itself is destroyed; it is why the lambda is mutable.
                      delete node;
                      kept.reset();
                  }),
      parent_(parent) {}

AuthenticationSubSystem::~AuthenticationSubSystem() {
    // Releases the client node before the subsystem's own share of the context. Whichever share of
    // Private is dropped last, here or in the deleter, ends it.
    clientNode_.reset();
    private_.reset();
}

int AuthenticationSubSystem::Start() {
    ContextImpl& context = *getImpl(private_->context);
    ControllerAuthenticationNode& authenticationNode = *private_->authenticationNode;
    // Started first because the client needs its in-process URL.
    const int authentication = authenticationNode.Start(context);
    const int client = clientNode_->Start(context, authenticationNode.GetUrl(ConnectionInProcess));
    // The client is started whatever the first result was; the combined value is 0 only when both
    // results are 0.
    return authentication | client;
}

std::string AuthenticationSubSystem::GetRegistryURL() const { return getImpl(*settings_)->registryURL; }

AuthenticationSettingsImpl* AuthenticationSubSystem::GetAuthSettingsImpl() const { return getImpl(*settings_); }

double AuthenticationSubSystem::GetTimeoutInSeconds() const {
    // Goes through TimeoutMs, so a configured 0 reads as 60.0 here, never as an immediate
    // time-out.
    return AuthenticationSettingsImpl::TimeoutSeconds(getImpl(*settings_)->timeoutInSeconds);
}

std::string AuthenticationSubSystem::FindTenant(const Client& client, const JSON::JIStream& request) const {
    return AuthenticationProtocol::FindTenant(request, getImpl(*settings_)->onPremiseMode,
                                              client->GetConnectionInfos(), client->GetIP());
}

bool AuthenticationSubSystem::StreamCredentials(JSON::JOStream& message, const Client& client, bool waiting,
                                                const std::string& pool, const JSON::JIStream& request) {
    const AuthenticationSettingsImpl& settings = *getImpl(*settings_);
    JSON::JOStream credentials;
    if (waiting) {
        credentials.Add("waitingCredentials", true);
        credentials.Add("from", StringView(parent_.GetPool()));
    }
    // Only a waiting peer in registry mode needs a lookup; the other cases fall through to the
    // settings as they stand.
    if (waiting && clientNode_ && !settings.registryURL.empty()) {
        const std::string tenant = FindTenant(client, request);
        const std::uint64_t id = client->Get();
        JSON::JOStream timeout;
        timeout.Add("_", "registryTimeout");
        timeout.Add("pool", StringView(pool));
        timeout.Add("tenant", StringView(tenant));
        ClientId::Serialize(timeout, id);
        timeout.Add(ClientId::kConnectionKey, client->GetSerial());
        // Registered before the request goes out, so that the time-out is in place however soon
        // the lookup ends. With a configured 0 it falls due 60 seconds from now.
        parent_.GetDelayedEvents().Add(id, timeout, getCurrentTime() + GetTimeoutInSeconds(), TraceContext::none);
        std::string unused;
        if (!clientNode_->RetrieveServicesURL(settings.registryURL, tenant, tollbayId, settings.timeoutInSeconds,
                                              unused, client, pool, true, request)) {
            // The lookup did not start, so its time-out is withdrawn; message is left without
            // credentials and the caller gets false.
            parent_.GetDelayedEvents().Remove("registryTimeout", id);
            return false;
        }
        // These credentials hold just the waiting mark and the pool of the parent; no URL is known
        // yet.
        message.Add("credentials", credentials);
        return true;
    }
    // Short form only: monitoring users, port and secret management details stay out of the
    // message. A waiting peer also keeps the two fields added above.
    settings.Write(credentials, false);
    message.Add("credentials", credentials);
    return true;
}

// Puts the fields directly into message, not under a "credentials" key as StreamCredentials does.
// An empty url makes Write fall back to registryURL.
void AuthenticationSubSystem::StreamCredentialsOnRegistryAnswer(JSON::JOStream& message,
                                                                const std::string& url) const {
    message.Add("waitingCredentials", true);
    message.Add("from", StringView(parent_.GetPool()));
    getImpl(*settings_)->Write(url, message, false);
}

// Passes the settings through their short form so that Read alone decides whether the granting may
// be replaced. Write adds no "from", so a granting built here has an empty one.
bool AuthenticationSubSystem::UpdateGranting(std::unique_ptr<const Granting>& granting) const {
    JSON::JOStream written;
    getImpl(*settings_)->Write(written, false);
    return AuthenticationSettingsImpl::Read(JSON::JIStream(written), granting);
}

}  // namespace QZ

/*
 * Supplies the connection services that records call for registry look-ups and for the CAS secret.
 * Callers fetch the current implementation through getConnectionServices, which gives the
 * registered one or, by default, the framework's. The framework version delegates the work to
 * nodes: an authentication client node for URLs, a credentials node for the secret.
 */
#include "runtime/node/QZConnectionServices.h"

#include <atomic>

#include "foundation/ids/QZUrl.h"
#include "foundation/json/QZJIStream.h"
#include "runtime/auth/QZAuthenticationClientNode.h"
#include "runtime/channels/QZClient.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZCredentialsNode.h"

namespace QZ {

namespace {

// What the framework itself provides: registry look-ups through an
// authentication client node, which also reports their failure.
class FrameworkConnectionServices : public ConnectionServices {
public:
    bool RetrieveServiceURL(ContextImpl& context, const std::shared_ptr<AuthenticationClientNode>& node,
                            const std::string& registryURL, const std::string& tenant, const std::string& serviceId,
                            double timeoutInSeconds, std::string& url) override {
        // Sharing ownership keeps the caller's node alive until the request and its error report
        // are done.
        std::shared_ptr<AuthenticationClientNode> asker = node;
        if (!asker) {
            // A node of its own for this one request, reached through the
            // hypervisor; it is stopped and joined when the request ends.
            asker = std::make_shared<AuthenticationClientNode>("qz.local.authClientNode", nullptr);
            // A failed start does not end the call: the request below still runs, and its own
            // failure is reported through the same node.
            if (asker->Start(context, Url()) < 0)
                context.PublishError("unable to launch the authClientNode to contact R9Evodazev");
        }
        if (asker->RetrieveServicesURL(registryURL, tenant, serviceId, timeoutInSeconds, url, Client(),
                                       std::string(), false, JSON::JIStream()))
            return true;
        asker->PublishError("unable to retrieve the service URL (" + serviceId + ") from the R9Evodazev (" +
                            registryURL + ") with the given tenant (" + tenant + ")");
        return false;
    }

    HRESULT RequestSecret(ContextImpl& context, std::string& name, std::string& key, bool& emptyAnswer) override {
        return CredentialsNode::RequestSecret(context, name, key, emptyAnswer);
    }
};

// Fallback object with static lifetime, so it needs no registration.
FrameworkConnectionServices framework;
std::atomic<ConnectionServices*> registered{nullptr};

}  // namespace

// The release store pairs with the acquire load below: a thread that sees the new pointer also
// sees the object as it was built before registration.
void registerConnectionServices(ConnectionServices* services) { registered.store(services, std::memory_order_release); }

ConnectionServices* getConnectionServices() {
    ConnectionServices* services = registered.load(std::memory_order_acquire);
    return services ? services : &framework;
}

}  // namespace QZ

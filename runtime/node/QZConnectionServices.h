// What connection records ask of the process context and of nodes: a service
// URL from the service registry and the hypervisor's CAS service secret.  The
// framework provides one implementation; tests may register another in its
// place.
#pragma once

#include <memory>
#include <string>

#include "foundation/QZResult.h"

namespace QZ {

class ContextImpl;
class AuthenticationClientNode;

class ConnectionServices {
public:
    virtual ~ConnectionServices() = default;

    // Asks the registry at registryURL synchronously, within timeoutInSeconds,
    // for the URL of serviceId for tenant.  Uses `node` when given, otherwise
    // a temporary authentication client node "qz.local.authClientNode"
    // started in `context` for this call only (its failure to start is
    // published, and the request is still attempted).  True with `url` set
    // when found; otherwise the asking node publishes "unable to retrieve the
    // service URL (<serviceId>) from the R9Evodazev (<registryURL>) with the
    // given tenant (<tenant>)", as a node publishes its errors.
    virtual bool RetrieveServiceURL(ContextImpl& context, const std::shared_ptr<AuthenticationClientNode>& node,
                                    const std::string& registryURL, const std::string& tenant,
                                    const std::string& serviceId, double timeoutInSeconds, std::string& url) = 0;

    // One request of the CAS service secret from the hypervisor of `context`,
    // made by a node "qz.local.credentials" of its own with {"_":"secret?"},
    // waiting at most 10000 ms; the node is stopped, joined and destroyed
    // before the call returns.  The result of the waiting send (0 when
    // answered), the answer's "name" and "key" texts, and whether the answer
    // was an empty JSON object.
    virtual HRESULT RequestSecret(ContextImpl& context, std::string& name, std::string& key, bool& emptyAnswer) = 0;
};

// Any thread.  The registered object must outlive every later call; null
// gives the framework's own back.
void registerConnectionServices(ConnectionServices* services);
ConnectionServices* getConnectionServices();

}  // namespace QZ

// The authentication node, "qz.local.authentication": does the slow HTTP
// work of authentication (ticket validations against the identity service,
// service look-ups in the registry) for the nodes and hypervisors of this
// machine.  Each request is one JSON text and gets one JSON answer; requests
// are handled one at a time on the node's compute thread.
//
// Because it fetches URLs on its requesters' behalf, it serves only peers
// that run on this machine; any other peer is refused and disconnected.
#pragma once

#include "foundation/binary/QZStringView.h"
#include "runtime/auth/QZAuthenticationService.h"
#include "runtime/node/QZNode.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Channel;
class ContextImpl;
class NodeSettings;

class ControllerAuthenticationNode : public Node {
public:
    explicit ControllerAuthenticationNode(const NodeSettings& settings);
    // Stops the node and joins its threads.
    ~ControllerAuthenticationNode() override;

    // Starts the node's threads in the context; the start's result.
    int Start(ContextImpl& context);
    // Runs the watchdog on the calling thread until the node stops: a request
    // that runs past its deadline ends the process with exit code 99, after
    // the reason is published.  Only the authentication command's own process
    // runs it.
    void WatchDeadlock();
    bool CheckDeadlock() const { return service_.CheckDeadlock(); }

    int OnText(const StringView& request, Channel& channel) override;
    void OnRetrieveServiceURL(const JSON::JIStream& request, JSON::JOStream& answer) {
        service_.OnRetrieveServiceURL(request, answer);
    }
    void OnProxyValidate(const JSON::JIStream& request, JSON::JOStream& answer) {
        service_.OnProxyValidate(request, answer);
    }

private:
    AuthenticationService service_;  // compute thread; its deadline is read by the watchdog
};

}  // namespace QZ

// The messages between a node's authentication client node and the
// authentication node, and what the client side does with the answers: an
// answer made on behalf of a peer becomes an internal "authenticationAnswer"
// or "registryAnswer" message of the owner's engine; any other answer is kept
// for the blocking request that waits for it.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/binary/QZStringView.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class ConnectionInfos;
class Engine;

class AuthenticationProtocol {
public:
    // Pool of the authentication node, and the names of the two nodes.
    static constexpr const char* kAuthenticationNodeName = "qz.local.authentication";
    static constexpr const char* kClientNodeName = "qz.local.authClientNode";

    // {"hypervisorId", "id", "tollbayURL", "serviceURL", "serviceTicket", "timeoutInMilliseconds"}.
    static JSON::JOStream ValidationRequest(std::uint64_t clientId, const std::string& tollbayURL,
                                            const std::string& serviceURL, const std::string& serviceTicket,
                                            int timeoutMs);
    // {"registry", "tenant", "service", "pool", "timeoutInMilliseconds",
    // "createNode"} and, for a request made on behalf of a peer (clientId not
    // null), its client id fields.
    static JSON::JOStream RegistryRequest(const std::string& registryURL, const std::string& tenant,
                                          const std::string& service, const std::string& pool,
                                          double timeoutSeconds, const JSON::JIStream& createNode,
                                          const std::uint64_t* clientId);

    enum class Routed { authenticationAnswer, registryAnswer, dropped, kept };
    // An answer of the authentication node.  With a parent engine and the
    // client id fields it is posted to the parent engine as
    // "authenticationAnswer" (it holds "xml") or "registryAnswer" (it holds
    // "serviceURL"), else dropped; otherwise its text goes to lastAnswer.
    static Routed Route(const StringView& answer, Engine* parent, std::string& lastAnswer);

    // The tenant of a requesting peer: the request's "tenant", else
    // "OnPremise" in on-premise mode, else the tenant of the peer's connection
    // record, else the tenant derived from its address.
    static std::string FindTenant(const JSON::JIStream& request, bool onPremiseMode, const ConnectionInfos* record,
                                  const std::string& peerAddress);
};

}  // namespace QZ

/*
 * Builds the JSON requests for the authentication node and turns its answers into messages for the
 * owner's engine. The client id fields tie the two directions together: a request made for a peer
 * carries them, and Route looks for them in the answer to tell a peer's answer from one that a
 * blocking caller waits for. FindTenant stands apart and picks the first tenant source that is not
 * empty. Nothing is stored between calls.
 */
#include "runtime/auth/QZAuthenticationProtocol.h"

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/auth/QZAuthenticationSettings.h"
#include "runtime/channels/QZClient.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZGranting.h"

namespace QZ {

JSON::JOStream AuthenticationProtocol::ValidationRequest(std::uint64_t clientId, const std::string& tollbayURL,
                                                         const std::string& serviceURL,
                                                         const std::string& serviceTicket, int timeoutMs) {
    JSON::JOStream request;
    // Written as the fields "hypervisorId" and "id", which Route reads back from the answer.
    ClientId::Serialize(request, clientId);
    request.Add("tollbayURL", StringView(tollbayURL));
    request.Add("serviceURL", StringView(serviceURL));
    request.Add("serviceTicket", StringView(serviceTicket));
    request.Add("timeoutInMilliseconds", timeoutMs);
    return request;
}

JSON::JOStream AuthenticationProtocol::RegistryRequest(const std::string& registryURL, const std::string& tenant,
                                                       const std::string& service, const std::string& pool,
                                                       double timeoutSeconds, const JSON::JIStream& createNode,
                                                       const std::uint64_t* clientId) {
    JSON::JOStream request;
    request.Add("registry", StringView(registryURL));
    request.Add("tenant", StringView(tenant));
    request.Add("service", StringView(service));
    request.Add("pool", StringView(pool));
    // The blocking caller computes its own wait with the same conversion, so both sides work from
    // the same number of milliseconds.
    request.Add("timeoutInMilliseconds", AuthenticationSettingsImpl::TimeoutMs(timeoutSeconds));
    // Marks that the caller put into this object, such as a serial number, can be matched only if
    // the answer brings the object back.
    request.Add("createNode", JSON::JOStream(createNode));
    // Without these fields Route keeps the answer even when there is a parent engine, which is
    // what a blocking request depends on.
    if (clientId) ClientId::Serialize(request, *clientId);
    return request;
}

AuthenticationProtocol::Routed AuthenticationProtocol::Route(const StringView& text, Engine* parent,
                                                             std::string& lastAnswer) {
    JSON::JIStream answer;
    answer.Parse(text, true);
    if (parent == nullptr || !ClientId::Exist(answer)) {
        // The only path that writes lastAnswer; for a posted or dropped answer it stays unchanged.
        lastAnswer = text.ToString();
        return Routed::kept;
    }
    // The message is built field by field, so anything else in the answer does not reach the
    // engine.
    JSON::JOStream message;
    message.Add("hypervisorId", answer.ReadInt32("hypervisorId"));
    message.Add("id", answer.ReadInt32("id"));
    Routed routed = Routed::dropped;
    // Tested before "serviceURL" because a validation answer may hold both fields; in the other
    // order it would be posted as a registry answer.
    if (answer.Exist("xml")) {
        message.Add("_", "authenticationAnswer");
        message.Add("xml", answer.ReadStringView("xml"));
        message.Add("internalReturnCode", answer.ReadInt32("internalReturnCode"));
        message.Add("tollbayURL", answer.ReadStringView("tollbayURL"));
        message.Add("serviceURL", answer.ReadStringView("serviceURL"));
        message.Add("serviceTicket", answer.ReadStringView("serviceTicket"));
        routed = Routed::authenticationAnswer;
    } else if (answer.Exist("serviceURL")) {
        message.Add("_", "registryAnswer");
        message.Add("pool", answer.ReadStringView("pool"));
        message.Add("serviceURL", answer.ReadStringView("serviceURL"));
        // Passed on whole, so the owner gets back the connection mark that was added to the
        // request.
        message.Add("createNode", JSON::JOStream(answer.ReadObject("createNode")));
        routed = Routed::registryAnswer;
    }
    if (routed != Routed::dropped) parent->PushInput(message.ToMessage());
    return routed;
}

std::string AuthenticationProtocol::FindTenant(const JSON::JIStream& request, bool onPremiseMode,
                                               const ConnectionInfos* record, const std::string& peerAddress) {
    const StringView tenant = request.ReadStringView("tenant");
    // An empty "tenant" counts as absent and falls through to the next source.
    if (tenant.Size() != 0) return tenant.ToString();
    if (onPremiseMode) return onPremiseId;
    // A record without a tenant is passed over like a missing one. With no tenant in the request,
    // on-premise mode off and an empty record tenant, the result comes from peerAddress.
    if (record && !record->TenantId().empty()) return record->TenantId();
    return ConnectionInfos::TenantId(StringView(peerAddress));
}

}  // namespace QZ

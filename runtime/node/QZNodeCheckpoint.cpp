/*
 * Decides, before a peer is granted, whether its message goes on to the node, is consumed, or ends
 * the connection. Stop parses the message and picks the path: validate for a setPool that carries
 * a subMessage, askCredentials for one that carries only a replyId, reject for what fits no path.
 * A false result passes the message on and true consumes it, so a successful validation returns
 * false and the same setPool then reaches normal handling. What is known or done about the node
 * goes through host_; the class keeps no state of its own between calls.
 */
#include "runtime/node/QZNodeCheckpoint.h"

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZGranting.h"

namespace QZ {

namespace {

// What an error line says of a peer's message: its name and size, never its content.
std::string describe(const JSON::JIStream& message, std::size_t size) {
    // A 120-byte setPool gives: a message "setPool" of 120 bytes. The name is peer text too, hence
    // Printable with a shorter limit of 64.
    std::string text = "a message";
    if (message.Exist("_")) text += " \"" + NodeCheckpoint::Printable(message.ReadStringView("_"), 64) + "\"";
    return text + " of " + std::to_string(size) + " bytes";
}

}  // namespace

std::string NodeCheckpoint::Describe(const StringView& text) {
    JSON::JIStream json;
    // Text that cannot be parsed has no name to quote, so only its size is told.
    if (!json.Parse(text, true)) return "a message of " + std::to_string(text.Size()) + " bytes";
    return describe(json, text.Size());
}

std::string NodeCheckpoint::Printable(const StringView& text, std::size_t maxLength) {
    std::string out;
    const std::size_t n = text.Size() < maxLength ? text.Size() : maxLength;
    out.reserve(n + 3);
    for (std::size_t i = 0; i < n; ++i) {
        // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative,
        // pass the < 0x20 test and turn into '?'. With maxLength 4, the five bytes "ab\ncd" become
        // "ab?c...", so the result can be three bytes longer than maxLength.
        const unsigned char c = static_cast<unsigned char>(text.Data()[i]);
        out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    }
    if (n < text.Size()) out += "...";
    return out;
}

bool NodeCheckpoint::Stop(const Client& client, const Binary& message, Channel& channel) {
    // False here leaves the input to normal handling: the client was already rejected, the node
    // has no granting, or this client needs none. Past this line GetGranting is not null, which
    // validate relies on when it dereferences it.
    if (host_.IsRejected(client) || host_.GetGranting() == nullptr || !host_.MustBeGranted(client)) return false;

    const BinarySlice bytes(message);
    const StringView text(static_cast<const char*>(bytes.GetData()), bytes.GetSize());
    JSON::JIStream json;
    if (!json.Parse(text, true)) {
        host_.PublishError("received, before Authentication, an invalid message of " + std::to_string(text.Size()) +
                           " bytes");
        return reject(channel);
    }
    const StringView name = json.ReadStringView("_");
    // These two pass without a grant.
    if (name == StringView("clientClosed") || name == StringView("setId")) return false;
    if (name == StringView("setPool")) {
        // Tested before replyId, so a setPool that has both is validated and not asked again. A
        // setPool that meets neither condition falls through to the rejection below.
        if (json.Exist("subMessage")) return validate(client, json, channel);
        if (json.Exist("replyId") && !host_.HasHypervisor() && host_.HasAuthenticationSubSystem()) {
            return askCredentials(client, json);
        }
    }
    host_.PublishError("doesn't receive the setPool with the proxyValidate as subMessage. It receives: " +
                       describe(json, text.Size()));
    return reject(channel);
}

bool NodeCheckpoint::validate(const Client& client, const JSON::JIStream& setPool, Channel& channel) {
    const JSON::JIStream sub = setPool.ReadObject("subMessage");
    if (sub.ReadStringView("_") != StringView("proxyValidate")) return reject(channel);

    const Granting& granting = *host_.GetGranting();
    // A peer that names no tenant is identified by its IP address.
    const std::string tenant =
        sub.Exist("tenant") ? sub.ReadStringView("tenant").ToString() : host_.GetIP(client);
    std::string tollbayURL = granting.TollbayURLStd();
    // A URL set in the granting wins; the registry is asked only when there is none.
    if (tollbayURL.empty()) {
        const std::string tenantId =
            granting.OnPremiseMode() ? std::string(onPremiseId) : ConnectionInfos::TenantId(StringView(tenant));
        if (!host_.RetrieveTollbayURL(granting.RegistryURLStd(), tenantId, granting.TimeoutInSeconds(),
                                      tollbayURL)) {
            // A failed look-up may have left something in the string; clearing it keeps the
            // emptiness test below from letting validation run against it.
            tollbayURL.clear();
            host_.PublishError("unable to retrieve the Q9TollbayURL from the R9Evodazev (" +
                               granting.RegistryURLStd() + ") with the given tenant (" + Printable(tenantId) + ")");
        }
    }

    const std::string serviceURL = sub.ReadStringView("serviceURL").ToString();
    const std::string ticket = sub.ReadStringView("serviceTicket").ToString();
    host_.Monitor("Authentication requested for " + tollbayURL + " - " + Printable(serviceURL), 0);

    // Without an identity service nothing can vouch for the peer: fail closed.
    int status = 0;
    std::unique_ptr<ConnectionInfos> infos;
    if (!tollbayURL.empty()) {
        infos = host_.ProxyValidate(tollbayURL, serviceURL, ticket, tenant, status, granting.TimeoutInSeconds());
    }
    if (!infos) {
        host_.PublishError("cannot validate the following Credentials: " + tollbayURL + " - " +
                           Printable(serviceURL) + " - " + std::to_string(status));
        return reject(channel);
    }
    // Checked before Grant, so a record over the limits never reaches the client.
    if (!host_.CheckLimits(client, *infos)) return reject(channel);

    infos->Update(&granting);
    // Copied now because the move into Grant leaves infos null.
    const std::string user = infos->CASUser();
    host_.Grant(client, std::move(infos));
    host_.Monitor("Authentication succeeded for " + user, 0);
    // Called after Grant, so the callback deals with a client that already holds its record. A
    // refusal therefore still has to go through reject.
    const int rc = host_.OnNodeConnect(client, channel);
    if (rc >= 0 || rc == E_NOTIMPL) return false;

    // A refusal stops the whole node only if it is E_ABORT, the node is provisioned and no other
    // client would lose its connection; otherwise just this peer is closed.
    const bool stop = rc == E_ABORT && host_.IsProvisioned() && !host_.AreOtherClientsConnected(client);
    host_.PublishError(std::string("returns ") + rcToString(rc) + " from OnNodeConnect" +
                       (stop ? " and is stopped" : ""));
    if (stop) host_.StopNode();
    return reject(channel);
}

bool NodeCheckpoint::askCredentials(const Client& client, const JSON::JIStream& setPool) {
    JSON::JOStream auth;
    auth.Add("_", "auth?");
    auth.Add("originSetPool", JSON::JOStream(setPool));
    const std::string pool = setPool.ReadStringView("pool").ToString();
    // A failure is reported but does not end the request: the time-out is still armed and the
    // steps below still run.
    if (!host_.StreamCredentials(auth, client, pool, setPool)) {
        host_.PublishError("The node is unable to retrieve the Q9TollbayURL from the R9Evodazev (" +
                           host_.GetRegistryURL() + ") with the given tenant (" +
                           Printable(host_.FindTenant(client, setPool)) + ")");
    }
    // An absolute time: asked at 500 with a time-out of 10, the peer is due at 510. Armed before
    // the services URL is fetched, so that wait counts against the peer's time as well.
    host_.AddCheckAuthTimeout(client, getCurrentTime() + host_.GetTimeoutInSeconds());
    if (!host_.RetrieveServicesURLAsync()) host_.PushAuthRequest(client, auth);
    return true;
}

// Returns true so that callers can end with it and have the input consumed.
bool NodeCheckpoint::reject(Channel& channel) {
    host_.PublishError("rejects a Connection and closes it");
    host_.Reject(channel);
    return true;
}

}  // namespace QZ

#include "runtime/node/QZNodeHandshake.h"

#include <utility>

#include "foundation/binary/QZStringView.h"
#include "runtime/channels/QZClient.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZNodeSettings.h"
#include "runtime/node/QZUniqueName.h"

namespace QZ {

namespace {

std::uint64_t clientIdOf(const JSON::JIStream& json) { return ClientId::From(json); }

bool endsWith(const std::string& text, const char* tail) {
    const std::string t(tail);
    return text.size() >= t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
}

}  // namespace

ConnectRequest ConnectRequest::Read(const JSON::JIStream& message, int generation) {
    ConnectRequest r;
    r.clientId = clientIdOf(message) | (static_cast<std::uint64_t>(static_cast<std::uint8_t>(generation)) << 56);
    r.pool = message.ReadStringView("pool").ToString();
    r.type = message.Exist("type") ? message.ReadInteger("type") : 4;
    r.name = clientIdOf(message.ReadObject("name"));
    if (message.Exist("ctxName")) r.ctxName = clientIdOf(message.ReadObject("ctxName"));
    r.shm = message.ReadUnsigned("shm");
    r.ip = message.ReadStringView("ip").ToString();
    r.port = message.ReadInteger("port");
    r.ssl = message.ReadBoolean("ssl");
    r.url = message.ReadStringView("url").ToString();
    if (message.Exist("replyId")) r.replyId = message.ReadObject("replyId");
    if (message.Exist("onBehalf")) r.onBehalf = message.ReadObject("onBehalf");
    r.hasCredentials = message.Exist("credentials");
    return r;
}

bool ConnectRequest::CanAttempt() const {
    switch (type) {
        case 0:
        case 1:
            return true;
        case 2:
            return port >= 1;
        case 3:
            return !endsWith(url, ":-1");
        default:
            return false;
    }
}

NodeHandshake::NodeHandshake(NodeSettings& settings, Publish publish)
    : settings_(settings), publish_(std::move(publish)) {}

bool NodeHandshake::CheckLimitsToFirstUserTenant(const ConnectionInfos* record) {
    if (!record) return false;
    const std::string& user = record->CASUser();
    const std::string& tenant = record->TenantId();
    const std::string limitUser = settings_.GetCASUser();
    const std::string limitTenant = settings_.GetTenant();
    if (!limitUser.empty() && limitUser != user) {
        if (publish_) publish_("Unexpected user <" + user + "> while expecting <" + limitUser + ">");
        return false;
    }
    if (!limitTenant.empty() && limitTenant != tenant) {
        if (publish_) publish_("Unexpected tenant <" + tenant + "> while expecting <" + limitTenant + ">");
        return false;
    }
    const bool oneUser = settings_.IsLimitedToFirstCASUser();
    const bool oneTenant = settings_.IsLimitedToFirstTenant();
    if (limitUser.empty() && oneUser) settings_.SetLimitToCASUser(user.c_str());
    if (limitTenant.empty() && (oneUser || oneTenant)) {
        // The tenant id is already normalised.  The tenant flag is not raised
        // for a node limited to its first user only.
        if (oneTenant)
            settings_.SetLimitToTenant(tenant.c_str());
        else
            settings_.SetTenant(tenant.c_str());
    }
    return true;
}

JSON::JOStream NodeHandshake::MakeSetPool(const std::string& pool, const std::string& uniqueName,
                                          std::uint64_t name) {
    JSON::JOStream out;
    out.Add("_", "setPool");
    out.Add("pool", StringView(pool));
    out.Add("uniqueName", StringView(uniqueName));
    ClientId::Serialize(out, name);
    return out;
}

JSON::JOStream NodeHandshake::MakeIdReply(const JSON::JIStream& setPool, const NodeUid& self) {
    JSON::JOStream out(setPool.ReadObject("replyId"));
    out.Add("_", "id!");
    const UniqueName received = UniqueName::From(setPool);
    UniqueName(received.GetChannelUid(), self).Serialize(out);
    return out;
}

JSON::JOStream NodeHandshake::MakeFailedReply(const JSON::JIStream& replyId) {
    JSON::JOStream out(replyId);
    out.Add("_", "id!");
    out.Add("status", 2);
    return out;
}

JSON::JOStream NodeHandshake::MakeProxyValidate(const std::string& serviceURL, const std::string& serviceTicket,
                                                const std::string& tenant) {
    JSON::JOStream out;
    out.Add("_", "proxyValidate");
    out.Add("serviceURL", StringView(serviceURL));
    out.Add("serviceTicket", StringView(serviceTicket));
    if (!tenant.empty()) out.Add("tenant", StringView(tenant));
    return out;
}

JSON::JOStream NodeHandshake::MakeAuthQuestion(const JSON::JIStream& setPool, const JSON::JOStream& credentials) {
    JSON::JOStream out;
    out.Add("_", "auth?");
    out.Add("originSetPool", JSON::JOStream(setPool));
    out.Add("credentials", credentials);
    return out;
}

JSON::JOStream NodeHandshake::MakeClientRejected(std::uint64_t id, const std::string* reason) {
    JSON::JOStream out;
    out.Add("_", "clientRejected");
    if (reason && !reason->empty()) out.Add("reason", StringView(*reason));
    ClientId::Serialize(out, id);
    return out;
}

}  // namespace QZ

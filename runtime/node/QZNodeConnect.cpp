// Direct connection of a node to another node by address.  The node plays
// its hypervisor's part itself: it files a pending handle under a fresh
// criterion and hands its own compute thread the "connect!" a hypervisor
// would have sent, with the "id!" that resolves the handle once the peer
// accepted the connection.
#include <string>

#include "foundation/QZResult.h"
#include "foundation/header/QZMessage.h"
#include "foundation/ids/QZUrl.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/channels/QZChannelUid.h"
#include "runtime/channels/QZClient.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZConnectOptions.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZNodePoolImpl.h"

namespace QZ {
namespace {

// The hypervisor id of connections made without a hypervisor.
constexpr int kNoHypervisorId = 0xFFFFFF;

void addClientId(JSON::JOStream& out, int hypervisorId, int id) {
    out.Add("hypervisorId", hypervisorId);
    out.Add("id", id);
}

}  // namespace

int NodeImpl::ConnectNode(const Url& url, NodeId& out, const ConnectOptions& options) {
    const Criterion criterion;
    const int uniqueId = Constraint::UniqueId(criterion);
    const int autoId = ClientId::GetAutoId();
    const UrlInfos* address = getImpl(url);
    if (!address) return E_INVALIDARG;
    const std::string addressText = address->GetUrl();
    NodePoolImpl* pool = GetNodePool(addressText);
    if (!pool) return E_FAIL;

    if (!pool->SelectNew(GetEngine(), out, GetUid(), criterion, options.authenticationCallback)) return E_FAIL;

    JSON::JOStream reply;
    reply.Add("_", "id!");
    reply.Add("pool", addressText.c_str());
    reply.Add("uniqueId", uniqueId);
    addClientId(reply, kNoHypervisorId, autoId);

    JSON::JOStream connect;
    connect.Add("_", "connect!");
    addClientId(connect, kNoHypervisorId, autoId);
    connect.Add("pool", addressText.c_str());
    const std::string uniqueName = GetUid().GetStringView().ToString() + "/" + std::to_string(uniqueId);
    connect.Add("uniqueName", uniqueName.c_str());
    JSON::JOStream name;
    addClientId(name, kNoHypervisorId, 0);
    connect.Add("name", name);
    connect.Add("replyId", reply);
    address->Serialize(connect);
    // A node's own socket address has an empty host, which reads localhost.
    if (const auto* socket = dynamic_cast<const SocketUrlInfos*>(address); socket && socket->host.empty())
        connect.Add("ip", "localhost");
    if (const auto* ctx = dynamic_cast<const CtxUrlInfos*>(address)) {
        JSON::JOStream ctxName;
        ClientId::Serialize(ctxName, ctx->number);
        connect.Add("ctxName", ctxName);
    }
    GetEngine().PushInput(connect.ToMessage());
    return S_OK;
}

int Node::ConnectNode(const Url& url, NodeId& out, const ConnectOptions& options) {
    return impl_->ConnectNode(url, out, options);
}

}  // namespace QZ

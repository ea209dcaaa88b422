#include "runtime/node/QZNodeSelection.h"

#include "foundation/QZResult.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/channels/QZChannelId.h"
#include "runtime/channels/QZChannelUid.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZFlags.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZNodePoolImpl.h"
#include "runtime/pools/QZSelectOptions.h"

namespace QZ {
namespace {

constexpr const char* kSelectTimeout = "selectTimeout";

bool hasHypervisor(const NodeImpl& node) {
  const ContextImpl* context = node.GetContext();
  return context && !context->NoHypervisor();
}

}  // namespace

int NodeSelection::Select(NodePoolImpl& pool, NodeId& id, const SelectOptions& options) {
  if (!hasHypervisor(node_)) return E_FAIL;
  std::lock_guard<std::mutex> g(mutex_);
  NodeIdImpl* handle = pool.SelectNew(node_.GetEngine(), id, node_.GetUid(), options.criterion);
  // Null: an equal selection was filed meanwhile, and this one never goes out.
  if (!handle) return E_FAIL;
  // The link is rebuilt first when the node had let it go; a client of an
  // earlier link never matches the hypervisor's answers (generation bits).
  const Client hypervisor = node_.GetHypervisor();
  // The time-out covers the whole road, the connection to the chosen node
  // included: the node bounds that connection by it.
  if (const int seconds = Constraint::Timeout(options.criterion); seconds > 0)
    handle->SetDeadline(getCurrentTime() + seconds);
  handle->SendId(hypervisor, pool.GetName(), options.criterion, options.onBehalf, options.traceContext);
  SetSelectTimeout(pool.GetName(), options.criterion);
  return S_OK;
}

void NodeSelection::SetSelectTimeout(const std::string& poolName, const Criterion& criterion) {
  const int seconds = Constraint::Timeout(criterion);
  if (seconds <= 0) return;
  JSON::JOStream message;
  message.Add("_", kSelectTimeout);
  message.Add("uniqueId", Constraint::UniqueId(criterion));
  message.Add("pool", poolName.c_str());
  node_.GetEngine().GetDelayedEvents().Add(static_cast<std::uint32_t>(Constraint::UniqueId(criterion)), message,
                                           getCurrentTime() + seconds, TraceContext::none);
}

void NodeSelection::ClearSelectTimeout(const Criterion& criterion) {
  node_.GetEngine().GetDelayedEvents().Remove(kSelectTimeout,
                                              static_cast<std::uint32_t>(Constraint::UniqueId(criterion)));
}

int NodeSelection::SelectMyself(NodeId& id, const SelectOptions& options) {
  if (node_.IsStopped() || !node_.GetContext()) return E_FAIL;
  if (!hasHypervisor(node_)) {
    // Without hypervisor the node connects to itself in-process.
    Engine& engine = node_.GetEngine();
    const std::uint64_t own = node_.GetMySelfId();
    id = NodeId(engine, engine.LocalConnect(&engine, own, own, own));
    return S_OK;
  }
  NodePoolImpl* pool = node_.GetNodePool(node_.GetPoolName());
  if (!pool) return E_FAIL;
  return pool->Select(id, SelectOptions(Constraint::Myself(), options.onBehalf, options.traceContext));
}

int NodeSelection::GetNodeId(const ChannelId& channel, NodeId& id) {
  Engine& engine = node_.GetEngine();
  Client client = engine.GetClients().Find(channel);
  NodePoolImpl* pool = client->GetPool();
  if (!client->IsValid() || !pool) return E_FAIL;
  auto* handle = new NodeIdImpl(&engine, client, id);  // weak, keeps the previous status callback
  id = NodeId(handle);
  handle->Release();
  pool->Select(*handle, Criterion());
  return S_OK;
}

NodeId NodeSelection::GetNodeId(const Client& client) const { return NodeId(node_.GetEngine(), client); }

NodeId NodeImpl::GetNodeId(const Client& client) const { return selection_.GetNodeId(client); }

void NodeSelection::CloseId(const Client& client, JSON::JOStream& message, bool weak) {
  Engine& engine = node_.GetEngine();
  if (!hasHypervisor(node_)) {
    // Handled as if the peer had closed the connection.
    message.Add("_", "clientClosed");
    engine.PushInput(client, toHeader(false, 1), message.ToMessage(), nullptr, &node_);
    return;
  }
  if ((Flags::QZC_REDIRECT_CLOSEID() && client->IsValid()) || client->CanClose() || weak) {
    if (!weak) engine.PushOutput(client, toHeader(false, 2), message.ToMessage());
    // The node's own "id!" handling drops the selection from its pool.
    message.Add("_", "id!");
    message.Add("status", 2);
    engine.PushInput(message.ToMessage());
    return;
  }
  node_.SendToHypervisor(message.ToMessage());
}

}  // namespace QZ

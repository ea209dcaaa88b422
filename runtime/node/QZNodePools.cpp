/*
 * Keeps the node's pools by name under mutex_ and passes calls both ways between them and the
 * node. Closing, stopping and removing a peer pick their pools under the mutex, take a reference
 * and call the pool after the mutex is free; Monitor and HasPending call it with the mutex held.
 * The map keeps a reference to each pool until the destructor, so a pool pointer handed out stays
 * good that long. Sends, selections and hypervisor messages of the pools go out through the node.
 */
#include "runtime/node/QZNodePools.h"

#include <vector>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/node/QZUniqueName.h"
#include "runtime/pools/QZBalancerResults.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZMultiplexer.h"
#include "runtime/pools/QZNodePool.h"
#include "runtime/pools/QZNodePoolImpl.h"

namespace QZ {

NodePools::~NodePools() {
  std::map<std::string, NodePoolImpl*> pools;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Emptying the map under the mutex lets the pools close without it, and a lookup made
    // meanwhile finds none.
    pools.swap(pools_);
  }
  // Detached first: nothing they do from now on reaches the node.
  for (auto& [name, pool] : pools) pool->Detach();
  for (auto& [name, pool] : pools) {
    pool->Close();
    // No AddRef pairs with this: it gives up the reference the map has held since GetNodePool made
    // the pool.
    pool->Release();
  }
}

NodePoolImpl* NodePools::GetNodePool(const std::string& name) {
  // A stopped node gives null even for a pool that exists; FindNodePool still finds it.
  if (node_.IsStopped()) return nullptr;
  std::lock_guard<std::mutex> g(mutex_);
  auto it = pools_.find(name);
  if (it != pools_.end()) return it->second;
  // Made under the lock that covered the search, so two threads asking for one name get the same
  // pool.
  auto* pool = new NodePoolImpl(name, this);
  pools_.emplace(name, pool);
  return pool;
}

NodePoolImpl* NodePools::FindNodePool(const std::string& name) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = pools_.find(name);
  return it == pools_.end() ? nullptr : it->second;
}

int NodePools::Connect(const std::string& name, NodePool& pool) {
  NodePoolImpl* impl = GetNodePool(name);
  if (!impl) return E_FAIL;
  pool = NodePool(*impl);
  return S_OK;
}

void NodePools::Close() {
  std::vector<NodePoolImpl*> pools;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The pools stay in the map, so the destructor closes them again; NodePoolImpl::Close has to
    // bear a second call.
    for (auto& [name, pool] : pools_) {
      pool->AddRef();
      pools.push_back(pool);
    }
  }
  for (NodePoolImpl* pool : pools) {
    pool->Close();
    pool->Release();
  }
}

void NodePools::Monitor() {
  std::lock_guard<std::mutex> g(mutex_);
  // mutex_ is not recursive: a pool's Monitor must not come back into a method here that locks it,
  // such as FindNodePool.
  for (auto& [name, pool] : pools_) pool->Monitor();
}

void NodePools::StopPending(unsigned delayedTimeout) {
  // Every peer that belongs to one of this node's pools hears of the stop.
  std::vector<std::pair<NodePoolImpl*, Client>> members;
  {
    std::lock_guard<std::mutex> g(mutex_);
    node_.GetEngine().GetClients().Visit([&](Client& c) {
      // This pointer is only compared until a match is found, so a client without a pool, or with
      // one kept elsewhere, is passed over.
      NodePoolImpl* pool = c->GetPool();
      for (auto& [name, mine] : pools_)
        if (mine == pool) members.emplace_back(pool, c);
      return false;  // walk on
    });
    // One reference for each pair, not for each pool: a pool with three peers gets three here and
    // gives back three below, the node's own client included.
    for (auto& [pool, c] : members) pool->AddRef();
  }
  for (auto& [pool, c] : members) {
    if (!Compare(c)) pool->StopPending(c, delayedTimeout);
    pool->Release();
  }
}

bool NodePools::HasPending() {
  std::lock_guard<std::mutex> g(mutex_);
  for (auto& [name, pool] : pools_)
    if (pool->HasPending()) return true;
  return false;
}

void NodePools::ClientRemoved(const Client& client) {
  NodePoolImpl* pool = client->GetPool();
  if (!pool) return;
  {
    std::lock_guard<std::mutex> g(mutex_);
    bool mine = false;
    // Compared against the map before use, so AddRef touches the pool only while the map's own
    // reference keeps it alive.
    for (auto& [name, p] : pools_) mine = mine || p == pool;
    if (!mine) return;
    pool->AddRef();
  }
  pool->Remove(client);
  pool->Release();
}

int NodePools::OnSelectTimeout(const JSON::JIStream& message) {
  NodePoolImpl* pool = FindNodePool(message.ReadStringView("pool").ToString());
  // A message for an unknown pool is dropped and still gives S_OK.
  if (pool) pool->SelectTimeout(Constraint::UnSerialize(message));
  return S_OK;
}

void NodePools::OnIdResolved(const JSON::JIStream& message, const Client& client) {
  NodePoolImpl* pool = FindNodePool(message.ReadStringView("pool").ToString());
  if (!pool) return;
  const Criterion criterion = Constraint::UnSerialize(message);
  const UniqueName name = UniqueName::From(message);
  if (client->IsValid() && !client->IsClosed()) {
    Client c = client;
    pool->SetClient(c, criterion, name);
  } else {
    // The selected node has not connected yet: resolved when it does.
    node_.GetEngine().GetInputCache().StoreMessage(node_.ClientIdFrom(message), criterion, name);
  }
}

void NodePools::OnIdFailed(const JSON::JIStream& message) {
  NodePoolImpl* pool = FindNodePool(message.ReadStringView("pool").ToString());
  if (pool) pool->Disconnect(Constraint::UnSerialize(message));
}

// ---------------------------------------------------------------------------
// What the pools ask of the node

bool NodePools::IsStopped() const { return node_.IsStopped(); }

bool NodePools::IsComputeThread() const { return node_.IsComputeThread(); }

bool NodePools::Compare(const Client& client) const { return node_.Compare(client); }

Client NodePools::GetClientFromPool(NodePoolImpl& pool) {
  return node_.GetEngine().GetClients().GetClientFromPool(&pool);
}

int NodePools::SendBalanced(NodePoolImpl& pool, const Client& member, BalancerData& data) {
  auto* results = new BalancerResults(node_, member, pool, data);
  int rc = E_FAIL;
  {
    Multiplexer multiplexer(results);
    results->Release();  // the multiplexer holds it now
    if (data.GetInterruption()) data.GetInterruption()->AddRef();  // the handle below takes one reference
    const Interruption interruption(data.GetInterruption());    // none when the message has none
    // results is used again after the send, so GiveBackData must run inside this block: once the
    // multiplexer is gone, nothing here holds the receiver.
    rc = multiplexer.SendBinary(NodeId(node_.GetEngine(), member), data.GetPayload(),
                                SendOptions(-1, interruption, data.GetTraceContext()));
    // A refused send leaves the message to the pool, which completes it.
    if (rc < 0) results->GiveBackData();
  }
  return rc;
}

int NodePools::SendToMember(const Client& member, const Binary& payload, int type) {
  // A handle made for this one send; without a receiver, a refusal is all the caller hears of.
  NodeId id(node_.GetEngine(), member);
  const bool sent = getImpl(id)->Send(toHeader(isBinary(payload), type), payload, &node_.GetEngine(), SendOptions());
  return sent ? S_OK : E_FAIL;
}

int NodePools::SendToHypervisor(const JSON::JOStream& message) { return node_.SendToHypervisor(message.ToMessage()); }

int NodePools::SendBalancerConnect(const std::string& pool) {
  JSON::JOStream connect;
  connect.Add("_", "connect?");
  connect.Add("pool", pool.c_str());
  connect.Add("balancer", true);
  return SendToHypervisor(connect);
}

int NodePools::Broadcast(NodePoolImpl& pool, const Binary& payload, Multiplexer& multiplexer) {
  // Every open member but the node itself, in order of connection.
  node_.GetEngine().Broadcast(node_, &pool, payload, multiplexer);
  // S_OK also when the pool has no open member, as the engine's call reports nothing here.
  return S_OK;
}

NodeUid NodePools::GetUid() const { return node_.GetUid(); }

int NodePools::Select(NodePoolImpl& pool, NodeId& id, const SelectOptions& options) {
  return node_.Select(pool, id, options);
}

void NodePools::ClearSelectTimeout(const Criterion& criterion) { node_.ClearSelectTimeout(criterion); }

void NodePools::CloseId(const Client& client, JSON::JOStream& message, bool weak) {
  node_.CloseId(client, message, weak);
}

void NodePools::RemoveRequests(const NodeIdImpl& handle) {
  // Requests are filed by the client they went to; a pending handle's
  // client is its own placeholder.
  node_.GetEngine().GetResultsHandlers().ClientRemoved(handle.GetClient());
}

void NodePools::WriteHypervisorInfo(BinaryWriter& out) { out.WriteString(node_.GetHypervisorUid()); }

}  // namespace QZ

// The pools of peer nodes a node works with, by name, and what those pools
// ask of the node: its clients, its sends and its hypervisor.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "runtime/pools/QZPoolHost.h"

namespace JSON {
class JIStream;
}

namespace QZ {

class NodeImpl;
class NodePool;

class NodePools : public PoolHost {
 public:
  explicit NodePools(NodeImpl& node) : node_(node) {}
  // Detaches every pool from the node, then closes and releases them.
  ~NodePools() override;
  NodePools(const NodePools&) = delete;
  NodePools& operator=(const NodePools&) = delete;

  // The pool of that name, created on first use; null once the node has
  // stopped.  The node keeps the reference.
  NodePoolImpl* GetNodePool(const std::string& name);
  // The pool of that name when it exists (no creation).
  NodePoolImpl* FindNodePool(const std::string& name);
  // Binds the handle to the named pool; E_FAIL once the node has stopped.
  int Connect(const std::string& name, NodePool& pool);

  // Node events.
  void Close();
  void Monitor();
  void StopPending(unsigned delayedTimeout);
  bool HasPending();
  void ClientRemoved(const Client& client);
  int OnSelectTimeout(const JSON::JIStream& message);
  void OnIdResolved(const JSON::JIStream& message, const Client& client);
  void OnIdFailed(const JSON::JIStream& message);

  // PoolHost.
  bool IsStopped() const override;
  bool IsComputeThread() const override;
  bool Compare(const Client& client) const override;
  Client GetClientFromPool(NodePoolImpl& pool) override;
  int SendBalanced(NodePoolImpl& pool, const Client& member, BalancerData& data) override;
  int SendToMember(const Client& member, const Binary& payload, int type) override;
  int SendToHypervisor(const JSON::JOStream& message) override;
  int SendBalancerConnect(const std::string& pool) override;
  int Broadcast(NodePoolImpl& pool, const Binary& payload, Multiplexer& multiplexer) override;
  NodeUid GetUid() const override;
  int Select(NodePoolImpl& pool, NodeId& id, const SelectOptions& options) override;
  void ClearSelectTimeout(const Criterion& criterion) override;
  void CloseId(const Client& client, JSON::JOStream& message, bool weak) override;
  void RemoveRequests(const NodeIdImpl& handle) override;
  void WriteHypervisorInfo(BinaryWriter& out) override;

 private:
  NodeImpl& node_;
  std::mutex mutex_;                             // guards pools_
  std::map<std::string, NodePoolImpl*> pools_;  // counted references
};

}  // namespace QZ

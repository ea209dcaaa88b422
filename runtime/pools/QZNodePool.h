// Handle on one named pool of peer nodes of a node: selects members through
// the hypervisor and makes message balancers over the pool.
#pragma once

#include <atomic>

#include "runtime/pools/QZMessageBalancer.h"

namespace QZ {

class Binary;
class ChannelInfos;
class Criterion;
class Multiplexer;
class NodeId;
class NodePoolImpl;
class SelectOptions;

// One handle object is used by one thread at a time; copies may live anywhere.
class NodePool {
 public:
  NodePool();  // a fresh pool bound to no node: every operation fails
  explicit NodePool(NodePoolImpl& impl);  // shares it
  NodePool(const NodePool& other);
  NodePool(NodePool&& other) noexcept;
  NodePool& operator=(const NodePool& other);
  NodePool& operator=(NodePool&& other) noexcept;
  ~NodePool();

  // Each gives the criterion a new unique id afterwards (Criterion objects
  // can be reused for the next selection).
  int Select(NodeId& id, const SelectOptions& options);
  int Select(NodeId& id, const Criterion& criterion);
  int Select(NodeId& id, const ChannelInfos& onBehalf);
  int Select(NodeId& id, const Criterion& criterion, const ChannelInfos& onBehalf);
  int CreateMessageBalancer(MessageBalancer& out);
  int CreateMessageBalancer(MessageBalancer& out, MessageBalancerImpl::ErrorCallback onError);
  // Greeting sent to, and farewell left with, every member as it connects.
  int ConnectToAll(const Binary& connect, const Binary& disconnection);
  int BroadcastBinary(const Binary& payload, Multiplexer& multiplexer);

  friend NodePoolImpl* getImpl(const NodePool& pool) { return pool.impl_.load(); }

 private:
  std::atomic<NodePoolImpl*> impl_;  // one reference; null only when moved from
};

}  // namespace QZ

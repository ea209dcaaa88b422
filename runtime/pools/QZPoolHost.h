// What a pool of peer nodes needs of the node that owns it: its state, its
// engine's clients and its sends.  The node implements it; tests put a fake in
// its place to drive a pool without engine or hypervisor.
#pragma once

#include <string>

#include "foundation/ids/QZNodeUid.h"
#include "runtime/channels/QZClient.h"

namespace JSON {
class JOStream;
}

namespace QZ {

class Binary;
class BalancerData;
class BinaryWriter;
class Criterion;
class Multiplexer;
class NodeId;
class NodeIdImpl;
class NodePoolImpl;
class SelectOptions;

class PoolHost {
 public:
  virtual ~PoolHost() = default;

  // True once the node's engine has stopped.
  virtual bool IsStopped() const = 0;
  // True on the node's compute thread, where blocking waits are refused.
  virtual bool IsComputeThread() const = 0;
  // True when the client is the node itself.
  virtual bool Compare(const Client& client) const = 0;

  // A connected member of the pool that is free for balancing, or an invalid
  // client.  Called under the pool's lock.
  virtual Client GetClientFromPool(NodePoolImpl& pool) = 0;
  // Sends one balanced message to a member already marked busy, as a request
  // whose answers reach the node's callbacks and whose end completes the
  // message (NodePoolImpl::MemberDone).  On success the message belongs to
  // the request; on failure (negative) it is left to the caller.  Never
  // called under the pool's lock.
  virtual int SendBalanced(NodePoolImpl& pool, const Client& member, BalancerData& data) = 0;
  // Sends a payload to a member through a handle on it, with message type
  // 0 (plain), 8 (delivered when this node's connection to it ends) or 12
  // (this node is stopping).
  virtual int SendToMember(const Client& member, const Binary& payload, int type) = 0;
  // Sends a JSON text to the node's hypervisor.
  virtual int SendToHypervisor(const JSON::JOStream& message) = 0;
  // Asks the hypervisor to connect the node to every member of the pool.
  virtual int SendBalancerConnect(const std::string& pool) = 0;
  // Sends the request to every connected member of the pool.
  virtual int Broadcast(NodePoolImpl& pool, const Binary& payload, Multiplexer& multiplexer) = 0;

  // Selection.  The node's uid, which names its side of every connection.
  virtual NodeUid GetUid() const = 0;
  // Makes id a pending handle of the pool filed under the options'
  // criterion and asks the hypervisor for a member (the pool checked the
  // criterion before).
  virtual int Select(NodePoolImpl& pool, NodeId& id, const SelectOptions& options) = 0;
  // The selection of the criterion was resolved: its time-out goes.
  virtual void ClearSelectTimeout(const Criterion& criterion) = 0;
  // Sends or performs the "closeId" message of a handle on client.
  virtual void CloseId(const Client& client, JSON::JOStream& message, bool weak) = 0;
  // Drops the requests still waiting for answers through the handle.
  virtual void RemoveRequests(const NodeIdImpl& handle) = 0;
  // The uid of the node's hypervisor, as a length-prefixed string.
  virtual void WriteHypervisorInfo(BinaryWriter& out) = 0;
};

}  // namespace QZ

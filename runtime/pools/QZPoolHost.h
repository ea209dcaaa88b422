// What a pool of peer nodes needs of the node that owns it: its state, its
// engine's clients and its sends.  The node implements it; tests put a fake in
// its place to drive a pool without engine or hypervisor.
#pragma once

#include <string>

#include "runtime/channels/QZClient.h"

namespace JSON {
class JOStream;
}

namespace QZ {

class Binary;
class BalancerData;
class NodePoolImpl;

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
  // Sends a payload to a member (onDisconnection: delivered when this node's
  // connection to it ends).
  virtual int SendToMember(const Client& member, const Binary& payload, bool onDisconnection) = 0;
  // Sends a JSON text to the node's hypervisor.
  virtual int SendToHypervisor(const JSON::JOStream& message) = 0;
  // Asks the hypervisor to connect the node to every member of the pool.
  virtual int SendBalancerConnect(const std::string& pool) = 0;
};

}  // namespace QZ

// One pool of peer nodes as a node sees it: the node's selections in that
// pool by criterion (pending until the hypervisor resolves them, then
// connected), the queue of balanced messages waiting for a free member, the
// greeting and farewell messages given to each member that joins, and the
// balancers made over it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "runtime/channels/QZClient.h"
#include "runtime/pools/QZBalancerData.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZMessageBalancer.h"
#include "runtime/pools/QZPoolHost.h"
#include "runtime/pools/QZSelectOptions.h"

class ZULUnicodeString;

namespace JSON {
class JOStream;
}

namespace QZ {

class BinaryWriter;
class Engine;
class ChannelInfos;
class Granting;
class Multiplexer;
class NodeId;
class NodeIdImpl;
class NodeUid;
class UniqueName;

class NodePoolImpl {
 public:
  // host: the owning node, or null for a pool that belongs to no node.
  NodePoolImpl(const std::string& name, PoolHost* host);
  NodePoolImpl(const NodePoolImpl&) = delete;
  NodePoolImpl& operator=(const NodePoolImpl&) = delete;

  void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  const std::string& GetName() const { return name_; }
  // The owning node; null for a pool without node and once detached.
  PoolHost* GetHost() const { return host_.load(std::memory_order_acquire); }
  // The node goes away: the pool answers as a pool without node from now on.
  void Detach() { host_.store(nullptr, std::memory_order_release); }

  // ---- Selections (any thread unless said otherwise) ----
  // Selects a member through the node's hypervisor: id becomes a pending
  // handle.  E_FAIL without running node, for an identifier criterion with
  // no identifier, or when a selection of an equal criterion is filed.
  // Afterwards the caller's criterion has a new unique id, so that it can
  // be used again.
  int Select(NodeId& id, const Criterion& criterion);
  int Select(NodeId& id, const Criterion& criterion, const ChannelInfos& onBehalf);
  int Select(NodeId& id, const ChannelInfos& onBehalf);
  int Select(NodeId& id, const SelectOptions& options);
  // The selection itself, leaving the criterion's id as it is.
  int DoSelect(NodeId& id, const SelectOptions& options);
  // Files a handle under the criterion (the pool takes a reference); false,
  // and nothing taken, when an equal criterion is already filed.
  bool Select(NodeIdImpl& handle, const Criterion& criterion);
  // A new handle of this pool, pending on the selection that criterion names,
  // put into id (which lets go of what it held) and filed with Select. Null,
  // with the handle invalidated, when an equal selection is already filed.
  // The handle gets the authentication callback when one is given.
  NodeIdImpl* SelectNew(Engine& engine, NodeId& id, const NodeUid& initiator, const Criterion& criterion,
                        std::function<int(const Granting&, ZULUnicodeString&, ZULUnicodeString&)> authentication = {});
  // The hypervisor's answer for a selection: the connection's unique name
  // is recorded in the client, which PreSetClient only records in the
  // handle and SetClient resolves it to (sending its kept messages, calling
  // its status callback, closing it again when it was closed meanwhile).
  void PreSetClient(Client& client, const Criterion& criterion, const UniqueName& name);
  void SetClient(Client& client, const Criterion& criterion, const UniqueName& name);
  // The select time-out fell due: a selection still not connected is closed.
  void SelectTimeout(const Criterion& criterion);
  // The connection a selection waits for cannot be made: the selection ends
  // now, closed as its time-out would close it, and its status callback is
  // told.
  void EndPending(const Criterion& criterion);
  // The time by which the pending selection of criterion must be usable
  // (framework clock); 0 when none is filed or it has no time-out.
  double GetDeadline(const Criterion& criterion);
  // "id!" with status 2: the selection is dropped and its handle invalidated.
  void Disconnect(const Criterion& criterion);
  // The client went away: every selection connected to it is dropped.
  void Remove(const Client& client);
  // Completes the "closeId" message of a filed handle being closed and has
  // the node send or perform it; E_FAIL without node or for a handle that is
  // not filed here.
  int CloseId(const NodeIdImpl& handle, const Client& client, JSON::JOStream& message);
  bool HasPending();
  // A copy of the authentication callback of the selection filed under
  // criterion; empty when there is none, or, when `on` is given, when that
  // selection is not on that connection.
  std::function<int(const Granting&, ZULUnicodeString&, ZULUnicodeString&)> GetAuthenticationCb(
      const Criterion& criterion, const Client* on = nullptr);
  std::size_t GetSelectionCount();
  // Reports every pending selection's kept sends to the monitor.
  void Monitor();
  // The request to every connected member, answers to the multiplexer's receiver.
  int BroadcastBinary(const Binary& payload, Multiplexer& multiplexer);
  // Tells a member that this node's hypervisor is stopping (message type 12).
  void StopPending(const Client& member, unsigned delayedTimeout);
  void Serialize(JSON::JOStream& out) const;
  // The node's hypervisor uid, then the pool name: how a handle's binary form begins.
  void WriteHypervisorInfo(BinaryWriter& out);

  // ---- Balancing (any thread unless said otherwise) ----
  // Sends one balanced message to the first free member, or queues it (and
  // asks the hypervisor for a member) when none is free.  The message is
  // completed in every case: a closed pool or a refused send completes it as
  // lost without running the error callback.
  int SendBinary(std::unique_ptr<BalancerData> data);
  // A member may have become free: it takes the oldest queued message.
  void PoolPong(const Client& member);
  // The request of a balanced message to this member has ended (its answer
  // receiver is joined, compute thread): the member is free again.
  void MemberDone(const Client& member);
  // A member has connected: it joins the pool, takes the oldest queued
  // message and, unless it is the node itself, gets the farewell message
  // (delivered when this node's connection to it ends) and the greeting.
  void Add(const Client& member);
  // A new balancer over this pool once the hypervisor was asked to connect
  // the node to every member; E_FAIL without node or when asking fails.
  int CreateMessageBalancer(MessageBalancer& out, MessageBalancerImpl::ErrorCallback onError);
  // Stores the greeting and farewell messages, then asks for every member.
  int ConnectToAll(const Binary& connect, const Binary& disconnection);
  std::size_t GetQueuedCount();

  // Completes every queued balanced message as lost (its balancer's error
  // callback runs, after the pool's lock is released), refuses further
  // balanced messages, and drops every selection (handles invalidated, their
  // status callbacks called outside the lock).  Called when the node stops
  // and by the destructor.
  void Close();
  bool IsClosed();

 private:
  ~NodePoolImpl();
  // Sends to a member already marked busy; a refused send frees the member
  // and completes the message as lost.
  int Dispatch(PoolHost& host, const Client& member, std::unique_ptr<BalancerData> data);
  // The handle filed under criterion with a reference for the caller, or null.
  NodeIdImpl* Find(const Criterion& criterion);
  // Invalidates dropped handles, tells their owners and lets them go.
  void Drop(std::vector<NodeIdImpl*>& handles);

  std::atomic<std::int32_t> refCount_{1};
  const std::string name_;
  std::atomic<PoolHost*> host_;  // not owned

  std::mutex mutex_;  // the pool's lock: guards the fields below
  // The node's selections, each handle holding one reference of the pool.
  std::map<Criterion, NodeIdImpl*, Constraint::Comparator> selections_;
  std::deque<std::unique_ptr<BalancerData>> queue_;  // balanced messages waiting for a free member
  Binary connectMessage_;        // greeting given to each joining member
  Binary disconnectionMessage_;  // farewell left with each joining member
  bool closed_ = false;
};

}  // namespace QZ

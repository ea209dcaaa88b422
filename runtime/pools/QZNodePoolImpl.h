// One pool of peer nodes as a node sees it: the queue of balanced messages
// waiting for a free member, the greeting and farewell messages given to each
// member that joins, and the balancers made over it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/binary/QZBinary.h"
#include "runtime/channels/QZClient.h"
#include "runtime/pools/QZBalancerData.h"
#include "runtime/pools/QZMessageBalancer.h"
#include "runtime/pools/QZPoolHost.h"

namespace QZ {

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

  // Balancing (any thread unless said otherwise).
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
  // callback runs, after the pool's lock is released) and refuses further
  // balanced messages.  Called when the node stops and by the destructor.
  void Close();
  bool IsClosed();

 private:
  ~NodePoolImpl();
  // Sends to a member already marked busy; a refused send frees the member
  // and completes the message as lost.
  int Dispatch(PoolHost& host, const Client& member, std::unique_ptr<BalancerData> data);

  std::atomic<std::int32_t> refCount_{1};
  const std::string name_;
  std::atomic<PoolHost*> host_;  // not owned

  std::mutex mutex_;  // the pool's lock: guards the fields below
  std::deque<std::unique_ptr<BalancerData>> queue_;  // balanced messages waiting for a free member
  Binary connectMessage_;        // greeting given to each joining member
  Binary disconnectionMessage_;  // farewell left with each joining member
  bool closed_ = false;
};

}  // namespace QZ

/*
 * Keeps two things for one named pool: the selections, each a criterion mapped to a counted peer
 * handle, and a queue of balanced messages waiting for a free member. A selection is filed by
 * Select, gets its peer in SetClient and leaves through Disconnect, Remove or Close. A balanced
 * message goes straight to a free member or into the queue, which PoolPong empties as members
 * become free. Both containers and the closed flag are guarded by mutex_, which is not recursive,
 * so status callbacks and sends run after it is released.
 */
#include "runtime/pools/QZNodePoolImpl.h"

#include <mutex>
#include <utility>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/engine/QZFlags.h"
#include "runtime/node/QZUniqueName.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"

namespace QZ {
namespace {

// What peer handles call back into their pool.
void registerPoolOperations() {
  // The table is process-wide and its lambdas capture nothing: the pool comes in as an argument,
  // so one registration by the first pool serves the later ones.
  static std::once_flag once;
  std::call_once(once, [] {
    NodeIdImpl::PoolOperations ops;
    ops.closeId = [](NodePoolImpl& pool, const NodeIdImpl& handle, const Client& client, JSON::JOStream& message) {
      return pool.CloseId(handle, client, message);
    };
    ops.writeHypervisorInfo = [](NodePoolImpl& pool, BinaryWriter& out) { pool.WriteHypervisorInfo(out); };
    ops.setClient = [](NodePoolImpl& pool, Client& client, const Criterion& criterion, const UniqueName& name) {
      pool.SetClient(client, criterion, name);
    };
    ops.name = [](const NodePoolImpl& pool) { return pool.GetName(); };
    ops.select = [](NodePoolImpl& pool, NodeIdImpl& handle, const Criterion& criterion) {
      pool.Select(handle, criterion);
    };
    NodeIdImpl::SetPoolOperations(ops);
  });
}

// Gives the caller's criterion a new unique id.  The criterion object was
// made mutable (its fields live on the heap); a moved-from criterion reads a
// shared default, which keeps its id.
void renewId(const Criterion& criterion) {
  // Id 0 marks a moved-from criterion, because the counter starts at 1. Changing the shared
  // default would alter what other moved-from criteria read.
  if (criterion.Impl().UniqueId() != 0) const_cast<CriterionImpl&>(criterion.Impl()).ChangeId();
}

}  // namespace

NodePoolImpl::NodePoolImpl(const std::string& name, PoolHost* host) : name_(name), host_(host) {
  registerPoolOperations();
}

NodePoolImpl::~NodePoolImpl() { Close(); }

// ---------------------------------------------------------------------------
// Selections

int NodePoolImpl::Select(NodeId& id, const Criterion& criterion) {
  const int rc = DoSelect(id, SelectOptions(criterion));
  // Renewed whatever the result, and only after the selection has used the old id. Keeping that id
  // would make the next Select with the same object look like a duplicate while the first is still
  // filed.
  renewId(criterion);
  return rc;
}

int NodePoolImpl::Select(NodeId& id, const Criterion& criterion, const ChannelInfos& onBehalf) {
  const int rc = DoSelect(id, SelectOptions(criterion, onBehalf));
  renewId(criterion);
  return rc;
}

int NodePoolImpl::Select(NodeId& id, const ChannelInfos& onBehalf) {
  // The temporary criterion already has a fresh id and is gone afterwards, so nothing is renewed.
  return DoSelect(id, SelectOptions(Criterion(), onBehalf));
}

int NodePoolImpl::Select(NodeId& id, const SelectOptions& options) {
  const int rc = DoSelect(id, options);
  renewId(options.criterion);
  return rc;
}

int NodePoolImpl::DoSelect(NodeId& id, const SelectOptions& options) {
  PoolHost* host = GetHost();
  if (!host || host->IsStopped() || Constraint::IsEmptyIdentifier(options.criterion)) return E_FAIL;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // An early refusal only. The lock is released before the host is called, so the pool may close
    // in between; the filing overload of Select checks both conditions again and decides.
    if (closed_ || selections_.count(options.criterion)) return E_FAIL;
  }
  return host->Select(*this, id, options);
}

NodeIdImpl* NodePoolImpl::SelectNew(Engine& engine, NodeId& id, const NodeUid& initiator, const Criterion& criterion,
                                    std::function<int(const Granting&, ZULUnicodeString&, ZULUnicodeString&)> authentication) {
  auto* handle = new NodeIdImpl(&engine, this, id, ChannelUid(initiator, criterion));
  // Set before the handle is filed, so GetAuthenticationCb cannot find the selection without its
  // callback.
  if (authentication) handle->SetAuthenticationCb(std::move(authentication));
  id = NodeId(handle);  // releases whatever id held before
  handle->Release();    // id and, once filed, this pool hold it
  if (!Select(*handle, criterion)) {
    // The caller's id still holds this handle, so it is made invalid rather than left looking
    // pending. On success the returned pointer carries no reference of its own and is good only
    // while id or the pool holds the handle.
    handle->Invalidate();
    return nullptr;
  }
  return handle;
}

bool NodePoolImpl::Select(NodeIdImpl& handle, const Criterion& criterion) {
  std::lock_guard<std::mutex> g(mutex_);
  if (closed_ || selections_.count(criterion)) return false;
  // This reference belongs to the map entry; whoever erases the entry must release it.
  handle.AddRef();
  selections_.emplace(criterion, &handle);
  return true;
}

NodeIdImpl* NodePoolImpl::Find(const Criterion& criterion) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = selections_.find(criterion);
  if (it == selections_.end()) return nullptr;
  // Added under the lock, so another thread that drops the selection cannot free the handle under
  // the caller. Each caller of Find must release it.
  it->second->AddRef();
  return it->second;
}

void NodePoolImpl::PreSetClient(Client& client, const Criterion& criterion, const UniqueName& name) {
  PoolHost* host = GetHost();
  if (host) client->Set(client->Get(), UniqueName(client->GetChannelUid(), name.GetPeer()), host->GetUid());
  if (NodeIdImpl* handle = Find(criterion)) {
    handle->PreSetClient(client);
    handle->Release();
  }
}

void NodePoolImpl::SetClient(Client& client, const Criterion& criterion, const UniqueName& name) {
  PoolHost* host = GetHost();
  if (host) client->Set(client->Get(), UniqueName(client->GetChannelUid(), name.GetPeer()), host->GetUid());
  // The peer of one of this pool's selections is a member of it (closing the
  // handle later goes through its pool).
  if (!client->GetPool()) client->SetPool(this);
  if (NodeIdImpl* handle = Find(criterion)) {
    // Read before SetClient, which may change the status, so that a close made while pending is
    // still noticed and carried out now that the peer is known.
    const int status = handle->GetStatus();
    handle->SetClient(client);
    handle->OnStatusChange(name_);
    if (status == 2) handle->Close();  // closed while it was pending
    handle->Release();
  }
  // Done even when no handle was found, so that no timer stays behind for this criterion.
  if (host) host->ClearSelectTimeout(criterion);
}

void NodePoolImpl::SelectTimeout(const Criterion& criterion) { EndPending(criterion); }

void NodePoolImpl::EndPending(const Criterion& criterion) {
  NodeIdImpl* handle = Find(criterion);
  if (!handle) return;
  // Status 1 is left alone, so a time-out that arrives after the selection got there does not
  // close it.
  if (handle->GetStatus() != 1) {
    handle->Close();
    // A caller that waits on the callback learns the end now, not only once
    // the hypervisor answers the close.
    handle->OnStatusChange(name_);
  }
  handle->Release();
}

double NodePoolImpl::GetDeadline(const Criterion& criterion) {
  NodeIdImpl* handle = Find(criterion);
  if (!handle) return 0.0;
  // 0.0 stands for no deadline, given both for an unknown criterion and for a selection that is no
  // longer pending.
  const double deadline = handle->GetStatus() == 0 ? handle->GetDeadline() : 0.0;
  handle->Release();
  return deadline;
}

void NodePoolImpl::Disconnect(const Criterion& criterion) {
  std::vector<NodeIdImpl*> dropped;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = selections_.find(criterion);
    if (it == selections_.end()) return;
    // The map's reference moves to this vector, which keeps the handle alive for RemoveRequests
    // until Drop releases it.
    dropped.push_back(it->second);
    selections_.erase(it);
  }
  if (PoolHost* host = GetHost()) host->RemoveRequests(*dropped.front());
  Drop(dropped);
}

void NodePoolImpl::Remove(const Client& client) {
  std::vector<NodeIdImpl*> dropped;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto it = selections_.begin(); it != selections_.end();) {
      // Several selections may have ended at the same peer, so the scan goes on after a match;
      // erase returns the next valid position.
      if (it->second->IsEqual(client)) {
        dropped.push_back(it->second);
        it = selections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  Drop(dropped);
}

void NodePoolImpl::Drop(std::vector<NodeIdImpl*>& handles) {
  for (NodeIdImpl* handle : handles) {
    // Invalidated first, so the status callback sees a dead handle. Callers pass one reference per
    // handle and must not hold mutex_, since the callback may enter the pool again.
    handle->Invalidate();
    handle->OnStatusChange(name_);
    handle->Release();
  }
  handles.clear();
}

int NodePoolImpl::CloseId(const NodeIdImpl& handle, const Client& client, JSON::JOStream& message) {
  PoolHost* host = GetHost();
  if (!host) return E_FAIL;
  Criterion criterion;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The map is ordered for lookup by criterion, not by handle, so the entry is found by
    // comparing addresses one by one.
    auto it = selections_.begin();
    while (it != selections_.end() && it->second != &handle) ++it;
    if (it == selections_.end()) return E_FAIL;
    // Copied so the message can be built and sent without the lock. The entry stays filed; this
    // only asks for the close, and Disconnect removes the selection.
    criterion = it->first;
  }
  const UniqueName name = client->GetUniqueName(host->GetUid());
  if (Flags::QZC_REDIRECT_CLOSEID()) name.Serialize(message);
  Log::CloseIdRequest(name_, name.ToStringForTraces());
  message.Add("pool", name_.c_str());
  if (client->IsValid()) ClientId::Serialize(message, client->Get());
  Constraint::Serialize(criterion, message);
  host->CloseId(client, message, handle.IsWeakId());
  return S_OK;
}

std::function<int(const Granting&, ZULUnicodeString&, ZULUnicodeString&)> NodePoolImpl::GetAuthenticationCb(
    const Criterion& criterion, const Client* on) {
  NodeIdImpl* handle = Find(criterion);
  if (!handle) return {};
  std::function<int(const Granting&, ZULUnicodeString&, ZULUnicodeString&)> callback;
  // With a client given, the callback is handed out only if the selection belongs to that client.
  // It is copied before the release, as the handle may end there.
  if (!on || handle->IsEqual(*on)) callback = handle->GetAuthenticationCb();
  handle->Release();
  return callback;
}

bool NodePoolImpl::HasPending() {
  std::lock_guard<std::mutex> g(mutex_);
  for (const auto& [criterion, handle] : selections_)
    if (handle->GetStatus() == 0) return true;
  return false;
}

std::size_t NodePoolImpl::GetSelectionCount() {
  std::lock_guard<std::mutex> g(mutex_);
  return selections_.size();
}

void NodePoolImpl::Monitor() {
  std::lock_guard<std::mutex> g(mutex_);
  // Runs under mutex_, so a handle's Monitor must not call back into pool methods that lock it.
  for (const auto& [criterion, handle] : selections_)
    if (handle->GetStatus() == 0) handle->Monitor();
}

int NodePoolImpl::BroadcastBinary(const Binary& payload, Multiplexer& multiplexer) {
  PoolHost* host = GetHost();
  if (!host || host->IsStopped()) return E_FAIL;
  // S_OK says only that the broadcast was started; results for single members are not passed on.
  host->Broadcast(*this, payload, multiplexer);
  return S_OK;
}

void NodePoolImpl::StopPending(const Client& member, unsigned delayedTimeout) {
  PoolHost* host = GetHost();
  if (!host || !member->IsValid()) return;
  JSON::JOStream stopping;
  stopping.Add("_", "callOnNodeStopping");
  stopping.Add("delayedTimeout", delayedTimeout);
  host->SendToMember(member, stopping.ToMessage(), 12);
}

void NodePoolImpl::Serialize(JSON::JOStream& out) const { out.Add("pool", name_.c_str()); }

void NodePoolImpl::WriteHypervisorInfo(BinaryWriter& out) {
  PoolHost* host = GetHost();
  if (!host) return;
  // The host's part comes first and the pool name follows; a reader has to take them in that
  // order.
  host->WriteHypervisorInfo(out);
  out.WriteString(name_);
}

// ---------------------------------------------------------------------------
// Balancing

int NodePoolImpl::Dispatch(PoolHost& host, const Client& member, std::unique_ptr<BalancerData> data) {
  // The caller has already marked the member as taken. On success the mark stays until MemberDone;
  // on failure it is cleared here and the message is ended.
  const int rc = host.SendBalanced(*this, member, *data);
  if (rc >= 0) {
    data.release();  // the member's request holds it now
    return rc;
  }
  member->SetForBalancing(0);
  data->Join(true, false);
  return rc;
}

int NodePoolImpl::SendBinary(std::unique_ptr<BalancerData> data) {
  PoolHost* host = nullptr;
  Client member;
  {
    std::lock_guard<std::mutex> g(mutex_);
    host = GetHost();
    if (!closed_ && host) {
      // Choosing the member and marking it happen under one lock, and so does queuing, so a member
      // that becomes free meanwhile cannot miss the message.
      member = host->GetClientFromPool(*this);
      if (member->IsValid() && member->CanUseForBalancing()) {
        member->SetForBalancing(1);  // taken under the lock: no other message gets it
      } else {
        queue_.push_back(std::move(data));
      }
    }
  }
  // After the block, null data means the message was queued. Data with an invalid member means the
  // pool was closed, as no member was looked up; data with a valid member is ready to go out.
  if (!host || (data && !member->IsValid())) {
    // Closed or without node: nothing will ever complete it.
    if (data) data->Join(true, false);
    return E_FAIL;
  }
  if (!data) {
    // The queued message counts as sent; the hypervisor is asked for a further member that could
    // take it.
    JSON::JOStream choose;
    choose.Add("_", "chooseHypervisor");
    choose.Add("pool", name_.c_str());
    Constraint::Serialize(Criterion::NoQueuing(), choose);
    host->SendToHypervisor(choose);
    return S_OK;
  }
  const int rc = Dispatch(*host, member, std::move(data));
  // Other messages may have queued while this member was marked as taken, so it is offered to them
  // now.
  if (rc < 0) PoolPong(member);
  return rc;
}

void NodePoolImpl::PoolPong(const Client& member) {
  for (;;) {
    std::unique_ptr<BalancerData> data;
    PoolHost* host = nullptr;
    {
      std::lock_guard<std::mutex> g(mutex_);
      host = GetHost();
      if (closed_ || !host || queue_.empty() || !member->CanUseForBalancing()) return;
      // The oldest message goes first. With A, B and C queued, if A fails it is ended and B is
      // tried; once B is out the loop stops and C waits for the next free member. Each round
      // removes one message, so repeated failures end with an empty queue.
      data = std::move(queue_.front());
      queue_.pop_front();
      member->SetForBalancing(1);
    }
    if (Dispatch(*host, member, std::move(data)) >= 0) return;
  }
}

void NodePoolImpl::MemberDone(const Client& member) {
  // The mark has to go first, because PoolPong gives nothing to a member that is still taken.
  member->SetForBalancing(0);
  PoolPong(member);
}

void NodePoolImpl::Add(const Client& member) {
  member->SetPool(this);
  // Waiting messages are served before the greeting is sent, so a new member may get a balanced
  // message first.
  PoolPong(member);
  PoolHost* host = GetHost();
  if (!host || host->Compare(member)) return;
  Binary connect, disconnection;
  {
    std::lock_guard<std::mutex> g(mutex_);
    connect = connectMessage_;
    disconnection = disconnectionMessage_;
  }
  // The farewell is left with the member ahead of the greeting. An empty message means none was
  // set and is not sent.
  if (disconnection.GetSize() > 0) host->SendToMember(member, disconnection, 8);
  if (connect.GetSize() > 0) host->SendToMember(member, connect, 0);
}

int NodePoolImpl::CreateMessageBalancer(MessageBalancer& out, MessageBalancerImpl::ErrorCallback onError) {
  PoolHost* host = GetHost();
  // Asked before anything is created, so on failure out keeps the balancer it had.
  if (!host || host->SendBalancerConnect(name_) < 0) return E_FAIL;
  auto* impl = new MessageBalancerImpl(this, std::move(onError));
  out = MessageBalancer(*impl);
  // Gives up the creation reference, which leaves out as the only holder.
  impl->Release();
  return S_OK;
}

int NodePoolImpl::ConnectToAll(const Binary& connect, const Binary& disconnection) {
  PoolHost* host = GetHost();
  if (!host) return E_FAIL;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Stored before the connect request, so members added because of it find both messages in Add.
    // Members already in the pool are not sent them from here.
    connectMessage_ = connect;
    disconnectionMessage_ = disconnection;
  }
  return host->SendBalancerConnect(name_);
}

std::size_t NodePoolImpl::GetQueuedCount() {
  std::lock_guard<std::mutex> g(mutex_);
  return queue_.size();
}

void NodePoolImpl::Close() {
  std::deque<std::unique_ptr<BalancerData>> queued;
  std::vector<NodeIdImpl*> dropped;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Set under the same lock that empties both containers: a send or selection either got in
    // before and is ended below, or sees the flag and is refused. A second Close, as from the
    // destructor, finds nothing left to do.
    closed_ = true;
    queued.swap(queue_);
    for (auto& [criterion, handle] : selections_) dropped.push_back(handle);
    selections_.clear();
  }
  // Outside the lock: an error callback may send again (and is refused), a
  // status callback may select again.
  for (auto& data : queued) data->Join(true);
  Drop(dropped);
}

bool NodePoolImpl::IsClosed() {
  std::lock_guard<std::mutex> g(mutex_);
  return closed_;
}

}  // namespace QZ

#include "runtime/pools/QZNodePoolImpl.h"

#include <utility>

#include "foundation/QZResult.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"

namespace QZ {

NodePoolImpl::NodePoolImpl(const std::string& name, PoolHost* host) : name_(name), host_(host) {}

NodePoolImpl::~NodePoolImpl() { Close(); }

int NodePoolImpl::Dispatch(PoolHost& host, const Client& member, std::unique_ptr<BalancerData> data) {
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
      member = host->GetClientFromPool(*this);
      if (member->IsValid() && member->CanUseForBalancing()) {
        member->SetForBalancing(1);  // taken under the lock: no other message gets it
      } else {
        queue_.push_back(std::move(data));
      }
    }
  }
  if (!host || (data && !member->IsValid())) {
    // Closed or without node: nothing will ever complete it.
    if (data) data->Join(true, false);
    return E_FAIL;
  }
  if (!data) {
    JSON::JOStream choose;
    choose.Add("_", "chooseHypervisor");
    choose.Add("pool", name_.c_str());
    Constraint::Serialize(Criterion::NoQueuing(), choose);
    host->SendToHypervisor(choose);
    return S_OK;
  }
  const int rc = Dispatch(*host, member, std::move(data));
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
      data = std::move(queue_.front());
      queue_.pop_front();
      member->SetForBalancing(1);
    }
    if (Dispatch(*host, member, std::move(data)) >= 0) return;
  }
}

void NodePoolImpl::MemberDone(const Client& member) {
  member->SetForBalancing(0);
  PoolPong(member);
}

void NodePoolImpl::Add(const Client& member) {
  member->SetPool(this);
  PoolPong(member);
  PoolHost* host = GetHost();
  if (!host || host->Compare(member)) return;
  Binary connect, disconnection;
  {
    std::lock_guard<std::mutex> g(mutex_);
    connect = connectMessage_;
    disconnection = disconnectionMessage_;
  }
  if (disconnection.GetSize() > 0) host->SendToMember(member, disconnection, true);
  if (connect.GetSize() > 0) host->SendToMember(member, connect, false);
}

int NodePoolImpl::CreateMessageBalancer(MessageBalancer& out, MessageBalancerImpl::ErrorCallback onError) {
  PoolHost* host = GetHost();
  if (!host || host->SendBalancerConnect(name_) < 0) return E_FAIL;
  auto* impl = new MessageBalancerImpl(this, std::move(onError));
  out = MessageBalancer(*impl);
  impl->Release();
  return S_OK;
}

int NodePoolImpl::ConnectToAll(const Binary& connect, const Binary& disconnection) {
  PoolHost* host = GetHost();
  if (!host) return E_FAIL;
  {
    std::lock_guard<std::mutex> g(mutex_);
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
  {
    std::lock_guard<std::mutex> g(mutex_);
    closed_ = true;
    queued.swap(queue_);
  }
  // Outside the lock: an error callback may send again (and is refused).
  for (auto& data : queued) data->Join(true);
}

bool NodePoolImpl::IsClosed() {
  std::lock_guard<std::mutex> g(mutex_);
  return closed_;
}

}  // namespace QZ

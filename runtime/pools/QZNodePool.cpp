/*
 * Forwards each pool operation to a shared, counted implementation and answers E_FAIL when the
 * handle was moved from. Copies add a reference, moves hand theirs over and leave null behind, and
 * the destructor gives back whatever is left.
 */
#include "runtime/pools/QZNodePool.h"

#include "foundation/QZResult.h"
#include "runtime/pools/QZNodePoolImpl.h"

namespace QZ {

// The null host is what makes the operations of this pool fail; the handle itself is not null.
NodePool::NodePool() : impl_(new NodePoolImpl(std::string(), nullptr)) {}

NodePool::NodePool(NodePoolImpl& impl) : impl_(&impl) { impl.AddRef(); }

NodePool::NodePool(const NodePool& other) : impl_(other.impl_.load()) {
  if (NodePoolImpl* impl = impl_.load()) impl->AddRef();
}

// The reference changes hands, so the count stays as it was.
NodePool::NodePool(NodePool&& other) noexcept : impl_(other.impl_.exchange(nullptr)) {}

NodePool& NodePool::operator=(const NodePool& other) {
  NodePoolImpl* incoming = other.impl_.load();
  // Taken before the old pool is released, so assigning a handle to itself cannot destroy the
  // pool.
  if (incoming) incoming->AddRef();
  if (NodePoolImpl* old = impl_.exchange(incoming)) old->Release();
  return *this;
}

NodePool& NodePool::operator=(NodePool&& other) noexcept {
  if (this != &other) {
    // The inner exchange empties the source and the outer one installs its pool; only the pool
    // held before loses a reference.
    if (NodePoolImpl* old = impl_.exchange(other.impl_.exchange(nullptr))) old->Release();
  }
  return *this;
}

NodePool::~NodePool() {
  if (NodePoolImpl* impl = impl_.load()) impl->Release();
}

int NodePool::Select(NodeId& id, const SelectOptions& options) {
  NodePoolImpl* impl = impl_.load();
  return impl ? impl->Select(id, options) : E_FAIL;
}

int NodePool::Select(NodeId& id, const Criterion& criterion) {
  NodePoolImpl* impl = impl_.load();
  return impl ? impl->Select(id, criterion) : E_FAIL;
}

int NodePool::Select(NodeId& id, const ChannelInfos& onBehalf) {
  NodePoolImpl* impl = impl_.load();
  return impl ? impl->Select(id, onBehalf) : E_FAIL;
}

int NodePool::Select(NodeId& id, const Criterion& criterion, const ChannelInfos& onBehalf) {
  NodePoolImpl* impl = impl_.load();
  return impl ? impl->Select(id, criterion, onBehalf) : E_FAIL;
}

// With an empty callback a lost message is offered to nobody, and WaitAll then reports the loss.
int NodePool::CreateMessageBalancer(MessageBalancer& out) { return CreateMessageBalancer(out, {}); }

int NodePool::CreateMessageBalancer(MessageBalancer& out, MessageBalancerImpl::ErrorCallback onError) {
  NodePoolImpl* impl = impl_.load();
  return impl ? impl->CreateMessageBalancer(out, std::move(onError)) : E_FAIL;
}

int NodePool::ConnectToAll(const Binary& connect, const Binary& disconnection) {
  NodePoolImpl* impl = impl_.load();
  return impl ? impl->ConnectToAll(connect, disconnection) : E_FAIL;
}

int NodePool::BroadcastBinary(const Binary& payload, Multiplexer& multiplexer) {
  NodePoolImpl* impl = impl_.load();
  return impl ? impl->BroadcastBinary(payload, multiplexer) : E_FAIL;
}

}  // namespace QZ

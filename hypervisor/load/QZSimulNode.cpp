#include "hypervisor/load/QZSimulNode.h"

#include "foundation/QZResult.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/pools/QZNodePool.h"
#include "runtime/pools/QZSelectOptions.h"

namespace QZ {

namespace {
constexpr const char* kAnswerKey = "getSimulLoad!";
}  // namespace

SimulNode::SimulNode(NodeImpl& node, Engine& engine) : Node(node), engine_(engine) {
  // The hypervisor may release its engine before this node's threads end.
  engine_.AddRef();
}

SimulNode::~SimulNode() {
  {
    // A status change under way ends before this, or sees stopping_ and
    // makes no new selection.
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    stopping_ = true;
  }
  {
    // The pools may still drop the connection while the node ends: nothing
    // may call back into this object then.
    std::lock_guard<std::mutex> g(idMutex_);
    id_.UnregisterOnStatusChange();
  }
  NodeImpl* impl = getImpl(*this);
  impl->Stop();
  impl->Join();
  engine_.Release();
}

void SimulNode::DoConnect() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  if (stopping_ || IsStopped()) return;
  std::lock_guard<std::mutex> g(idMutex_);
  connectLocked();
}

void SimulNode::connectLocked() {
  NodeImpl& impl = *getImpl(*this);
  wasReady_ = false;
  NodePool pool;
  NodeId fresh;
  // The handler is set on a fresh handle: the selection's handle inherits it.
  fresh.OnStatusChange([this](const NodeId& id, const StringView&) { OnStatusChange(id, id.GetStatus()); });
  if (impl.Connect(kServerPool, pool) < 0 || pool.Select(fresh, SelectOptions()) < 0)
    impl.PublishError(std::string("unable to select a node of the pool ") + kServerPool);
  id_ = fresh;
}

void SimulNode::OnStatusChange(const NodeId& id, int status) {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  if (stopping_ || IsStopped()) return;
  std::lock_guard<std::mutex> g(idMutex_);
  if (getImpl(id) != getImpl(id_)) return;  // an earlier selection
  if (status == 1) {
    wasReady_ = true;
    return;
  }
  if (status != 2) return;
  if (wasReady_) {
    connectLocked();  // the server went away: the next one takes over
    return;
  }
  // The selection ended without reaching any server: ask again a little
  // later rather than in a tight loop.
  PushDelayedCallback(
      [this, closed = getImpl(id_)] {
        std::lock_guard<std::mutex> lifecycle(lifecycle_);
        if (stopping_ || IsStopped()) return;
        std::lock_guard<std::mutex> g(idMutex_);
        if (getImpl(id_) == closed) connectLocked();
      },
      kRetryDelaySeconds);
}

NodeId SimulNode::kept() const {
  std::lock_guard<std::mutex> g(idMutex_);
  return id_;
}

bool SimulNode::IsReady() const { return !IsStopped() && kept().GetStatus() == 1; }

int SimulNode::Send(const Message& message) {
  const NodeId id = kept();
  if (IsStopped() || id.GetStatus() != 1) return E_FAIL;
  return SendText(id, message);
}

int SimulNode::OnText(const StringView& message, Channel&) {
  JSON::JIStream parsed;
  if (parsed.ParseView(message, true) && parsed.ReadStringView("_") == StringView(kAnswerKey))
    engine_.PushInput(Message(message));
  return S_OK;
}

}  // namespace QZ

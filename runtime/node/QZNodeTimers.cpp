/*
 * Turns a node's timers into delayed engine events and reacts to peers that go away. A delayed
 * callback has two halves, the callable kept in the node under an id and an engine event carrying
 * that id, so cancelling removes both. The unused time-out uses one fixed key, so arming and
 * clearing address the same event; a disconnection arms it once no other client is connected.
 */
#include "runtime/node/QZNodeTimers.h"

#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/platform/QZClock.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/channels/QZChannelId.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZFlags.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZUniqueName.h"

namespace QZ {
namespace {

constexpr const char* kCallback = "callback";
constexpr const char* kUnusedTimeout = "unusedTimeout";
// The key of the unused time-out: the engine's internal client, ClientId::From(0, -1).
const std::uint64_t kUnusedKey = ClientId::From(0, -1);

// The logger node does not log its own connections.
bool logsConnections(const NodeImpl& node) { return node.GetPoolName().compare(0, 15, "qz.local.logger") != 0; }

}  // namespace

std::atomic<std::uint64_t> NodeTimers::lastCallbackId_{0};

std::uint64_t NodeTimers::PushDelayedCallback(std::function<void()> callback, double delay) {
  const std::uint64_t id = lastCallbackId_.fetch_add(1) + 1;
  // Stored before the event is queued: with a delay of 0 the event could otherwise arrive before
  // its callable exists.
  node_.AddDelayedCallable(id, std::move(callback));
  JSON::JOStream message;
  message.Add("_", kCallback);
  message.Add("cbId", id);
  node_.GetEngine().AddDelayedEvent(id, message, getCurrentTime() + delay, TraceContext::none);
  return id;
}

void NodeTimers::ClearDelayedCallback(std::uint64_t id) {
  if (id == 0) return;
  node_.GetEngine().RemoveDelayedEvent(kCallback, id);
  node_.EraseDelayedCallable(id);
}

void NodeTimers::SetUnusedTimeout() {
  const ContextImpl* context = node_.GetContext();
  // A node without a context counts as having no hypervisor, so the flag is not consulted for it.
  const bool noHypervisor = !context || context->NoHypervisor();
  if (!noHypervisor && !Flags::QZC_UNUSED_TIMEOUT()) return;
  const std::int32_t seconds = node_.GetSettings().GetTimeoutInSeconds();
  // Only -1 switches the time-out off; 0 goes on and makes the event due at once.
  if (seconds == -1) return;
  Engine& engine = node_.GetEngine();
  // Dropping the pending event moves the deadline: with 30 seconds, armed at 100 and again at 110,
  // the event is due at 140, not 130.
  engine.RemoveDelayedEvent(kUnusedTimeout, kUnusedKey);
  JSON::JOStream message;
  message.Add("_", kUnusedTimeout);
  engine.AddDelayedEvent(kUnusedKey, message, getCurrentTime() + seconds, TraceContext::none);
}

void NodeTimers::ClearUnusedTimeout() { node_.GetEngine().RemoveDelayedEvent(kUnusedTimeout, kUnusedKey); }

int NodeTimers::OnNodeDisconnect(const Client& client, const ChannelId& channel) {
  if (logsConnections(node_)) Log::ProcessDisconnection(client->GetChannelUid().GetStringView().ToString());
  if (!node_.GetEngine().AreOtherClientsConnected(client, node_.GetMySelfId())) SetUnusedTimeout();
  client->SetDisconnectCallback(false);
  if (Node* node = node_.GetNode()) node->OnNodeDisconnect(channel);
  return 0;
}

void NodeTimers::IO_ClientClosed(const Client& client) {
  const ContextImpl* context = node_.GetContext();
  JSON::JOStream message;
  // When one of these four conditions fails, a web socket client can still be reported below as
  // "connectionRemoved".
  if (client->IsWebSocket() && context && context->UseSocket() && !Flags::QZC_AUTODISCONNECT()) {
    message.Add("_", "webRemoved");
    message.Add("force", true);
    client->Serialize(message);
  } else if (Flags::QZC_CLIENT_CLOSED_IS_REMOVED()) {
    message.Add("_", "connectionRemoved");
    message.Add("uniqueName", client->GetUniqueName(node_.GetUid()).ToString());
  } else {
    return;
  }
  // The result is ignored: without a hypervisor link SendToHypervisor returns E_FAIL and the
  // notice is dropped.
  node_.SendToHypervisor(message.ToMessage());
}

std::uint64_t Node::PushDelayedCallback(std::function<void()> callback, double delay) {
  return getImpl(*this)->GetTimers().PushDelayedCallback(std::move(callback), delay);
}

void Node::ClearDelayedCallback(std::uint64_t id) { getImpl(*this)->GetTimers().ClearDelayedCallback(id); }

}  // namespace QZ

// A node's timers and its reactions to peers that go away: delayed
// callbacks, the unused time-out, the peer-disconnection path and the
// notices of ended connections to the hypervisor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace QZ {

class ChannelId;
class Client;
class NodeImpl;

// Held by NodeImpl as one member.  The callbacks themselves live in the
// node's callback map (guarded by the node mutex), and the timers are
// delayed events of the node's engine that reach its compute thread as
// "callback" and "unusedTimeout" messages.
class NodeTimers {
 public:
  explicit NodeTimers(NodeImpl& node) : node_(node) {}
  NodeTimers(const NodeTimers&) = delete;
  NodeTimers& operator=(const NodeTimers&) = delete;

  // Runs callback once on the compute thread after delay seconds (framework
  // clock); returns its id, never 0.  Any thread.
  std::uint64_t PushDelayedCallback(std::function<void()> callback, double delay);
  // Cancels a callback that has not run; 0 and unknown ids are ignored.
  void ClearDelayedCallback(std::uint64_t id);

  // Re-arms the "unusedTimeout" event at now + the settings' time-out, when
  // the node has no hypervisor (or QZC_UNUSED_TIMEOUT is set) and a time-out
  // is configured (not -1).
  void SetUnusedTimeout();
  void ClearUnusedTimeout();

  // A peer whose disconnection callback was armed went away (compute thread):
  // logs it, arms the unused time-out when no other peer remains, disarms
  // the callback and gives the user node's OnNodeDisconnect.  0 without a node.
  int OnNodeDisconnect(const Client& client, const ChannelId& channel);
  // A client's transport closed (I/O thread): tells the hypervisor, when
  // the switches ask for it, with "webRemoved" or "connectionRemoved".
  void IO_ClientClosed(const Client& client);

 private:
  static std::atomic<std::uint64_t> lastCallbackId_;  // process-wide; the first id handed out is 1

  NodeImpl& node_;
};

}  // namespace QZ

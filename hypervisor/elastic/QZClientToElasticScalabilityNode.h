// The hypervisor's client of the elastic-scalability service: a node inside
// the hypervisor's process that keeps one connection to the service's node,
// carries the load reports and the operator's actions to it, answers the
// operator's status requests and keeps the service's recent scaling
// operations and errors for monitoring.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/binary/QZStringView.h"
#include "hypervisor/elastic/QZRollingUpgrade.h"
#include "hypervisor/elastic/QZScalabilityOperation.h"
#include "hypervisor/monitoring/QZHypervisorErrors.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/node/QZNode.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Engine;
class Message;
class NodeImpl;

class ClientToElasticScalabilityNode : public Node, public ElasticServiceLink {
 public:
  static constexpr std::size_t kHistorySize = 100;
  static constexpr int kSelectTimeoutSeconds = 60;
  static constexpr const char* kPoolPrefix = "rw_elasticscalability";

  // Wraps node (taken); what the service pushes goes to engine as inputs.
  // Made on the hypervisor's compute thread.
  ClientToElasticScalabilityNode(NodeImpl& node, Engine& engine);
  // Stops the node and joins its threads.
  ~ClientToElasticScalabilityNode() override;
  ClientToElasticScalabilityNode(const ClientToElasticScalabilityNode&) = delete;
  ClientToElasticScalabilityNode& operator=(const ClientToElasticScalabilityNode&) = delete;

  // ---- The service connection (compute thread, unless said) ----
  // Selects the node of pool kPoolPrefix + suffix (by identifier suffix,
  // else one of this hypervisor), unless a selection is still pending.
  void DoConnect(const std::string& suffix, bool byIdentifier);
  // A selection changed status (0 pending, 1 connected, 2 closed).  Node threads.
  void OnStatusChange(const NodeId& id, int status);
  // Closes the service connection (the service lives on another hypervisor,
  // or was stopped).
  void Close();
  // Whether a load report is due: never after a stop; otherwise when more
  // than period seconds passed since the last one (which now becomes).
  bool Refresh(double now, double period);
  // No stop is in force.  Any thread.
  bool IsRunning() const;
  // Sends message as text to the service: an error code when it is not connected.
  int Send(const Message& message) override;
  bool IsConnected() const override;
  bool IsPending() const;
  bool IsDisconnected() const;

  // ---- Messages of the service (node threads) ----
  int OnText(const StringView& text, Channel& channel) override;

  // ---- Actions of the operator (compute thread) ----
  // One action ("-start", "-stop", "-status") with the group's hypervisor
  // count; channel gets the answer; location: where the service's node is;
  // origin: the message that asked ("elasticScalability",
  // "dispatch_elasticScalability" or empty for a relayed answer).
  void ElasticScalability(const std::string& action, int count, const Channel& channel, ScalabilityLocation location,
                          const std::string& origin);
  // Sends the status answer on the pending answer channel, which it empties.
  void ElasticScalabilityAnswer(bool responsive, bool ok, bool expBackoff, ScalabilityLocation location);
  // Keeps channel for the next answer unless one is already kept.
  void KeepAnswerChannel(const Channel& channel);
  // The kept answer channel (empty when none); it is no longer kept.
  Channel TakeAnswerChannel();

  // ---- History and errors (any thread) ----
  void AddHistory(const HistoryScalability& entry);
  // The newest entry (if any) gets the response time, result and message.
  void UpdateLastHistory(double time, ResultScalability result, const std::string& message);
  // A failed start of the service's program also fails the newest entry.
  void AddError(const std::string& text);
  std::vector<HistoryScalability> GetHistory() const;
  // name: the history, newest first; "scalabilityStatus": "running" or "stopped".
  void Serialize(const char* name, JSON::JOStream& writer) const;

  // ---- The last operation (any thread) ----
  // "-start" and "-stop" are recorded with the time now; other actions
  // change nothing.  A start after a stop makes the next load report due
  // at once.
  void SetLastOperation(const std::string& action);
  // Takes over message's "zivudOp" when it is newer than this one's; true
  // when it did.
  bool UpdateLastOperation(const JSON::JIStream& message);
  // "zivudOp", only when an operation is held.
  void SerializeLastOperation(JSON::JOStream& writer) const;
  ScalabilityOperation GetLastOperation() const;

 private:
  void connectLocked(const std::string& pool, bool byIdentifier, const std::string& suffix);
  NodeId service() const;
  void answer(const Channel& channel, const JSON::JOStream& json) const;

  Engine& engine_;  // one reference held for the node's life

  // Lifecycle lock before the others.
  std::mutex lifecycle_;   // taken to end the node and to react to a status change
  bool stopping_ = false;  // under lifecycle_

  // Error mutex before node mutex when both are needed.
  mutable std::mutex errorMutex_;
  HypervisorErrors errors_;  // under errorMutex_

  mutable std::mutex nodeMutex_;
  NodeId service_;        // under nodeMutex_: the selection of the service's node
  bool selected_ = false;  // under nodeMutex_: service_ is a selection made here
  std::deque<HistoryScalability> history_;  // under nodeMutex_, newest first

  mutable std::mutex operationMutex_;
  double lastRefresh_;  // under operationMutex_
  int count_ = 0;       // under operationMutex_: the count of the last action
  Channel pending_;     // under operationMutex_: the answer channel kept
  bool hasPending_ = false;
  ScalabilityOperation lastOperation_;  // under operationMutex_
};

}  // namespace QZ

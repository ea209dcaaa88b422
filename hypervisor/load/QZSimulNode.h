// The hypervisor's link to a simulation server: a node that keeps one
// connection to a node of the simulation servers' pool, carries the
// hypervisor's load questions to it and hands the answers to the
// hypervisor's engine, where they replace the machine's figures.
#pragma once

#include <mutex>

#include "foundation/binary/QZStringView.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/node/QZNode.h"

namespace QZ {

class Channel;
class Engine;
class Message;
class NodeImpl;

class SimulNode : public Node {
 public:
  // The pool whose nodes answer the load questions.
  static constexpr const char* kServerPool = "rw_simulserverpool";
  // Seconds before a selection that ended without reaching any server is
  // made again.
  static constexpr double kRetryDelaySeconds = 1.0;

  // Wraps node (taken); the answers go to engine as inputs.
  SimulNode(NodeImpl& node, Engine& engine);
  // Stops the node and joins its threads.
  ~SimulNode() override;
  SimulNode(const SimulNode&) = delete;
  SimulNode& operator=(const SimulNode&) = delete;

  // Selects a server of the pool; the selection is kept, and made again
  // whenever its connection closes.  Call once the node runs.  Any thread.
  void DoConnect();
  // The kept selection changed status (0 pending, 1 connected, 2 closed).
  // Any node thread.
  void OnStatusChange(const NodeId& id, int status);
  // True while a server is connected.  Any thread.
  bool IsReady() const;
  // Sends message as text to the connected server; E_FAIL, nothing sent,
  // when none is connected.  Any thread.
  int Send(const Message& message);

  // Passes every "getSimulLoad!" on to the hypervisor's engine, unchanged;
  // anything else is ignored.
  int OnText(const StringView& message, Channel& channel) override;

 private:
  // Makes a new selection (idMutex_ held).
  void connectLocked();
  NodeId kept() const;

  // Lifecycle lock before id lock.
  std::mutex lifecycle_;   // taken to end the node and to react to a status change
  bool stopping_ = false;  // under lifecycle_: no new selection from now on
  mutable std::mutex idMutex_;
  NodeId id_;              // under idMutex_: the selected server
  bool wasReady_ = false;  // under idMutex_: id_ was connected once
  Engine& engine_;         // one reference held for the node's life
};

}  // namespace QZ

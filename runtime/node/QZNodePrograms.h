// What a node does with external programs and its hypervisor's accounting:
// starts programs (detached, or waiting for their end), declares usage
// counters, and writes free-text records into its engine's monitoring stream.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "runtime/process/QZExecuteOptions.h"

namespace QZ {

class NodeImpl;

// Holds no state of its own: the node's engine, context, usage mark and
// hypervisor link are the node's.  Any thread.
class NodePrograms {
 public:
  explicit NodePrograms(NodeImpl& node) : node_(node) {}

  // Launches command through the node's context (detached, or waiting for
  // its end with policy bit 8).  E_FAIL when the node has stopped or has no
  // context, when the launch failed (its error is published) or when the
  // program was not found (status 127, published with the value of PATH).
  // status receives the launch status (127 when nothing was launched),
  // childPid the pid as soon as the child exists.
  int Execute(const std::string& command, int policy, ExecutePriority priority, const std::string& outputFile,
              const std::map<std::string, std::string>& environment, int* status, std::atomic<int>* childPid);
  // A record in the engine's monitoring stream, only while monitoring is on.
  void Monitor(const std::string& text, int code);
  bool IsMonitorEnabled() const;
  // Sends "usage!" for the node's pool, unless the hypervisor turned usage off.
  void DeclareUsage(const std::string& usage, bool increment);
  void AddUsage(const std::string& usage) { DeclareUsage(usage, true); }

 private:
  NodeImpl& node_;
};

}  // namespace QZ

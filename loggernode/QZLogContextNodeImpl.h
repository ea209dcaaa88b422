// The event sink that sends a process's events to a logger node: a slot
// table whose slots encode each event as one event record and send it,
// without waiting, to the logger node's peer handle.  Four roads reach a
// logger node: by address (QZLOG=URL), embedded in the process
// (QZLOG=EMBEDDED), and the hypervisor's logger node "qz.local.logger"
// through the hypervisor's own context or a shared one.  A sink that cannot
// reach its logger node prints why on the console and stays inactive: its
// events are dropped, nothing is retried.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/binary/QZBinary.h"
#include "foundation/logging/QZLogContextImpl.h"
#include "foundation/logging/QZLogProvider.h"
#include "loggernode/QZEventRecord.h"
#include "loggernode/QZLoggerSinkState.h"
#include "runtime/channels/QZNodeId.h"

namespace QZ {

class Context;
class ContextImpl;
class Node;
class NodesLauncher;

class LogContextNodeImpl : public LogContextImpl {
 public:
  // The logger node at `url` (as QZLOG_URL gives it), reached from a node of
  // the sink's own, in a context without hypervisor.
  explicit LogContextNodeImpl(std::string url);
  // A logger node inside this process that keeps the events of `level` and
  // more severe and writes every provider, line by line, to one new file in
  // `directory` (else QZLOG_HOME, else WBS_QTR_TMP, else the temporary
  // directory).
  LogContextNodeImpl(LogLevel level, const std::string& directory);
  // The hypervisor's logger node, from a node started in `context` (the
  // hypervisor's own), without launcher.
  explicit LogContextNodeImpl(ContextImpl& context);
  // The same through a context shared with others; null prints an error.
  explicit LogContextNodeImpl(std::shared_ptr<ContextImpl> context);
  // Waits for the connection (at most 5 s), flushes (at most 5 s), stops
  // the node; at process exit too.
  ~LogContextNodeImpl() override;

  // Waits (at most 5 s) until the logger node has handled every record sent
  // so far.  Not on the sending node's compute thread.
  void Flush() override;
  // Waits (at most 5 s) until the logger node has written its buffers.
  void Sync() override;
  // Called when the process-wide context lets the sink go at process exit;
  // the events already emitted are still delivered by the destructor.
  void Invalidate() override { state_.Invalidate(); }

  // What the encoders of the slots use (QZ::EventEncoder).  Any thread.
  bool IsActive() const { return state_.IsActive(); }
  const EventRecordOrigin& RecordOrigin() const { return origin_; }
  void SendRecord(Binary&& record);

  // The embedded road's file name: the stem of the process name, "_", the
  // UTC time "%Y.%m.%d-%H.%M.%S", "_", the pid and ".log".
  static std::string EmbeddedFileName(const std::string& procname, int64_t unixSeconds, int32_t pid);
  // The embedded road's directory (see the constructor).
  static std::string EmbeddedDirectory(const std::string& directory);
  // The name of the running executable without its folders; "UNKNOWN_PROCNAME"
  // when it cannot be found.
  static std::string ProcessName();

 private:
  // Common start of the hypervisor roads once the client runs: the pool
  // "qz.local.logger" and a selection in it.
  bool selectLoggerNode();
  void prepareNodeId();
  void pushCheckConnection();
  void checkConnection();
  void activate();

  // Emitters read state_ (acquire) and then node_ and loggerId_, which are
  // set before the sink is activated and not changed while it is active.
  LoggerSinkState state_;
  EventRecordOrigin origin_;
  std::unique_ptr<Context> context_;         // own context (all roads but the hypervisor's)
  std::unique_ptr<NodesLauncher> launcher_;  // owns and deletes node_ when set
  Node* node_ = nullptr;                     // the sending node, or null
  NodeId loggerId_;                          // the logger node's handle
};

}  // namespace QZ

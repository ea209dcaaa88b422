// Every program the hypervisor starts goes through here: the node processes
// of its pools, its own auxiliary commands, the "execute" message and the
// respawns; also the confinement groups (boxes) of the pools.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/process/QZExecuteOptions.h"
#include "runtime/process/QZProcess.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Boxing;
class Channel;
class ContextImpl;
class Engine;
class HypervisorSettingsImpl;
class PoolResource;
class TraceContext;

// Owned by the hypervisor's interpreter; used on its compute thread (the
// hypervisor process object's in-process call runs Execute on the caller's
// thread, touching only the atomic failed-process flag and the context).
class ProgramExecution : public ProcessSupervisor {
 public:
  // Execution flags read here; others go to the process launcher unchanged.
  static constexpr int kShowWindow = 0x1;
  static constexpr int kRespawn = Process::kRespawnFlag;
  static constexpr int kRunToCompletion = Process::kSynchronousFlag;
  static constexpr int kElasticService = Process::kElasticFlag;
  static constexpr int kInternalBox = 0x20;

  using Publish = std::function<void(const std::string&)>;
  // The exit status of a child started with ExecuteThen, on the compute thread.
  using Ended = std::function<void(int status)>;

  // failedProcess: set to 1 once a launched process ended with a non-zero
  // status (read by the stop report).  publish: errors meant for people.
  ProgramExecution(ContextImpl& context, Engine& engine, std::atomic<int>& failedProcess, Publish publish);
  ~ProgramExecution() override;
  ProgramExecution(const ProgramExecution&) = delete;
  ProgramExecution& operator=(const ProgramExecution&) = delete;

  // With a hosted logger node every child logs to it (QZLOG=hypervisor).
  void SetLoggerHosted(bool hosted) { loggerHosted_ = hosted; }
  // Receives "Execute: " + the command line and the result of every start,
  // for the monitoring clients; set before the run (any thread may call it).
  using MonitorText = std::function<void(const std::string& text, int code)>;
  void SetMonitor(MonitorText monitor) { monitor_ = std::move(monitor); }

  // Starts executable (a command line: program and arguments, split into
  // words without a shell), its output appended to outputFile (empty: not
  // redirected), environment added to the child's.  In the background and
  // supervised, or with kRunToCompletion waited for (statusOut: its exit
  // code).  S_OK, or E_FAIL with the reason published.
  int Execute(const std::string& executable, const std::string& outputFile, int flags, ExecutePriority priority,
              const std::map<std::string, std::string>& environment, int* statusOut, int* pidOut,
              std::shared_ptr<Boxing> box, const TraceContext& trace);
  int Execute(const std::string& executable, const std::string& outputFile, int flags);
  // Execute in the background; ended gets the exit status when the child
  // ends (not called when the start fails).
  int ExecuteThen(const std::string& executable, int flags, Ended ended, int* pidOut = nullptr);

  // The local "execute" message {"executable","filename","flags","answer"}.
  void OnExecute(const JSON::JIStream& message, Channel& channel);
  // "processEnd" {"data": record}: collects the ended child (failing ends
  // published, respawns scheduled); pid and status of the child, pid 0 when
  // the record is unknown.  A link repair command's end is only collected
  // (its failure is no failure of the hypervisor's processes): true then.
  bool OnProcessEnd(const JSON::JIStream& message, double respawnDelay, int& pid, int& status);

  // Whether pid is a process this hypervisor launched and still
  // supervises, or a descendant of one.  Only such a pid may be killed on
  // the word of a node.
  bool IsLaunched(int pid) const;

  // The containers started for the pools: only those are removed on the
  // word of a node.
  void AddLaunchedContainer(const std::string& id) { containers_.insert(id); }
  bool IsLaunchedContainer(const std::string& id) const { return containers_.count(id) != 0; }

  // Sets up the internal box and one box per pool (in name order).
  void InitBoxing(const HypervisorSettingsImpl& settings, std::map<std::string, PoolResource>& pools);
  const std::shared_ptr<Boxing>& GetInternalBox() const { return internalBox_; }
  // Whether a launched process ended with a non-zero status.  Any thread.
  bool HasFailedProcess() const { return failedProcess_.load() != 0; }

  // ---- ProcessSupervisor (compute thread) ----
  void PublishError(const std::string& text) override { publish_(text); }
  void PushDelayedEvent(const JSON::JOStream& message, double delay, const TraceContext& trace) override;
  bool IsRepairCommand(const std::string& commandLine) const override { return IsRepairCommandLine(commandLine); }
  // The hypervisor's own link-repair command: its executable QZHypervisor
  // (by name or path, quoted or not) with "-q link" and, anywhere, "-repair".
  static bool IsRepairCommandLine(const std::string& commandLine);

  // The program the hypervisor runs for its own commands (link repair,
  // probes, authentication, the simulation server): the file this process
  // runs from when that is QZHypervisor, else the QZHypervisor beside it,
  // else (a program that embeds the hypervisor, without one beside it) the
  // name QZHypervisor, found along PATH.  Any thread.
  static std::string OwnProgram();
  // A command line of which each argument stays one word, whatever it
  // holds: every argument quoted for the launcher's splitter.
  static std::string CommandLine(const std::vector<std::string>& arguments);

 private:
  // Execute, with the launcher's error text (empty when none) in errorOut.
  int Launch(const std::string& executable, const std::string& outputFile, int flags, ExecutePriority priority,
             const std::map<std::string, std::string>& environment, int* statusOut, int* pidOut,
             std::shared_ptr<Boxing> box, const TraceContext& trace, std::string* errorOut);

  ContextImpl& context_;
  Engine& engine_;
  std::atomic<int>& failedProcess_;
  Publish publish_;
  bool loggerHosted_ = false;                 // set before the run
  MonitorText monitor_;                       // set before the run
  std::shared_ptr<Boxing> internalBox_;       // empty unless boxing is set up
  std::map<int, Ended> waiting_;              // by pid; compute thread
  std::set<std::string> containers_;          // compute thread
};

}  // namespace QZ

// Launches programs (supervised, synchronous or detached) and supervises the
// supervised ones: a monitor thread reaps them and reports each end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/ids/QZCuid.h"
#include "foundation/platform/QZLaunchResult.h"
#include "runtime/process/QZExecuteOptions.h"

namespace JSON {
class JOStream;
}

namespace QZ {

class Boxing;
class Engine;
class Message;
class ProcessTrace;
class TraceContext;

// What the owner of supervised children is told when one of them failed:
// an error line to publish, and messages (respawn, stop of elastic
// scalability) to run later on its own compute thread.  The hypervisor's
// interpreter implements it.
class ProcessSupervisor {
 public:
  virtual ~ProcessSupervisor() = default;
  virtual void PublishError(const std::string& text) = 0;
  virtual void PushDelayedEvent(const JSON::JOStream& message, double delay, const TraceContext& trace) = 0;
  // True for the hypervisor's own link-repair command lines, whose failures are not published.
  virtual bool IsRepairCommand(const std::string& commandLine) const = 0;
};

// Receives {"_":"processEnd","data":<record id>} when a supervised child has
// ended; called on the monitor thread.
using ProcessEndReport = std::function<void(const Message&)>;

// A process designated by container id (when one is held) or else by pid.
class ProcessInfo {
 public:
  ProcessInfo() = default;
  explicit ProcessInfo(int pid) : pid_(pid) {}
  explicit ProcessInfo(const Cuid& containerId) : containerId_(containerId) {}
  static ProcessInfo none() { return ProcessInfo(); }

  bool IsDockerUsed() const { return containerId_.Bytes()[0] != 0; }
  const Cuid& GetContainerId() const { return containerId_; }
  int GetPid() const { return pid_; }
  bool operator==(const ProcessInfo& other) const {
    return IsDockerUsed() ? containerId_ == other.containerId_ : pid_ == other.pid_;
  }
  bool operator!=(const ProcessInfo& other) const { return !(*this == other); }

 private:
  Cuid containerId_;  // all zero: no container
  int pid_ = 0;
};

class Process {
 public:
  // Launch flags read here; other bits travel into the trace and the respawn message.
  static constexpr int kRespawnFlag = 0x2;
  static constexpr int kSynchronousFlag = 0x8;
  static constexpr int kElasticFlag = 0x10;
  // Launch status of a program that could not be started.
  static constexpr int kLaunchFailed = 127;

  // One supervised child.  Owned by its Process; reached from outside only
  // through its id.
  struct Data {
    Data(ProcessEndReport report, std::shared_ptr<ProcessTrace> trace, int pid, std::string commandLine,
         std::string outputFile, int flags);
    std::uint64_t id;             // unique in the process, never reused
    ProcessEndReport report;      // empty: nobody is told, the record is dropped when reaped
    std::shared_ptr<ProcessTrace> trace;
    int pid;
    int exitCode = 0;             // see ExitCode
    std::string commandLine;
    std::string outputFile;
    int flags;
    bool ended = false;           // reaped by the monitor thread
  };

  // Restores the default SIGCHLD disposition so that children can be waited for.
  Process();
  // Stop(false).
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Synchronous when flags hold kSynchronousFlag, else supervised when an
  // engine is given (its end is posted to the engine's compute thread), else
  // detached.  The engine is kept alive by the record until it is freed.
  LaunchResult Launch(const std::string& commandLine, const std::string& outputFile, Engine* engine, int flags,
                      ExecutePriority priority, const std::map<std::string, std::string>& environment, Boxing* boxing,
                      std::atomic<int>* pidOut, const TraceContext& trace);
  // The same with the end reported to any receiver (supervised when report
  // is set).  programPid, when given, receives the pid of the program
  // itself: in detached mode that of the grandchild that runs it (the
  // result's pid is the intermediate process, already reaped).
  LaunchResult Launch(const std::string& commandLine, const std::string& outputFile, const ProcessEndReport& report,
                      int flags, ExecutePriority priority, const std::map<std::string, std::string>& environment,
                      Boxing* boxing, std::atomic<int>* pidOut, const TraceContext& trace,
                      int* programPid = nullptr);

  // Ends supervision: the monitor thread is joined, every child not yet
  // reaped is killed (kill) or waited for, and every record is freed.
  // timeoutMs >= 0 bounds the wait: children still running when it passes
  // are killed and reaped, and the answer is E_ABORT; otherwise S_OK.
  int Stop(bool kill, int timeoutMs = -1);

  // Body of the monitor thread: one child reaped per 100 ms pass.
  void Callback();

  // Collects an ended child (on the compute thread that received its
  // "processEnd"): removes the record, publishes a failing exit and respawns
  // within the limits of the failure history.  Answers its exit code, or 0
  // when the id is not (or no longer) registered.
  int GetProcessStatusAndPid(std::uint64_t record, int& pid, std::string& commandLine, ProcessSupervisor& supervisor,
                             double respawnDelay);

  bool Empty() const;
  std::size_t Size() const;
  std::vector<int> GetPids() const;
  // A new reference on the record's trace; null when the id is not registered.
  std::shared_ptr<ProcessTrace> GetProcessTrace(std::uint64_t record) const;

  // Splits a command line into words as a POSIX shell would (quotes,
  // backslashes, $NAME and ${NAME}, ~, file-name patterns) without ever
  // running a command: command substitution, the shell's operators and
  // unbalanced quotes are refused.  0, or E_INVALIDARG.
  static int SplitCommandLine(const std::string& commandLine, std::vector<std::string>& words);
  // The code of an ended child from its wait status: its exit status (0 to
  // 255), or minus the number of the signal that killed it.
  static int ExitCode(int waitStatus);

 private:
  void StartMonitorLocked();

  mutable std::mutex mutex_;
  // Under mutex_: records by id (launch order), failing exits (command line,
  // framework time) of the last 60 s, the monitor thread handle.
  std::map<std::uint64_t, std::unique_ptr<Data>> children_;
  std::list<std::pair<std::string, double>> failures_;
  std::thread monitor_;
  bool stopping_ = false;  // under mutex_; ends the monitor thread
  std::condition_variable wake_;
  std::mutex stopMutex_;  // serialises Stop calls
};

}  // namespace QZ

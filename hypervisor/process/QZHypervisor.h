// The object that makes a process a hypervisor: its engine, listening
// connectors and interpreter, started on the caller's thread (Run) or on a
// thread of its own (Start).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/node/QZStopOptions.h"
#include "runtime/process/QZExecuteOptions.h"

namespace JSON {
class JIStream;
class JOStream;
}

namespace QZ {

class ConnectorComposite;
class ContextImpl;
class Engine;
class HypervisorInterpreter;
class HypervisorSettingsImpl;
class NodeUid;
class Outputs;
class SocketConnector;

// Created and configured on one thread; once running, Stop and the
// provisioning operations only queue messages and are safe from any thread.
class HypervisorImpl {
 public:
  // Seconds Start waits for the hypervisor to be ready, by default.
  static constexpr double kDefaultReadyTimeout = 60.0;

  // settings null: defaults, or the file named by QZ_HYPERVISOR_SETTINGS.
  HypervisorImpl(ContextImpl& context, HypervisorSettingsImpl* settings);
  ~HypervisorImpl();
  HypervisorImpl(const HypervisorImpl&) = delete;
  HypervisorImpl& operator=(const HypervisorImpl&) = delete;

  const NodeUid& GetUid() const;
  // E_FAIL when the engine is stopped; else port := the hypervisor port and
  // 1 when the I/O thread exists, 0 otherwise.
  int Declare(int& port);
  void DeclareCmdLine(const std::string& commandLine);
  int ListenOnWebSocket(int& port);
  // Runs the loop on a thread "Hypervisor I/O" and waits (at most the ready
  // time-out) for readiness: 0 when ready, 1 when already started, E_FAIL
  // when stopped, E_ABORT (published, the hypervisor stopped) when it did
  // not become ready in time.
  int Start(int& port);
  void SetReadyTimeout(double seconds) { readyTimeout_ = seconds; }
  // Blocks until the hypervisor stops: the flag bits of the last stop
  // request (E_ABORT when its watched launcher disappeared).
  int Run();
  int Stop(const StopOptions& options);
  // The "stop" message for options: "delayedTimeout" for a delayed stop,
  // else "waitProcessesTimeout" when it waits for launched processes.
  static std::string StopMessage(const StopOptions& options);
  static std::string GetHypervisorUrl(int port);
  // Program execution of the hypervisor.
  int Execute(const std::string& executable, int flags, ExecutePriority priority, const std::string& outputFile,
              const std::map<std::string, std::string>& environment, int& pid);
  // Links this hypervisor to the one at host:port (in the background): 0
  // once asked, E_FAIL when stopped or the address is not one.
  int Link(const std::string& host, int port);
  int AddProvisioning(const JSON::JIStream& pools, const std::string& group);
  // The local pools of settings, as their definitions.
  int AddProvisioning(const HypervisorSettingsImpl& settings, const std::string& group);
  int RemoveProvisioning(const std::string& pool, const std::string& group);
  int AddMonitoringUsers(const std::vector<std::string>& users);
  int RemoveMonitoringUsers(const std::vector<std::string>& users);

  // The same commands sent to the hypervisor listening on port of this
  // machine, waiting for its answer: the status of the remote command.
  static int Stop(int port, const StopOptions& options);
  static int AddProvisioning(int port, JSON::JOStream& pools, const std::string& group);
  // The local pools of settings ("pools").
  static int AddProvisioning(int port, const HypervisorSettingsImpl& settings, const std::string& group);
  static int RemoveProvisioning(int port, const std::string& pool, const std::string& group);
  static int AddMonitoringUsers(int port, const std::vector<std::string>& users);
  static int RemoveMonitoringUsers(int port, const std::vector<std::string>& users);

  HypervisorInterpreter* GetInterpreter() const { return interpreter_.get(); }
  bool IsStopped() const;

 private:
  void Push(const std::string& text);

  ContextImpl& context_;
  std::unique_ptr<ConnectorComposite> connectors_;
  std::unique_ptr<Outputs> outputs_;
  Engine* engine_;  // counted: released at destruction
  std::unique_ptr<HypervisorInterpreter> interpreter_;
  std::thread ioThread_;  // creating thread
  std::unique_ptr<SocketConnector> socket_;
  double readyTimeout_ = kDefaultReadyTimeout;
};

// Public handle of a hypervisor.
class Hypervisor {
 public:
  Hypervisor(ContextImpl& context, HypervisorSettingsImpl* settings);
  friend HypervisorImpl* getImpl(const Hypervisor& h) { return h.impl_.get(); }

 private:
  std::unique_ptr<HypervisorImpl> impl_;
};
HypervisorImpl* getImpl(const Hypervisor& h);

}  // namespace QZ

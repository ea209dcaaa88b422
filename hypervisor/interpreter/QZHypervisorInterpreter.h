// The hypervisor's message interpreter: all state of a running hypervisor,
// its run loop and periodic work, driven by the hypervisor's engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/ids/QZHypervisorIdentifier.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/channels/QZClient.h"
#include "runtime/engine/QZNodeInterpreter.h"
#include "runtime/node/QZStopOptions.h"

namespace JSON {
class JIStream;
}

namespace QZ {

class AuthenticationClientNode;
class ConnectorComposite;
class ContextImpl;
class Engine;
class GraphNode;
class HostedStores;
class HypervisorErrors;
class HypervisorSettingsImpl;
class Recorder;
class ResultsImpl;
class TraceContext;
class WebSocketConnector;

class HypervisorInterpreter : public NodeInterpreter {
 public:
  static constexpr int kRevision = 428260212;

  HypervisorInterpreter(ContextImpl& context, HypervisorSettingsImpl& settings, Engine& engine,
                        ConnectorComposite& connectors);
  ~HypervisorInterpreter() override;
  HypervisorInterpreter(const HypervisorInterpreter&) = delete;
  HypervisorInterpreter& operator=(const HypervisorInterpreter&) = delete;

  // Runs the hypervisor on the calling thread (its I/O loop) until it stops,
  // then writes the stop report.  The flag bits of the last stop request;
  // E_ABORT when the hypervisor stopped because its watched launcher is gone.
  int Run();
  bool IsReady() const;
  const NodeUid& GetUid() const;
  void DeclareCmdLine(const std::string& commandLine) { commandLine_ = commandLine; }
  const std::string& GetCmdLine() const { return commandLine_; }
  // Elastic-scalability nodes are found by identifier.
  bool ByIdentifier() const;
  // The WebSocket listener: 0 when listening now, 1 when it already was,
  // E_FAIL when no port of the range could be had.
  int ListenOnWebSocket(int& port);

  // ---- NodeInterpreter ----
  int OnBinary(int type, const Client& client, const Binary& body, Channel& channel) override;
  int OnText(int type, const Client& client, const StringView& text, Channel& channel) override;
  void PublishError(const std::string& message) override { PublishError(message, true); }

  // Publishes through the context (and the error log event when log is
  // true) and adds the text to the error list, on the compute thread.  Any thread.
  void PublishError(const std::string& message, bool log);
  // Sends message to the client of every local graph node (compute thread).
  void EmitText(const Message& message);
  // Schedules message as an input of the internal client, due after delay
  // seconds; keyed by its "_" and the default key, or by key.  Any thread.
  void PushDelayedEvent(const JSON::JOStream& message, double delay, const TraceContext& trace);
  void PushDelayedEvent(std::uint64_t key, const JSON::JOStream& message, double delay, const TraceContext& trace);

  // A sender state on the hypervisor's engine (one more engine reference,
  // no holder), for the receivers of the hypervisor's own requests, whose
  // answers are handled on its compute thread.  Any thread.
  ResultsImpl* CreateResults();

  // Program execution (not available yet): publishes so and answers E_NOTIMPL.
  int Execute(const std::string& commandLine, const std::string& outputFile, int flags);

  // The final stop: stopping flag set, the engine ends.  Compute thread.
  void StopNow();
  // The stop request of message; false when it is refused.  Compute thread.
  bool Stop(const JSON::JIStream& message, Channel& channel);

  // Read-only views for the process object and tests.
  ContextImpl& GetContext() const { return context_; }
  HypervisorSettingsImpl& GetSettings() const { return settings_; }
  Engine& GetEngine() const { return engine_; }
  const HypervisorIdentifier& GetIdentifier() const { return identifier_; }
  HypervisorErrors* GetErrors() const { return errors_.get(); }  // compute thread
  Recorder* GetRecorder() const { return recorder_.get(); }      // compute thread
  bool IsStopping() const { return stopping_.load(); }
  bool IsFrozen() const { return frozen_.load(); }
  std::uint32_t GetCreationTime() const { return creationTime_; }

 private:
  friend class HypervisorDispatch;

  void Init();
  void Loop(const JSON::JIStream& message);
  void PingNodes();
  // Whether the graph holds client (compute thread).  Always false until
  // the graph is built.
  GraphNode* FindNode(const Client& client) const;

  // Graph: written on the compute thread under graphMutex_, read by the
  // monitor node under it.
  std::map<Client, GraphNode*> graph_;
  mutable std::mutex graphMutex_;

  ContextImpl& context_;
  HypervisorSettingsImpl& settings_;  // one reference held for the interpreter's life
  Engine& engine_;
  Client internal_;
  ConnectorComposite& connectors_;
  std::unique_ptr<WebSocketConnector> webSocket_;  // creating thread, before Run
  // Master copies of hosted stores: none until a store is hosted.
  std::unique_ptr<HostedStores> stores_;
  std::shared_ptr<AuthenticationClientNode> authenticationNode_;  // when authentication runs apart
  std::unique_ptr<HypervisorErrors> errors_;                       // compute thread
  std::unique_ptr<Recorder> recorder_;                             // compute thread, from "init"
  HypervisorIdentifier identifier_;

  // Compute thread unless atomic.
  std::atomic<std::uint32_t> stopReportSeed_{0};
  std::atomic<int> failedProcess_{0};
  std::int32_t clientCounter_ = 0;
  StopOptions stopOptions_;
  std::atomic<bool> frozen_{false}, stopping_{false};
  bool monitoringActive_ = false, monitoringUsersChanged_ = false;
  bool launcherGone_ = false;  // the watched launcher disappeared: Run answers E_ABORT
  std::uint32_t loopCounter_ = 0;
  std::uint32_t creationTime_ = 0;
  std::string commandLine_;
};

}  // namespace QZ

/*
 * Sets up, runs and stops a hypervisor inside the calling process. The constructor resolves
 * settings, TLS and the listening port and creates the interpreter; when it ends without a socket,
 * it has published an error and stops the engine, which later calls notice through IsStopped or
 * the missing interpreter. Start runs the interpreter on an I/O thread and waits until it is
 * ready. Stop, link and provisioning requests travel as JSON messages through the engine's input
 * queue, while monitoring users and program execution go to the interpreter directly. Overloads
 * that take a port by value use Controller instead.
 */
#include "hypervisor/process/QZHypervisor.h"

#include "hypervisor/provisioning/QZProgramExecution.h"
#include "foundation/tracing/QZTraceContext.h"

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/remote/QZController.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZOutputs.h"
#include "runtime/transport/QZPortsRange.h"
#include "runtime/transport/QZSocketConnector.h"
#include "runtime/transport/QZTls.h"

namespace QZ {

namespace {
constexpr const char* kSettingsVariable = "QZ_HYPERVISOR_SETTINGS";
constexpr int kReadyPollMs = 100;
// What the compute thread may have waiting in its input queue before the
// I/O loop stops reading peers until it is down to the low mark: peers
// that send faster than it serves (a flood of connections that each send
// until closed) wait in their sockets rather than in memory.
constexpr std::size_t kInputHigh = std::size_t(32) << 20;
// Half the high mark, so that reading resumes only after 16 MiB have been worked off, instead of
// stopping and starting around a single value.
constexpr std::size_t kInputLow = std::size_t(16) << 20;
}  // namespace

// The engine is built from references to the connectors and the outputs, so both members have to
// be declared before it, whatever the order written here.
HypervisorImpl::HypervisorImpl(ContextImpl& context, HypervisorSettingsImpl* given)
    : context_(context),
      connectors_(std::make_unique<ConnectorComposite>()),
      outputs_(std::make_unique<Outputs>(false)),
      engine_(new Engine(*connectors_, *outputs_, false, std::string())) {
  engine_->SetInputBound(kInputHigh, kInputLow);
  HypervisorSettingsImpl* settings = given;
  HypervisorSettingsImpl* own = nullptr;
  if (!settings) {
    // The second pointer keeps the object reachable for Release when a failed load sets settings
    // to null below.
    own = new HypervisorSettingsImpl();
    settings = own;
    const std::string path = getEnvAsString(kSettingsVariable);
    if (!path.empty() && !own->LoadFromFile(path, &context_)) settings = nullptr;
  }
  if (!settings || !settings->IsValid()) {
    context_.PublishError("The hypervisor can't start because the settings are invalid");
  } else {
    // Empty addresses are filled in on the settings object itself, so a caller that passed one in
    // finds it changed.
    if (settings->publicAddress.empty()) settings->publicAddress = getHostname(true);
    if (settings->privateIP.empty()) settings->privateIP = settings->sslForSocket ? getHostname(false) : getPrivateIP();

    std::string tlsError;
    if (!settings->certificate.empty()) {
      // The certificate is loaded before a port is opened. An error here skips the port loop, so
      // that it ends in the same branch as a failure to listen.
      if (!sslInit())
        tlsError = "The hypervisor can't start because ssl/crypto libraries can't be loaded";
      else if (!sslLoad(settings->certificate.c_str(), settings->privateKey.c_str()))
        tlsError = "The hypervisor can't start because the certificate or privatekey is invalid";
    }

    int port = settings->socketPort;
    const int contextPort = context_.GetHypervisorPort();
    // A positive port of the context overrides the settings, 0 does so only when the settings name
    // no port (-1), and a negative one leaves the settings alone. With 0 and a socketPort of 7000
    // the port stays 7000; with -1 on both sides socketRange is used.
    if (contextPort > 0 || (contextPort == 0 && port == -1)) port = contextPort;
    const std::string range = port != -1 ? std::to_string(port) : settings->socketRange;

    if (tlsError.empty()) {
      PortsRange ports(range);
      // Tries the candidates in turn until one can be listened on; GetPort returns -1 when none is
      // left.
      for (int p = ports.GetPort(); p != -1 && !socket_; p = ports.GetPort()) {
        port = p;
        socket_.reset(SocketConnector::Create(port, settings->sslForSocket, settings->onlyLocalConnection));
      }
    }
    if (!socket_) {
      context_.PublishError(!tlsError.empty() ? tlsError
                            : !range.empty()  ? "The hypervisor can't listen on these socket ports: [" + range + "]"
                                              : "The hypervisor can't listen on any socket ports");
    } else {
      context_.SetHypervisor(settings->privateIP, port, settings->sslForSocket);
      connectors_->Add(*socket_);
      interpreter_ = std::make_unique<HypervisorInterpreter>(context_, *settings, *engine_, *connectors_);
      // The I/O loop has not started: the listener and the queue are not shared yet.
      interpreter_->GuardListener(*socket_);
      // The callback below keeps a bare pointer, so it must not run once the destructor has reset
      // interpreter_; the I/O thread is joined before that.
      HypervisorInterpreter* interpreter = interpreter_.get();
      outputs_->SetClientBound(settings->maxQueuedOutputBytes, [interpreter](const Client&, std::uint64_t bytes) {
        interpreter->PublishError("The hypervisor closes a connection that does not read its answers: " +
                                      std::to_string(bytes) + " bytes were waiting for it",
                                  true);
      });
    }
  }
  // Bad settings, a TLS error and a lack of ports all leave socket_ null, so this one test turns
  // each of them into a stopped engine, and Start then returns E_FAIL.
  if (!socket_) engine_->Stop();
  if (own) own->Release();
}

HypervisorImpl::~HypervisorImpl() {
  // The order matters: the I/O thread uses the interpreter, which was given the engine and the
  // connectors, so the thread ends first, then the interpreter goes, and the engine last. The
  // engine is released in the body because connectors_ and outputs_, which it refers to, are
  // destroyed only after the body.
  Push("{\"_\":\"stop\"}");
  if (ioThread_.joinable()) ioThread_.join();
  interpreter_.reset();
  socket_.reset();
  context_.Stop(false);
  engine_->Release();
}

bool HypervisorImpl::IsStopped() const { return engine_->IsStopped(); }

void HypervisorImpl::Push(const std::string& text) { engine_->PushInput(Message(text.c_str())); }

const NodeUid& HypervisorImpl::GetUid() const { return engine_->GetUid(); }

int HypervisorImpl::Declare(int& port) {
  if (IsStopped()) return E_FAIL;
  port = context_.GetHypervisorPort();
  return ioThread_.joinable() ? 1 : 0;
}

void HypervisorImpl::DeclareCmdLine(const std::string& commandLine) {
  if (interpreter_) interpreter_->DeclareCmdLine(commandLine);
}

int HypervisorImpl::ListenOnWebSocket(int& port) {
  if (IsStopped() || !interpreter_) return E_FAIL;
  return interpreter_->ListenOnWebSocket(port);
}

// Returns 0 once the interpreter is ready, 1 when the I/O thread was started before, E_FAIL when
// there is nothing to run, and E_ABORT when the hypervisor stops or the time runs out during the
// wait. The port is filled in for a result of 1 too.
int HypervisorImpl::Start(int& port) {
  if (IsStopped() || !interpreter_) return E_FAIL;
  port = context_.GetHypervisorPort();
  if (ioThread_.joinable()) return 1;
  ioThread_ = std::thread([this] { Run(); });
  const double deadline = getCurrentTime() + readyTimeout_;
  while (!interpreter_->IsReady()) {
    if (getCurrentTime() >= deadline || IsStopped()) {
      // Waiting for ever would hang the caller: the hypervisor is stopped
      // and the caller told.
      interpreter_->PublishError("The hypervisor did not become ready within " +
                                     std::to_string(static_cast<long long>(readyTimeout_)) + " seconds",
                                 true);
      // Stop joins the I/O thread, so E_ABORT reaches the caller only after the loop has ended,
      // and the destructor then has no thread left to wait for.
      Stop(StopOptions());
      return E_ABORT;
    }
    sleep(kReadyPollMs);
  }
  return 0;
}

int HypervisorImpl::Run() {
  if (!interpreter_) return E_FAIL;
  return interpreter_->Run();
}

std::string HypervisorImpl::StopMessage(const StopOptions& options) {
  JSON::JOStream message;
  message.Add("_", "stop");
  message.Add("stopOptions", options.GetFlags());
  // The message carries one timeout at most; when the options ask for both, the delayed stop wins.
  if (options.Delayed())
    message.Add("delayedTimeout", options.Timeout());
  else if (options.WaitProcesses())
    message.Add("waitProcessesTimeout", options.Timeout());
  return message.ToString();
}

int HypervisorImpl::Stop(const StopOptions& options) {
  Push(StopMessage(options));
  // A thread can't join itself: std::thread fails with a deadlock error. A call from the I/O
  // thread therefore only queues the stop and returns while the loop is still running.
  if (ioThread_.joinable() && ioThread_.get_id() != std::this_thread::get_id()) ioThread_.join();
  return 0;
}

std::string HypervisorImpl::GetHypervisorUrl(int port) { return "127.0.0.1:" + std::to_string(port); }

int HypervisorImpl::Execute(const std::string& executable, int flags, ExecutePriority priority,
                            const std::string& outputFile, const std::map<std::string, std::string>& environment,
                            int& pid) {
  // Set before the checks, so that the caller reads -1 and no stale number after an early failure.
  pid = -1;
  if (IsStopped() || !interpreter_) return E_FAIL;
  return interpreter_->GetExecution().Execute(executable, outputFile, flags, priority, environment, nullptr, &pid,
                                              nullptr, TraceContext());
}

int HypervisorImpl::Link(const std::string& host, int port) {
  if (IsStopped() || !interpreter_ || host.empty() || port <= 0 || port > 65535) return E_FAIL;
  // The link runs on the compute thread: a "link" request of the
  // hypervisor's own engine, with nobody waiting for its answer.
  JSON::JOStream linkto;
  linkto.Add("hostname", StringView(host));
  linkto.Add("port", port);
  JSON::JOStream message;
  message.Add("_", "link");
  message.Add("linkto", linkto);
  // The 0 returned next means that the request was queued, not that the link stands; the outcome
  // isn't reported to this caller.
  engine_->PushInput(message.ToMessage());
  return 0;
}

int HypervisorImpl::AddProvisioning(const JSON::JIStream& pools, const std::string& group) {
  JSON::JOStream message(pools);
  message.Add("_", "addProvisioning");
  if (!group.empty()) message.Add("group", StringView(group));
  engine_->PushInput(message.ToMessage());
  return 0;
}

int HypervisorImpl::AddProvisioning(const HypervisorSettingsImpl& settings, const std::string& group) {
  JSON::JOStream pools;
  settings.SerializePools(pools);
  return AddProvisioning(JSON::JIStream(pools), group);
}

int HypervisorImpl::RemoveProvisioning(const std::string& pool, const std::string& group) {
  JSON::JOStream message;
  message.Add("_", "removeProvisioning");
  message.Add("pool", StringView(pool));
  if (!group.empty()) message.Add("group", StringView(group));
  engine_->PushInput(message.ToMessage());
  return 0;
}

int HypervisorImpl::AddMonitoringUsers(const std::vector<std::string>& users) {
  // Calls the interpreter directly instead of queuing a message, so its own result comes back. The
  // pointer is null when the constructor found no usable settings or port.
  if (!interpreter_) return E_FAIL;
  return interpreter_->AddMonitoringUsers(users);
}

int HypervisorImpl::RemoveMonitoringUsers(const std::vector<std::string>& users) {
  if (!interpreter_) return E_FAIL;
  return interpreter_->RemoveMonitoringUsers(users);
}

// Uses none of this object's engine or interpreter: the port selects a hypervisor at the loopback
// address, so only one on the same machine can be reached, and the result is the one Controller
// returns.
int HypervisorImpl::Stop(int port, const StopOptions& options) {
  return Controller::Stop(GetHypervisorUrl(port), options);
}

int HypervisorImpl::AddProvisioning(int port, JSON::JOStream& pools, const std::string& group) {
  return Controller::AddProvisioning(GetHypervisorUrl(port), pools, group);
}

int HypervisorImpl::AddProvisioning(int port, const HypervisorSettingsImpl& settings, const std::string& group) {
  JSON::JOStream pools;
  settings.SerializePools(pools);
  return Controller::AddProvisioning(GetHypervisorUrl(port), pools, group);
}

int HypervisorImpl::RemoveProvisioning(int port, const std::string& pool, const std::string& group) {
  return Controller::RemoveProvisioning(GetHypervisorUrl(port), pool, group);
}

int HypervisorImpl::AddMonitoringUsers(int port, const std::vector<std::string>& users) {
  return Controller::AddMonitoringUsers(GetHypervisorUrl(port), users);
}

int HypervisorImpl::RemoveMonitoringUsers(int port, const std::vector<std::string>& users) {
  return Controller::RemoveMonitoringUsers(GetHypervisorUrl(port), users);
}

// A failed set-up isn't returned from here: the implementation object exists all the same, with
// its engine stopped and the error published to the context.
Hypervisor::Hypervisor(ContextImpl& context, HypervisorSettingsImpl* settings)
    : impl_(std::make_unique<HypervisorImpl>(context, settings)) {}

}  // namespace QZ

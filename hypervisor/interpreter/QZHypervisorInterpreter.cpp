#include "hypervisor/interpreter/QZHypervisorInterpreter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"
#include "foundation/tracing/QZTraceContext.h"
#include "hypervisor/gate/QZAuthenticationGate.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorDispatch.h"
#include "hypervisor/interpreter/QZHypervisorResults.h"
#include "hypervisor/interpreter/QZMaintenance.h"
#include "hypervisor/process/QZFreeze.h"
#include "hypervisor/load/QZSimulNode.h"
#include "hypervisor/monitoring/QZHostRates.h"
#include "hypervisor/monitoring/QZHypervisorErrors.h"
#include "hypervisor/monitoring/QZMonitorNode.h"
#include "hypervisor/monitoring/QZRecorder.h"
#include "hypervisor/grid/QZHypervisorLinks.h"
#include "hypervisor/elastic/QZElasticScalability.h"
#include "hypervisor/grid/QZScalingConsensus.h"
#include "hypervisor/provisioning/QZExternalScaler.h"
#include "hypervisor/provisioning/QZProgramExecution.h"
#include "hypervisor/provisioning/QZProvisioning.h"
#include "hypervisor/provisioning/QZScaling.h"
#include "hypervisor/process/QZStopReport.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/stores/QZHostedStores.h"
#include "foundation/logging/QZLogContext.h"
#include "foundation/logging/QZLogProvider.h"
#include "loggernode/QZLogContextNodeImpl.h"
#include "loggernode/QZLoggerNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "foundation/platform/QZCpu.h"
#include "runtime/pools/QZMultiplexer.h"
#include "runtime/process/QZMachineFacts.h"
#include "runtime/results/QZResults.h"
#include "runtime/auth/QZAuthenticationClientNode.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZFileMapping.h"
#include "runtime/transport/QZInflightBound.h"
#include "runtime/transport/QZPortsRange.h"
#include "runtime/transport/QZSocketConnector.h"

namespace QZ {

namespace {

constexpr const char* kAuthenticationClientPool = "qz.local.hypervisor";
constexpr std::uint64_t kDefaultKey = (0ull << 32) | 0xFFFFFFFFull;  // hypervisor 0, id -1

// Answers nobody waits for (the loop's "infos").
class IgnoredAnswers : public Results {
 public:
  explicit IgnoredAnswers(Engine* engine) : Results(engine) {}
  ~IgnoredAnswers() override = default;
};

}  // namespace

HypervisorInterpreter::HypervisorInterpreter(ContextImpl& context, HypervisorSettingsImpl& settings, Engine& engine,
                                             ConnectorComposite& connectors)
    : context_(context),
      settings_(settings),
      engine_(engine),
      internal_(Client::Internal()),
      connectors_(connectors),
      identifier_(settings.privateIP, static_cast<unsigned>(context.GetHypervisorPort()), engine.GetUid()) {
  creationTime_ = static_cast<std::uint32_t>(getCurrentTime());
  Log::HypervisorCreation(identifier_.Stringify(), kRevision);
  settings_.AddRef();
  errors_ = std::make_unique<HypervisorErrors>();
  hostRates_ = std::make_unique<HostRates>();
  elastic_ = std::make_unique<ElasticScalability>(*this);
  poolResources_ = settings_.pools;
  for (auto& [pool, resource] : poolResources_) {
    resource.AddHypervisor(internal_);
    // A pool may be reached on another grid or started here, not both; the
    // hypervisor still starts, and says which pool to fix.
    if (settings_.GetDistantURL(pool))
      PublishError("The keys distant and launcher are mutually exclusive, fix the pool: " + pool, true);
  }

  hypervisors_.Add(identifier_, nullptr, settings_.group, settings_.vmInstanceId, settings_.vmInstanceNumber,
                   settings_.GetSimulMode() == 2);
  JSON::JOStream own;
  own.Add("uniqueName", engine_.GetUid().GetStringView());
  hypervisors_.SetHypervisor(0, internal_, JSON::JIStream(own), engine_.GetUid());
  hypervisors_.SetMonitoringUsers(settings_.GetMonitoringUsers());
  if (settings_.AuthenticationWithSubProcess())
    authenticationNode_ = std::make_shared<AuthenticationClientNode>(kAuthenticationClientPool, &engine_);
  gate_ = std::make_unique<AuthenticationGate>(*this);
  if (settings_.Authentication(nullptr)) inflight_ = AuthenticationGate::MakeInflightBound();
  monitor_ = std::make_unique<MonitorNode>(*this, engine_);
  if (settings_.IsLoggerEnabled()) loggerNode_ = std::make_unique<LoggerNode>(settings_.GetLoggerSettings());
  execution_ = std::make_unique<ProgramExecution>(context_, engine_, failedProcess_,
                                                  [this](const std::string& text) { PublishError(text, true); });
  execution_->SetLoggerHosted(loggerNode_ != nullptr);
  // The monitoring clients see every program the hypervisor starts.
  execution_->SetMonitor([this](const std::string& text, int code) { monitor_->Monitor(text, code); });
  if (settings_.UseBoxing()) execution_->InitBoxing(settings_, poolResources_);
  scaler_ = std::make_unique<ExternalScaler>(
      *execution_, [this](const std::string& text) { PublishError(text, true); }, settings_.testLauncherPid);
  scaling_ = std::make_unique<Scaling>(*this, *scaler_);
  consensus_ = std::make_unique<ScalingConsensus>(*this);
  links_ = std::make_unique<HypervisorLinks>(*this);
  hypervisors_.SetExpBackoff(settings_.backOffBase);
  hypervisors_.SetMaxRepairCount(settings_.maxRepairCount);
  provisioning_ = std::make_unique<Provisioning>(*this, *scaling_, *scaler_, settings_.backOffBase);
  freeze_ = std::make_unique<Freeze>(*this);
  maintenance_ = std::make_unique<Maintenance>(*this);
}

HypervisorInterpreter::~HypervisorInterpreter() {
  simulNode_.reset();  // no more inputs from it
  elastic_.reset();    // nor from the elastic-scalability client nodes
  if (loggerNode_) {
    // The process's events stop going to the logger node before it ends.
    if (GetLogProvider() == LogProvider::HypervisorNode) LogContext::SetDefaultLogContext(nullptr);
    if (loggerNodeStarted_) {
      loggerNode_->Stop();
      getImpl(*loggerNode_)->Join();
    }
    loggerNode_.reset();
  }
  gate_.reset();  // waits for the validations under way
  if (authenticationNode_) authenticationNode_->Stop();
  authenticationNode_.reset();
  monitor_.reset();  // stops the monitor node, writes the recording when no run ended it
  errors_.reset();
  {
    std::lock_guard<std::mutex> g(graphMutex_);
    for (auto& entry : graph_) delete entry.second;
    graph_.clear();
  }
  stores_.reset();
  webSocket_.reset();
  Log::HypervisorDestruction(identifier_.Stringify());
  settings_.Release();
}

const NodeUid& HypervisorInterpreter::GetUid() const { return engine_.GetUid(); }

bool HypervisorInterpreter::IsReady() const { return !authenticationNode_ || authenticationNode_->IsReady(); }

bool HypervisorInterpreter::ByIdentifier() const {
  return settings_.ElasticScalabilityByIdentifier();
}

GraphNode* HypervisorInterpreter::FindNode(const Client& client) const {
  const auto it = graph_.find(client);
  return it == graph_.end() ? nullptr : it->second;
}

// ---- Hosted stores ----

void HypervisorInterpreter::InitializeStore(const std::string& name) {
  if (!stores_) stores_ = HostedStores::Create();
  if (!stores_->AddStore(context_, name)) return;
  Log::StoreCreation(name);
  Monitor("Store creation: " + name, 0);
}

bool HypervisorInterpreter::ReadHostedStore(const std::string& store, const std::string& key, BinaryWriter& writer) {
  return stores_ && stores_->Get(store, key, writer);
}

// ---- Listening ----

int HypervisorInterpreter::ListenOnWebSocket(int& port) {
  port = settings_.webSocketPort;
  if (webSocket_) return 1;
  const std::string range =
      port != -1 ? std::to_string(port) : (!settings_.webSocketRange.empty() ? settings_.webSocketRange : "2097");
  PortsRange ports(range);
  WebSocketConnector* connector = nullptr;
  while (!connector) {
    port = ports.GetPort();
    if (port == -1) break;
    connector = WebSocketConnector::Create(port, !settings_.certificate.empty(), settings_.onlyLocalConnection);
  }
  if (!connector) {
    PublishError("The hypervisor can't listen on these websocket ports: [" + range + "]", true);
    return E_FAIL;
  }
  webSocket_.reset(connector);
  settings_.webSocketPort = port;
  GuardListener(*connector);
  connectors_.Add(*connector);
  return 0;
}

void HypervisorInterpreter::GuardListener(SocketConnector& listener) {
  ConnectionLimits limits;
  limits.firstMessageSeconds = settings_.firstMessageTimeoutInSeconds;
  limits.perAddress = static_cast<std::size_t>(std::max(0, settings_.maxConnectionsPerAddress));
  limits.inflight = inflight_;
  listener.SetLimits(limits);
  listener.SetExempt(settings_.TrustedProxyTest());
  listener.SetNotice([this](const std::string& text) { PublishError(text, true); });
}

// ---- Errors and events ----

void HypervisorInterpreter::PublishError(const std::string& message, bool log) {
  context_.PublishError(message);
  if (log) Log::Error(message);
  if (!errors_) return;
  if (engine_.IsInsideCompute()) {
    errors_->Add(message);
  } else {
    JSON::JOStream carried;
    carried.Add("_", "publishError");
    carried.Add("message", StringView(message));
    engine_.PushInput(carried.ToMessage());
  }
}

void HypervisorInterpreter::EmitText(const Message& message) {
  for (const auto& [client, vertex] : graph_)
    if (!vertex->IsDistant()) engine_.SendText(client, message, SendOptions());
}

// ---- Graph ----

GraphNode* HypervisorInterpreter::AddGraphNode(const Client& client, GraphNode* vertex) {
  {
    std::lock_guard<std::mutex> g(graphMutex_);
    const auto [it, added] = graph_.emplace(client, vertex);
    if (!added) {
      // The client has its vertex already: that one stays, and the caller
      // goes on with it rather than with the deleted newcomer.
      delete vertex;
      return it->second;
    }
    // The stored starts of the selector keep pointing at the same vertices
    // (at the end of a batch, for all its insertions at once).
    if (!batchAnchors_) idSelector_.FixIndex(static_cast<std::size_t>(std::distance(graph_.begin(), it)), 1);
  }
  if (vertex->IsDistant()) ++distantNodes_[ClientId::GetHypervisorId(client->Get())];
  vertex->GetPoolConnections().SetQueuedTotal(&queuedTotal_);
  // A process of a pool counts for its hypervisor (internal pools do not).
  if (vertex->GetSystemInfo().HasPid() && vertex->GetPoolName().compare(0, 3, "qz.") != 0)
    hypervisors_.UpdateNbNodes(client, 1);
  return vertex;
}

void HypervisorInterpreter::BeginGraphBatch() {
  if (!batchAnchors_) batchAnchors_ = idSelector_.Anchors(graph_);
}

void HypervisorInterpreter::EndGraphBatch() {
  if (!batchAnchors_) return;
  idSelector_.Reanchor(graph_, *batchAnchors_);
  batchAnchors_.reset();
  if (batchRemoved_.empty()) return;
  const std::set<std::uint64_t> removed = std::move(batchRemoved_);
  batchRemoved_.clear();
  std::vector<GraphNode*> held;
  for (const auto& [client, other] : graph_)
    if (other->ForgetSelects(removed)) held.push_back(other);
  for (GraphNode* other : held)
    if (GetNode(other->GetClient())) UpdateAutoScalingIfNeeded(*other, false);
}

std::size_t HypervisorInterpreter::CountDistantNodes(int hypervisorIndex) const {
  const auto it = distantNodes_.find(hypervisorIndex);
  return it == distantNodes_.end() ? 0 : it->second;
}

void HypervisorInterpreter::RemovePendingConnection(const std::string& pool, std::uint64_t clientId,
                                                    const Criterion& criterion) {
  if (GraphNode* requester = GetNode(clientId)) requester->RemovePendingConnection(pool, criterion, "disconnected");
}

GraphNode* HypervisorInterpreter::GetNode(std::uint64_t clientId) const {
  for (const auto& [client, vertex] : graph_)
    if (client->IsEqual(clientId)) return vertex;
  return nullptr;
}

void HypervisorInterpreter::SerializeUniqueClientId(std::uint64_t clientId, JSON::JOStream& out) const {
  const HypervisorIdentifier owner = hypervisors_.FindByIndex(ClientId::GetHypervisorId(clientId));
  out.Add("id", ClientId::GetId(clientId));
  out.Add("hostname", StringView(owner.GetHostname()));
  out.Add("port", owner.GetPort());
}

void HypervisorInterpreter::UpdateAutoScalingIfNeeded(GraphNode& vertex, bool reduced) {
  if (!GetPoolResource(vertex.GetPoolName()) || vertex.IsDistant() || vertex.HasTimeout()) return;
  if ((vertex.WasProvisioned() || settings_.UseProcessServices()) && vertex.GetNbConnections() == 0)
    ArmIdleTimeout(vertex, reduced);
  else
    Dispatch(vertex, vertex.GetPoolName(), GetPoolResource(vertex.GetPoolName()));
}

void HypervisorInterpreter::ArmIdleTimeout(GraphNode& vertex, bool reduced) {
  const std::uint64_t id = vertex.GetClient()->Get();
  JSON::JOStream check;
  check.Add("_", "checkTimeout");
  ClientId::Serialize(check, id);
  engine_.AddDelayedEvent(id, check, vertex.SetTimeout(this, reduced), TraceContext());
}

void HypervisorInterpreter::PushDelayedEvent(const JSON::JOStream& message, double delay,
                                             const TraceContext& trace) {
  engine_.AddDelayedEvent(kDefaultKey, message, getCurrentTime() + delay, trace);
}

void HypervisorInterpreter::PushDelayedEvent(std::uint64_t key, const JSON::JOStream& message, double delay,
                                             const TraceContext& trace) {
  engine_.AddDelayedEvent(key, message, getCurrentTime() + delay, trace);
}

ResultsImpl* HypervisorInterpreter::CreateResults() { return new ResultsImpl(&engine_); }

int HypervisorInterpreter::Execute(const std::string& commandLine, const std::string& outputFile, int flags,
                                   int* pidOut) {
  return execution_->Execute(commandLine, outputFile, flags, ExecutePriority::normal, {}, nullptr, pidOut, nullptr,
                             TraceContext());
}

void HypervisorInterpreter::ProcessEnded(const JSON::JIStream& message) {
  int pid = 0, status = 0;
  if (execution_->OnProcessEnd(message, settings_.backOffBase, pid, status)) {
    maintenance_->RepairEnded();
    return;
  }
  if (pid >= 1) {
    for (const auto& [client, vertex] : graph_) {
      if (vertex->GetPid() != pid || !client->IsLocal() || !vertex->IsPreDeclared()) continue;
      // The process ended, whatever its status, without registering its
      // node: its placeholder goes, requesters waiting for it are told now
      // rather than at their time-out, and the pool backs off before it
      // starts another one for its minimum.
      vertex->RemovePid();
      provisioning_->LaunchFailed(vertex->GetPoolName());
      vertex->RemovePendingConnections(*this);
      const Client gone = client;
      ClientRemoved(gone, JSON::JIStream());
      break;
    }
    engine_.RemoveDelayedEvent("checkProcess", static_cast<std::uint64_t>(pid));
  }
  if (stopWaiting_ && (stopOptions_.Delayed() || stopOptions_.WaitProcesses()) && !context_.HasProcess()) StopNow();
}

// ---- Pool resources ----

PoolResource* HypervisorInterpreter::GetPoolResource(const std::string& name) {
  const auto it = poolResources_.find(name);
  return it == poolResources_.end() ? nullptr : &it->second;
}

PoolResource* HypervisorInterpreter::AddPoolResource(const std::string& name, const PoolResource& resource) {
  PoolResource& entry = poolResources_.emplace(name, resource).first->second;
  // A pool added at run time is boxed as those of the settings are.
  if (const auto& box = execution_->GetInternalBox()) {
    std::string error;
    entry.UseBoxing(entry.GetHardMemoryLimitInMB() == 0 && entry.GetHardMemoryLimitInMBForPool() == 0 ? "_users_"
                                                                                                       : name,
                    box, static_cast<int>(settings_.resourceFlags), error);
    if (!error.empty()) PublishError("Error initializing process boxing with pool " + name + ". The hypervisor " + error, true);
  }
  return &entry;
}

bool HypervisorInterpreter::CheckSettings(const std::vector<JSON::JIStream>& declarations) const {
  for (const JSON::JIStream& declaration : declarations) {
    const auto it = poolResources_.find(declaration.ReadStringView("poolName").ToString());
    if (it != poolResources_.end() && !it->second.IsCompatible(declaration)) return false;
  }
  return true;
}

void HypervisorInterpreter::DeclareUnknownPoolResources(const std::vector<JSON::JIStream>& declarations,
                                                        const Client& sender) {
  for (const JSON::JIStream& declaration : declarations) {
    const std::string name = declaration.ReadStringView("poolName").ToString();
    auto it = poolResources_.find(name);
    if (it == poolResources_.end()) {
      // Known only through sender: a maximum of 0 nodes keeps this
      // hypervisor from starting any process for it.
      std::string ignored;
      const AutoScalingCriterion criterion =
          AutoScalingCriterion::UnSerialize(declaration.ReadObject("criterion"), ignored);
      it = poolResources_
               .emplace(name, PoolResource(ExecuteAutoScalingOptions(), criterion, 0, 0, 0, 0, false, false, false,
                                           false, false, false, declaration.ReadBoolean("noWebSocket"),
                                           declaration.ReadBoolean("noProcessCreationForWebSocket"), 0, 0))
               .first;
    }
    it->second.AddHypervisor(sender);
    if (declaration.ReadBoolean("usage")) settings_.AddUsagePool(name);
  }
}

void HypervisorInterpreter::RemovePoolResource(const std::string& name, const Client& sender) {
  const auto it = poolResources_.find(name);
  if (it == poolResources_.end()) return;
  it->second.RemoveHypervisor(sender);
  if (!it->second.HasHypervisors()) poolResources_.erase(it);
}

void HypervisorInterpreter::CleanPoolResources(const Client& client) {
  for (auto it = poolResources_.begin(); it != poolResources_.end();) {
    it->second.RemoveHypervisor(client);
    it = it->second.HasHypervisors() ? std::next(it) : poolResources_.erase(it);
  }
}

// ---- Run ----

int HypervisorInterpreter::Run() {
  engine_.PushInput(Message("{\"_\":\"init\"}"));
  engine_.PushInput(Message("{\"_\":\"loop\"}"));
  if (settings_.pingTimeoutInSeconds > 0.0)
    engine_.AddDelayedEvent("pingNode", kDefaultKey, getCurrentTime() + settings_.pingTimeoutInSeconds,
                            TraceContext());
  engine_.Start(this, "Hypervisor");
  engine_.Execute(*this, {});
  // The recording ends with the run, before the stop is reported: whoever
  // waits for the hypervisor to stop finds the file written.
  monitor_->EndRecording();
  monitoringActive_ = false;

  const std::uint32_t seed = stopReportSeed_.load();
  if (seed != 0) {
    FileMapping segment;
    // Only a segment made as a stop report takes the report, not whatever
    // segment of this host the seed happens to name.
    if (void* buffer = segment.Open(StopReport::kPrefix, seed); buffer && segment.GetSize() >= sizeof(StopReport)) {
      auto* report = static_cast<StopReport*>(buffer);
      report->failed.exchange(failedProcess_.load() != 0 ? 1u : 0u);
      report->done.exchange(1u);
    }
  }
  if (launcherGone_) return E_ABORT;
  return static_cast<int>(stopOptions_.GetFlags());
}

void HypervisorInterpreter::Init() {
  if (Recorder::IsActive() && !monitor_->IsRunning())
    monitor_->StartRecorder(
        context_, std::make_unique<Recorder>([this](const std::string& error) { PublishError(error, true); }));
  if (loggerNode_ && !loggerNodeStarted_) {
    NodeImpl* logger = getImpl(*loggerNode_);
    loggerNodeStarted_ = logger->ExecuteAsync(context_, logger, nullptr) >= 0;
    if (!loggerNodeStarted_) {
      PublishError("The hypervisor's logger node could not start", true);
    } else if (GetLogProvider() == LogProvider::HypervisorNode) {
      // The process's own events go to the logger node, through a node of
      // this hypervisor's context that selects its pool.
      LogContext::SetDefaultLogContext(
          std::make_shared<LogContext>(std::make_unique<LogContextNodeImpl>(context_)));
    }
  }
  if (authenticationNode_) {
    authenticationNode_->Start(context_, Url());
    std::vector<std::string> command{ProgramExecution::OwnProgram(), "authentication"};
    if (settings_.UseProcessServices())
      command.insert(command.end(), {"-port", std::to_string(settings_.GetAuthenticationNodePort())});
    Execute(ProgramExecution::CommandLine(command), std::string(), 34);
  }
  if (settings_.GetSimulMode() != 0 && !simulNode_) LaunchSimul();
  elastic_->Init();
  if (settings_.HasProbes())
    Execute(ProgramExecution::CommandLine({ProgramExecution::OwnProgram(), "probes", "", settings_.GetFilePath()}),
            std::string(), 34);
}

void HypervisorInterpreter::Loop(const JSON::JIStream& message) {
  if (settings_.InQtr() && !isProcessAlive(settings_.testLauncherPid)) {
    // The launcher that watched this hypervisor is gone: stop in order, with
    // its launched processes, and let Run report the failure.
    if (!launcherGone_) {
      launcherGone_ = true;
      PublishError("The hypervisor stops: its launcher (pid=" + std::to_string(settings_.testLauncherPid) +
                       ") is gone",
                   true);
      context_.Stop(true);
      StopNow();
    }
    return;
  }
  const double now = getCurrentTime();
  const double expected = message.ReadDouble("expected");
  if (expected != 0.0 && now - expected > settings_.maxLoopDelay)
    PublishError("Hypervisor loop delayed by " + std::to_string(static_cast<long long>(now - expected)) + " seconds",
                 true);
  if (settings_.GetSimulMode() == 1) AskSimulLoad();
  RefreshHypervisors(now);
  hostRates_->Sample();
  monitoringUsersChanged_ = false;
  elastic_->Loop(now);

  // Link repair: the larger the grid, the rarer (every second loop below ten
  // hypervisors).
  if (!stopping_.load() && !frozen_.load()) {
    const std::uint32_t v = loopCounter_++;
    const auto hypervisors = static_cast<std::uint32_t>(hypervisors_.Size(std::string()));
    if (hypervisors / 10 < v) CheckAndRepairLinks();
  }
  // A link given up after its repairs is said once, as it leaves the grid.
  for (const HypervisorIdentifier& identifier : hypervisors_.ClearLinks())
    PublishError("The hypervisor gave up repairing its link to " + identifier.Stringify() + " after " +
                     std::to_string(settings_.maxRepairCount + 1) + " failed repairs",
                 true);

  // Every vertex: expire waiting requests, check its soft memory limit and
  // re-offer what waits (in slices, unless the last round still goes on).
  const bool round = reoffers_.empty();
  for (const auto& entry : graph_) {
    GraphNode* vertex = entry.second;
    vertex->CheckCriterionTimeout(now);
    vertex->CheckSoftMemoryLimit(this);
    if (round) reoffers_.push_back(entry.first);
  }
  if (round) Redispatch();
  // The pools' minimums.
  provisioning_->LaunchNodes(TraceContext());

  JSON::JOStream next;
  next.Add("_", "loop");
  next.Add("expected", now + settings_.backOffBase);
  engine_.AddDelayedEvent(kDefaultKey, next, now + settings_.backOffBase, TraceContext());
}

void HypervisorInterpreter::CheckAndRepairLinks() {
  links_->CheckAndRepairLinks();
  loopCounter_ = 0;
}

bool HypervisorInterpreter::IsRepairCommand(const std::string& commandLine) {
  return HypervisorLinks::IsRepairCommand(commandLine);
}

void HypervisorInterpreter::Redispatch() {
  // Each re-offer is one "dispatch" input: a slice pushes a bounded number
  // of them, then its continuation behind them and whatever came meanwhile.
  static constexpr std::size_t kSlice = 256;
  std::size_t budget = kSlice;
  while (!reoffers_.empty() && budget != 0) {
    GraphNode* vertex = FindNode(reoffers_.front());
    if (!vertex || !vertex->Dispatch(*this, nullptr, budget)) reoffers_.pop_front();
  }
  if (!reoffers_.empty()) engine_.PushInput(Message("{\"_\":\"redispatch\"}"));
}

void HypervisorInterpreter::RefreshHypervisors(double now) {
  const LoadInfo load = ComputeLoad();
  hypervisors_.UpdateInfo(load);
  if (hypervisors_.Size(std::string()) <= 1) return;

  JSON::JOStream infos;
  infos.Add("_", "infos");
  infos.Add("fromLoop", true);
  hypervisors_.SerializeLoadInfo(infos);
  // The links this hypervisor knows: every linked hypervisor learns the
  // whole grid, and repairs the links of it that it lacks.
  hypervisors_.SerializeKnownLinks(infos);
  if (settings_.Authentication(nullptr) && monitoringUsersChanged_) hypervisors_.SerializeMonitoringUsers(infos);
  // The answers are not awaited: a receiver that ignores them, held by the
  // multiplexer and then by the requests it sent.
  Multiplexer multiplexer(new IgnoredAnswers(&engine_));
  hypervisors_.SendText(multiplexer, engine_, infos);
  if (!settings_.InQtr()) hypervisors_.CheckHypervisors(engine_, now, *this);
}

int HypervisorInterpreter::AddMonitoringUsers(const std::vector<std::string>& users) {
  JSON::JOStream message;
  message.Add("_", "addMonitoringUsers");
  message.Add("users", users);
  hypervisors_.AddMonitoringUsers(JSON::JIStream(message));
  return 0;
}

int HypervisorInterpreter::RemoveMonitoringUsers(const std::vector<std::string>& users) {
  JSON::JOStream message;
  message.Add("_", "removeMonitoringUsers");
  message.Add("users", users);
  hypervisors_.RemoveMonitoringUsers(JSON::JIStream(message));
  return 0;
}

void HypervisorInterpreter::ChangeMonitoringUsers(const JSON::JIStream& message, bool add) {
  if (add)
    hypervisors_.AddMonitoringUsers(message);
  else
    hypervisors_.RemoveMonitoringUsers(message);
  monitoringUsersChanged_ = true;
}

void HypervisorInterpreter::PingNodes() {
  {
    std::lock_guard<std::mutex> g(graphMutex_);
    for (const auto& entry : graph_) {
      Client client = entry.first;
      client->Ping();
    }
  }
  if (settings_.pingTimeoutInSeconds > 0.0)
    engine_.AddDelayedEvent("pingNode", kDefaultKey, getCurrentTime() + settings_.pingTimeoutInSeconds,
                            TraceContext());
}

// ---- Stop ----

bool HypervisorInterpreter::CanStop(Channel* channel) {
  std::string nodes;
  if (!stopOptions_.OnlyIfNoNodes() || !HasNodes(&nodes)) return true;
  const std::string text = "Hypervisor not stopped as there is still Nodes connected to it ( " + nodes + ").";
  PublishError(text, true);
  if (channel && channel->GetStatus() == 1) channel->AnswerText(Message(("ERROR: " + text).c_str()));
  return false;
}

bool HypervisorInterpreter::Stop(const JSON::JIStream& message, const StringView& text, Channel& channel) {
  stopOptions_.SetFlags(message.ReadUint32("stopOptions"));
  stopOptions_.SetTimeout(message.ReadUint32("delayedTimeout"));
  if (!CanStop(&channel)) return false;
  // From here on the end of the last launched process may end the stop.
  stopWaiting_ = true;
  frozen_.store(true);
  Log::HypervisorFreeze("Freeze hypervisor by Stop()");
  // The local nodes hear of the stop first: the notice carries the delay
  // they are given.  The one that asked waits for its answer instead (the
  // notice would end its engine before that).
  const Message notice(text.ToString().c_str());
  const Client requester = channel.GetStatus() != 2 ? channel.GetClient() : Client();
  for (const auto& [client, vertex] : graph_)
    if (!vertex->IsDistant() && client != requester) engine_.PushOutput(client, toHeader(false, 11), notice);
  stopReportSeed_.store(message.ReadUint32("seed"));
  const std::uint32_t waitProcesses = message.ReadUint32("waitProcessesTimeout");
  if (waitProcesses != 0) {
    JSON::JOStream kill;
    kill.Add("_", "killProcesses");
    PushDelayedEvent(kill, waitProcesses, TraceContext());
  }
  if (stopOptions_.Delayed()) {
    if (!HasNodes(nullptr)) {
      StopNow();
      return true;
    }
    JSON::JOStream delayed(message);
    delayed.Add("_", "stopDelayed");
    PushDelayedEvent(delayed, StopRecheckDelay(), channel.GetTraceContext());
    JSON::JOStream timeout;
    timeout.Add("_", "stopTimeout");
    PushDelayedEvent(timeout, stopOptions_.Timeout(), channel.GetTraceContext());
    return true;
  }
  if (stopOptions_.WaitProcesses() && context_.HasProcess()) return true;
  StopNow();
  return true;
}

double HypervisorInterpreter::StopRecheckDelay() const { return settings_.InQtr() ? 1.0 : 10.0; }

void HypervisorInterpreter::StopDelayed(const JSON::JIStream& message, const TraceContext& trace) {
  if (!HasNodes(nullptr)) {
    StopNow();
    return;
  }
  PushDelayedEvent(JSON::JOStream(message), StopRecheckDelay(), trace);
}

void HypervisorInterpreter::StopTimeout() {
  // The launched processes end with the hypervisor, whatever nodes remain.
  context_.Stop(true);
  StopNow();
}

void HypervisorInterpreter::StopNow() {
  if (stopping_.exchange(true)) return;
  CancelEvent("stopDelayed");
  CancelEvent("stopTimeout");
  // No request of a local node outlives its hypervisor: each is told now
  // that it will not be served.
  for (const auto& [client, vertex] : graph_)
    if (!vertex->IsDistant()) vertex->GetPoolConnections().EndAll(*vertex, "stopped");
  JSON::JOStream timeout;
  timeout.Add("_", "timeoutForStop");
  // A linked hypervisor that never answers delays the end by this much at most.
  PushDelayedEvent(timeout, settings_.InQtr() ? 0.0 : 10.0, TraceContext());
  if (hypervisors_.Size(std::string()) > 1) {
    // The linked hypervisors learn that this one stops on purpose; the
    // engine ends once every one of them has answered.
    JSON::JOStream stop;
    stop.Add("_", "hypStop");
    identifier_.Serialize(stop);
    Multiplexer multiplexer(new HypResults(*this, &engine_));
    hypervisors_.SendText(multiplexer, engine_, stop);
    return;
  }
  // No linked hypervisor to tell: the engine ends with the next input, so
  // that the request being handled (the stop itself) is ended for its
  // sender first; stopping here would drop that end of answers.
  engine_.PushInput(timeout.ToMessage());
}

void HypervisorInterpreter::CancelEvent(const char* key) { engine_.RemoveDelayedEvent(key, kDefaultKey); }

// ---- Routing ----

int HypervisorInterpreter::OnBinary(int, const Client& client, const Binary& body, Channel&) {
  // Binary messages come only from linked hypervisors: monitor records for
  // the local subscribers, never passed on.
  if (!client->IsHypervisor()) return 1;
  monitor_->EmitBinary(body, true);
  return 0;
}

bool HypervisorInterpreter::AuthenticationCheckpointStop(const Client& client, const Binary& body, Channel& channel) {
  return gate_->CheckpointStop(client, body, channel);
}

bool HypervisorInterpreter::AuthenticationAnswer(ConnectionInfos* infos, const Client& client,
                                                 const std::string& tollbayURL, const std::string& serviceURL,
                                                 const std::string& serviceTicket, int rc) {
  return gate_->AuthenticationAnswer(infos, client, tollbayURL, serviceURL, serviceTicket, rc);
}

bool HypervisorInterpreter::StreamCredentialsIfThereAre(JSON::JOStream& out, const Client& client, bool waiting,
                                                        const std::string& pool, const JSON::JIStream& message) {
  return gate_->StreamCredentialsIfThereAre(out, client, waiting, pool, message);
}

bool HypervisorInterpreter::RetrieveServicesURLAsync(bool flag) const { return gate_->RetrieveServicesURLAsync(flag); }

int HypervisorInterpreter::OnText(int, const Client& client, const StringView& text, Channel& channel) {
  return HypervisorDispatch::Dispatch(*this, client, text, channel);
}

}  // namespace QZ

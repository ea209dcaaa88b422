#include "loggernode/QZLogContextNodeImpl.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "foundation/header/QZMessage.h"
#include "foundation/ids/QZUrl.h"
#include "foundation/logging/QZLogContext.h"
#include "foundation/platform/QZPlatform.h"
#include "loggernode/QZEventEncoder.h"
#include "loggernode/QZLoggerNode.h"
#include "runtime/context/QZContext.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/pools/QZNodePool.h"
#include "runtime/pools/QZNodePoolImpl.h"
#include "runtime/pools/QZSelectOptions.h"

namespace QZ {

namespace {

namespace fs = std::filesystem;
using Road = LoggerSinkState::Road;

constexpr int kWaitMs = 5000;
constexpr double kConnectionCheckSeconds = 5.0;
constexpr const char* kLoggerPool = "qz.local.logger";

// The node that sends the records on the URL and hypervisor roads.  Its
// name is reserved for the framework, so it is built from an implementation
// directly (the public constructors stop such nodes at once).
class LoggerNodeClient : public Node {
 public:
  LoggerNodeClient() : Node(*new NodeImpl("qz.local.loggerclient." + std::to_string(::getpid()))) {}
  ~LoggerNodeClient() override = default;
};

int32_t ownPid() { return static_cast<int32_t>(::getpid()); }

// WBS_QTR_TMP, read once per process, made canonical when set.
const std::string& qtrTmp() {
  static const std::string dir = [] {
    const char* v = std::getenv("WBS_QTR_TMP");
    if (!v || !*v) return std::string();
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(v, ec);
    return ec ? std::string(v) : p.string();
  }();
  return dir;
}

}  // namespace

std::string LogContextNodeImpl::ProcessName() {
  std::string path;
  if (!getProcessName(ownPid(), path)) return "UNKNOWN_PROCNAME";
  if (path.empty()) return std::string();
  return fs::path(path).filename().string();
}

std::string LogContextNodeImpl::EmbeddedDirectory(const std::string& directory) {
  if (!directory.empty()) return directory;
  const fs::path home = GetLogHome();
  if (!home.empty()) return home.string();
  if (!qtrTmp().empty()) return qtrTmp();
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

std::string LogContextNodeImpl::EmbeddedFileName(const std::string& procname, int64_t unixSeconds, int32_t pid) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char when[32];
  std::strftime(when, sizeof when, "%Y.%m.%d-%H.%M.%S", &utc);
  return fs::path(procname).stem().string() + "_" + when + "_" + std::to_string(pid) + ".log";
}

// ---- URL road ----

LogContextNodeImpl::LogContextNodeImpl(std::string url)
    : state_(Road::Url, url, ProcessName(), ownPid()), origin_(getHostname(true), ProcessName(), ownPid()) {
  if (url.empty()) {
    state_.LogToConsole("ERROR: Logger node URL can not be empty!");
    return;
  }
  const std::string quoted = "URL = \"" + url + "\"";
  context_ = std::make_unique<Context>(Context::noHypervisor{});
  if (!getImpl(*context_)) {
    state_.LogToConsole("ERROR: Failed to create Context for logger node client! " + quoted);
    return;
  }
  launcher_ = std::make_unique<NodesLauncher>(*context_);
  auto* client = new LoggerNodeClient();
  if (!launcher_->Launch(*client)) {  // the launcher deleted it
    state_.LogToConsole("ERROR: Failed to create logger node client! " + quoted);
    return;
  }
  node_ = client;
  prepareNodeId();
  if (node_->ConnectNode(Url(std::string_view(url)), loggerId_, ConnectOptions()) < 0) {
    state_.LogToConsole("ERROR: Failed to connect to logger node! " + quoted);
    return;
  }
  activate();
}

// ---- Embedded road ----

LogContextNodeImpl::LogContextNodeImpl(LogLevel level, const std::string& directory)
    : state_(Road::Embedded, std::string(), ProcessName(), ownPid()),
      origin_(getHostname(true), ProcessName(), ownPid()) {
  context_ = std::make_unique<Context>(Context::noHypervisor{});
  if (!getImpl(*context_)) {
    state_.LogToConsole("ERROR: Failed to create embedded logger node Context!");
    return;
  }
  launcher_ = std::make_unique<NodesLauncher>(*context_);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string path =
      (fs::path(EmbeddedDirectory(directory)) / EmbeddedFileName(origin_.Procname(), now, origin_.Pid())).string();
  state_.LogToConsole("INFO: QZ log file: " + path);

  LoggerNodeSettings settings;
  settings.connectionTypes = {true, false, false, false};
  settings.shmSeed = 0;
  settings.socketRange = "0";
  settings.webSocketRange = "0";
  settings.onlyLocal = true;
  settings.logLevel = level;
  settings.flushFrequency = 0;
  settings.bufferSize = 16000;
  settings.events = {
      {path, {"rnwv_qz", "rnwv_kvx", "rnwv_kvx_queuing", "rnwv_zivud", "rnwv_users", "rnwv_kvx_graph"}}};
  auto* logger = new LoggerNode(settings);
  if (!launcher_->Launch(*logger)) {  // the launcher deleted it
    state_.LogToConsole("ERROR: Failed to create embedded logger node!");
    return;
  }
  node_ = logger;
  prepareNodeId();
  if (getImpl(*node_)->SelectMyself(loggerId_, SelectOptions()) < 0) {
    state_.LogToConsole("ERROR: Embedded logger node failed to connect to itself!");
    return;
  }
  // The handle on the node itself is a new one, connected from the start:
  // it never reports that change, and watches for its end from now on.
  prepareNodeId();
  if (loggerId_.GetStatus() == 1) state_.OnConnected();
  activate();
}

// ---- Hypervisor roads ----

LogContextNodeImpl::LogContextNodeImpl(ContextImpl& context)
    : state_(Road::Hypervisor, context.GetHypervisorUrl(), ProcessName(), ownPid()),
      origin_(getHostname(true), ProcessName(), ownPid()) {
  auto* client = new LoggerNodeClient();
  NodeImpl* impl = getImpl(*client);
  if (impl->ExecuteAsync(context, impl, nullptr) < 0) {
    state_.LogToConsole("ERROR: Failed to launch logger node client! Hypervisor URL = \"" + state_.Url() + "\"");
    deleteNode(*client);
    return;
  }
  node_ = client;
  if (!selectLoggerNode()) return;
  activate();
}

LogContextNodeImpl::LogContextNodeImpl(std::shared_ptr<ContextImpl> context)
    : state_(Road::SharedContext, std::string(), ProcessName(), ownPid()),
      origin_(getHostname(true), ProcessName(), ownPid()) {
  if (!context) {
    state_.LogToConsole("ERROR: Logger node Context can not be nullptr!");
    return;
  }
  state_.SetUrl(context->GetHypervisorUrl());
  const std::string quoted = "Hypervisor URL = \"" + state_.Url() + "\"";
  context_ = std::make_unique<Context>(std::move(context));
  if (!getImpl(*context_)) {
    state_.LogToConsole("ERROR: Failed to create Context for logger node client! " + quoted);
    return;
  }
  launcher_ = std::make_unique<NodesLauncher>(*context_);
  auto* client = new LoggerNodeClient();
  if (!launcher_->Launch(*client)) {
    state_.LogToConsole("ERROR: Failed to create logger node client! " + quoted);
    return;
  }
  node_ = client;
  if (!selectLoggerNode()) return;
  activate();
}

bool LogContextNodeImpl::selectLoggerNode() {
  prepareNodeId();
  NodePool pool;
  if (getImpl(*node_)->Connect(kLoggerPool, pool) < 0 || pool.Select(loggerId_, SelectOptions()) < 0) {
    state_.LogToConsole("ERROR: Failed to connect to logger node! Hypervisor URL = \"" + state_.Url() + "\"");
    return false;
  }
  return true;
}

// ---- Connection state ----

void LogContextNodeImpl::prepareNodeId() {
  loggerId_.OnStatusChange([this](const NodeId& id, const StringView&) {
    switch (id.GetStatus()) {
      case 1: state_.OnConnected(); break;
      case 2: state_.OnClosed(GetLogProvider()); break;
      default: break;
    }
  });
}

void LogContextNodeImpl::checkConnection() {
  std::lock_guard<std::mutex> lock(state_.Mutex());
  state_.CheckConnectionLocked();
}

void LogContextNodeImpl::pushCheckConnection() {
  // Under the mutex, so that a check running at once finds its id set.
  std::lock_guard<std::mutex> lock(state_.Mutex());
  state_.SetCheckId(node_->PushDelayedCallback([this] { checkConnection(); }, kConnectionCheckSeconds));
}

void LogContextNodeImpl::activate() {
  EventEncoder::InstallAll(*this, this);
  pushCheckConnection();
  state_.Activate();
}

// ---- Sending ----

void LogContextNodeImpl::SendRecord(Binary&& record) { node_->SendBinary(loggerId_, record, SendOptions()); }

void LogContextNodeImpl::Flush() {
  if (!state_.IsActive()) return;
  if (node_->SendBinaryAndWaitWithTimeout(loggerId_, Binary(), kWaitMs) == E_ABORT)
    state_.LogToConsole("ERROR: Failed to flush logger node messages: Connection timed out!");
}

void LogContextNodeImpl::Sync() {
  if (!state_.IsActive()) return;
  if (node_->SendTextAndWaitWithTimeout(loggerId_, Message(""), kWaitMs) == E_ABORT)
    state_.LogToConsole("ERROR: Failed to sync logger node messages: Connection timed out!");
}

// ---- Destruction ----

LogContextNodeImpl::~LogContextNodeImpl() {
  if (node_) {
    // Also at process exit (the process-wide context invalidates its sink
    // then): the events already sent are on their way or queued on a
    // connection still being made, and reach the logger node unless it
    // cannot be reached, at most 5 s for the connection and 5 s for the
    // flush.
    if (!state_.IsConnected() && state_.CheckId() != 0 && !state_.WaitForStatus(kWaitMs))
      state_.LogToConsole("ERROR: Timed out waiting for logger node connection!");
    {
      std::lock_guard<std::mutex> lock(state_.Mutex());
      if (const uint64_t id = state_.CheckId()) {
        node_->ClearDelayedCallback(id);
        state_.CheckConnectionLocked();
      }
    }
    if (state_.IsConnected()) Flush();
    state_.Deactivate();
    node_->Stop();
    if (!launcher_) {
      // Started without launcher (the hypervisor road): ours to end.
      getImpl(*node_)->Join();
      loggerId_ = NodeId();
      deleteNode(*node_);
      node_ = nullptr;
    }
  }
  if (launcher_) launcher_->WaitAll();
  loggerId_ = NodeId();
  launcher_.reset();  // deletes its nodes
  node_ = nullptr;
  context_.reset();
}

// ---- Registration with the process-wide log context ----

namespace {

std::unique_ptr<LogContextImpl> sinkForUrl(std::string url) {
  return std::make_unique<LogContextNodeImpl>(std::move(url));
}

std::unique_ptr<LogContextImpl> sinkEmbedded(LogLevel level, const std::string& directory) {
  return std::make_unique<LogContextNodeImpl>(level, directory);
}

// Runs when this object is linked, before main: every program linking the
// logger-node layer gets providers 3 and 4.  The layer's CMake file makes the
// linker pull this object in through qzLoggerNodeSinksLinked.
const bool g_registered = [] {
  RegisterLoggerNodeSinks(&sinkForUrl, &sinkEmbedded);
  return true;
}();

}  // namespace

}  // namespace QZ

// Referenced by the linker (-u) so that the registration above is never dropped.
extern "C" int qzLoggerNodeSinksLinked() { return QZ::g_registered ? 1 : 0; }

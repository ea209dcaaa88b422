// Waiting selection requests: how a request comes to wait or is refused,
// how a new or freed vertex serves the waiting requests oldest first, and
// how requests travel between linked hypervisors ("dispatch",
// "checkDispatch", "answerAutoScalingError") without going round forever.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/platform/QZClock.h"
#include "foundation/tracing/QZSelectTrace.h"
#include "foundation/tracing/QZTraceContext.h"
#include "hypervisor/graph/QZEstimatedMemory.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/provisioning/QZScaling.h"
#include "hypervisor/provisioning/QZPoolResource.h"
#include "hypervisor/selection/QZOverloadStatus.h"
#include "hypervisor/selection/QZProcessCreation.h"
#include "hypervisor/selection/QZVisitedHypervisors.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZClient.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZMultiplexer.h"
#include "runtime/results/QZResults.h"

namespace QZ {

namespace {

constexpr double kDispatchRetryDelay = 0.5;  // seconds before a failed forward is tried again here
// How long a forward of a request without time-out is tried again.
constexpr double kUntimedRetrySeconds = 60.0;
// The deadline of a forward's retries, carried by the retry that this
// hypervisor pushes to itself (never sent to another hypervisor).
constexpr const char* kRetryUntil = "retryUntil";

// The answer of a linked hypervisor to a forwarded request.  When no
// success came back, the request is tried again here after a short delay:
// a target that never answered (its link went) is excluded and this
// hypervisor's visit is not counted.  A request is tried again only within
// its own time-out and while it still waits here when it is one of this
// hypervisor's; a request handed back to its own hypervisor that does not
// know it (any more) ends there.  Runs on the compute thread.
class DispatchResults : public Results {
 public:
  struct Retry {
    double until = 0.0;       // framework clock: no retry from then on
    bool handBack = false;    // the target is the requester's own hypervisor
    bool held = false;        // an own requester held the request when it was sent
    std::string pool;
    int uniqueId = 0;
  };

  DispatchResults(HypervisorInterpreter& interpreter, const JSON::JOStream& sent, HypervisorIdentifier target,
                  Retry retry, const TraceContext& trace)
      : Results(interpreter.CreateResults()),
        interpreter_(interpreter),
        sent_(sent),
        target_(std::move(target)),
        retry_(std::move(retry)),
        trace_(trace) {}

  int OnText(const StringView& text, Channel&) override {
    const std::string answer = text.ToString();
    if (answer == "dispatchSuccess")
      state_ = kSuccess;
    else if (answer == "dispatchUnknown")
      state_ = kUnknown;
    return 0;
  }
  int Join() override {
    if (state_ == kSuccess) return 0;
    if (state_ == kUnknown && retry_.handBack) return 0;  // refused by the request's own hypervisor
    if (getCurrentTime() >= retry_.until) return 0;         // the request's time is up
    const JSON::JIStream sent(sent_);
    const std::uint64_t origin = interpreter_.UnserializeUniqueClientId(sent.ReadObject("origin"));
    if (retry_.held) {
      // An own request that was served, refused or expired meanwhile.
      const GraphNode* requester = interpreter_.GetNode(origin);
      if (!requester || !requester->GetPoolConnections().Holds(retry_.pool, retry_.uniqueId)) return 0;
    }
    VisitedHypervisors visited(sent);
    if (state_ == kNoAnswer) {
      visited.DecrementCount(interpreter_.GetIdentifier());
      visited.SetExclude(target_, true);
    }
    JSON::JOStream retry(sent_);
    retry.Delete("distantId");
    retry.Add(kRetryUntil, retry_.until);
    visited.Serialize(retry);
    interpreter_.PushDelayedEvent(origin, retry, kDispatchRetryDelay, trace_);
    return 0;
  }

 protected:
  ~DispatchResults() override = default;

 private:
  enum State { kNoAnswer = 0, kSuccess = 1, kUnknown = 2 };
  HypervisorInterpreter& interpreter_;
  JSON::JOStream sent_;
  HypervisorIdentifier target_;
  Retry retry_;
  TraceContext trace_;
  State state_ = kNoAnswer;
};

// Sets the pool's check-dispatch flag again once every linked hypervisor
// answered or went away, so that one "checkDispatch" per pool is under way.
class CheckDispatchResults : public Results {
 public:
  CheckDispatchResults(HypervisorInterpreter& interpreter, std::string pool)
      : Results(interpreter.CreateResults()), interpreter_(interpreter), pool_(std::move(pool)) {}

  int OnText(const StringView&, Channel&) override { return 0; }
  int Join() override {
    if (PoolResource* resource = interpreter_.GetPoolResource(pool_)) resource->SetCheckDispatch(true);
    return 0;
  }

 protected:
  ~CheckDispatchResults() override = default;

 private:
  HypervisorInterpreter& interpreter_;
  std::string pool_;
};

}  // namespace

// ---- Waiting or refused ----

int HypervisorInterpreter::PendingSelect(GraphNode& requester, const std::string& pool, const Criterion& criterion,
                                         bool askScaler, const std::shared_ptr<SelectTrace>& trace) {
  if (!requester.QueueCriterion(pool, criterion)) return 1;
  PoolResource* resource = GetPoolResource(pool);
  const bool processAllowed = ProcessCreation::CanCreateProcess(requester, criterion, resource);
  const int timeout = Constraint::Timeout(criterion);
  const bool canQueue = Constraint::CanQueue(criterion);

  // A request with a time-out of 0 does not wait: it counts as not
  // queueable, so that it is not reported as a full grid.
  const std::int64_t limit = settings_.maxQueueSize;
  // Every waiting request of the graph counts, whatever its pool.
  const std::int64_t count = canQueue && processAllowed && timeout != 0 ? queuedTotal_ : limit + 1;
  if (count > limit) {
    const char* reason = !processAllowed                  ? "no process creation"
                         : canQueue && timeout != 0 ? "grid full"
                                                            : "no queueing";
    const TraceContext context = trace ? trace->GetTraceContext() : TraceContext();
    Log::SelectRefused(context, pool, requester.GetUniqueName(criterion, nullptr), identifier_.Stringify(), reason);
    requester.RemovePendingConnection(pool, criterion, reason);
    // Said only of a full grid, not of a request that would not wait.
    if (processAllowed && canQueue && timeout != 0 && resource)
      PublishError("Impossible to spawn a new process for the pool " + pool + ", the grid is full.", true);
    return E_ABORT;
  }
  if (askScaler) {
    // The waiting requests per pool are what the pool's scaler is told.
    pendingPerPool_.clear();
    for (const auto& entry : graph_) entry.second->NbPendingConnections(&pendingPerPool_);
    scaling_->ScaleOutForPending(pool);
  }
  return 0;
}

// ---- Served by a new or freed vertex ----

void HypervisorInterpreter::ResolvePending(GraphNode& vertex) {
  std::vector<Pending> exact, settable;
  for (const auto& entry : graph_) entry.second->CollectPending(vertex, exact, settable);
  const auto oldestFirst = [](const Pending& a, const Pending& b) { return a.time < b.time; };

  std::stable_sort(exact.begin(), exact.end(), oldestFirst);
  for (const Pending& pending : exact)
    if (pending.requester->GetIdAndConnectWithIfNeeded(vertex, &pending.uniqueId, true)) ClearIdleTimeout(vertex);

  if (settable.empty() || !vertex.CanSetIdentifier()) return;
  std::stable_sort(settable.begin(), settable.end(), oldestFirst);
  settable.front().requester->Dispatch(*this, &vertex.GetPoolName());
}

void HypervisorInterpreter::Dispatch(GraphNode& vertex, const std::string& pool, PoolResource* resource) {
  ResolvePending(vertex);
  if (!resource || !resource->CheckDispatch() || !vertex.IsAvailable()) return;
  resource->SetCheckDispatch(false);
  JSON::JOStream check;
  check.Add("_", "checkDispatch");
  check.Add("pool", StringView(pool));
  Multiplexer multiplexer(new CheckDispatchResults(*this, pool));
  hypervisors_.SendText(multiplexer, engine_, check);
  // Nothing sent: the receiver ends without a join, so the flag is set here.
  if (!getImpl(*multiplexer.GetResults())->IsSent()) resource->SetCheckDispatch(true);
}

void HypervisorInterpreter::CheckDispatch(const JSON::JIStream& message) {
  const std::string pool = message.ReadStringView("pool").ToString();
  for (const auto& entry : graph_) entry.second->Dispatch(*this, &pool);
}

// ---- Between hypervisors ----

void HypervisorInterpreter::SendDispatch(int index, const JSON::JOStream& message, const VisitedHypervisors& visited,
                                         const TraceContext& trace) {
  const HypervisorIdentifier target = hypervisors_.FindByIndex(index);
  JSON::JOStream sent(message);
  sent.Add("_", "dispatch");
  sent.Delete(kRetryUntil);
  visited.Serialize(sent);
  const Client link = hypervisors_.Find(target);
  if (!link->IsValid()) return;  // no way to the target: the request is dropped
  const JSON::JIStream request(message);
  const Criterion criterion = Constraint::UnSerialize(request);
  DispatchResults::Retry retry;
  retry.pool = request.ReadStringView("pool").ToString();
  retry.uniqueId = Constraint::UniqueId(criterion);
  // Retried within the request's own time-out only: the deadline is set at
  // the first forward here and kept by the retries.
  const int timeout = Constraint::Timeout(criterion);
  const double now = getCurrentTime();
  retry.until = now + (timeout > 0 ? timeout : timeout == 0 ? 0.0 : kUntimedRetrySeconds);
  if (request.Exist(kRetryUntil)) retry.until = std::min(retry.until, request.ReadDouble(kRetryUntil));
  if (GraphNode* requester = GetNode(request.ReadObject("origin"))) {
    if (!requester->IsDistant()) {
      // A request of an own node remembers where it went, so that only that
      // link may answer for it or hand it back.
      PoolConnections& waiting = requester->GetPoolConnections();
      retry.held = waiting.Holds(retry.pool, retry.uniqueId);
      waiting.Forwarded(retry.pool, retry.uniqueId, ClientId::GetHypervisorId(link->Get()));
    } else {
      retry.handBack = requester->GetClient()->IsFromHypervisor(link);
    }
  }
  Multiplexer multiplexer(new DispatchResults(*this, sent, target, std::move(retry), trace));
  multiplexer.SendText(NodeId(engine_, link), sent.ToMessage(), SendOptions(-1, Interruption::none, trace));
}

void HypervisorInterpreter::SendToHypervisor(const char* key, const JSON::JIStream& message,
                                             const JSON::JOStream& out, const TraceContext& trace) {
  const JSON::JIStream where = message.ReadObject(key);
  const std::string host = where.ReadStringView("hostname").ToString();
  const unsigned port = where.ReadUint32("port");
  if (port == identifier_.GetPort() && host == identifier_.GetHostname()) {
    engine_.PushInput(out.ToMessage());
    return;
  }
  const Client link = hypervisors_.Find(hypervisors_.FindByIndex(hypervisors_.FindIndex(host, port)));
  if (link->IsValid()) engine_.SendText(link, out.ToMessage(), SendOptions(-1, Interruption::none, trace));
}

bool HypervisorInterpreter::WasForwardedTo(const GraphNode& requester, const JSON::JIStream& request,
                                           const Client& link) const {
  if (!link->IsHypervisor() || requester.IsDistant()) return false;
  return requester.GetPoolConnections().WasForwardedTo(request.ReadStringView("pool").ToString(),
                                                       Constraint::UniqueId(Constraint::UnSerialize(request)),
                                                       ClientId::GetHypervisorId(link->Get()));
}

void HypervisorInterpreter::AnswerAutoScalingError(const JSON::JIStream& message, const TraceContext&) {
  GraphNode* requester = GetNode(message.ReadObject("origin"));
  if (!requester) return;
  const std::string pool = message.ReadStringView("pool").ToString();
  const Criterion criterion = Constraint::UnSerialize(message);
  PendingSelect(*requester, pool, criterion, false, requester->GetSelectTrace(pool, criterion));
}

// ---- Load checks ----

bool HypervisorInterpreter::CheckEstimatedLocalHypervisorLoad(const PoolResource* resource,
                                                              const EstimatedMemory& estimate,
                                                              OverloadStatus& status) {
  if (resource && (!resource->GetStrategy().IsV2Strategy() || resource->HasIgnoreOverload())) return true;
  const HypervisorInfo& own = hypervisors_.FindInfo(identifier_);
  const double ram = own.load.GetRamPercent(estimate.memory);
  const int extraGpu = static_cast<int>(std::min<std::uint32_t>(estimate.gpuMemory, 0x7FFFFFFF));
  const double gpu = own.GetGpuPercent(extraGpu);
  status = settings_.category.CheckOverloadStatus(own.load.cpuLoad, ram, gpu, own.load.hasNodes);
  return !status.IsOverloaded();
}

bool HypervisorInterpreter::CheckEstimatedMemoryOverride(const GraphNode* candidate, const PoolResource* resource,
                                                         const Criterion& criterion, OverloadStatus& status) {
  if (!candidate) return true;
  const EstimatedMemory asked = EstimatedMemory::From(nullptr, &criterion);
  if (!asked.IsSet()) return true;
  hypervisors_.UpdateInfo(ComputeLoad());
  const EstimatedMemory current = candidate->GetEstimatedMemory();
  EstimatedMemory extra;
  extra.memory = asked.memory > current.memory ? asked.memory - current.memory : 0;
  extra.gpuMemory = asked.gpuMemory > current.gpuMemory ? asked.gpuMemory - current.gpuMemory : 0;
  return CheckEstimatedLocalHypervisorLoad(resource, extra, status);
}

}  // namespace QZ

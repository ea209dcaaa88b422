/*
 * Keeps one connection to the service's node and turns its texts into history entries, errors,
 * engine inputs and answers to the operator. DoConnect selects a node, and OnStatusChange forgets
 * it once it closes, so that a later DoConnect can select again. Texts enter at OnText on node
 * threads and operator actions at ElasticScalability; a status request leaves its channel in
 * pending_, and ElasticScalabilityAnswer replies on it later. The state is split over four
 * mutexes. operationMutex_ is never held together with another one, so code that holds it must not
 * call a method that locks.
 */
#include "hypervisor/elastic/QZClientToElasticScalabilityNode.h"

#include "foundation/QZResult.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZNodePool.h"

namespace QZ {

namespace {

// Part of an error's text that marks a failed start. AddError uses it to fail the newest history
// entry and ElasticScalabilityAnswer to choose the error type, so both must search for the same
// words.
constexpr const char* kFailedStart = "Java return code is";

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

// lastRefresh_ begins at the current time, so the first load report waits a full period unless a
// start after a stop sets it back to 0.
ClientToElasticScalabilityNode::ClientToElasticScalabilityNode(NodeImpl& node, Engine& engine)
    : Node(node), engine_(engine), lastRefresh_(getCurrentTime()) {
  // The hypervisor may release its engine before this node's threads end.
  engine_.AddRef();
}

ClientToElasticScalabilityNode::~ClientToElasticScalabilityNode() {
  {
    // A DoConnect or OnStatusChange already running finishes first, and a later one sees stopping_
    // and returns. The lock must be free again before Join, because a node thread inside
    // OnStatusChange waits for it.
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    stopping_ = true;
  }
  {
    // The pools may still drop the connection while the node ends: nothing
    // may call back into this object then.
    std::lock_guard<std::mutex> g(nodeMutex_);
    service_.UnregisterOnStatusChange();
  }
  NodeImpl* impl = getImpl(*this);
  // The threads must have ended before the members they use are destroyed. The engine reference
  // goes last, since OnText pushes inputs to engine_ from those threads.
  impl->Stop();
  impl->Join();
  engine_.Release();
}

// ---- The service connection ----

void ClientToElasticScalabilityNode::DoConnect(const std::string& suffix, bool byIdentifier) {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  if (stopping_ || IsStopped()) return;
  std::lock_guard<std::mutex> g(nodeMutex_);
  // Only a pending selection is left alone. A call made while connected selects anew and replaces
  // service_; events of the replaced handle are then ignored by OnStatusChange.
  if (selected_ && service_.GetStatus() == 0) return;  // a selection is under way
  connectLocked(kPoolPrefix + suffix, byIdentifier, suffix);
}

// The caller holds nodeMutex_. For the suffix "_from0" by identifier, the pool is
// "rw_elasticscalability_from0" and the criterion asks for the identifier "_from0". On failure the
// error is published and service_ and selected_ keep their former values.
void ClientToElasticScalabilityNode::connectLocked(const std::string& pool, bool byIdentifier,
                                                   const std::string& suffix) {
  NodeImpl& impl = *getImpl(*this);
  NodePool nodes;
  NodeId fresh;
  // The handler is set on a fresh handle: the selection's handle inherits it.
  fresh.OnStatusChange([this](const NodeId& id, const StringView&) { OnStatusChange(id, id.GetStatus()); });
  Criterion criterion = byIdentifier ? Criterion::Identifier(suffix.c_str()) : Criterion::OnlyMyHypervisor();
  criterion.WithTimeout(kSelectTimeoutSeconds);
  if (impl.Connect(pool.c_str(), nodes) < 0 || nodes.Select(fresh, criterion) < 0) {
    impl.PublishError("unable to select a node of the pool " + pool);
    return;
  }
  service_ = fresh;
  selected_ = true;
}

// Only a close (2) changes anything here. The other statuses need no bookkeeping, because
// IsConnected and IsPending read the status from service_ itself.
void ClientToElasticScalabilityNode::OnStatusChange(const NodeId& id, int status) {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  if (stopping_) return;
  std::lock_guard<std::mutex> g(nodeMutex_);
  if (getImpl(id) != getImpl(service_)) return;  // an earlier selection
  if (status == 2) {
    service_.UnregisterOnStatusChange();
    service_ = NodeId();
    selected_ = false;
  }
}

void ClientToElasticScalabilityNode::Close() {
  // Works on a copy, so nodeMutex_ is free during the close; OnStatusChange needs that mutex to
  // clear the selection, which is not done here.
  NodeId id = service();
  if (id.GetStatus() != 2) id.Close();
}

NodeId ClientToElasticScalabilityNode::service() const {
  std::lock_guard<std::mutex> g(nodeMutex_);
  return service_;
}

// The test and the new lastRefresh_ share one lock, so a due report is granted once, and it is
// used up even if the caller then sends nothing. With lastRefresh_ 100 and period 5, now 105 gives
// false, while 105.1 gives true and becomes the new lastRefresh_.
bool ClientToElasticScalabilityNode::Refresh(double now, double period) {
  std::lock_guard<std::mutex> g(operationMutex_);
  if (!lastOperation_.IsRunning()) return false;
  if (now - lastRefresh_ <= period) return false;
  lastRefresh_ = now;
  return true;
}

bool ClientToElasticScalabilityNode::IsRunning() const {
  std::lock_guard<std::mutex> g(operationMutex_);
  return lastOperation_.IsRunning();
}

int ClientToElasticScalabilityNode::Send(const Message& message) {
  // The status is tested on the same copy that is sent on, so a selection replaced in between
  // cannot mix two nodes. Callers take a negative result as a failure.
  const NodeId id = service();
  if (IsStopped() || id.GetStatus() != 1) return E_FAIL;
  return SendText(id, message);
}

bool ClientToElasticScalabilityNode::IsConnected() const {
  std::lock_guard<std::mutex> g(nodeMutex_);
  return selected_ && service_.GetStatus() == 1;
}

bool ClientToElasticScalabilityNode::IsPending() const {
  std::lock_guard<std::mutex> g(nodeMutex_);
  return selected_ && service_.GetStatus() == 0;
}

// Not the opposite of IsConnected: a pending selection is neither. Before the first selection,
// selected_ alone makes this true, whatever the empty handle reports.
bool ClientToElasticScalabilityNode::IsDisconnected() const {
  std::lock_guard<std::mutex> g(nodeMutex_);
  return !selected_ || service_.GetStatus() == 2;
}

// ---- Messages of the service ----

int ClientToElasticScalabilityNode::OnText(const StringView& text, Channel&) {
  // Text that does not parse and unknown keys are ignored, and the result is S_OK in every case.
  JSON::JIStream message;
  if (!message.ParseView(text, true)) return S_OK;
  const StringView key = message.ReadStringView("_");
  if (key == StringView("elasticScalabilityAnswer")) {
    // The service has replied, so ok is true and only responsive decides the status. The location
    // is read only when ok is false.
    ElasticScalabilityAnswer(message.ReadBoolean("responsive"), true, message.ReadBoolean("expBackoff"),
                             ScalabilityLocation::local);
  } else if (key == StringView("requestScalability")) {
    // Opens a history entry with the request's data; the response time and result come with a
    // later "infoScalability".
    HistoryScalability entry;
    entry.requestTime = message.ReadDouble("requestTime");
    entry.diff = message.ReadInt32("diff");
    entry.vmInstanceId = message.ReadStringView("vmInstanceId").ToString();
    AddHistory(entry);
  } else if (key == StringView("infoScalability")) {
    // The response is not matched to a particular request: it completes whichever entry is newest.
    UpdateLastHistory(message.ReadDouble("responseTime"), ResultScalability::succeeded, std::string());
  } else if (key == StringView("freezeHypervisor") || key == StringView("publishError")) {
    if (key == StringView("publishError") && message.ReadBoolean("fromZEVuzuvivUzavarezozo"))
      AddError(message.ReadStringView("message").ToString());
    // Both kinds go to the engine with their text unchanged; for "publishError" the flag decides
    // only whether the error is also recorded here.
    engine_.PushInput(Message(text));
  }
  return S_OK;
}

// ---- Actions of the operator ----

void ClientToElasticScalabilityNode::answer(const Channel& channel, const JSON::JOStream& json) const {
  if (channel.GetStatus() == 1) channel.AnswerText(json.ToMessage());
}

void ClientToElasticScalabilityNode::KeepAnswerChannel(const Channel& channel) {
  std::lock_guard<std::mutex> g(operationMutex_);
  if (hasPending_) return;
  pending_ = channel;
  hasPending_ = true;
}

Channel ClientToElasticScalabilityNode::TakeAnswerChannel() {
  // Reading and emptying under one lock lets a single answer use the channel; a second taker gets
  // an empty one.
  std::lock_guard<std::mutex> g(operationMutex_);
  Channel taken = pending_;
  pending_ = Channel();
  hasPending_ = false;
  return taken;
}

// Runs one action and answers on channel, except that a "-status" may be answered later by the
// service. An action other than the three sends nothing.
void ClientToElasticScalabilityNode::ElasticScalability(const std::string& action, int count, const Channel& channel,
                                                        ScalabilityLocation location, const std::string& origin) {
  bool stopped;
  {
    std::lock_guard<std::mutex> g(operationMutex_);
    count_ = count;
    // Reflects the last recorded operation, not the action passed in. OnElasticScalability records
    // the action first, so a start coming from there already counts as running.
    stopped = !lastOperation_.IsRunning();
  }
  JSON::JOStream out;
  if (action == "-start") {
    if (stopped) {
      std::lock_guard<std::mutex> g(operationMutex_);
      lastRefresh_ = 0.0;
    }
    out.Add("status", "running");
    answer(channel, out);
  } else if (action == "-stop") {
    // An empty origin, as OnDispatchAnswer passes, skips the close and only forwards the result to
    // the operator.
    if (!origin.empty()) {
      if (IsConnected())
        Close();
      else
        out.Add("message", "Can't stop. ElasticScalability is not running");
    }
    out.Add("status", "stopped");
    // A starts-with test: "dispatch_elasticScalability" matches, "elasticScalability" does not.
    // The added key and action let the asking hypervisor route the reply to OnDispatchAnswer and
    // replay the action there.
    if (origin.rfind("dispatch_", 0) == 0) {
      out.Add("_", "dispatch_elasticScalability_answer");
      out.Add("action", action.c_str());
    }
    answer(channel, out);
  } else if (action == "-status") {
    if (stopped) {
      out.Add("status", "stopped");
      out.Add("count", count);
      answer(channel, out);
      return;
    }
    {
      // The channel must be stored before the question is sent, because the service's reply
      // arrives on a node thread and may be handled before Send returns.
      std::lock_guard<std::mutex> g(operationMutex_);
      pending_ = channel;
      hasPending_ = true;
    }
    if (IsConnected()) {
      // A failed send is reported with ok true and responsive false, which gives the "Failed to
      // send" message; a missing connection passes ok false, and the location then picks the text.
      if (Send(Message("{\"_\":\"status?\"}")) < 0) ElasticScalabilityAnswer(false, true, false, location);
    } else {
      ElasticScalabilityAnswer(false, false, false, location);
    }
  }
}

void ClientToElasticScalabilityNode::ElasticScalabilityAnswer(bool responsive, bool ok, bool expBackoff,
                                                              ScalabilityLocation location) {
  JSON::JOStream out;
  int count;
  bool running;
  {
    // Copies the values and lets the lock go, since TakeAnswerChannel below locks the same mutex
    // again.
    std::lock_guard<std::mutex> g(operationMutex_);
    count = count_;
    running = lastOperation_.IsRunning();
  }
  if (!ok) {
    out.Add("status", "error");
    out.Add("count", count);
    out.Add("message", location == ScalabilityLocation::distant
                           ? "ElasticScalability process is not running here"
                           : "ElasticScalability process is not connected to its Hypervisor");
  } else if (responsive) {
    out.Add("responsive", true);
    out.Add("status", running ? "running" : "stopped");
  } else {
    out.Add("status", "error");
    out.Add("message", "Failed to send message to ElasticScalability");
  }
  {
    // The errors are written and cleared under one lock, so each is reported in one answer, and an
    // error added meanwhile waits for the next.
    std::lock_guard<std::mutex> g(errorMutex_);
    if (!errors_.IsEmpty()) {
      std::uint64_t seen = 0;
      errors_.Serialize(out, seen);
      // The errors are written a second time on their own, so that the search below sees only
      // their text and none of the other fields of out.
      JSON::JOStream listed;
      std::uint64_t none = 0;
      errors_.Serialize(listed, none);
      const std::string text = listed.ToString();
      // The first match wins: a list holding both "Too many failed attempts" and "Java return code
      // is" is reported with expBackoff.
      if (contains(text, "Terminate ZEVuzuvivUzavarezozo")) {
        out.Add("type", "KVX function unresponsive");
      } else if (contains(text, "Too many failed attempts")) {
        out.Add("type", "Service controller");
        out.Add("expBackoff", true);
      } else if (contains(text, kFailedStart)) {
        out.Add("type", "Service controller");
      } else {
        out.Add("type", "KVX function");
      }
      errors_.Clear();
    }
  }
  if (expBackoff) {
    out.Add("type", "Service controller");
    out.Add("expBackoff", true);
  }
  out.Add("count", count);
  // The channel is taken even when it can no longer be answered, so a dead one does not keep
  // KeepAnswerChannel from storing the next.
  const Channel channel = TakeAnswerChannel();
  answer(channel, out);
}

// ---- History and errors ----

void ClientToElasticScalabilityNode::AddHistory(const HistoryScalability& entry) {
  std::lock_guard<std::mutex> g(nodeMutex_);
  // Newest first, so the trimming drops the oldest: the 101st entry pushes out the first.
  history_.push_front(entry);
  while (history_.size() > kHistorySize) history_.pop_back();
}

void ClientToElasticScalabilityNode::UpdateLastHistory(double time, ResultScalability result,
                                                       const std::string& message) {
  std::lock_guard<std::mutex> g(nodeMutex_);
  if (history_.empty()) return;
  HistoryScalability& newest = history_.front();
  newest.responseTime = time;
  newest.result = result;
  newest.message = message;
}

void ClientToElasticScalabilityNode::AddError(const std::string& text) {
  std::lock_guard<std::mutex> g(errorMutex_);
  errors_.Add(text);
  // Locks nodeMutex_ while errorMutex_ is held, so code holding nodeMutex_ must not call AddError.
  // The newest entry gets the whole error text as its message.
  if (contains(text, kFailedStart)) UpdateLastHistory(getCurrentTime(), ResultScalability::failed, text);
}

std::vector<HistoryScalability> ClientToElasticScalabilityNode::GetHistory() const {
  std::lock_guard<std::mutex> g(nodeMutex_);
  return std::vector<HistoryScalability>(history_.begin(), history_.end());
}

void ClientToElasticScalabilityNode::Serialize(const char* name, JSON::JOStream& writer) const {
  std::vector<JSON::JOStream> entries;
  // GetHistory returns a copy, so no lock is held while the entries are written.
  for (const HistoryScalability& entry : GetHistory()) {
    JSON::JOStream one;
    entry.Serialize(one);
    entries.push_back(one);
  }
  writer.Add(name, entries);
  writer.Add("scalabilityStatus", IsRunning() ? "running" : "stopped");
}

// ---- The last operation ----

void ClientToElasticScalabilityNode::SetLastOperation(const std::string& action) {
  if (action != "-start" && action != "-stop") return;
  std::lock_guard<std::mutex> g(operationMutex_);
  // The state is read before and after the change: only a move from stopped to running resets
  // lastRefresh_, and a repeated start leaves the report period as it was.
  const bool wasStopped = !lastOperation_.IsRunning();
  lastOperation_.time = getCurrentTime();
  lastOperation_.action = action == "-start" ? ScalabilityOperationAction::start : ScalabilityOperationAction::stop;
  // A start ends a stop: the service hears the load at the next loop.
  if (wasStopped && lastOperation_.IsRunning()) lastRefresh_ = 0.0;
}

bool ClientToElasticScalabilityNode::UpdateLastOperation(const JSON::JIStream& message) {
  if (!message.Exist("zivudOp")) return false;
  const ScalabilityOperation received = ScalabilityOperation::UnSerialize(message.ReadObject("zivudOp"));
  if (!received.IsValid()) return false;
  std::lock_guard<std::mutex> g(operationMutex_);
  // The later time wins, and an equal time is refused, so an operation that comes back over the
  // grid is not taken twice. Holding time 120, a received 120 gives false and 121.5 is taken over.
  if (received.time <= lastOperation_.time) return false;
  const bool wasStopped = !lastOperation_.IsRunning();
  lastOperation_ = received;
  if (wasStopped && lastOperation_.IsRunning()) lastRefresh_ = 0.0;
  return true;
}

void ClientToElasticScalabilityNode::SerializeLastOperation(JSON::JOStream& writer) const {
  const ScalabilityOperation operation = GetLastOperation();
  // Without a valid operation the key is left out, which a receiver's UpdateLastOperation treats
  // as nothing to take over.
  if (!operation.IsValid()) return;
  JSON::JOStream op;
  operation.Serialize(op);
  writer.Add("zivudOp", op);
}

ScalabilityOperation ClientToElasticScalabilityNode::GetLastOperation() const {
  std::lock_guard<std::mutex> g(operationMutex_);
  return lastOperation_;
}

}  // namespace QZ

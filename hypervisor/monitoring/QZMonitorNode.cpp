/*
 * Receives traffic reports from local nodes, packs them into binary records and queues these for
 * the subscribers. A sent or received message is reported in two steps, a JSON text and then its
 * bytes, which are joined through pending_ by the reporter's id; other kinds of report are
 * complete in their text. The set of subscribers decides how long the node lives: the first one
 * starts it, and it is stopped when none is left. Stopping joins the node's threads with the mutex
 * released, because their handlers take it too.
 */
#include "hypervisor/monitoring/QZMonitorNode.h"

#include <utility>
#include <vector>

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZHeader.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/platform/QZClock.h"
#include "hypervisor/graph/QZDisconnectedNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/monitoring/QZRecorder.h"
#include "runtime/channels/QZClient.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZNodeImpl.h"

namespace QZ {

namespace {

// The header types whose messages carry an event id.
bool hasEventId(int headerType) { return headerType == 3 || headerType == 4 || headerType == 5 || headerType == 7; }

// No length is written here, so the body has to stay the last field of a record, as it is in both
// callers.
void writeBody(BinaryWriter& out, const Binary& body) {
  const BinarySlice bytes(body);
  out.WriteBytes(bytes.GetData(), bytes.GetSize());
}

}  // namespace

MonitorNode::MonitorNode(HypervisorInterpreter& hypervisor, Engine& engine) : h_(hypervisor), engine_(engine) {}

// The threads must have ended before the members are destroyed, as the handlers use them.
MonitorNode::~MonitorNode() { EndRecording(); }

bool MonitorNode::IsRunning() const {
  std::lock_guard<std::mutex> g(mutex_);
  return node_ != nullptr;
}

std::set<std::uint64_t> MonitorNode::GetSubscribers() const {
  std::lock_guard<std::mutex> g(mutex_);
  return subscribers_;
}

// The subscriber is added even when the node already runs. A false result therefore covers both a
// node that was running and one that failed to start.
bool MonitorNode::Start(ContextImpl& context, std::uint64_t subscriber) {
  std::lock_guard<std::mutex> g(mutex_);
  subscribers_.insert(subscriber);
  if (node_) return false;
  // The node's threads wait on the mutex until it is in place.
  node_ = std::make_unique<NodeImpl>(kPool);
  // Set before the threads start, since a handler may run at once and reads this pointer without
  // the mutex.
  live_.store(node_.get());
  if (node_->ExecuteAsync(context, this, nullptr) >= 0) return true;
  node_.reset();
  live_.store(nullptr);
  return false;
}

void MonitorNode::StartRecorder(ContextImpl& context, std::unique_ptr<Recorder> recorder) {
  {
    // The recorder is put in place before the start, so that the first message body can already
    // reach it.
    std::lock_guard<std::mutex> g(mutex_);
    recorder_ = std::move(recorder);
  }
  // The id -1 with hypervisor part 0 stands for the recorder. It keeps the node alive like a
  // subscriber, and EmitBinary passes over it.
  Start(context, ClientId::From(0, -1));
}

// The subscribers go first, because Stop does nothing while one is left. The recorder goes last,
// because OnBinary may use it until the threads are joined.
void MonitorNode::EndRecording() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    subscribers_.clear();
  }
  Stop();
  recorder_.reset();  // the node no longer runs: writes the file here
}

bool MonitorNode::Stop(std::uint64_t subscriber) {
  {
    // The block ends the lock before Stop takes the same mutex again; a std::mutex locked twice by
    // one thread would deadlock.
    std::lock_guard<std::mutex> g(mutex_);
    subscribers_.erase(subscriber);
  }
  return Stop();
}

bool MonitorNode::Stop(const Client& client) {
  const int link = ClientId::GetHypervisorId(client->Get());
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The erase call returns the next element, so the loop goes on after a removal. If link 3 goes
    // away, every id with hypervisor part 3 leaves and the others stay.
    for (auto it = subscribers_.begin(); it != subscribers_.end();)
      it = ClientId::GetHypervisorId(*it) == link ? subscribers_.erase(it) : std::next(it);
  }
  return Stop();
}

bool MonitorNode::Stop() {
  std::unique_ptr<NodeImpl> node;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!subscribers_.empty() || !node_) return node_ != nullptr;
    // Taking the node out under the lock makes this caller the one that ends it: another call then
    // finds none, and IsRunning is false while the threads still finish.
    node = std::move(node_);
  }
  // The node's threads may be inside this object's handlers, which take the
  // mutex: it is released while they end.
  node->Stop();
  node->Join();
  live_.store(nullptr);
  node.reset();
  // The threads have ended, so no lock is needed; texts still waiting for their bytes are dropped.
  pending_.clear();
  return false;
}

// The fields follow the order of a reported text, with code in the place of hresult and no
// uniqueId.
void MonitorNode::Monitor(const std::string& text, int code) {
  if (!IsRunning()) return;
  BinaryWriter out;
  out.WriteUint8(static_cast<std::uint8_t>(MonitorRecord::kText));
  h_.Serialize(ClientId::From(0, -2), out, nullptr);
  std::uint32_t sec = 0, usec = 0;
  getCurrentTime(sec, usec);
  out.WriteUint32(sec);
  out.WriteUint32(usec);
  out.WriteUint32(static_cast<std::uint32_t>(code));
  out.WriteString(text);
  EmitBinary(out.CreateBinary(true), false);
}

void MonitorNode::EmitBinary(const Binary& record, bool fromLink) {
  // The targets are copied under the mutex and served after its release, so the engine is not
  // called with the lock held.
  std::vector<std::pair<std::uint64_t, bool>> targets;  // client id, local subscriber
  {
    std::lock_guard<std::mutex> g(mutex_);
    // One copy is enough for a linked hypervisor, which hands it to its own subscribers.
    // Subscribers with hypervisor parts 0, 2, 2 and 3 give three targets: the local client, link 2
    // and link 3. A record that came from a link goes to local clients only, so it cannot circle
    // between hypervisors.
    std::set<int> links;
    for (std::uint64_t subscriber : subscribers_) {
      const int hypervisor = ClientId::GetHypervisorId(subscriber);
      if (hypervisor == 0)
        targets.emplace_back(subscriber, true);
      else if (!fromLink && links.insert(hypervisor).second)
        targets.emplace_back(ClientId::From(hypervisor, -2), false);
    }
  }
  for (const auto& [id, local] : targets) {
    if (ClientId::GetId(id) == -1) continue;  // the recorder
    const Client client = engine_.FindClient(id);
    // A client may have left since it subscribed. It is skipped here but stays in the set until a
    // Stop removes it.
    if (!client->IsValid() || client->IsClosed()) continue;
    engine_.PushOutput(client, local ? toHeader(true, 0, 4) : toHeader(true), record);
  }
}

void MonitorNode::WritePeer(BinaryWriter& out, std::uint64_t reporter, std::uint64_t peer) {
  DisconnectedNode left;
  h_.GetDisconnectedNodeInfos(reporter, peer, left);
  // An empty pool name means that no record of a departed peer was filled in, so the peer is
  // described from its id alone.
  h_.Serialize(peer, out, left.GetPoolName().empty() ? nullptr : &left);
}

int MonitorNode::OnText(int type, const Client& client, const StringView& text, Channel& channel) {
  // This is read instead of node_, which Stop has already emptied while the threads are finishing.
  NodeImpl* node = live_.load();
  // Control messages and clients that are not user nodes belong to the node itself; what follows
  // handles reports alone.
  if (type == 1 || !client->IsUser()) return node ? node->OnText(type, client, text, channel) : 0;
  JSON::JIStream report;
  if (!report.Parse(text, true) || report.ReadStringView("_") == StringView("setPool")) return 0;
  const int kind = report.ReadInt32("type");
  const std::uint64_t reporter = client->Get();
  if (kind == 0 || kind == 1) {
    // There is one slot per reporter, so each text must be followed by its bytes: a second text
    // sent before them replaces the first.
    pending_[reporter] = text.ToString();
    return 0;
  }
  if (kind < 2 || kind > 5) return 0;
  BinaryWriter out;
  out.WriteUint8(static_cast<std::uint8_t>(kind));
  const std::uint64_t peer = ClientId::From(report);
  switch (static_cast<MonitorRecord>(kind)) {
    case MonitorRecord::kBegin:
    case MonitorRecord::kEnd:
      WritePeer(out, reporter, peer);
      // An absent uniqueId or hresult is left out with no mark in its place, so the length of the
      // record varies.
      if (report.Exist("uniqueId")) out.WriteUint32(report.ReadUint32("uniqueId"));
      out.WriteUint32(report.ReadUint32("sec"));
      out.WriteUint32(report.ReadUint32("usec"));
      // The cast keeps the bits, so -1 is written as 0xFFFFFFFF.
      if (report.Exist("hresult")) out.WriteUint32(static_cast<std::uint32_t>(report.ReadInt32("hresult")));
      break;
    case MonitorRecord::kText:
      h_.Serialize(reporter, out, nullptr);
      if (report.Exist("uniqueId")) out.WriteUint32(report.ReadUint32("uniqueId"));
      out.WriteUint32(report.ReadUint32("sec"));
      out.WriteUint32(report.ReadUint32("usec"));
      if (report.Exist("hresult")) out.WriteUint32(static_cast<std::uint32_t>(report.ReadInt32("hresult")));
      out.WriteString(report.ReadStringView("message"));
      break;
    default:  // compressed size
      h_.Serialize(reporter, out, nullptr);
      out.WriteUint32(report.ReadUint32("uniqueId"));
      out.WriteUint32(report.ReadUint32("uniqueId"));
      out.WriteUint32(report.ReadUint32("compressedSize"));
      break;
  }
  EmitBinary(out.CreateBinary(true), false);
  return 0;
}

int MonitorNode::OnBinary(int type, const Client& client, const Binary& body, Channel& channel) {
  NodeImpl* node = live_.load();
  if (type == 1 || !client->IsUser()) return node ? node->OnBinary(type, client, body, channel) : 0;
  const std::uint64_t reporter = client->Get();
  auto it = pending_.find(reporter);
  // Bytes without a waiting text cannot be described and are dropped.
  if (it == pending_.end()) return 0;
  // The text is moved out before the erase destroys its entry; removing it at once means that it
  // serves a single body, even if the parse below fails.
  const std::string text = std::move(it->second);
  pending_.erase(it);
  JSON::JIStream report;
  if (!report.Parse(StringView(text), true)) return 0;
  // The recorder gets the report and the full body, including bytes that the record below may
  // leave out.
  if (recorder_ && report.Exist("index")) recorder_->Add(client, report, body);

  const int kind = report.ReadInt32("type");
  const int headerType = report.ReadInt32("headerType");
  BinaryWriter out;
  out.WriteUint8(static_cast<std::uint8_t>(kind == 0 ? 0 : 1));
  if (kind == 0) {
    h_.Serialize(reporter, out, nullptr);
    out.WriteUint32(report.ReadUint32("uniqueId"));
    out.WriteString(report.ReadStringView("pool"));
    out.WriteUint32(report.ReadUint32("sec"));
    out.WriteUint32(report.ReadUint32("usec"));
    out.WriteUint8(static_cast<std::uint8_t>(headerType));
    out.WriteUint8(report.ReadBoolean("isBinary") ? 1 : 0);
    if (hasEventId(headerType)) out.WriteInt32(report.ReadInt32("eventId"));
    writeBody(out, body);
  } else {
    const std::uint64_t peer = ClientId::From(report);
    const std::int32_t uniqueId = report.ReadInt32("uniqueId");
    // The first description is that of the peer the message came from, and the second, after the
    // id, is that of the reporter that received it.
    WritePeer(out, reporter, peer);
    out.WriteUint32(static_cast<std::uint32_t>(uniqueId));
    WritePeer(out, peer, reporter);
    out.WriteUint32(report.ReadUint32("sec"));
    out.WriteUint32(report.ReadUint32("usec"));
    // The size is written in any case, so it is known even when the bytes are left out below.
    out.WriteUint32(report.ReadUint32("receptionSize"));
    out.WriteUint8(static_cast<std::uint8_t>(headerType));
    out.WriteUint8(report.ReadBoolean("isBinary") ? 1 : 0);
    if (hasEventId(headerType)) out.WriteInt32(report.ReadInt32("eventId"));
    // The bytes of a received message travel once: only a message that no
    // send record of this grid carried (a negative id) brings them.
    if (uniqueId < 0) writeBody(out, body);
  }
  EmitBinary(out.CreateBinary(true), false);
  return 0;
}

bool MonitorNode::AuthenticationCheckpointStop(const Client& client, const Binary& body, Channel& channel) {
  NodeImpl* node = live_.load();
  // Without a node the answer is true.
  return node ? node->AuthenticationCheckpointStop(client, body, channel) : true;
}

void MonitorNode::IO_Loop(double now) {
  NodeImpl* node = live_.load();
  if (node) node->IO_Loop(now);
}

}  // namespace QZ

// The "graph" answers: the short description asked by local tools and the
// hypervisor information asked by monitoring clients and linked hypervisors,
// with the relay of the linked hypervisors' answers.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZCpu.h"
#include "foundation/platform/QZPlatform.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "hypervisor/elastic/QZElasticScalability.h"
#include "hypervisor/graph/QZDisconnectedNode.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/monitoring/QZHostRates.h"
#include "hypervisor/monitoring/QZMonitorNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/monitoring/QZHypervisorErrors.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZClient.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZUniqueName.h"
#include "runtime/pools/QZMultiplexer.h"
#include "runtime/results/QZResults.h"

namespace QZ {

namespace {

// A channel whose status is not 1 gets nothing and no error is raised, so callers can answer late
// without checking the channel first.
void answerText(const Channel& channel, const std::string& text) {
  if (channel.GetStatus() == 1) channel.AnswerText(Message(text.c_str()));
}

// Relays each linked hypervisor's answer to the requester as it comes, then
// this hypervisor's own answer once every linked hypervisor has answered or
// gone, so that the requester gets one answer per hypervisor of the grid.
class MonitorResults : public Results {
 public:
  MonitorResults(HypervisorInterpreter& interpreter, Channel requester, std::string own)
      : Results(interpreter.CreateResults()), requester_(std::move(requester)), own_(std::move(own)) {}

  // The linked hypervisor's text goes on unchanged. The channel passed in belongs to that answer,
  // so it is left unnamed, and requester_ is used instead.
  int OnText(const StringView& text, Channel&) override {
    answerText(requester_, text.ToString());
    return 0;
  }
  // The text sent here was built when the request came in, so its figures can be older than those
  // of the answers relayed before it.
  int Join() override {
    answerText(requester_, own_);
    return 0;
  }

 protected:
  ~MonitorResults() override = default;

 private:
  Channel requester_;  // kept open until the own answer is sent
  std::string own_;
};

// The facts of this hypervisor's process and machine, for a requester that
// selected this hypervisor.
void addProcessFacts(JSON::JOStream& out, const HypervisorSettingsImpl& settings, int pid) {
  out.Add("pid", pid);
  std::string process;
  if (getProcessName(pid, process) && !process.empty()) out.Add("process", StringView(process));
  out.Add("os", StringView(getSysname()));
  out.Add("user", StringView(getUsername()));
  out.Add("cores", static_cast<unsigned>(Cpu::GetNbCores()));
  out.Add("settingsFilePath", StringView(settings.GetFilePath()));
  // The calls below share bytes. Each field is added only when its own call succeeds, so a failed
  // reading leaves its field out instead of repeating the previous figure.
  std::uint64_t bytes = 0, total = 0;
  if (processResidentMemory(bytes)) out.Add("physicalMemUsed", bytes);
  if (getStorageSpace("/", bytes, total)) out.Add("storageSpaceLeft", bytes);
  if (hostPhysicalMemory(bytes)) out.Add("totalPhysicalMemory", bytes);
}

}  // namespace

// Describes the whole graph as this hypervisor knows it, distant vertices included, whereas
// GetHypervisorInfo lists local ones only. It changes no monitoring state.
void HypervisorInterpreter::SerializeGraph(JSON::JOStream& out, const JSON::JIStream& request) {
  out.Add("revision", kRevision);
  std::vector<JSON::JOStream> links;
  hypervisors_.FillLinks(links);
  out.Add("links", links);
  std::vector<JSON::JOStream> nodes;
  std::vector<std::string> stores;
  for (const auto& entry : graph_) entry.second->Serialize(*this, nodes, stores, true, true);
  out.Add("nodes", nodes);
  out.Add("stores", stores);
  out.Add("group", StringView(settings_.group));
  // The time of the last secret, never the secret itself.
  if (lastSecret_ != 0) out.Add("lastSecret", static_cast<unsigned long long>(lastSecret_));
  identifier_.Serialize(out);
  if (settings_.Authentication(nullptr)) hypervisors_.SerializeMonitoringUsers(out);
  if (settings_.GetSimulMode() == 2) out.Add("simulController", true);
  if (request.ReadBoolean("scalability")) elastic_->Serialize(out);
}

// More than a read: it also starts or stops the monitoring of id, so it must be given the
// requester's real id. The distant value is echoed as "id", with 0 for a requester connected
// directly to this hypervisor.
std::string HypervisorInterpreter::GetHypervisorInfo(const Client& client, int distant, std::uint64_t id,
                                                     const JSON::JIStream& request) {
  if (request.Exist("messages")) {
    monitoringActive_ = true;
    // A newly started monitor node is reported to by every local node.
    if (monitor_->Start(context_, id)) EmitText(Message("{\"_\":\"monitorMessages\"}"));
  } else {
    // A request without "messages" withdraws this id, and the result of Stop becomes the flag, as
    // in StopMonitoring.
    monitoringActive_ = monitor_->Stop(id);
  }
  // Only the presence of the key counts, whatever value it carries.
  const bool debug = request.Exist("debug");
  // The request reaches every linked hypervisor with the same "selectedId", so each compares it
  // with its own identifier, and only a match adds the process facts.
  const bool selected =
      request.Exist("selectedId") && request.ReadStringView("selectedId").ToString() == identifier_.Stringify();

  JSON::JOStream out;
  out.Add("id", distant);
  out.Add("hostname", StringView(identifier_.GetHostname()));
  out.Add("port", identifier_.GetPort());
  out.Add("revision", kRevision);
  out.Add("sec", creationTime_);
  out.Add("settingsRawFile", settings_.GetRawFile());
  if (webSocket_) out.Add("websocket", settings_.webSocketPort);
  if (lastSecret_ != 0) out.Add("lastSecret", static_cast<unsigned long long>(lastSecret_));
  if (request.ReadBoolean("cpu")) {
    Cpu cpu;
    out.Add("cpu", cpu.GetValue());
  }
  if (request.ReadBoolean("ram")) {
    std::uint32_t freeMB = 0, totalMB = 0;
    GetRam(freeMB, totalMB);
    // Free memory is capped at the total because the subtraction is unsigned and would wrap: 16000
    // total with 4000 free gives 12000, and a free reading of 17000 gives 0 instead of a huge
    // number.
    out.Add("currentMemory", totalMB - (freeMB < totalMB ? freeMB : totalMB));
    out.Add("totalMemory", totalMB);
  }
  hypervisors_.SerializeLoadInfo(out);
  hostRates_->Serialize(out, request.ReadBoolean("network"), request.ReadBoolean("disk"));
  if (request.ReadBoolean("usage")) settings_.SerializeUsage(out, 1);
  if (selected) addProcessFacts(out, settings_, getPid());
  // The subscript creates a position for an id seen for the first time. StopMonitoring erases it.
  if (request.ReadBoolean("errors") && errors_) errors_->Serialize(out, errorPositions_[id]);

  // Filled with the ids of all vertices, distant ones too, before the first call to
  // SerializeWebClients, and then shared by those calls.
  std::set<std::uint64_t> seen;
  for (const auto& entry : graph_) seen.insert(entry.first->Get());
  std::vector<JSON::JOStream> nodes;
  std::vector<std::string> stores;
  for (const auto& entry : graph_) {
    // Each linked hypervisor describes its own nodes in its own answer, so listing distant ones
    // here would show them twice to the requester.
    if (entry.second->IsDistant()) continue;
    entry.second->Serialize(*this, nodes, stores, selected, !debug);
    entry.second->SerializeWebClients(seen, nodes);
  }
  out.Add("nodes", nodes);
  out.Add("stores", stores);
  std::vector<std::string> provisioning;
  // Names come from the settings, not from poolResources_, which also gains the pools declared by
  // other hypervisors at run time.
  for (const auto& pool : settings_.pools) provisioning.push_back(pool.first);
  out.Add("provisioning", provisioning);
  out.Add("group", StringView(settings_.group));
  std::vector<JSON::JOStream> links;
  hypervisors_.FillLinks(links);
  out.Add("links", links);
  // The load fields carry the flag as the last loop saw it: the answer
  // gives it as it is now.
  out.Add("freeze", IsFrozen());
  // For a relayed request, client is the linked hypervisor and not the monitoring user, so no user
  // name is given.
  if (distant == 0 && client->GetConnectionInfos())
    out.Add("casuser", StringView(client->GetConnectionInfos()->CASUser()));
  if (settings_.Authentication(nullptr)) hypervisors_.SerializeMonitoringUsers(out);
  if (settings_.GetSimulMode() == 2) out.Add("simulController", true);
  if (request.ReadBoolean("scalability")) elastic_->Serialize(out);
  return out.ToString();
}

// Returns true at once for a client that needs no authorization, and records a successful check on
// the client. On false the client has already been removed and rejected, so the caller must stop
// handling its request.
bool HypervisorInterpreter::IsAuthorizedForMonitoring(const Client& client) {
  if (!client->NeedAuthorizedForMonitoring()) return true;
  const ConnectionInfos* record = client->GetConnectionInfos();
  // A client without a connection record is refused like an unknown user, and appears as 'NA' in
  // the error.
  if (record && hypervisors_.IsAuthorizedForMonitoring(record->CASUser())) {
    client->AuthorizeMonitoring();
    return true;
  }
  PublishError("Unauthorized monitoring access by '" + (record ? record->CASUser() : std::string("NA")) + "'",
               true);
  ClientRemoved(client, JSON::JIStream());
  client->Reject();
  return false;
}

std::uint64_t HypervisorInterpreter::GiveMonitoringClientId(const Client& client, const JSON::JIStream& message) {
  // Index 0 is this hypervisor itself, and the counter makes the id differ from those given
  // before.
  const std::uint64_t id = ClientId::From(0, IncrementClientCounter());
  client->Set(id, UniqueName::Parse(message.ReadStringView("uniqueName")), engine_.GetUid());
  JSON::JOStream stop;
  stop.Add("_", "stopMonitoring");
  engine_.PushInput(client, toHeader(false, 8), stop.ToMessage(), nullptr, nullptr);
  return id;
}

void HypervisorInterpreter::MonitoringGraph(const Client& client, const JSON::JIStream& message,
                                            Channel& channel) {
  const int distant = message.ReadInt32("distantId");
  // A nonzero "distantId" marks a request relayed by another hypervisor. The id must then be
  // rebuilt from the message, since client is only the link it came through.
  std::uint64_t id = distant != 0 ? UnserializeUniqueClientId(message) : client->Get();
  if (id == ClientId::From(0, 0)) id = GiveMonitoringClientId(client, message);
  std::string own = GetHypervisorInfo(client, distant, id, message);
  // A relayed request is answered here and not forwarded again, which keeps it from circling
  // between linked hypervisors.
  if (distant != 0) {
    answerText(channel, own);
    return;
  }
  JSON::JOStream forward(message);
  // Adds the id with this hypervisor's hostname and port, from which the receivers rebuild the
  // requester's id.
  SerializeUniqueClientId(id, forward);
  // The receiver takes a copy of own, because the text is still needed below when nothing was
  // sent.
  Multiplexer multiplexer(new MonitorResults(*this, channel, own));
  hypervisors_.SendText(multiplexer, engine_, forward);
  // No linked hypervisor took it: the receiver ends without a join.
  if (!getImpl(*multiplexer.GetResults())->IsSent()) answerText(channel, own);
}

void HypervisorInterpreter::StopMonitoring(const Client& client, const JSON::JIStream& message) {
  std::uint64_t id;
  // Without "distantId" the request comes from the client itself, so the stop is also forwarded,
  // with no receiver for the answers. A relayed stop goes no further.
  if (message.Exist("distantId")) {
    id = UnserializeUniqueClientId(message);
  } else {
    id = client->Get();
    JSON::JOStream forward(message);
    SerializeUniqueClientId(id, forward);
    hypervisors_.SendText(engine_, forward);
  }
  errorPositions_.erase(id);
  monitoringActive_ = monitor_->Stop(id);
}

void HypervisorInterpreter::Monitor(const std::string& text, int code) { monitor_->Monitor(text, code); }

// Writes the hypervisor identifier, the id and the pool name, except for id -2 of hypervisor 0,
// which has no pool name. A reader must therefore test the id before reading a third field.
void HypervisorInterpreter::Serialize(std::uint64_t clientId, BinaryWriter& writer,
                                      const DisconnectedNode* disconnected) const {
  // The id is signed: a low half of 0xFFFFFFFE reads as -2, just as 0xFFFFFFFF reads as -1.
  const int id = ClientId::GetId(clientId);
  if (id == -2 && ClientId::GetHypervisorId(clientId) == 0) {
    writer.WriteString(identifier_.Stringify());
    writer.WriteInt32(-2);
    return;
  }
  // The names come from the given record, so this path needs neither the graph nor its lock.
  if (disconnected) {
    writer.WriteString(disconnected->GetHypervisorIdentifier());
    writer.WriteInt32(id);
    writer.WriteString(disconnected->GetPoolName());
    return;
  }
  // Kept as the pool name when no vertex has this id.
  std::string pool = "A node";
  {
    // AddGraphNode inserts under the same mutex. The lock covers the search alone and is released
    // before anything is written.
    std::lock_guard<std::mutex> g(graphMutex_);
    for (const auto& [client, vertex] : graph_)
      if (client->Get() == clientId) {
        pool = vertex->GetPoolName();
        break;
      }
  }
  writer.WriteString(hypervisors_.FindByIndex(ClientId::GetHypervisorId(clientId)).Stringify());
  writer.WriteInt32(id);
  writer.WriteString(pool);
}

void HypervisorInterpreter::GetDisconnectedNodeInfos(std::uint64_t a, std::uint64_t b, DisconnectedNode& out) const {
  // Reset first, so that an unknown client or an unknown disconnected node leaves a default record
  // and not the caller's old content.
  out = DisconnectedNode();
  std::lock_guard<std::mutex> g(graphMutex_);
  for (const auto& [client, vertex] : graph_)
    if (client->Get() == a) {
      // The record is copied while the lock is held, so the caller keeps no pointer into the
      // vertex.
      if (const DisconnectedNode* found = vertex->GetDisconnectedNode(b)) out = *found;
      return;
    }
}

}  // namespace QZ

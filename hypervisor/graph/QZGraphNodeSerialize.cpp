// The JSON forms of a graph node: the full form sent to linked hypervisors
// and the monitor, and the node object of the "graph" answer.
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/process/QZMachineFacts.h"

namespace QZ {

namespace {

constexpr const char* kStorePrefix = "qz.store.";

// Empty text is left out altogether, so a reader of the JSON must take a missing key as an empty
// string. The flags and most numbers below follow the same habit with false and 0.
void addText(JSON::JOStream& out, const char* key, const std::string& value) {
  if (!value.empty()) out.Add(key, StringView(value));
}

// Accepts null, so callers can pass the result of GetConnectionInfos() unchecked.
void addRecord(JSON::JOStream& out, const ConnectionInfos* record) {
  if (!record) return;
  addText(out, "casuser", record->CASUser());
  addText(out, "host", record->Host());
}

}  // namespace

// Writes this node's own description without any clients or pending requests. ClientGraph calls it
// on other nodes, so adding a nested client list here could recurse between nodes that wait for
// each other.
void GraphNode::FullSerialize(JSON::JOStream& out) {
  out.Add("uuid", uid_.GetStringView());
  out.Add("pool", StringView(pool_));
  addText(out, "identifier", identifier_);
  if (java_) out.Add("java", true);
  if (web_) out.Add("web", true);
  out.Add("hostname", StringView(systemInfo_.GetHostname()));
  out.Add("pid", systemInfo_.HasPid() ? -1 : 0);
  out.Add("hypervisorPort", hypervisorPort_);
  if (containerized_) out.Add("containerized", true);
  if (direct_) out.Add("direct", true);
  out.Add("start", startTime_);
  addText(out, "podId", systemInfo_.GetPodId());
  addText(out, "user", systemInfo_.GetUser());
  if (ConnectionInfos* record = GetConnectionInfos()) {
    // Not a pure read: the node's tenant is stored into its connection record each time the node
    // is serialized, and an empty tenant leaves the record's own value alone.
    if (!tenant_.empty()) record->SetTenantId(tenant_);
    addRecord(out, record);
  }
  client_->Serialize(out);
}

// Appends one object to nodes, or none when the pool is internal and hidden. The short form
// carries identity, tags and pending requests; full adds times, ports, process figures, time-outs
// and clients.
void GraphNode::Serialize(HypervisorInterpreter& interpreter, std::vector<JSON::JOStream>& nodes,
                          std::vector<std::string>& stores, bool full, bool hideInternal) {
  // Done before the hiding test, so a store is reported even when its node is not. The match
  // counts at position 0 only: "qz.store.main" yields "main", while "my.qz.store.main" yields
  // nothing.
  if (pool_.rfind(kStorePrefix, 0) == 0) stores.push_back(pool_.substr(std::char_traits<char>::length(kStorePrefix)));
  if (hideInternal && isInternalPool(pool_)) return;

  JSON::JOStream out;
  out.Add("uuid", uid_.GetStringView());
  out.Add("pool", StringView(pool_));
  addText(out, "identifier", identifier_);
  out.Add("local", !client_->IsWebSocket());
  if (java_) out.Add("java", true);
  if (web_) out.Add("web", true);
  if (IsPreDeclared()) out.Add("preDeclared", true);
  if (containerized_) out.Add("containerized", true);
  if (direct_) out.Add("direct", true);
  addText(out, "casTag", casTag_);
  addText(out, "hostTag", hostTag_);
  if (systemInfo_.GetRevision() != 0) out.Add("revision", systemInfo_.GetRevision());
  addText(out, "podId", systemInfo_.GetPodId());
  addText(out, "user", systemInfo_.GetUser());
  addText(out, "tenant", tenant_);
  addRecord(out, GetConnectionInfos());
  client_->Serialize(out);
  if (endTime_ != 0) out.Add("end", endTime_);
  if (full) {
    if (provisioningTime_ != 0) out.Add("provisioning", provisioningTime_);
    if (startTime_ != 0) out.Add("start", startTime_);
    if (shmSeed_ != 0) out.Add("shm", shmSeed_);
    // A port of 0 means no such endpoint, and its TLS flag is then dropped too, since it would say
    // nothing by itself.
    if (socketPort_ != 0) {
      out.Add("port", socketPort_);
      out.Add("socketSsl", socketTls_);
    }
    if (webSocketPort_ != 0) {
      out.Add("websocket", webSocketPort_);
      out.Add("ssl", webSocketTls_);
    }
    addText(out, "url", url_);
    // Only a pool resource without an identifier can be shown as unavailable; for other nodes the
    // key is absent whatever available_ holds.
    if (poolResource_ && identifier_.empty() && !available_) out.Add("unavailable", true);
    const int pid = GetPid();
    // Name and memory are looked up by pid on this machine, so a remote client's pid must not get
    // here: it could match an unrelated local process. Either lookup may fail, and then just its
    // key is missing.
    if (pid > 0 && client_->IsLocal()) {
      out.Add("pid", pid);
      std::string process;
      if (getProcessName(pid, process) && !process.empty()) out.Add("process", StringView(process));
      std::uint64_t resident = 0;
      if (getProcessMemory(resident, pid)) out.Add("physicalMemUsed", resident);
    }
    if (poolResource_) {
      out.Add("timeoutInSeconds", TimeoutLengthInSeconds(reducedTimeout_));
      // timeout_ is a point in time and the JSON gets the seconds left: 130 at clock 100 gives 30.
      // A negative timeout_ means none is set, but the written difference can itself be negative
      // once the moment has passed.
      if (timeout_ >= 0.0) out.Add("timeout", timeout_ - getCurrentTime());
      if (limitToFirstCASUser_) out.Add("limitToFirstCASUser", true);
      if (limitToFirstTenant_) out.Add("limitToFirstTenant", true);
    }
    if (estimatedMemoryOverride_.IsSet()) {
      const EstimatedMemory estimate = GetEstimatedMemory();
      if (estimate.memory != 0) out.Add("estimatedMemoryOverride", estimate.memory);
      if (estimate.gpuMemory != 0) out.Add("estimatedGPUMemoryOverride", estimate.gpuMemory);
    }
    ClientGraph(interpreter, out, hideInternal);
  }
  // Outside the full block, so both forms list the requests that wait. The key is absent when
  // there are none.
  std::vector<JSON::JOStream> pending;
  poolConnections_.Serialize(pending, hideInternal);
  if (!pending.empty()) out.Add("pendingConnections", pending);
  nodes.push_back(std::move(out));
}

// Builds the "clients" array from three sources in turn: the adjacencies, the nodes still asking
// for this one, and the web clients. The array is written even when empty.
void GraphNode::ClientGraph(HypervisorInterpreter& interpreter, JSON::JOStream& out, bool hideInternal) {
  // A set, because the same client can appear in both futureConnects_ and selects_ and would
  // otherwise be listed twice.
  std::set<std::uint64_t> remaining;
  for (const ToConnect& connect : futureConnects_) remaining.insert(connect.clientId);
  for (const auto& entry : selects_) remaining.insert(entry.first);
  std::vector<JSON::JOStream> entries;
  adjacencies_.ClientGraph(entries, remaining, hideInternal);
  for (const std::uint64_t clientId : remaining) {
    GraphNode* requester = interpreter.GetNode(clientId);
    // An id can outlive its node, so a failed lookup is skipped rather than treated as an error.
    if (!requester || (hideInternal && isInternalPool(requester->pool_))) continue;
    JSON::JOStream entry;
    requester->FullSerialize(entry);
    entries.push_back(std::move(entry));
  }
  for (const auto& [clientId, record] : webClients_) {
    JSON::JOStream entry;
    record.Serialize(entry);
    entry.Add("type", "web socket");
    ClientId::Serialize(entry, clientId);
    entries.push_back(std::move(entry));
  }
  out.Add("clients", entries);
}

void GraphNode::SerializeWebClients(std::set<std::uint64_t>& seen, std::vector<JSON::JOStream>& nodes) const {
  for (const auto& [clientId, record] : webClients_) {
    // The caller's set carries over from call to call, so a web client attached to several nodes
    // is listed once, under the first node visited.
    if (!seen.insert(clientId).second) continue;
    JSON::JOStream entry;
    ClientId::Serialize(entry, clientId);
    record.Serialize(entry);
    nodes.push_back(std::move(entry));
  }
}

}  // namespace QZ

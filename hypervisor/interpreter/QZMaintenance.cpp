/*
 * Turns JSON messages into reads and changes of the interpreter's state, reached through h_, and
 * sends a text answer where the message has a channel to answer on. The handlers finish within one
 * call, except a restart: it keeps the requester's channel in restart_ and posts its message again
 * until no link is pending. The handlers hold the checks and the order of steps, while short
 * forwarding methods at the end pass the work on to the hypervisors table and to the links. No
 * lock is taken here, so the calls must stay on one thread.
 */
#include "hypervisor/interpreter/QZMaintenance.h"

#include <algorithm>
#include <vector>

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "foundation/ids/QZHypervisorIdentifier.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZPlatform.h"
#include "foundation/tracing/QZTraceContext.h"
#include "hypervisor/elastic/QZElasticScalability.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/grid/QZGrid.h"
#include "hypervisor/grid/QZHypervisorLinks.h"
#include "hypervisor/grid/QZHypervisorsInfo.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/provisioning/QZPoolResource.h"
#include "hypervisor/provisioning/QZProgramExecution.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"

namespace QZ {

namespace {

constexpr double kRestartRetryDelay = 0.5;  // seconds between two looks at a pending link

// The implementation is tested first, since a Channel may be empty. When the status is not 1 the
// text is dropped and the caller is not told.
void answerMaintenance(const Channel& channel, const std::string& text) {
  if (getImpl(channel) && channel.GetStatus() == 1) channel.AnswerText(Message(text.c_str()));
}

}  // namespace

Maintenance::Maintenance(HypervisorInterpreter& hypervisor) : h_(hypervisor) {}

// ---- Internal checks ----

std::string Maintenance::ScanGraph(const std::string& check, unsigned long long& pending) const {
  // The sum starts afresh at each call and is partial whenever a verdict ends the walk early.
  pending = 0;
  for (const auto& [client, vertex] : h_.GetGraph()) {
    if (vertex->IsPreDeclared()) return "PreDeclared";
    pending += vertex->NbPendingConnections(nullptr);
    // Only the counting check walks on past waiting requests. With nodes that have 0, 2 and 3
    // pending, it reaches 5, while another check stops at the second node.
    if (pending > 0 && check != "CHECK_NumPendingConnections") return "PendingConnections";
    const PoolResource* resource = h_.GetPoolResource(vertex->GetPoolName());
    // A pool without a resource, or a node without an identifier, is not measured against a limit.
    // The limit itself is allowed: with a maximum of 10, 10 connections pass and 11 give the
    // verdict.
    if (resource && !vertex->GetIdentifier().empty() &&
        static_cast<long long>(vertex->GetNbConnections()) > resource->GetMaxNumConnectionsPerNode())
      return "MaxNumConnectionsPerNode";
  }
  return std::string();
}

// Checks on a single state are answered before the graph is scanned, so waiting requests cannot
// hide their result. A check name that matches none of the tests runs the whole sequence and gets
// "OK" when nothing is found.
void Maintenance::CheckInternals(const JSON::JIStream& message, Channel& channel) {
  const std::string check = message.ReadStringView("check").ToString();
  const bool frozen = h_.IsFrozen();
  if (check == "CHECK_HypervisorIsFrozen") return answerMaintenance(channel, frozen ? "OK" : "Error");
  if (check == "CHECK_HypervisorIsNotFrozen") return answerMaintenance(channel, frozen ? "Error" : "OK");
  if (check == "CHECK_NumProcesses")
    return answerMaintenance(channel, std::to_string(h_.GetContext().GetNumProcesses()));
  if (check == "CHECK_RUNotRunning") return answerMaintenance(channel, IsRollingUpgradeRunning() ? "Error" : "OK");
  // A match at position 0 makes this a prefix test; the port is the text after the first colon, so
  // "FORCE_RemoveHyp:9000" gives 9000.
  if (check.rfind("FORCE_RemoveHyp:", 0) == 0) {
    const auto port = StringView(check.substr(check.find(':') + 1)).ToDecimal32();
    const HypervisorIdentifier& own = h_.GetIdentifier();
    HypervisorsInfo& table = h_.GetHypervisors();
    // The identifier is built from this hypervisor's own host name and uid, so the command names
    // another hypervisor by its port alone.
    const Client link = table.Find(HypervisorIdentifier(own.GetHostname(), port, own.GetUid()));
    // Entry 0 is this hypervisor itself: the table never loses it.
    if (link != h_.GetInternalClient()) table.Remove(link, HypervisorsInfo::MonitorText());
    // The answer is "OK" even when the link found was this hypervisor's own and nothing was
    // removed.
    return answerMaintenance(channel, "OK");
  }
  unsigned long long pending = 0;
  const std::string verdict = ScanGraph(check, pending);
  // A verdict goes before the number: the counting check answers "PreDeclared", not a count, when
  // the scan meets such a node.
  if (!verdict.empty()) return answerMaintenance(channel, verdict);
  if (check == "CHECK_NumPendingConnections") return answerMaintenance(channel, std::to_string(pending));
  // This name skips the test of the pool resources only; the graph has been scanned by now.
  if (check != "DO_NOT_CHECK_NumberOfNodesByHypervisor")
    for (const auto& [name, resource] : h_.GetPoolResources())
      if (resource.GetNumberOfNodes() > 0) return answerMaintenance(channel, "NumberOfNodesByHypervisor not null");
  answerMaintenance(channel, "OK");
}

// ---- Restart ----

void Maintenance::Restart(const JSON::JIStream& message, Channel& channel) {
  // An empty restart_ means that no restart waits. The retry flag tells this object's own repeated
  // message from a second requester, who is turned away without disturbing the first.
  if (!getImpl(restart_)) {
    restart_ = channel;
  } else if (!message.ReadBoolean("retry")) {
    answerMaintenance(channel, "RESTART IN PROGRESS");
    return;
  }
  if (!IsLinkPending()) {
    // The answer goes to the kept channel, not to the one that came with this call, which may
    // belong to a retry.
    answerMaintenance(restart_, h_.GetCmdLine());
    // Emptying the channel ends the restart; if it stayed set, later requests would be told that
    // one is in progress.
    restart_ = Channel();
    return;
  }
  // Instead of blocking the thread, the message comes back later. A link that stays pending for
  // 1.2 seconds is looked at after about 0, 0.5, 1.0 and 1.5 seconds, and the last look answers.
  JSON::JOStream retry(message);
  retry.Add("retry", true);
  h_.PushDelayedEvent(retry, kRestartRetryDelay, channel.GetTraceContext());
}

// ---- Probes, grid, private IP ----

void Maintenance::Probes(const JSON::JIStream& message) {
  JSON::JOStream probes(message);
  // The message name is taken out so that only the metrics are stored.
  probes.Delete("_");
  if (message.Exist("gpu")) {
    // What the nodes this hypervisor started are expected to take, unless
    // the card already reports more in use.
    unsigned long long estimated = 0;
    for (const auto& [client, vertex] : h_.GetGraph())
      if (vertex->WasProvisioned() && !vertex->IsDistant()) estimated += vertex->GetEstimatedMemory().gpuMemory;
    const JSON::JIStream gpuIn = message.ReadObject("gpu");
    JSON::JOStream gpu(gpuIn);
    const unsigned long long current = gpuIn.ReadUint64("currentMemory");
    // The larger figure wins: estimates of 2000 and 3000 give 5000 against a current 4000, but a
    // current 6000 stays 6000.
    gpu.Add("estimatedMemory", std::max(estimated, current));
    probes.Add("gpu", gpu);
  }
  JSON::JIStream stored;
  // The table takes a readable stream, so the edited one is written out and parsed again. If that
  // fails, the stored probes stay as they were.
  if (stored.Parse(StringView(probes.ToString()), true)) h_.GetHypervisors().UpdateProbes(stored);
}

// The set replaces the grid and is not merged into it, so an empty set leaves no identifiers from
// before.
void Maintenance::Grid(const JSON::JIStream& message) {
  ClearGrid();
  const HypervisorSettingsImpl& settings = h_.GetSettings();
  for (const JSON::JIStream& entry : message.ReadObjects("set")) {
    HypervisorIdentifier identifier(entry);
    // This may refer into identifier, so it must not be read after identifier is assigned below.
    const std::string& host = identifier.GetHostname();
    // A loopback name would mean a different machine to each hypervisor that reads it. The private
    // IP takes its place and the port is kept: localhost with port 9000 becomes the private IP
    // with port 9000.
    if (host == "127.0.0.1" || host == "localhost")
      identifier = HypervisorIdentifier(settings.privateIP, identifier.GetPort(), h_.GetUid());
    AddToGrid(identifier);
  }
}

void Maintenance::GetPrivateIP(Channel& channel) { answerMaintenance(channel, h_.GetSettings().privateIP); }

// ---- Secret ----

void Maintenance::Secret(const Client& from, Channel& channel) {
  GraphNode* vertex = h_.GetNode(from);
  if (!vertex) return;
  const std::string& pool = vertex->GetPoolName();
  // A pool name is whatever the node claims: the secret goes only to a node
  // whose connection comes from a process this hypervisor started.
  const ProgramExecution& execution = h_.GetExecution();
  // The tests run from left to right, so the process behind the socket is looked up only for a
  // local client that claims the credentials pool. The callback accepts a pid that the execution
  // knows as launched, and a result of 0 or less counts as no match.
  const bool launched =
      pool == kCredentialsPool && from->IsLocal() &&
      getLoopbackPeerPid(from->GetSocketHandle(), [&execution](int pid) { return execution.IsLaunched(pid); }) > 0;
  // The refused node gets no answer; the refusal shows up as a published error.
  if (!launched) {
    h_.PublishError("An unauthorized node '" + pool + "' has requested the Secret", true);
    return;
  }
  JSON::JOStream secret;
  h_.GetSettings().GetSecret(secret);
  if (channel.GetStatus() == 1) channel.AnswerText(secret.ToMessage());
}

// ---- Grid bookkeeping ----

void Maintenance::Infos(const Client& from, const JSON::JIStream& message) {
  HypervisorsInfo& table = h_.GetHypervisors();
  // The entry is updated before the tests below, so a frozen or stopping hypervisor still records
  // what the sender reports.
  table.UpdateInfo(h_.GetEngine(), from, message);
  // The links a linked hypervisor knows join this grid.
  if (from->IsHypervisor() && (message.Exist("knownLinks") || message.Exist("stoppedLinks")))
    table.UnserializeKnownLinks(message);
  if (!message.ReadBoolean("repair") || h_.IsStopping() || h_.IsFrozen()) return;
  // With a size of 3 or more the request for repair is passed over without an answer.
  if (table.Size(std::string()) <= 2) CheckAndRepairLinks();
}

void Maintenance::HypStop(const Client& from, const JSON::JIStream& message) {
  // A linked hypervisor speaks only for itself.
  const HypervisorIdentifier identifier(message);
  HypervisorsInfo& table = h_.GetHypervisors();
  if (!from->IsHypervisor() || !table.Exists(identifier) || table.FindByClient(from) != identifier) return;
  RemoveFromGrid(identifier);
}

void Maintenance::RepairStatus(const JSON::JIStream& message) {
  for (const JSON::JIStream& link : message.ReadObjects("links")) RepairFailed(HypervisorIdentifier(link));
}

void Maintenance::RemoveLink(const Client& from) {
  // The request is dropped, not queued: nothing here takes it up again once the pending link is
  // settled.
  if (IsLinkPending()) return;
  InterruptLink(from, "Remove link. Hypervisors are connected but can't send messages to " + from->GetIP() + ".");
}

// ---- Seams to the grid ----
// The grid of known links is the hypervisors table's; links are set up and
// ended by the hypervisor's links.

void Maintenance::ClearGrid() { h_.GetHypervisors().ClearGrid(); }
void Maintenance::AddToGrid(const HypervisorIdentifier& identifier) { h_.GetHypervisors().AddToGrid(identifier); }
void Maintenance::RemoveFromGrid(const HypervisorIdentifier& identifier) {
  h_.GetHypervisors().RemoveFromGrid(identifier);
}
void Maintenance::RepairFailed(const HypervisorIdentifier& identifier) {
  h_.GetHypervisors().SetStatus(identifier, Grid::kRepairFailed);
}
void Maintenance::CheckAndRepairLinks() { h_.CheckAndRepairLinks(); }
void Maintenance::RepairEnded() { h_.GetHypervisors().RepairingGrid(false); }
bool Maintenance::IsLinkPending() const { return h_.GetLinks().IsLinkPending(); }
bool Maintenance::IsRollingUpgradeRunning() const { return h_.GetElastic().GetRollingUpgrade().IsRunning(); }

void Maintenance::InterruptLink(const Client& link, const std::string& reason) {
  h_.GetLinks().InterruptLink(link, reason);
}

}  // namespace QZ

/*
 * Carries out requests that add, remove or describe provisioned pools, starts the nodes a pool is
 * missing, and ends or reports processes that should be gone. A change goes to the settings first,
 * then to the interpreter's live pool table, and is then told to the linked hypervisors, whose
 * DeclarePools and RemovePool take it in. LaunchNodes compares that table with the graph and hands
 * each shortfall either to the external scaler or to Scaling::DoScaling. The launch guard ties the
 * two halves together: failed launches feed it, LaunchNodes asks it for leave, and a change of
 * provisioning resets it.
 */
#include "hypervisor/provisioning/QZProvisioning.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"
#include "foundation/tracing/QZTraceContext.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/provisioning/QZExecuteAutoScalingOptions.h"
#include "hypervisor/provisioning/QZExternalScaler.h"
#include "hypervisor/provisioning/QZPoolResource.h"
#include "hypervisor/provisioning/QZProgramExecution.h"
#include "hypervisor/provisioning/QZScaling.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/pools/QZCriterion.h"

namespace QZ {

namespace {

// The answer to an "addProvisioning" request: every error first (one
// "ERROR: " line each, which makes the answer an error), then the warnings;
// empty when there is nothing to say.
std::string provisioningAnswer(const HypervisorSettingsImpl::ProvisioningReport& report) {
  std::string answer;
  // The inner parentheses build a std::string first; without them two character pointers would be
  // added, which does not compile. One error "a" and one warning "b" give "ERROR: a", a line
  // break, then "WARNING: b", with no break at the end.
  for (const std::string& error : report.errors) answer += (answer.empty() ? "" : "\n") + ("ERROR: " + error);
  for (const std::string& warning : report.warnings)
    answer += (answer.empty() ? "" : "\n") + ("WARNING: " + warning);
  return answer;
}

}  // namespace

// Runs in three steps: pools marked for replacement are removed here, the request is applied here
// or sent to its group, and the collected report is answered. A request without pools gets an
// error in the report but still passes through the later steps.
void Provisioning::AddProvisioning(const JSON::JIStream& message, Channel& channel) {
  HypervisorSettingsImpl::ProvisioningReport report;
  if (message.ReadObjects("pools").empty())
    report.errors.push_back("No pool to add: the key pools must be an array of pool objects, such as "
                            "{\"pools\": [{\"names\": [\"mypool\"], \"launcher\": {\"executable\": \"prog\"}}]}");
  for (const JSON::JIStream& pool : message.ReadObjects("pools")) {
    // Only a pool object that has the key distant with an empty value is removed beforehand. A
    // missing key or a non-empty value leaves the pool in place, and AddProvisioning of the
    // settings then meets the existing entry.
    if (!pool.Exist("distant") || pool.ReadStringView("distant").Size() != 0) continue;
    for (const StringView& name : pool.ReadStringViews("names")) RemoveProvisioningFromMe(name.ToString());
  }
  const std::string group = message.ReadStringView("group").ToString();
  if (group.empty()) {
    AddProvisioningToMe(message, report);
  } else {
    // The group is taken out of the copy so that a hypervisor handling it here takes the branch
    // above and applies it to itself, instead of sending it to the group once more.
    JSON::JOStream copy(message);
    copy.Delete("group");
    const bool sent = h_.GetHypervisors().SendTextToGroup(h_.GetEngine(), copy, group);
    // A member of the named group applies the request too. That nobody else was reached is then no
    // error, so the send result counts only when this hypervisor is outside the group.
    if (group == h_.GetSettings().group) {
      const JSON::JIStream read(copy);
      AddProvisioningToMe(read, report);
    } else if (!sent) {
      const std::string text = "No hypervisors belonging to group " + group + " were found";
      h_.PublishError(text, true);
      report.errors.push_back(text);
    }
  }
  // A request from the command line hears what was refused, and why.
  const std::string answer = provisioningAnswer(report);
  if (!answer.empty() && channel.GetStatus() == 1) channel.AnswerText(Message(answer.c_str()));
}

// The settings decide first: when they refuse, the guard, the live table and the linked
// hypervisors are left untouched, and the report carries the reasons back to the caller.
void Provisioning::AddProvisioningToMe(const JSON::JIStream& message,
                                       HypervisorSettingsImpl::ProvisioningReport& report) {
  HypervisorSettingsImpl& settings = h_.GetSettings();
  const bool linked = h_.GetHypervisors().Size(std::string()) > 1;
  if (!settings.AddProvisioning(message, &h_.GetContext(), true, linked, &report)) return;
  // Pools given anew start their minimum afresh, whatever their launches did before.
  for (const JSON::JIStream& pool : message.ReadObjects("pools"))
    for (const StringView& name : pool.ReadStringViews("names")) guard_.Reset(name.ToString());
  std::vector<JSON::JOStream> list;
  // Walks all pools of the settings, not just those of the message, so the declaration sent below
  // is the complete list. Pools already in the live table are kept and only missing ones are
  // created, which preserves their node counts.
  for (const auto& [name, resource] : settings.pools) {
    PoolResource* entry = h_.GetPoolResource(name);
    if (!entry) entry = h_.AddPoolResource(name, resource);
    entry->AddHypervisor(h_.GetInternalClient());
    JSON::JOStream declaration;
    declaration.Add("poolName", StringView(name));
    resource.Serialize(declaration);
    list.push_back(std::move(declaration));
  }
  if (list.empty()) return;
  JSON::JOStream declare;
  declare.Add("_", "declarePools");
  declare.Add("autoScalingPools", list);
  h_.GetHypervisors().SendText(h_.GetEngine(), declare);
}

// The error answer can only arise for a request without a group, because the overload below
// returns true whenever a group is named.
void Provisioning::RemoveProvisioning(const JSON::JIStream& message, Channel& channel) {
  const std::string pool = message.ReadStringView("pool").ToString();
  if (!RemoveProvisioning(pool, message.ReadStringView("group").ToString()) && channel.GetStatus() == 1) {
    const std::string text = "ERROR: Unknown provisioning pool: " + pool;
    channel.AnswerText(Message(text.c_str()));
  }
}

bool Provisioning::RemoveProvisioning(const std::string& pool, const std::string& group) {
  if (group.empty()) return RemoveProvisioningFromMe(pool);
  // The message names no group, so a receiver removes the pool from itself and does not forward it
  // again.
  JSON::JOStream remove;
  remove.Add("_", "removeProvisioning");
  remove.Add("pool", StringView(pool));
  const bool sent = h_.GetHypervisors().SendTextToGroup(h_.GetEngine(), remove, group);
  // The pool may be one of the other hypervisors of the group: only they know.
  if (group == h_.GetSettings().group)
    RemoveProvisioningFromMe(pool);
  else if (!sent)
    h_.PublishError("No hypervisors belonging to group " + group + " were found", true);
  return true;
}

// Also called by AddProvisioning to clear a pool before it is given anew. The live table is
// touched only when the settings held the pool, while the guard is reset and the linked
// hypervisors are told in either case.
bool Provisioning::RemoveProvisioningFromMe(const std::string& pool) {
  guard_.Reset(pool);
  const bool removed = h_.GetSettings().RemoveProvisioning(StringView(pool), &h_.GetContext());
  if (removed) h_.RemovePoolResource(pool, h_.GetInternalClient());
  JSON::JOStream told;
  told.Add("_", "removePool");
  // RemovePool reads the name under autoScalingPool, whereas removeProvisioning carries it under
  // pool; the two keys must not be mixed up.
  told.Add("autoScalingPool", StringView(pool));
  h_.GetHypervisors().SendText(h_.GetEngine(), told);
  return removed;
}

void Provisioning::DeclarePools(const JSON::JIStream& message, const Client& sender) {
  // Only a linked hypervisor declares the pools it provides.
  if (!sender->IsHypervisor()) return;
  h_.DeclareUnknownPoolResources(message.ReadObjects("autoScalingPools"), sender);
}

void Provisioning::RemovePool(const JSON::JIStream& message, const Client& sender) {
  if (!sender->IsHypervisor()) return;
  // The sender stands where a local removal passes the internal client, so the table is told which
  // provider withdrew the pool.
  h_.RemovePoolResource(message.ReadStringView("autoScalingPool").ToString(), sender);
}

// The pids are gathered before the first kill, and the set makes a process shared by several nodes
// be killed and reported once.
void Provisioning::KillProcesses(const JSON::JIStream& message) {
  const std::vector<StringView> names = message.ReadStringViews("pools");
  std::set<int> pids;
  if (names.empty()) {
    // An empty or absent list selects every pid of the context, so a caller that filters pool
    // names must not let its list run empty by accident.
    for (const int pid : h_.GetContext().GetPids()) pids.insert(pid);
  } else {
    std::set<std::string> pools;
    for (const StringView& name : names) pools.insert(name.ToString());
    // A node names its own pid: only a process this hypervisor launched
    // (or a child of one) is killed on its word.  A node of these pools that
    // is left alive is said, with why.
    for (const auto& [client, vertex] : h_.GetGraph()) {
      if (!pools.count(vertex->GetPoolName())) continue;
      const int pid = vertex->GetPid();
      std::string why;
      // A pid has meaning only on its own machine, where an equal number may belong to an
      // unrelated process. Distant and remote nodes are therefore sorted out before the pid is
      // compared with the launched ones; the first reason that holds is the one published.
      if (vertex->IsDistant())
        why = "it belongs to a linked hypervisor";
      else if (!client->IsLocal())
        why = "it does not run on this machine";
      else if (pid < 1)
        why = "its process is not known";
      else if (!h_.GetExecution().IsLaunched(pid))
        why = "its process (pid=" + std::to_string(pid) + ") was not started by this hypervisor";
      if (why.empty())
        pids.insert(pid);
      else
        h_.PublishError("The hypervisor did not kill the node " +
                            HypervisorInterpreter::FullName(vertex->GetPoolName(), vertex->GetIdentifier(),
                                                            client->Get()) +
                            ": " + why,
                        true);
    }
  }
  for (const int pid : pids) {
    std::string name;
    // On POSIX a pid of zero or below addresses process groups, hence the lower bound. The name is
    // fetched before the kill because the message needs it afterwards; a process that has already
    // ended is passed over silently.
    if (pid >= 1 && getProcessName(pid, name) && killProcess(pid))
      h_.PublishError("The hypervisor force killed the process " + name + " (pid=" + std::to_string(pid) + ")", true);
  }
}

void Provisioning::CheckProcess(const JSON::JIStream& message) {
  const int pid = message.ReadInt32("pid");
  const std::string expected = message.ReadStringView("name").ToString();
  std::string name;
  // The system may have given the pid to another process in the five minutes since the node went.
  // A different name, like a vanished process, means there is nothing left to report.
  if (pid < 1 || !getProcessName(pid, name) || name != expected) return;
  const std::string container = message.ReadStringView("containerId").ToString();
  const bool forceKill = message.ReadBoolean("forceKill");
  ProgramExecution& execution = h_.GetExecution();
  // With a container id the container is what gets removed, and the pid serves only for the name
  // check and the text. Without forceKill, or for a container not started here, the survivor is
  // just reported.
  if (!container.empty()) {
    const std::string text = "The Docker process " + name + " (containerId=" + container +
                             ", pid=" + std::to_string(pid) + ") is still alive after 5 minutes.";
    if (!forceKill || !execution.IsLaunchedContainer(container)) {
      h_.PublishError(text, true);
      return;
    }
    // Said once the removal has ended, as it ended.
    HypervisorInterpreter& h = h_;
    // The callback runs after this method has returned, so it holds its own copy of text, and h is
    // bound to the interpreter itself, not to a local.
    const int code = execution.ExecuteThen(
        "docker rm " + ExecuteAutoScalingOptions::OneWord(container), 0, [&h, text](int status) {
          h.PublishError(text + (status == 0 ? std::string(" The hypervisor force killed it.")
                                             : " The hypervisor could not remove it (docker rm ended with code " +
                                                   std::to_string(status) + ")."),
                         true);
        });
    // ExecuteThen does not call back when the start fails, so this branch and the callback never
    // both report: each removal is reported once.
    if (code < 0) h_.PublishError(text + " The hypervisor could not remove it (docker rm did not start).", true);
    return;
  }
  std::string text = "The process " + name + " (pid=" + std::to_string(pid) + ") is still alive after 5 minutes.";
  if (forceKill) {
    // The launched test comes first, so a pid this hypervisor does not supervise never reaches
    // killProcess.
    if (execution.IsLaunched(pid) && killProcess(pid))
      text += " The hypervisor force killed it.";
    else
      text += " It was not launched by this hypervisor and is left alone.";
  }
  h_.PublishError(text, true);
}

void Provisioning::LaunchNodes(const TraceContext& trace) {
  if (h_.IsFrozen()) return;
  std::map<std::string, PoolStats> stats;
  // The empty name means no filter: one walk over the graph serves all pools.
  scaling_.ComputeLocalHypervisorStatsPerPool(stats, std::string());
  const bool services = h_.GetSettings().UseProcessServices();
  // The table may grow while nodes start: walk the names first.
  std::vector<std::string> names;
  for (const auto& [name, resource] : h_.GetPoolResources()) names.push_back(name);
  for (const std::string& pool : names) {
    PoolResource* resource = h_.GetPoolResource(pool);
    if (!resource) continue;
    // With a minimum of 3 and 1 node, 2 are missing. If 4 must be available and 1 is, 3 are
    // missing on that count. The larger number wins, not the sum, because a new node helps both
    // minimums.
    int toLaunch = resource->GetMinNumberOfNodes() - resource->GetNumberOfNodes();
    const PoolStats s = stats[pool];
    if (resource->GetMinNumberOfAvailableNodes() != 0)
      toLaunch = std::max(toLaunch, resource->GetMinNumberOfAvailableNodes() - s.available);
    if (toLaunch <= 0) continue;
    if (!guard_.MayLaunch(pool, getCurrentTime())) continue;
    if (services) {
      const auto& pending = h_.GetPendingConnectionsPerPool();
      const auto it = pending.find(pool);
      // The scaler is given the wanted total, not the increase: 1 node and 3 to launch ask for 4.
      // One call covers the pool, and no process is started here.
      scaler_.CallScaler(toLaunch + resource->GetNumberOfNodes(), "scaleout", pool,
                         "LaunchNodes (minAvail=" + std::to_string(resource->GetMinNumberOfAvailableNodes()) +
                             ", avail=" + std::to_string(s.available) + ", nodes=" + std::to_string(s.nodes) +
                             ", pending=" + std::to_string(it == pending.end() ? 0 : it->second) +
                             ", toLaunch=" + std::to_string(toLaunch) + ")",
                         std::string());
      continue;
    }
    JSON::JOStream request;
    request.Add("pool", StringView(pool));
    const JSON::JIStream read(request);
    for (int i = 0; i < toLaunch; ++i) {
      std::string reason;
      // Each call starts at most one node and checks the limits again, so a pool that reaches its
      // maximum midway gets no more. The null requester skips the tenant limits and the search for
      // an existing node, and keeps these launches from resetting the guard's failure record.
      scaling_.DoScaling(resource, Criterion(), pool, read, nullptr, trace, reason);
    }
  }
}

// The failure is recorded before the pool is looked at, so it counts even for a pool without a
// minimum; such a pool has nothing to give up and no message is published.
void Provisioning::LaunchFailed(const std::string& pool) {
  if (!guard_.Failed(pool, getCurrentTime())) return;
  const PoolResource* resource = h_.GetPoolResource(pool);
  if (!resource || (resource->GetMinNumberOfNodes() == 0 && resource->GetMinNumberOfAvailableNodes() == 0)) return;
  char pause[32];
  // The %g format drops trailing zeros: a pause of 60.0 reads 60, where std::to_string would print
  // 60.000000.
  std::snprintf(pause, sizeof pause, "%g", guard_.Pause());
  h_.PublishError("The hypervisor gives up the minimum of nodes of the pool '" + pool + "': " +
                      std::to_string(PoolLaunchGuard::kGiveUpAfter) +
                      " node processes in a row ended before their node registered. A request for the pool, a "
                      "change of its provisioning or " + pause + " s without launches start its nodes again",
                  true);
}

}  // namespace QZ

/*
 * Drives the upgrade as a chain of delayed messages to its own engine. Start freezes the old
 * machines and asks for new ones; after that each message carries the phase and the counts per
 * group, runs one step and schedules the next. Phases alternate between adding and removing, and a
 * removal keeps the chain in its phase until the removed machines have left the grid. The chain
 * ends when a step after the grace deadline still counts no old machine.
 */
#include "hypervisor/elastic/QZRollingUpgrade.h"

#include <numeric>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/header/QZMessage.h"
#include "hypervisor/grid/QZHypervisorsInfo.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/engine/QZEngine.h"
#include "foundation/tracing/QZTraceContext.h"

namespace QZ {

void RollingUpgrade::Init(ElasticServiceLink* client, HypervisorsInfo* hypervisors,
                          HypervisorSettingsImpl* settings, Engine* engine) {
  client_ = client;
  hypervisors_ = hypervisors;
  settings_ = settings;
  engine_ = engine;
  if (settings_ && settings_->InQtr()) period_ = grace_ = 1;
}

std::vector<std::string> RollingUpgrade::Groups() const {
  std::vector<std::string> groups;
  if (!settings_) return groups;
  for (const std::string& group : settings_->GetElasticScalabilityGroups())
    if (!group.empty()) groups.push_back(group);
  return groups;
}

int RollingUpgrade::Limit() const { return settings_ ? settings_->GetRollingUpgradeVmToProcessInParallel() : 0; }

bool RollingUpgrade::ClientConnected() const { return client_ && client_->IsConnected(); }

// Shares the limit out in group order. With a limit of 5 and groups of 3 and 4 old machines the
// counts are {3, 2} and total is 5; a further group would get 0. Without groups, grid or connected
// service the result is empty and total 0, which callers read as nothing old to process.
std::vector<int> RollingUpgrade::CountVMs(int& total) {
  total = 0;
  std::vector<int> counts;
  const std::vector<std::string> groups = Groups();
  if (groups.empty() || !hypervisors_ || !ClientConnected()) return counts;
  const int limit = Limit();
  for (const std::string& group : groups) {
    std::vector<int> ports;
    const int n = static_cast<int>(hypervisors_->GetVMsForRollingUpgrade(group, newPodDefVersion_, ports, false).size());
    if (total + n < limit) {
      counts.push_back(n);
      total += n;
    } else {
      counts.push_back(limit - total);
      total = limit;
    }
  }
  return counts;
}

void RollingUpgrade::Start(const JSON::JIStream& message) {
  // A second start would put two chains of scheduled steps side by side.
  if (running_) return;
  newPodDefVersion_ = message.ReadStringView("newPodDefVersion").ToString();
  int total = 0;
  std::vector<int> nVMs = CountVMs(total);
  if (total == 0) return;
  UpdateRollingUpgradeStatus(true);
  FreezeOldVMs();
  int phase = static_cast<int>(ElasticScale::scaleOut);  // new machines first
  // The result is not needed: a scale-out step returns true, so removal comes next in any case.
  Scale(phase, nVMs);
  ScheduleScale(static_cast<int>(ElasticScale::scaleIn), nVMs);
}

bool RollingUpgrade::Scale(int& phase, std::vector<int>& nVMs) {
  if (phase == static_cast<int>(ElasticScale::scaleIn)) {
    UpdateVMsToScalein();
    if (SomethingToScalein()) return false;  // the removed machines are still in the grid
    // An empty vmsToScalein_ can mean a finished removal or one never asked for; this flag tells
    // them apart, and only the former turns to scaleOut.
    if (scaleinIssued_) {
      // The removal finished: the next machines are added.
      scaleinIssued_ = false;
      phase = static_cast<int>(ElasticScale::scaleOut);
      int total = 0;
      // The counts passed in date from the previous step, so they are taken again now that the
      // machines are gone.
      nVMs = CountVMs(total);
    }
  }
  const bool scaleOut = phase == static_cast<int>(ElasticScale::scaleOut);
  if ((scaleOut && std::accumulate(nVMs.begin(), nVMs.end(), 0) == 0) || !hypervisors_ || !settings_ ||
      !ClientConnected())
    return true;

  const bool test = settings_->InQtr();
  const int limit = Limit();
  const std::vector<std::string> groups = Groups();
  bool scaleinSent = false;
  int total = 0;
  for (std::size_t i = 0; i < groups.size() && i < nVMs.size() && total < limit; ++i) {
    std::vector<int> ports;
    std::vector<std::string> list = hypervisors_->GetVMsForRollingUpgrade(groups[i], newPodDefVersion_, ports, test);
    // Keeps all groups together within the limit: with a limit of 5 and 3 already taken, a group
    // of 4 is cut to 2. The ports are cut too, so that they never outnumber the machines.
    if (total + static_cast<int>(list.size()) >= limit) {
      list.resize(static_cast<std::size_t>(limit - total));
      if (ports.size() > list.size()) ports.resize(list.size());
    }
    JSON::JOStream request;
    request.Add("_", "rollingUpgrade");
    request.Add("group", groups[i].c_str());
    if (phase == static_cast<int>(ElasticScale::scaleIn)) {
      AppendVMsToScalein(list);
      scaleinIssued_ = true;
      request.Add("scalein", list);
      if (test) request.Add("ports", std::vector<unsigned>(ports.begin(), ports.end()));
      client_->Send(request.ToMessage());
      scaleinSent = true;
    } else if (scaleOut && nVMs[i] > 0) {
      request.Add("scaleout", nVMs[i]);
      client_->Send(request.ToMessage());
    }
    total += static_cast<int>(list.size());
  }
  // False keeps the caller in scaleIn, so that its next step first waits for these machines to
  // leave.
  return !scaleinSent;
}

void RollingUpgrade::Scale(const JSON::JIStream& message) {
  int phase = message.ReadUint8("scale");
  std::vector<int> nVMs = message.ReadIntegers("nVMs");
  // True swaps the phase, 1 to 2 or 2 to 1; false repeats it.
  if (Scale(phase, nVMs)) phase = phase == static_cast<int>(ElasticScale::scaleIn) ? 2 : 1;
  int total = 0;
  nVMs = CountVMs(total);
  const double now = getCurrentTime();
  // The first count of zero sets the deadline, and old machines that reappear push it back. With
  // the default 600 and 1800 seconds, the steps about 600 and 1200 seconds after that first zero
  // still go on.
  if (total != 0) {
    if (deadline_ != 0.0) deadline_ = now + grace_;
  } else if (deadline_ == 0.0) {
    deadline_ = now + grace_;
  } else if (now > deadline_) {
    UpdateRollingUpgradeStatus(false);
    deadline_ = 0.0;
    // Returning without scheduling is what ends the chain.
    return;
  }
  ScheduleScale(phase, nVMs);
}

void RollingUpgrade::ScheduleScale(int phase, const std::vector<int>& nVMs) {
  if (!engine_) return;
  JSON::JOStream next;
  next.Add("_", "rollingUpgradeScale");
  next.Add("scale", static_cast<std::uint8_t>(phase));
  next.Add("nVMs", nVMs);
  constexpr std::uint64_t kOwnKey = 0xFFFFFFFFull;  // hypervisor 0, id -1: the engine's default key
  engine_->AddDelayedEvent(kOwnKey, next, getCurrentTime() + period_, TraceContext());
}

void RollingUpgrade::UpdateVMsToScalein() {
  if (!hypervisors_) return;
  std::vector<std::string> left;
  // An empty hostname is taken to mean that the grid no longer knows the machine.
  for (const std::string& vm : vmsToScalein_)
    if (!hypervisors_->FindByInstanceId(vm).identifier.GetHostname().empty()) left.push_back(vm);
  vmsToScalein_.swap(left);
}

void RollingUpgrade::AppendVMsToScalein(const std::vector<std::string>& list) {
  vmsToScalein_.insert(vmsToScalein_.end(), list.begin(), list.end());
}

void RollingUpgrade::FreezeOldVMs() {
  if (!hypervisors_ || !engine_) return;
  for (const std::string& group : Groups()) {
    JSON::JOStream freeze;
    freeze.Add("_", "freeze");
    freeze.Add("status", true);
    freeze.Add("newVersion", newPodDefVersion_.c_str());
    hypervisors_->SendTextToGroup(*engine_, freeze, group);
  }
}

void RollingUpgrade::UpdateRollingUpgradeStatus(bool running) {
  // Stored before the null checks, so that IsRunning is right even without a grid to tell.
  running_ = running;
  if (!hypervisors_ || !engine_) return;
  JSON::JOStream status;
  status.Add("_", "rollingUpgradeStatus");
  status.Add("running", running);
  hypervisors_->SendText(*engine_, status);
}

}  // namespace QZ

// The rolling upgrade of the machines of the from-zero groups: old machines
// are frozen, the service adds machines of the new pod definition, then
// removes old ones, a few at a time, until none is left; the upgrade then
// goes on for a grace time in case old machines reappear.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace JSON {
class JIStream;
}

namespace QZ {

class Engine;
class HypervisorSettingsImpl;
class HypervisorsInfo;
class Message;

// What the rolling upgrade needs of the from-zero client: whether the
// service is connected, and a way to send it a text.
class ElasticServiceLink {
 public:
  virtual ~ElasticServiceLink() = default;
  virtual bool IsConnected() const = 0;
  virtual int Send(const Message& message) = 0;
};

enum class ElasticScale : std::uint8_t { scaleIn = 1, scaleOut = 2 };

// One per interpreter; only the hypervisor whose from-zero client is
// connected acts.  Compute thread only.
class RollingUpgrade {
 public:
  static constexpr std::int32_t kPeriodSeconds = 600, kGraceSeconds = 1800;

  // Under a test launcher the steps follow each other every second and the
  // grace time is one second.  Any reference may be null.
  void Init(ElasticServiceLink* client, HypervisorsInfo* hypervisors, HypervisorSettingsImpl* settings,
            Engine* engine);

  // "-rollingUpgrade" and "rollingUpgradeStart" {"newPodDefVersion"}: starts
  // unless running or nothing is old: old machines frozen, new ones asked
  // for, the next step scheduled.
  void Start(const JSON::JIStream& message);
  // "rollingUpgradeScale" {"scale", "nVMs"}: one step, then the next one
  // scheduled, until the grace time after the last old machine is over.
  void Scale(const JSON::JIStream& message);
  // One step of phase (1 scale in, 2 scale out; a finished scale-in turns
  // it into 2) with the machines to add per group; false while removed
  // machines are still in the grid or when a removal was asked now.
  bool Scale(int& phase, std::vector<int>& nVMs);
  // Per non-empty group, the machines to process now (at most the
  // settings' limit in all); total gets their sum.
  std::vector<int> CountVMs(int& total);

  // Drops the machines asked to go that left the grid.
  void UpdateVMsToScalein();
  void AppendVMsToScalein(const std::vector<std::string>& list);
  bool SomethingToScalein() const { return !vmsToScalein_.empty(); }
  // "freeze" {"status": true, "newVersion"} to the hypervisors of each group.
  void FreezeOldVMs();
  // Stores running and tells every linked hypervisor ("rollingUpgradeStatus").
  void UpdateRollingUpgradeStatus(bool running);
  const std::string& GetNewPodDefVersion() const { return newPodDefVersion_; }
  // "rollingUpgradeStatus" of the hypervisor that runs the upgrade.
  void SetIsRunning(bool running) { running_ = running; }
  bool IsRunning() const { return running_; }
  std::int32_t GetPeriod() const { return period_; }
  double GetDeadline() const { return deadline_; }

 private:
  // The groups of the from-zero section that have a name.
  std::vector<std::string> Groups() const;
  int Limit() const;
  bool ClientConnected() const;
  // "rollingUpgradeScale" due after the period.
  void ScheduleScale(int phase, const std::vector<int>& nVMs);

  std::int32_t period_ = kPeriodSeconds, grace_ = kGraceSeconds;
  std::string newPodDefVersion_;
  std::vector<std::string> vmsToScalein_;
  bool scaleinIssued_ = false;
  bool running_ = false;
  double deadline_ = 0.0;  // framework clock; 0: not set
  ElasticServiceLink* client_ = nullptr;
  HypervisorsInfo* hypervisors_ = nullptr;
  HypervisorSettingsImpl* settings_ = nullptr;
  Engine* engine_ = nullptr;
};

}  // namespace QZ

// The table of this hypervisor (entry 0) and of every hypervisor linked to
// it: how the hypervisor reaches them, and what it knows of their load,
// node counts, probes, monitoring users and liveness.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/platform/QZRandom.h"
#include "hypervisor/graph/QZEstimatedMemory.h"
#include "hypervisor/grid/QZGrid.h"
#include "hypervisor/grid/QZHypervisorInfo.h"
#include "hypervisor/provisioning/QZAutoScalingStrategy.h"
#include "hypervisor/selection/QZHypervisorCategory.h"
#include "hypervisor/selection/QZOverloadStatus.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Engine;
class HypervisorInterpreter;
class Multiplexer;

// Lock order of the hypervisor: the graph mutex (interpreter), then this
// table's mutex, then the grid's.  Nothing here takes the graph mutex, so
// a caller may hold it while it calls into the table, never the reverse.
//
// The interpreter's compute thread makes every call except the monitoring-
// user operations, which any thread may make.  Entry pointers returned by
// lookups stay valid on the compute thread until the table next changes.
class HypervisorsInfo {
 public:
  // Receives the texts of new and lost links, for the monitoring clients.
  using MonitorText = std::function<void(const std::string& text)>;
  // Seconds without a pong after which a link counts as not responding.
  static constexpr double kNotRespondingAfter = 90.0;

  HypervisorsInfo() = default;
  HypervisorsInfo(const HypervisorsInfo&) = delete;
  HypervisorsInfo& operator=(const HypervisorsInfo&) = delete;

  // ---- Entries ----
  // The index of the entry with the identifier's host and port, added when
  // absent (with the next index, never reused).
  int Add(const HypervisorIdentifier& identifier, const MonitorText& monitor, const std::string& group,
          const std::string& vmInstanceId, int vmInstanceNumber, bool simulController);
  // Erases the first entry whose client is client.
  void Remove(const Client& client, const MonitorText& monitor);
  // Binds the entry of index to client, as the link of hypervisor index
  // (with message's "uniqueName" and uid), and takes its load from message.
  void SetHypervisor(int index, const Client& client, const JSON::JIStream& message, const NodeUid& uid);
  // delta nodes more on the hypervisor that client came through.
  void UpdateNbNodes(const Client& client, int delta);
  // An "infos" message of client's hypervisor; an unknown sender's loop
  // message is answered "removeLink".
  void UpdateInfo(Engine& engine, const Client& client, const JSON::JIStream& message);
  void UpdateInfo(const LoadInfo& load);
  void UpdateProbes(const JSON::JIStream& probes);

  // ---- Lookups (a static empty entry, with an empty identifier, when nothing is found) ----
  bool Exists(const HypervisorIdentifier& identifier) const;
  Client Find(const HypervisorIdentifier& identifier) const;
  const HypervisorInfo& FindInfo(const HypervisorIdentifier& identifier) const;
  const HypervisorInfo& FindInfoNoLock(const HypervisorIdentifier& identifier) const;
  const HypervisorInfo& FindInfoFromUid(const NodeUid& uid) const;
  HypervisorIdentifier FindByIndex(int index) const;
  HypervisorIdentifier FindByClient(const Client& client) const;
  const HypervisorInfo& FindByInstanceId(const std::string& vmInstanceId) const;
  int FindIndex(const std::string& hostname, unsigned port) const;
  // Entries with a valid client (this one included), of group when not empty.
  int Size(const std::string& group) const;
  static const HypervisorInfo& Empty();

  // ---- Sending (while the lock is held) ----
  // To every linked hypervisor with a valid client, "distantId" set for each.
  void SendText(Engine& engine, JSON::JOStream& message);
  // The same, to those of group; false when none was sent to.
  bool SendTextToGroup(Engine& engine, JSON::JOStream& message, const std::string& group);
  // Through multiplexer, to the responding ones.
  void SendText(Multiplexer& multiplexer, Engine& engine, JSON::JOStream& message);

  // ---- Serialisation ----
  // One object per linked hypervisor with a valid client.
  void FillLinks(std::vector<JSON::JOStream>& list) const;
  // Entry 0's load keys and "probes".
  void SerializeLoadInfo(JSON::JOStream& message) const;
  void SerializeMonitoringUsers(JSON::JOStream& message) const;
  // The load report of this hypervisor's group for the elastic-scalability service.
  void SerializeComputeLoadWithGroup(JSON::JOStream& message, int minimumCount, bool byIdentifier) const;

  // ---- Monitoring users (any thread) ----
  // message's "users" appended to / removed from entry 0's patterns.
  void AddMonitoringUsers(const JSON::JIStream& message);
  void RemoveMonitoringUsers(const JSON::JIStream& message);
  void SetMonitoringUsers(const std::vector<std::string>& users);
  // A pattern of any entry matches user (wildcards, case ignored).
  bool IsAuthorizedForMonitoring(const std::string& user) const;

  // ---- Liveness ----
  // Pings every link, publishes changes of responsiveness through
  // interpreter and drops the results handlers waiting on silent links.
  void CheckHypervisors(Engine& engine, double now, HypervisorInterpreter& interpreter);

  // ---- Choosing a hypervisor ----
  // Hypervisors a forwarded request must not be sent to again.
  using IsExcluded = std::function<bool(const HypervisorIdentifier& identifier)>;
  // The index of the hypervisor that starts the next node of a pool under
  // strategy (0: this one), or -1 when no entry could be considered
  // (invalid link, not responding, excluded, simulation controller).
  // estimate: what one more node is expected to use.  status receives this
  // hypervisor's overload status when the strategy judges it.
  int ChooseHypervisor(const AutoScalingStrategy& strategy, const HypervisorCategory& category,
                       const IsExcluded& isExcluded, const EstimatedMemory& estimate, OverloadStatus& status);

  // ---- Grid of known links (table's mutex, then the grid's) ----
  void ClearGrid();
  void AddToGrid(const HypervisorIdentifier& identifier);
  // linked false: hypervisors only listed to a link command, repaired once
  // a link with them worked (Grid::Add).
  void AddToGrid(const std::vector<JSON::JIStream>& list, bool linked = true);
  void SetStatus(const HypervisorIdentifier& identifier, int status);
  void SetExpBackoff(double seconds);
  void SetMaxRepairCount(int count);
  // A linked hypervisor announced its stop: only when the table holds it,
  // its grid element is marked stopped (never repaired, dropped 60 s later).
  void RemoveFromGrid(const HypervisorIdentifier& identifier);
  // Drops the stopped and the given-up elements (the grid's lock only);
  // answers the given-up ones.
  std::vector<HypervisorIdentifier> ClearLinks();
  // "knownLinks": the identifiers of every entry (entry 0 included) that the
  // grid does not hold as stopped; "stoppedLinks": the grid's stopped elements.
  void SerializeKnownLinks(JSON::JOStream& message) const;
  // A linked hypervisor's "knownLinks" join the grid, its "stoppedLinks"
  // mark theirs stopped.
  void UnserializeKnownLinks(const JSON::JIStream& message);
  // Every due grid element other than this hypervisor that no entry with
  // a valid client holds, in grid order (each one's repair request logged).
  // Stamps every due element's last repair.
  std::vector<HypervisorIdentifier> CheckAndRepairLinks();
  // One repair command at a time: set when it starts, cleared at its end.
  // Compute thread.
  void RepairingGrid(bool flag) { repairing_ = flag; }
  bool IsRepairingGrid() const { return repairing_; }
  const Grid& GetGrid() const { return grid_; }

  // ---- Rolling upgrade ----
  // The VM instance ids of group not at version, shuffled (ports shuffled
  // the same way when withPorts).
  std::vector<std::string> GetVMsForRollingUpgrade(const std::string& group, const std::string& version,
                                                   std::vector<int>& ports, bool withPorts);

 private:
  const HypervisorInfo* FindNoLock(const std::function<bool(const HypervisorInfo&)>& test) const;
  HypervisorInfo* FindNoLock(const Client& client);

  mutable std::mutex mutex_;           // guards everything below
  std::vector<HypervisorInfo> entries_;  // entry 0 is this hypervisor
  int nextIndex_ = 0;
  Random random_;
  Grid grid_;               // locks itself; taken after mutex_
  bool repairing_ = false;  // compute thread
};

}  // namespace QZ

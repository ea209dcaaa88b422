// The hypervisor's answers to its command line and test harnesses, and the
// bookkeeping messages that linked hypervisors exchange about the grid:
// internal checks, restart, probes, the grid's membership, the private IP,
// the CAS service secret, link status reports and stops of linked hypervisors.
#pragma once

#include <string>

#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZClient.h"

namespace JSON {
class JIStream;
}

namespace QZ {

class HypervisorIdentifier;
class HypervisorInterpreter;

// Owned by the interpreter; every call on its compute thread.
class Maintenance {
 public:
  // The pool of the framework node that asks for the CAS service secret.
  static constexpr const char* kCredentialsPool = "qz.local.credentials";

  explicit Maintenance(HypervisorInterpreter& hypervisor);
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  // "checkInternals" {"check"}: a plain-text verdict on channel.
  void CheckInternals(const JSON::JIStream& message, Channel& channel);
  // "restart" {"retry"}: the command line of this hypervisor, once no link
  // is being set up; a second requester meanwhile gets "RESTART IN PROGRESS".
  void Restart(const JSON::JIStream& message, Channel& channel);
  // "probes": the probe node's metrics become this hypervisor's probes.
  void Probes(const JSON::JIStream& message);
  // "grid" {"set"}: the grid becomes the identifiers of "set".
  void Grid(const JSON::JIStream& message);
  // "getPrivateIP": the settings' private IP.
  void GetPrivateIP(Channel& channel);
  // "secret?": the CAS service secret, only for the credentials node of a
  // process this hypervisor started.
  void Secret(const Client& from, Channel& channel);

  // ---- Grid bookkeeping of linked hypervisors ----
  // "infos": the sender's entry of the table is updated; a request for
  // repair checks and repairs the links of a small grid.
  void Infos(const Client& from, const JSON::JIStream& message);
  // "hypStop" of a linked hypervisor that stops: it is marked stopped in
  // the grid (only the sender's own identifier is taken).
  void HypStop(const Client& from, const JSON::JIStream& message);
  // "repairStatus" {"links"}: one more failed repair of every link named.
  void RepairStatus(const JSON::JIStream& message);
  // "removeLink": a linked hypervisor cannot send to this one; the link is
  // interrupted unless a link answer is pending.
  void RemoveLink(const Client& from);
  // A link repair command ended: another repair may start.
  void RepairEnded();

 private:
  // The seams to the grid and link code of the hypervisors table: what a
  // grid without repair does (the grid's own code replaces these).
  void ClearGrid();
  void AddToGrid(const HypervisorIdentifier& identifier);
  void RemoveFromGrid(const HypervisorIdentifier& identifier);
  void RepairFailed(const HypervisorIdentifier& identifier);
  void CheckAndRepairLinks();
  // A link answer is awaited (a link is being set up).
  bool IsLinkPending() const;
  void InterruptLink(const Client& link, const std::string& reason);
  // A rolling upgrade runs.
  bool IsRollingUpgradeRunning() const;

  // The first check's verdict over the graph, or empty; pending gets the
  // number of waiting requests seen.
  std::string ScanGraph(const std::string& check, unsigned long long& pending) const;

  HypervisorInterpreter& h_;
  Channel restart_;  // the restart request that waits for its answer; compute thread
};

}  // namespace QZ

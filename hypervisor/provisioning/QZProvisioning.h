// The provisioned pools of a running hypervisor: pools added and removed
// (here, in a group of hypervisors, and told to every linked one), the
// missing nodes of each pool started, and launched processes that outlive
// their nodes or must go killed.
#pragma once

#include <string>

#include "hypervisor/provisioning/QZPoolLaunchGuard.h"
#include "hypervisor/settings/QZHypervisorSettings.h"

namespace JSON {
class JIStream;
}

namespace QZ {

class Channel;
class Client;
class HypervisorInterpreter;
class Scaling;
class ExternalScaler;
class TraceContext;

// Owned by the hypervisor's interpreter; compute thread only.
class Provisioning {
 public:
  // backOffBase: the wait after a first failed launch of a pool's node.
  Provisioning(HypervisorInterpreter& interpreter, Scaling& scaling, ExternalScaler& scaler, double backOffBase)
      : h_(interpreter), scaling_(scaling), scaler_(scaler), guard_(backOffBase) {}

  // "addProvisioning" {"pools", "group"}: applied here and/or sent to the
  // hypervisors of the group.  A request is answered with what this
  // hypervisor refused or warns about (nothing when all went well).
  void AddProvisioning(const JSON::JIStream& message, Channel& channel);
  // "removeProvisioning" {"pool", "group"}.  A request that removes nothing
  // here (a pool this hypervisor does not provision) is answered with an error.
  void RemoveProvisioning(const JSON::JIStream& message, Channel& channel);
  // False when the removal here found no such pool.
  bool RemoveProvisioning(const std::string& pool, const std::string& group);
  // "declarePools" / "removePool" of a linked hypervisor (sender).
  void DeclarePools(const JSON::JIStream& message, const Client& sender);
  void RemovePool(const JSON::JIStream& message, const Client& sender);
  // "killProcesses" {"pools"}: every supervised child, or the processes of
  // the nodes of those pools that this hypervisor launched.
  void KillProcesses(const JSON::JIStream& message);
  // "checkProcess" {"pid","containerId","name","forceKill"}: a launched
  // process (or container) still alive 5 minutes after its node went.
  void CheckProcess(const JSON::JIStream& message);
  // Starts the missing nodes of every pool (its minimum of nodes and of
  // available nodes); nothing while frozen, and nothing for a pool whose
  // launches keep failing while it backs off or has given its minimum up.
  void LaunchNodes(const TraceContext& trace);
  // A node process launched for pool ended before its node registered:
  // the pool's minimum backs off, and after a run of such ends is given
  // up, which is published once.
  void LaunchFailed(const std::string& pool);
  // A launched node of pool registered, or a request started one: the
  // pool's minimum is kept at once again.
  void ForgetLaunchFailures(const std::string& pool) { guard_.Reset(pool); }
  const PoolLaunchGuard& GetLaunchGuard() const { return guard_; }

 private:
  void AddProvisioningToMe(const JSON::JIStream& message, HypervisorSettingsImpl::ProvisioningReport& report);
  bool RemoveProvisioningFromMe(const std::string& pool);

  HypervisorInterpreter& h_;
  Scaling& scaling_;
  ExternalScaler& scaler_;
  PoolLaunchGuard guard_;
};

}  // namespace QZ

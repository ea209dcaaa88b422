// The hypervisor's side of the elastic-scalability service: the service's
// private pools, the client nodes that reach the service, the periodic
// load reports, the operator's actions relayed over the grid, and the
// requests for a first machine of a group of pools scaled from zero.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "hypervisor/elastic/QZClientToElasticScalabilityNode.h"
#include "hypervisor/elastic/QZRollingUpgrade.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Channel;
class Client;
class GraphNode;
class HypervisorInterpreter;

// Owned by the hypervisor's interpreter; compute thread only (the client
// nodes run their own threads and lock themselves).
class ElasticScalability {
 public:
  static constexpr const char* kFrom0Suffix = "_from0";
  static constexpr const char* kClientNodeName = "qz.clientelasticscalability";
  static constexpr const char* kServiceProgram = "ZEVuzuvivUzavarezozo";
  // Process supervision's mark of the service's processes.
  static constexpr int kServicePolicy = 16;

  // Declares the service pool of each arrangement the settings use.
  explicit ElasticScalability(HypervisorInterpreter& interpreter);
  ~ElasticScalability();
  ElasticScalability(const ElasticScalability&) = delete;
  ElasticScalability& operator=(const ElasticScalability&) = delete;

  // Declares the service's private pool in the settings' pools: ordinary
  // ("rw_elasticscalability" + group) or from zero (+ "_from0", always by
  // identifier).
  void SetupElasticScalability(bool byIdentifier, bool from0);
  // Starts the client node of one arrangement.  From "init".
  void LaunchElasticScalability(bool from0);
  // "init": the client nodes of the arrangements in use, the rolling upgrade.
  void Init();
  // The loop's work, after the load was computed: load reports and reconnections.
  void Loop(double now);

  // ---- Messages ----
  // "elasticScalability" {"action"}: start, stop, status or rolling upgrade.
  void OnElasticScalability(const JSON::JIStream& message, const Channel& channel);
  // "dispatch_elasticScalability" of a linked hypervisor.
  void OnDispatch(const JSON::JIStream& message, const Channel& channel);
  // "dispatch_elasticScalability_answer" of the hypervisor that hosts the service.
  void OnDispatchAnswer(const JSON::JIStream& message);
  // "elasticScalabilityFrom0" {"action"}.
  void OnElasticScalabilityFrom0(const JSON::JIStream& message, const Channel& channel);
  // Asks for a first machine of pool's group (no hypervisor of the group is
  // linked): through the from-zero client, or the hypervisor that hosts its service.
  void RequestScaleFrom0(const std::string& pool);

  // "scalability" and "scalabilityFrom0" of the clients that exist.  Any thread.
  void Serialize(JSON::JOStream& writer) const;
  // The last operation for a link message ("zivudOp"), when the ordinary client holds one.
  void SerializeLastOperation(JSON::JOStream& writer) const;
  // A link message's newer "zivudOp" is taken over.
  void UpdateLastOperation(const JSON::JIStream& message);
  // The link's last step: the target's newer "zivudOp" (in received) is
  // taken over, else this one's own goes into writer, when there is one.
  void AdoptOrWriteLastOperation(const JSON::JIStream& received, JSON::JOStream& writer);

  // Null until "init" made them.  Any thread.
  ClientToElasticScalabilityNode* GetClient() const { return clientView_.load(); }
  ClientToElasticScalabilityNode* GetClientFrom0() const { return clientFrom0View_.load(); }
  RollingUpgrade& GetRollingUpgrade() { return rollingUpgrade_; }
  // The service pool of an arrangement.
  std::string PoolName(bool from0) const;

 private:
  // The vertex of the service's node and where it is.
  GraphNode* FindService(bool from0, ScalabilityLocation& location) const;
  // The valid entries of this hypervisor's group in the table, itself included.
  int GroupCount() const;
  // message with "_" key, the last operation and the identifier of the
  // hypervisor host, to every linked hypervisor.
  void Relay(const JSON::JIStream& message, const char* key, const GraphNode* host);

  HypervisorInterpreter& h_;
  // Made by "init", destroyed with the interpreter (they stop and join).
  std::unique_ptr<ClientToElasticScalabilityNode> client_, clientFrom0_;
  // The same, for readers on other threads (the monitor node, tests).
  std::atomic<ClientToElasticScalabilityNode*> clientView_{nullptr}, clientFrom0View_{nullptr};
  RollingUpgrade rollingUpgrade_;
};

}  // namespace QZ

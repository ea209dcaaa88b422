// The selection requests a graph node still waits for, per pool in arrival
// order, and the pools to all of whose nodes it wants to be connected.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/pools/QZCriterion.h"

namespace JSON {
class JOStream;
}

namespace QZ {

class ConnectionInfos;
class Engine;
class GraphNode;
class HypervisorSettingsImpl;
class SelectTrace;

// A plain value owned by its graph node; used on the hypervisor's compute
// thread only.
class PoolConnections {
 public:
  struct PoolData {
    Criterion criterion;
    std::unique_ptr<ConnectionInfos> record;  // the requester's credentials at request time
    std::shared_ptr<SelectTrace> trace;
    double time = 0.0;       // framework clock at creation
    bool dispatched = true;  // already re-offered through a local "dispatch" (or must not be)
    bool queued = false;     // waits for a node
  };
  // criterion, record (may be null), time of the request, trace (may be null).
  // Returning true erases the entry.
  using Visitor =
      std::function<bool(const Criterion&, const ConnectionInfos*, double, const std::shared_ptr<SelectTrace>&)>;

  PoolConnections();
  ~PoolConnections();
  PoolConnections(const PoolConnections&) = delete;
  PoolConnections& operator=(const PoolConnections&) = delete;

  void NeedANodeId(const std::string& pool, const Criterion& criterion, const ConnectionInfos* record,
                   std::shared_ptr<SelectTrace> trace);
  // Every entry of the request waits and may be re-offered once; true when
  // the last of them was not waiting before.
  bool QueueCriterion(const std::string& pool, const Criterion& criterion);
  // Erases every entry of the request; true when one was erased (its trace
  // is then marked unresolved with reason).
  bool RemovePendingConnection(const std::string& pool, const Criterion& criterion, const char* reason);
  // Expires waiting entries whose criterion time-out has passed at now,
  // telling vertex's node and counting "#timeout" in the usage.
  void CheckCriterionTimeout(GraphNode& vertex, HypervisorSettingsImpl& settings, double now);
  // The waiting entries of pool (every entry when all), in order; with all
  // the visit stops after the first entry the visitor erases.
  void Visit(const std::string& pool, const Visitor& visitor, bool all);
  bool HasBalancer(const std::string& pool) const;
  bool ConnectToAll(const std::string& pool);
  // Pushes one local "dispatch" per entry not yet re-offered, for pool or
  // (null) every pool.  origin is the owner's grid-wide client id.
  void Dispatch(const JSON::JOStream& origin, Engine& engine, const std::string* pool);
  // The graph form of every waiting entry, pool by pool in name order.
  void Serialize(std::vector<JSON::JOStream>& list, bool skipInternal) const;
  // Waiting entries of user pools; perPool (when given) gets each pool's count added.
  std::uint32_t NbPendingConnections(std::map<std::string, int>* perPool) const;
  // The owner ends: every waiting entry is reported aborted (not erased).
  void AbortedSelects(HypervisorSettingsImpl& settings);
  std::shared_ptr<SelectTrace> GetSelectTrace(const std::string& pool, const Criterion& criterion) const;

 private:
  std::map<std::string, std::list<PoolData>> pending_;
  std::set<std::string> connectToAll_;
};

}  // namespace QZ

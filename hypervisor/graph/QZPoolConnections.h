// The selection requests a graph node still waits for, per pool in arrival
// order, and the pools to all of whose nodes it wants to be connected.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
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
// thread only.  Two entries are the same request when their criteria have
// the same unique id: a pool holds one entry per request, found from its id
// at once, so that every operation on one request costs the same however
// many others wait.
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

  // total (may be null) counts the waiting entries of every pool, "qz."
  // pools included, over all the owners that share it; this object keeps it
  // up to date, and takes its own entries out of it when it ends.
  void SetQueuedTotal(std::int64_t* total);

  // A new request; a request already held (same unique id) stays as it is.
  void NeedANodeId(const std::string& pool, const Criterion& criterion, const ConnectionInfos* record,
                   std::shared_ptr<SelectTrace> trace);
  // The request waits and may be re-offered once more; true when it was not
  // waiting before.
  bool QueueCriterion(const std::string& pool, const Criterion& criterion);
  // Erases the request; true when it was there (its trace is then marked
  // unresolved with reason).
  bool RemovePendingConnection(const std::string& pool, const Criterion& criterion, const char* reason);
  // Expires waiting entries whose criterion time-out has passed at now,
  // telling vertex's node and counting "#timeout" in the usage.
  void CheckCriterionTimeout(GraphNode& vertex, HypervisorSettingsImpl& settings, double now);
  // Ends every request, waiting or on its way elsewhere: vertex's node is
  // told that none will be served (its hypervisor goes).
  void EndAll(GraphNode& vertex, const char* reason);
  // The waiting entries of pool (every entry when all), in order; with all
  // the visit stops after the first entry the visitor erases.
  void Visit(const std::string& pool, const Visitor& visitor, bool all);
  // The entry of the request uniqueId of pool, waiting or not, when there is one.
  void VisitRequest(const std::string& pool, int uniqueId, const Visitor& visitor);
  bool HasBalancer(const std::string& pool) const;
  // Whether it connects to every node of some pool.
  bool HasAnyBalancer() const { return !connectToAll_.empty(); }
  bool ConnectToAll(const std::string& pool);
  // Pushes one local "dispatch" per entry not yet re-offered, for pool or
  // (null) every pool, at most budget of them (budget is decreased).
  // origin is the owner's grid-wide client id.  True when entries to
  // re-offer remain.
  bool Dispatch(const JSON::JOStream& origin, Engine& engine, const std::string* pool, std::size_t& budget);
  // The graph form of every waiting entry, pool by pool in name order.
  void Serialize(std::vector<JSON::JOStream>& list, bool skipInternal) const;
  // Waiting entries of user pools; perPool (when given) gets each pool's count added.
  std::uint32_t NbPendingConnections(std::map<std::string, int>* perPool) const;
  // The owner ends: every waiting entry is reported aborted (not erased).
  void AbortedSelects(HypervisorSettingsImpl& settings);
  std::shared_ptr<SelectTrace> GetSelectTrace(const std::string& pool, const Criterion& criterion) const;

  // The request was forwarded to the linked hypervisor of that table index;
  // nothing when the request is not held.  The record ends with the request.
  void Forwarded(const std::string& pool, int uniqueId, int hypervisor);
  // Whether the request is held, waiting or not.
  bool Holds(const std::string& pool, int uniqueId) const { return Find(pool, uniqueId) != nullptr; }
  // Whether the request is held and was forwarded to that hypervisor: only
  // then may that hypervisor speak about it.
  bool WasForwardedTo(const std::string& pool, int uniqueId, int hypervisor) const;
  // That link went: no request counts as forwarded to it any more.
  void ForgetHypervisor(int hypervisor);

 private:
  struct Entry : PoolData {
    int uniqueId = 0;
    std::list<Entry*>::iterator offer;  // its place among the offers while not dispatched
    std::vector<int> forwardedTo;        // table indices of the linked hypervisors it was forwarded to
  };
  using Entries = std::list<Entry>;
  struct Pool {
    Entries entries;                                   // arrival order
    std::unordered_map<int, Entries::iterator> byId;  // every entry, by its request's unique id
    std::list<Entry*> offers;                          // waiting entries not yet re-offered, oldest first
    std::size_t queued = 0;                            // waiting entries
  };
  using Pools = std::map<std::string, Pool>;

  // Erases one entry of pool; the entry after it.  The caller drops a pool left empty.
  Entries::iterator Erase(Pool& pool, Entries::iterator entry);
  // The entry of that request, or null.
  Entry* Find(const std::string& pool, int uniqueId, Pools::iterator* where = nullptr);
  const Entry* Find(const std::string& pool, int uniqueId) const;
  void Count(Pool& pool, std::int64_t delta);

  Pools pending_;
  std::set<std::string> connectToAll_;
  std::int64_t* queuedTotal_ = nullptr;
};

}  // namespace QZ

// Scaling decisions: whether a request that no node serves makes the pool
// grow here (a new node process from its launcher), is handed to a node
// that can still take it, waits for the grid's agreement, or is refused;
// and the statistics and replica counts that the external scaler is told.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Criterion;
class ExternalScaler;
class GraphNode;
class HypervisorInterpreter;
class PoolResource;
class TraceContext;

// A pool's local vertices: all of them, and those free for any requester.
struct PoolStats {
  std::uint32_t nodes = 0;
  std::int32_t available = 0;
};

// Owned by the hypervisor's interpreter; compute thread only.
class Scaling {
 public:
  Scaling(HypervisorInterpreter& interpreter, ExternalScaler& scaler) : h_(interpreter), scaler_(scaler) {}

  // A request (request: the "id?" or "dispatch" as forwarded, with
  // "origin") that no node serves.  0 taken over (the grid's agreement
  // asked, or scaled), 1 frozen or left to another hypervisor by a tenant
  // limit, negative when refused (logged).
  int Scale(const std::string& identifier, PoolResource* resource, const std::string& pool,
            const JSON::JIStream& request, const Criterion& criterion, GraphNode& requester, const TraceContext& trace);
  // The decision itself; reason explains a non-zero result.  requester
  // may be null (a pool's minimum restored).
  int DoScaling(PoolResource* resource, const Criterion& criterion, const std::string& pool,
                const JSON::JIStream& request, GraphNode* requester, const TraceContext& trace, std::string& reason);
  // "doScaling": the grid agreed to the request's scale-out.
  void OnDoScaling(const JSON::JIStream& message, const TraceContext& trace);

  // Per pool (only pool when not empty), the local vertices.
  void ComputeLocalHypervisorStatsPerPool(std::map<std::string, PoolStats>& stats, const std::string& pool) const;
  // The replicas the pool should have: its local nodes, its waiting
  // requests and what its minimums still lack (toLaunch).
  int GetWantedReplicas(const PoolResource& resource, std::map<std::string, PoolStats>& stats,
                        const std::string& pool, int& toLaunch) const;
  // The idle vertex of a pool goes (process services): the scaler is told
  // to scale the pool in by one, naming the vertex's pod.
  void ScaleInFor(const GraphNode& vertex);
  // A request waits (process services): the scaler is told the replicas
  // the pool now wants.
  void ScaleOutForPending(const std::string& pool);
  // Adds "autoScalingPools" (the local pools' declarations) to a link message.
  void SerializeAutoScalingPool(JSON::JOStream& writer) const;

 private:
  HypervisorInterpreter& h_;
  ExternalScaler& scaler_;
};

}  // namespace QZ

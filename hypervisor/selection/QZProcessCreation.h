// Whether a node process may be started for a selection request.
#pragma once

namespace QZ {

class Criterion;
class GraphNode;
class PoolResource;

class ProcessCreation {
 public:
  // A WebSocket requester may have a process started only when the pool's
  // resource (may be null) admits WebSocket clients and their process
  // creation; and the criterion must not forbid process creation.
  static bool CanCreateProcess(const GraphNode& requester, const Criterion& criterion, const PoolResource* resource);
};

}  // namespace QZ

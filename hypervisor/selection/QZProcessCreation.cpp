/*
 * Narrows the criterion's own permission by the pool's two WebSocket flags; without a resource, or
 * for a requester outside a WebSocket context, the criterion alone decides.
 */
#include "hypervisor/selection/QZProcessCreation.h"

#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/provisioning/QZPoolResource.h"
#include "runtime/pools/QZConstraint.h"

namespace QZ {

bool ProcessCreation::CanCreateProcess(const GraphNode& requester, const Criterion& criterion,
                                       const PoolResource* resource) {
  bool allowed = true;
  if (resource && requester.UseWebSocketContext())
    allowed = !resource->NoWebSocket() && !resource->NoProcessCreationForWebSocket();
  return allowed && Constraint::CanCreateProcess(criterion);
}

}  // namespace QZ

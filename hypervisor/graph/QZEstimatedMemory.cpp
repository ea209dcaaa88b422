/*
 * Merges two sources of memory estimates, settling each of the two figures separately.
 */
#include "hypervisor/graph/QZEstimatedMemory.h"

#include "hypervisor/provisioning/QZPoolResource.h"
#include "runtime/pools/QZConstraint.h"

namespace QZ {

EstimatedMemory EstimatedMemory::From(const PoolResource* resource, const Criterion* criterion) {
  EstimatedMemory estimate;
  if (criterion) {
    estimate.memory = Constraint::EstimatedMemoryInMB(*criterion);
    estimate.gpuMemory = Constraint::EstimatedGPUMemoryInMB(*criterion);
  }
  if (resource) {
    // A criterion giving 0 and 2048 with a resource giving 4096 and 1024 yields 4096 and 2048.
    if (estimate.memory == 0) estimate.memory = resource->GetEstimatedMemoryInMB();
    if (estimate.gpuMemory == 0) estimate.gpuMemory = resource->GetEstimatedGPUMemoryInMB();
  }
  return estimate;
}

}  // namespace QZ

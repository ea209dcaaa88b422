#include "hypervisor/selection/QZHypervisorCategory.h"

namespace QZ {

void HypervisorCategory::Set(CriterionStrategy strategy, bool testMode) {
  cpuLoads_ = {0.5, 1.0, 1.5, 3.0};
  ramPercents_ = {20, 50, 65, 80};
  gpuPercents_ = {20, 50, 65, 80};
  categoryOrder_ = strategy == CriterionStrategy::cloud ? std::vector<int>{2, 1, 0, 3, 4}
                                                        : std::vector<int>{0, 1, 2, 3, 4};
  if (testMode) ApplyTestMode();
}

void HypervisorCategory::Set(const std::vector<double>& cpuLoads, const std::vector<double>& ramPercents,
                             const std::vector<double>& gpuPercents, const std::vector<int>& categoryOrder,
                             bool testMode) {
  cpuLoads_ = cpuLoads;
  ramPercents_ = ramPercents;
  gpuPercents_ = gpuPercents;
  categoryOrder_ = categoryOrder;
  if (testMode) ApplyTestMode();
}

void HypervisorCategory::ApplyTestMode() {
  // A test machine is never overloaded by its last level.
  if (!cpuLoads_.empty()) cpuLoads_.back() = 9.0;
  if (!ramPercents_.empty()) ramPercents_.back() = 99.0;
  if (!gpuPercents_.empty()) gpuPercents_.back() = 99.0;
}

}  // namespace QZ

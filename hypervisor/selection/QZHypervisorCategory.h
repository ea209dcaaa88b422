// The load categories by which version-2 strategies rank hypervisors: the
// thresholds of each level per resource and the order of the categories.
#pragma once

#include <vector>

#include "hypervisor/provisioning/QZAutoScalingStrategy.h"

namespace QZ {

// A plain value held by the settings; compute thread.
class HypervisorCategory {
 public:
  // The predefined tables.
  HypervisorCategory() { Set(CriterionStrategy::linearDistribution, false); }

  // The predefined tables: "cloud" prefers busy hypervisors, every other
  // strategy idle ones.  testMode raises the last thresholds out of reach.
  void Set(CriterionStrategy strategy, bool testMode);
  // A custom table (checked by the settings reader).
  void Set(const std::vector<double>& cpuLoads, const std::vector<double>& ramPercents,
           const std::vector<double>& gpuPercents, const std::vector<int>& categoryOrder, bool testMode);
  // The number of categories.
  int Max() const { return static_cast<int>(categoryOrder_.size()); }

  const std::vector<double>& GetCpuLoads() const { return cpuLoads_; }
  const std::vector<double>& GetRamPercents() const { return ramPercents_; }
  const std::vector<double>& GetGpuPercents() const { return gpuPercents_; }
  const std::vector<int>& GetCategoryOrder() const { return categoryOrder_; }

 private:
  void ApplyTestMode();

  std::vector<double> cpuLoads_, ramPercents_, gpuPercents_;
  std::vector<int> categoryOrder_;
};

}  // namespace QZ

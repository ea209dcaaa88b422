// The load categories by which version-2 strategies rank hypervisors: the
// thresholds of each level per resource and the order of the categories.
#pragma once

#include <vector>

#include "hypervisor/provisioning/QZAutoScalingStrategy.h"
#include "hypervisor/selection/QZOverloadStatus.h"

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

  // The category, 0 to Max(): 0 for a hypervisor without nodes below the
  // first level, else one more than the number of consecutive levels
  // reached from the first, Max() (overloaded) when all are.  status
  // describes the last level reached (kind none when the category is not
  // Max(), except for a hypervisor without nodes above the first level).
  int Value(double cpu, double ram, double gpu, bool hasNodes, OverloadStatus& status) const;
  int Value(double cpu, double ram, double gpu, bool hasNodes) const;
  // The rank of the category (lower is preferred); Max() when overloaded.
  int Order(double cpu, double ram, double gpu, bool hasNodes) const;
  // Overloaded (kind not none) only in the last category.
  OverloadStatus CheckOverloadStatus(double cpu, double ram, double gpu, bool hasNodes) const;
  // True when no resource reaches level; otherwise false with status set
  // to the first resource that does.
  bool CheckAll(OverloadStatus& status, int level, double cpu, double ram, double gpu) const;
  // How far CPU and RAM have climbed through their levels, 0 to 1 (the larger).
  double Load(double cpu, double ram) const;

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

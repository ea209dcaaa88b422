/*
 * Turns CPU, RAM and GPU figures into a load category and a rank. Value climbs the threshold
 * levels from the lowest, using CheckAll to test one level across the three resources, and Order
 * maps the resulting category to a rank through categoryOrder_. Load works apart from the
 * categories and interpolates a position between thresholds. Both Set overloads replace all four
 * tables, and test mode is applied last because it edits the tables just stored.
 */
#include "hypervisor/selection/QZHypervisorCategory.h"

#include <algorithm>
#include <cstddef>

namespace QZ {

void HypervisorCategory::Set(CriterionStrategy strategy, bool testMode) {
  cpuLoads_ = {0.5, 1.0, 1.5, 3.0};
  ramPercents_ = {20, 50, 65, 80};
  gpuPercents_ = {20, 50, 65, 80};
  // The position is the category and the entry its rank. With "cloud", a hypervisor that has nodes
  // and a CPU load of 0.6 is in category 2 and gets rank 0, ahead of an idle one without nodes,
  // which gets rank 2.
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

namespace {

// The share of thresholds below value, interpolated inside the level it is in.
double climb(const std::vector<double>& thresholds, double value) {
  const std::size_t n = thresholds.size();
  if (n == 0) return 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (value < thresholds[i]) {
      const double below = i == 0 ? 0.0 : thresholds[i - 1];
      const double width = thresholds[i] - below;
      // Equal neighbouring thresholds leave no width to interpolate in.
      const double inside = width > 0.0 ? (value - below) / width : 0.0;
      // With thresholds 20, 50, 65, 80 and value 35, i is 1 and inside is 15 / 30 = 0.5, so the
      // result is (0.5 + 1) / 4 = 0.375.
      return (inside + static_cast<double>(i)) / static_cast<double>(n);
    }
  }
  return 1.0;
}

}  // namespace

bool HypervisorCategory::CheckAll(OverloadStatus& status, int level, double cpu, double ram, double gpu) const {
  const auto reached = [&](const std::vector<double>& thresholds, double value, std::uint8_t kind) {
    // A value equal to its threshold has reached it. A level beyond the end of a table counts as
    // not reached, so a shorter table sets no limit there.
    if (level < 0 || static_cast<std::size_t>(level) >= thresholds.size() || value < thresholds[level]) return false;
    status.kind = kind;
    status.value = value;
    status.threshold = thresholds[level];
    return true;
  };
  if (reached(cpuLoads_, cpu, OverloadStatus::kCpu) || reached(ramPercents_, ram, OverloadStatus::kRam) ||
      reached(gpuPercents_, gpu, OverloadStatus::kGpu))
    return false;
  status.kind = OverloadStatus::kNone;
  return true;
}

int HypervisorCategory::Value(double cpu, double ram, double gpu, bool hasNodes, OverloadStatus& status) const {
  const int n = Max();
  status.kind = OverloadStatus::kNone;
  if (!hasNodes) {
    OverloadStatus level0;
    if (CheckAll(level0, 0, cpu, ram, gpu)) return 0;
    status = level0;
  }
  // The loop starts at i = 1, so its exit test i + 1 == n could not be met with fewer than two
  // categories.
  if (n <= 1) return 1;
  // Category i means that level i - 1 is the first one not reached. With the predefined tables,
  // CPU 1.2, RAM 30 and GPU 0 reach levels 0 and 1 but not level 2, which gives 3.
  for (int i = 1;; ++i) {
    OverloadStatus reached;
    if (CheckAll(reached, i - 1, cpu, ram, gpu)) {
      status.kind = OverloadStatus::kNone;
      return i;
    }
    status = reached;
    if (i + 1 == n) return n;
  }
}

int HypervisorCategory::Value(double cpu, double ram, double gpu, bool hasNodes) const {
  OverloadStatus status;
  return Value(cpu, ram, gpu, hasNodes, status);
}

int HypervisorCategory::Order(double cpu, double ram, double gpu, bool hasNodes) const {
  const int category = Value(cpu, ram, gpu, hasNodes);
  // The overloaded category has no entry in categoryOrder_, so it must be caught before the
  // lookup; this also covers an empty table, where Value returns 1.
  return category >= Max() ? Max() : categoryOrder_[static_cast<std::size_t>(category)];
}

OverloadStatus HypervisorCategory::CheckOverloadStatus(double cpu, double ram, double gpu, bool hasNodes) const {
  OverloadStatus status;
  Value(cpu, ram, gpu, hasNodes, status);
  return status;
}

double HypervisorCategory::Load(double cpu, double ram) const {
  // GPU use plays no part. With the predefined tables, CPU 1.25 gives 0.625 and RAM 35 gives
  // 0.375, so the load is 0.625.
  return std::max(climb(cpuLoads_, cpu), climb(ramPercents_, ram));
}

}  // namespace QZ

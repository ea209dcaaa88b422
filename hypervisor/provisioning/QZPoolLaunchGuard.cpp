#include "hypervisor/provisioning/QZPoolLaunchGuard.h"

#include <algorithm>

namespace QZ {

bool PoolLaunchGuard::Failed(const std::string& pool, double now) {
  State& s = pools_[pool];
  if (s.givenUp) return false;
  ++s.failures;
  if (s.failures >= kGiveUpAfter) {
    s.givenUp = true;
    s.notBefore = now + Pause();
    return true;
  }
  // base, 2 base, 4 base, 8 base: never longer than the pause itself.
  s.notBefore = now + std::min(Pause(), base_ * static_cast<double>(1 << (s.failures - 1)));
  return false;
}

bool PoolLaunchGuard::MayLaunch(const std::string& pool, double now) {
  const auto it = pools_.find(pool);
  if (it == pools_.end()) return true;
  if (now < it->second.notBefore) return false;
  // Tried again after the pause: a new run of failures may give it up again.
  if (it->second.givenUp) pools_.erase(it);
  return true;
}

bool PoolLaunchGuard::IsGivenUp(const std::string& pool) const {
  const auto it = pools_.find(pool);
  return it != pools_.end() && it->second.givenUp;
}

}  // namespace QZ

// How often a pool's minimum of nodes may start node processes that keep
// failing: each launch whose process ends before its node registered
// doubles the wait before the next one, and a run of such failures gives
// the minimum up until a request for the pool, a change of its settings,
// or a long pause.
#pragma once

#include <map>
#include <string>

namespace QZ {

// Owned by the provisioning of the hypervisor; compute thread only.  Times
// are seconds of the framework clock.
class PoolLaunchGuard {
 public:
  // Failures in a row that give the minimum up (the respawn rule of
  // program execution disables a command at its fifth failing end too).
  static constexpr int kGiveUpAfter = 5;
  // The wait after the first failure is the back-off base; the pause after
  // a give-up is this many bases.
  static constexpr double kPauseInBases = 120.0;

  explicit PoolLaunchGuard(double backOffBase) : base_(backOffBase > 0.0 ? backOffBase : 0.1) {}

  // A launched process of pool ended before its node registered.  True when
  // this failure gives the pool's minimum up (to be said once).
  bool Failed(const std::string& pool, double now);
  // Whether the minimum of pool may start a node process now.  The end of
  // the pause after a give-up starts afresh.
  bool MayLaunch(const std::string& pool, double now);
  // A node of pool registered, a request started one, or the pool's
  // settings changed: its failures are forgotten.
  void Reset(const std::string& pool) { pools_.erase(pool); }
  bool IsGivenUp(const std::string& pool) const;
  // Seconds of the pause after a give-up.
  double Pause() const { return base_ * kPauseInBases; }

 private:
  struct State {
    int failures = 0;        // in a row, since the last reset
    double notBefore = 0.0;  // no launch for the minimum before this time
    bool givenUp = false;
  };
  double base_;
  std::map<std::string, State> pools_;
};

}  // namespace QZ

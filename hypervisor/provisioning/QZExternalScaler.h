// The external scaler of deployments whose node processes an outside
// orchestrator manages: asked to change the number of replicas of a pool
// by an HTTP PATCH (curl), or under a test launcher by its launch script.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace QZ {

class ProgramExecution;

// Owned by the hypervisor's interpreter; compute thread only.
class ExternalScaler {
 public:
  using Publish = std::function<void(const std::string&)>;

  // testLauncherPid: -1, or the pid of the test launcher whose launch
  // script stands for the scaler.
  ExternalScaler(ProgramExecution& execution, Publish publish, int testLauncherPid)
      : execution_(execution), publish_(std::move(publish)), testLauncherPid_(testLauncherPid) {}

  // action "scaleout" or "scalein": asks for number replicas of pool when
  // that moves the last requested count in the action's direction (a
  // scale-in names podId).  The count is taken as requested at once, so
  // that no second request goes out while one runs; a request that fails
  // is published and the count goes back to what it was.
  void CallScaler(int number, const std::string& action, const std::string& pool, const std::string& reason,
                  const std::string& podId);
  // The count last requested for pool (0 before any request).
  int GetLastRequested(const std::string& pool) const;
  std::uint64_t GetCallCount() const { return count_; }

  // The PATCH request's command line (the scaler's host and port come from
  // SC_SCALER_HOST and SC_SCALER_PORT when it runs).
  static std::string Command(const std::string& action, int number, const std::string& pool,
                             const std::string& reason, const std::string& podId, double timestamp,
                             std::uint64_t count);

 private:
  void Run(const std::string& command, const std::string& action, const std::string& pool, int number, int before);

  ProgramExecution& execution_;
  Publish publish_;
  int testLauncherPid_;
  std::map<std::string, int> last_;  // pool -> replicas last requested
  std::uint64_t count_ = 0;          // requests asked for, also those that sent nothing
  unsigned seed_ = 0;                // for the test launcher's pod ids
};

}  // namespace QZ

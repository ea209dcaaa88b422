// The launcher of a pool: how one node process of the pool is started, read
// from and written to the "launcher" object of a pool definition.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "runtime/process/QZExecuteOptions.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Boxing;
class HypervisorInterpreter;
class ProcessInfo;
class TraceContext;

// A plain value, used on the hypervisor's compute thread.
class ExecuteAutoScalingOptions {
 public:
  ExecuteAutoScalingOptions() = default;
  ExecuteAutoScalingOptions(std::string executable, ExecutePolicy policy)
      : executable_(std::move(executable)), policy_(static_cast<std::int32_t>(policy)) {}

  // object is the launcher object; executableKey "executable" (version 2,
  // other keys refused) or "launcherExecutable" (version 1, other keys
  // ignored).  error is empty on success.
  static ExecuteAutoScalingOptions UnSerialize(const JSON::JIStream& object, const std::string& executableKey,
                                               std::string& error);
  // Adds the member "launcher" to writer.
  void Serialize(JSON::JOStream& writer) const;
  // A variable already present keeps its value.
  void AddEnvironmentVariable(const std::string& name, const std::string& value) {
    environment_.emplace(name, value);
  }
  // Starts the process through the hypervisor's program execution; processInfo
  // names it when the result is not negative.
  int Execute(HypervisorInterpreter& interpreter, ProcessInfo& processInfo, const std::shared_ptr<Boxing>& boxing,
              const TraceContext& traceContext, const std::string& hypervisorUrl) const;

  void SetExecutePriority(ExecutePriority priority) { priority_ = static_cast<std::int32_t>(priority); }
  std::uint32_t GetSoftMemoryLimitInMB() const { return softMemoryLimitInMB_; }
  std::uint32_t GetHardMemoryLimitInMB() const { return hardMemoryLimitInMB_; }
  const std::string& GetExecutable() const { return executable_; }
  const std::string& GetRedirectOutput() const { return redirectOutput_; }
  const std::map<std::string, std::string>& GetEnvironment() const { return environment_; }
  std::int32_t GetPolicy() const { return policy_; }
  std::int32_t GetPriority() const { return priority_; }
  bool IsDocker() const { return docker_; }
  const std::string& GetDockerImage() const { return dockerImage_; }

 private:
  friend class LauncherVisitor;

  std::string executable_;
  std::string redirectOutput_;
  std::map<std::string, std::string> environment_;
  std::int32_t policy_ = 0;    // ExecutePolicy, with further flag bits for the hypervisor's own services
  std::int32_t priority_ = 0;  // ExecutePriority
  std::uint32_t softMemoryLimitInMB_ = 0, hardMemoryLimitInMB_ = 0;  // 0: none
  std::string dockerImage_;
  bool docker_ = false;
};

}  // namespace QZ

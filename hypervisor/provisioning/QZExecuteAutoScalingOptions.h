// The launcher of a pool: how one node process of the pool is started, read
// from and written to the "launcher" object of a pool definition.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/process/QZExecuteOptions.h"
#include "zulsys/ZULUnicodeString.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Boxing;
class ProcessInfo;
class ProgramExecution;
class TraceContext;

// Orders texts by their UTF-8 bytes (the public launcher's environment).
struct StringComparator {
  bool operator()(const ZULUnicodeString& a, const ZULUnicodeString& b) const { return a < b; }
};

// A plain value, used on the hypervisor's compute thread.
class ExecuteAutoScalingOptions {
 public:
  using Environment = std::map<ZULUnicodeString, ZULUnicodeString, StringComparator>;

  ExecuteAutoScalingOptions() = default;
  // The public form: texts kept as UTF-8.
  ExecuteAutoScalingOptions(const ZULUnicodeString& executable, const ZULUnicodeString& redirectOutput,
                            const Environment& environment, ExecutePolicy policy);
  // An empty environment, policy hideWindow.
  static ExecuteAutoScalingOptions Create(const ZULUnicodeString& executable, const ZULUnicodeString& redirectOutput);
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
  // Fills the launch-template placeholders of this copy for one request.
  // The settings' %VAR% references are expanded first; the request's
  // values then go in as they are, never expanded: identifier, casUser and
  // tenantId each one word of the command line (in the output file name
  // with their path separators made underscores), cmdLine each of its
  // words (ArgumentWords) one argument.
  void ApplyModifiers(const std::string& pool, const std::string& identifier, bool limitToFirstCASUser,
                      bool limitToFirstTenant, std::uint32_t estimatedMemoryInMB, std::uint32_t estimatedGPUMemoryInMB,
                      const std::string& casUser, const std::string& tenantId, const std::string& cmdLine);
  // Starts the process (in container mode through podman) through the
  // hypervisor's program execution; processInfo names it when the result
  // is not negative.  The container-image registry is the deployment's
  // QZ_CONTAINER_REGISTRY.
  int Execute(ProgramExecution& execution, ProcessInfo& processInfo, const std::shared_ptr<Boxing>& boxing,
              const TraceContext& traceContext, const std::string& hypervisorUrl);
  // value as one word of a command line: unchanged when it holds only
  // characters that word splitting leaves alone, else single-quoted; an
  // empty value is two double quotes.
  static std::string OneWord(const std::string& value);
  // The words of a requester's command line as a user of a command line
  // reads them: blanks separate them; single quotes keep what they enclose
  // as it is, double quotes too except for \" and \\; a backslash outside
  // quotes keeps the next character.  Nothing is expanded, substituted or
  // run; a quote left open ends with the text.
  static std::vector<std::string> ArgumentWords(const std::string& text);
  // Those words, each made one word of a launch command line (OneWord);
  // a text without words is one empty argument.
  static std::string AsWords(const std::string& text);

  void SetRedirectOutput(std::string file) { redirectOutput_ = std::move(file); }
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

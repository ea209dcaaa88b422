#include "hypervisor/provisioning/QZExecuteAutoScalingOptions.h"


#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/json/QZJVisitor.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/provisioning/QZMemoryLimits.h"

namespace QZ {

namespace {

// Environment members: every string value, the first of a name kept.
class EnvironmentVisitor : public JSON::JVisitor {
 public:
  explicit EnvironmentVisitor(std::map<std::string, std::string>& environment)
      : JVisitor(true), environment_(environment) {}
  using JVisitor::Visit;
  bool Visit(const StringView& key, const StringView& value) override {
    environment_.emplace(key.ToString(), value.ToString());
    return true;
  }

 private:
  std::map<std::string, std::string>& environment_;
};

}  // namespace

// Reads the keys of a launcher object; presence of the keys that exclude
// each other is noted for the checks that follow.
class LauncherVisitor : public JSON::JVisitor {
 public:
  LauncherVisitor(ExecuteAutoScalingOptions& launcher, const std::string& executableKey, std::string& error)
      : JVisitor(executableKey == "launcherExecutable"), l_(launcher), executableKey_(executableKey), error_(error) {}

  using JVisitor::Visit;
  bool Visit(const StringView& key, const StringView& value) override {
    const std::string text = value.ToString();
    if (key == StringView(executableKey_)) {
      l_.executable_ = text;
      executable = executable || executableKey_ == "executable";
    } else if (key == StringView("docker")) {
      l_.executable_ = text;
      l_.docker_ = docker = true;
    } else if (key == StringView("dockerImage")) {
      l_.dockerImage_ = text;
      dockerImage = true;
    } else if (key == StringView("redirectOutput")) {
      l_.redirectOutput_ = text;
    } else if (key == StringView("policy")) {
      if (text == "hideWindow" || text == "showWindow")
        l_.policy_ = text == "showWindow" ? 1 : 0;
      else
        error_ = "Unknown policy: " + text + "\nValid values are: hideWindow, showWindow";
    } else if (key == StringView("priority")) {
      if (text == "normal")
        l_.priority_ = static_cast<std::int32_t>(ExecutePriority::normal);
      else if (text == "below")
        l_.priority_ = static_cast<std::int32_t>(ExecutePriority::below);
      else if (text == "idle")
        l_.priority_ = static_cast<std::int32_t>(ExecutePriority::idle);
      else
        error_ = "Unknown priority: " + text + "\nValid values are: normal, below, idle";
    } else {
      // "executable" is seen even in a version-1 entry, for the exclusions.
      if (key == StringView("executable")) executable = true;
      return DefaultAnswer();
    }
    return true;
  }
  bool Visit(const StringView& key, const JSON::JIStream& value) override {
    if (key != StringView("environment")) return DefaultAnswer();
    EnvironmentVisitor environment(l_.environment_);
    value.Apply(environment, nullptr);
    return true;
  }
  bool Visit(const StringView& key, double value) override {
    if (key == StringView("softMemoryLimitInMB")) {
      softMB = true;
      softMBValue = toUint32(value);
    } else if (key == StringView("hardMemoryLimitInMB")) {
      hardMB = true;
      hardMBValue = toUint32(value);
    } else if (key == StringView("softMemoryLimitInPercent")) {
      softPercent = true;
      softPercentValue = value;
    } else if (key == StringView("hardMemoryLimitInPercent")) {
      hardPercent = true;
      hardPercentValue = value;
    } else {
      return DefaultAnswer();
    }
    return true;
  }

  static std::uint32_t toUint32(double value) {
    if (!(value > 0.0)) return 0;
    return value >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
  }

  bool executable = false, docker = false, dockerImage = false;
  bool softMB = false, hardMB = false, softPercent = false, hardPercent = false;
  std::uint32_t softMBValue = 0, hardMBValue = 0;
  double softPercentValue = 0.0, hardPercentValue = 0.0;

 private:
  ExecuteAutoScalingOptions& l_;
  const std::string& executableKey_;
  std::string& error_;
};

ExecuteAutoScalingOptions ExecuteAutoScalingOptions::UnSerialize(const JSON::JIStream& object,
                                                                 const std::string& executableKey,
                                                                 std::string& error) {
  ExecuteAutoScalingOptions launcher;
  LauncherVisitor visitor(launcher, executableKey, error);
  StringView refused;
  const bool visited = object.Apply(visitor, &refused);
  if (!error.empty()) return launcher;
  // Every failing check overwrites the error: the last one is reported.
  if (launcher.executable_.empty()) error = "The key " + executableKey + " must be set";
  if (visitor.executable && visitor.docker) error = "The keys executable and docker are mutually exclusive";
  if (visitor.executable && visitor.dockerImage)
    error = "The keys executable and dockerImage are mutually exclusive";
  if (visitor.softMB && visitor.softPercent)
    error = "The keys softMemoryLimitInMB and softMemoryLimitInPercent are mutually exclusive";
  if (visitor.hardMB && visitor.hardPercent)
    error = "The keys hardMemoryLimitInMB and hardMemoryLimitInPercent are mutually exclusive";
  const auto fromPercent = [&error](double percent, const char* key) -> std::uint32_t {
    if (percent < 0.0 || percent > 100.0) {
      error = std::string("The key ") + key + " must be in the range [0, 100]";
      return 0;
    }
    return memoryLimitFromPercent(percent);
  };
  launcher.softMemoryLimitInMB_ = fromPercent(visitor.softPercentValue, "softMemoryLimitInPercent");
  launcher.hardMemoryLimitInMB_ = fromPercent(visitor.hardPercentValue, "hardMemoryLimitInPercent");
  if (visitor.softMB) launcher.softMemoryLimitInMB_ = visitor.softMBValue;
  if (visitor.hardMB) launcher.hardMemoryLimitInMB_ = visitor.hardMBValue;
  if (!visited) error = "Unknown key: " + refused.ToString();
  return launcher;
}

void ExecuteAutoScalingOptions::Serialize(JSON::JOStream& writer) const {
  JSON::JOStream launcher;
  launcher.Add("executable", StringView(executable_));
  if (policy_ == 1) launcher.Add("policy", "showWindow");
  if (!redirectOutput_.empty()) launcher.Add("redirectOutput", StringView(redirectOutput_));
  if (!environment_.empty()) {
    JSON::JOStream environment;
    for (const auto& [name, value] : environment_) environment.Add(name.c_str(), StringView(value));
    launcher.Add("environment", environment);
  }
  writer.Add("launcher", launcher);
}

int ExecuteAutoScalingOptions::Execute(HypervisorInterpreter& interpreter, ProcessInfo&,
                                       const std::shared_ptr<Boxing>&, const TraceContext&,
                                       const std::string&) const {
  // The hypervisor's program execution refuses every start for now (and
  // says so); processInfo stays as the caller gave it.
  return interpreter.Execute(executable_, redirectOutput_, policy_);
}

}  // namespace QZ

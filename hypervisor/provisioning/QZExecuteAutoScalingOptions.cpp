/*
 * Turns the launcher object of a pool definition into a started node process. UnSerialize walks
 * the JSON with LauncherVisitor, which stores values and notes which keys were present, then
 * checks the combinations. For a launch, ApplyModifiers fills the placeholders of the command and
 * of the output file name, and Execute then runs the result, wrapped in a podman command in
 * container mode. Both of these steps rewrite the object's own texts, so each launch needs a fresh
 * copy of the pool's launcher, modified first and executed once.
 */
#include "hypervisor/provisioning/QZExecuteAutoScalingOptions.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/json/QZJVisitor.h"
#include "foundation/ids/QZCuid.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/provisioning/QZMemoryLimits.h"
#include "hypervisor/provisioning/QZProgramExecution.h"
#include "runtime/process/QZProcess.h"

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

// Every occurrence of placeholder, scanning on after each inserted value.
void replaceAll(std::string& text, const std::string& placeholder, const std::string& value) {
  // Resuming after the inserted value keeps the loop finite even when the value itself contains
  // the placeholder.
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// Each placeholder of table found in text, left to right, replaced by its
// value; inserted values are not scanned.
void replacePlaceholders(std::string& text, const std::vector<std::pair<std::string, std::string>>& table) {
  std::string out;
  // The index moves by one character or by a whole placeholder, and values go only to out. With
  // "<A>" worth "<B>", the text "<A>x" becomes "<B>x" even if "<B>" is also in the table.
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '<') {
      for (const auto& [placeholder, value] : table) {
        if (text.compare(i, placeholder.size(), placeholder) == 0) {
          out += value;
          i += placeholder.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  text = std::move(out);
}

// A request's value in a file name: no path separator, and never a name
// of its own folder or of the one above (a value of dots only).
std::string inFileName(std::string value) {
  // True for an empty value too, but then the loop has nothing to change and the result stays
  // empty. Otherwise ".." becomes "__", "a/b" becomes "a_b", and "v1.2" is kept because it has
  // other characters than dots.
  const bool dotsOnly = value.find_first_not_of('.') == std::string::npos;
  for (char& c : value)
    if (c == '/' || c == '\\' || dotsOnly) c = '_';
  return value;
}

// "%Y-%m-%d-%H%M%S-" and a process-wide count, new at each use.
std::string dateText() {
  // Two launches in the same second share the date text, so the count is what keeps their file
  // names apart. It is atomic so that concurrent callers still get different numbers.
  static std::atomic<unsigned> counter{0};
  const unsigned n = ++counter;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[64];
  const std::size_t size = std::strftime(date, sizeof date, "%Y-%m-%d-%H%M%S-", &local);
  return std::string(date, size) + std::to_string(n);
}

}  // namespace

// Reads the keys of a launcher object; presence of the keys that exclude
// each other is noted for the checks that follow.
class LauncherVisitor : public JSON::JVisitor {
 public:
  // The flag given to the base class is true for a version-1 entry, where other keys are
  // tolerated, and false for version 2, where they are refused. The visitor keeps references to
  // the key and the error text, so both must outlive it.
  LauncherVisitor(ExecuteAutoScalingOptions& launcher, const std::string& executableKey, std::string& error)
      : JVisitor(executableKey == "launcherExecutable"), l_(launcher), executableKey_(executableKey), error_(error) {}

  using JVisitor::Visit;
  bool Visit(const StringView& key, const StringView& value) override {
    const std::string text = value.ToString();
    if (key == StringView(executableKey_)) {
      l_.executable_ = text;
      // Only the version-2 key counts for the exclusion checks; "launcherExecutable" fills the
      // command without setting this flag.
      executable = executable || executableKey_ == "executable";
    } else if (key == StringView("docker")) {
      // In container mode the command is the one to run inside the image; Execute later puts the
      // podman part in front of it.
      l_.executable_ = text;
      l_.docker_ = docker = true;
    } else if (key == StringView("dockerImage")) {
      l_.dockerImage_ = text;
      dockerImage = true;
    } else if (key == StringView("redirectOutput")) {
      l_.redirectOutput_ = text;
    } else if (key == StringView("policy")) {
      // A bad value is recorded in error_ and the key still counts as handled, so the caller sees
      // this message and not one about an unknown key.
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
    // The nested visitor writes straight into the launcher's map, so names already there keep
    // their values.
    EnvironmentVisitor environment(l_.environment_);
    value.Apply(environment, nullptr);
    return true;
  }
  bool Visit(const StringView& key, double value) override {
    // Limits are parked in the visitor and not stored in the launcher at once, because whether
    // megabytes or percent apply can be decided only after all keys have been seen, in whatever
    // order they come.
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
    // Written as a negated comparison so that NaN also gives 0, like negative numbers. The upper
    // bound is tested before the cast because converting a double that does not fit is undefined:
    // 1536.7 gives 1536, and 5e9 gives the largest 32-bit value.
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
  // A bad policy or priority ends here, so its message is not overwritten by the checks that
  // follow.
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
  // Captures error by reference, so a percentage out of range is reported like the other failed
  // checks and leaves the limit at 0.
  const auto fromPercent = [&error](double percent, const char* key) -> std::uint32_t {
    if (percent < 0.0 || percent > 100.0) {
      error = std::string("The key ") + key + " must be in the range [0, 100]";
      return 0;
    }
    return memoryLimitFromPercent(percent);
  };
  launcher.softMemoryLimitInMB_ = fromPercent(visitor.softPercentValue, "softMemoryLimitInPercent");
  launcher.hardMemoryLimitInMB_ = fromPercent(visitor.hardPercentValue, "hardMemoryLimitInPercent");
  // Placed after the percentages because those lines assign both limits even when no percentage
  // was given; done earlier, a limit in megabytes would be lost.
  if (visitor.softMB) launcher.softMemoryLimitInMB_ = visitor.softMBValue;
  if (visitor.hardMB) launcher.hardMemoryLimitInMB_ = visitor.hardMBValue;
  // Kept last so that an unknown key is what gets reported, ahead of the messages above.
  if (!visited) error = "Unknown key: " + refused.ToString();
  return launcher;
}

void ExecuteAutoScalingOptions::Serialize(JSON::JOStream& writer) const {
  JSON::JOStream launcher;
  // The command is written under "executable" whichever key it was read from. Policy, output file
  // and environment are added only when they differ from the defaults of a new object.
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

ExecuteAutoScalingOptions::ExecuteAutoScalingOptions(const ZULUnicodeString& executable,
                                                     const ZULUnicodeString& redirectOutput,
                                                     const Environment& environment, ExecutePolicy policy)
    : executable_(static_cast<const char*>(executable)),
      redirectOutput_(static_cast<const char*>(redirectOutput)),
      policy_(static_cast<std::int32_t>(policy)) {
  for (const auto& [name, value] : environment)
    environment_.emplace(static_cast<const char*>(name), static_cast<const char*>(value));
}

ExecuteAutoScalingOptions ExecuteAutoScalingOptions::Create(const ZULUnicodeString& executable,
                                                            const ZULUnicodeString& redirectOutput) {
  return ExecuteAutoScalingOptions(executable, redirectOutput, Environment(), ExecutePolicy::hideWindow);
}

// Makes a value safe to join into a command line that is later split into words. Bytes outside the
// listed ASCII characters, including those of UTF-8 letters, lead to quoting, which leaves them
// unchanged.
std::string ExecuteAutoScalingOptions::OneWord(const std::string& value) {
  if (value.empty()) return "\"\"";
  bool plain = true;
  for (const char c : value) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.' || c == ',' || c == ':' || c == '@' || c == '+' ||
                      c == '=' || c == '/';
    plain = plain && safe;
  }
  if (plain) return value;
  // Inside single quotes nothing is special; a quote itself ends the
  // quoting, is escaped, and the quoting starts again.
  std::string word = "'";
  // For example, it's becomes 'it'\''s', which word splitting turns back into it's.
  for (const char c : value) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// Works in a fixed order: environment references, then <QZ_OPTIONS>, then the single placeholders.
// The options text is itself made of placeholders, so it has to be in place before the last pass,
// which does not rescan what it inserts.
void ExecuteAutoScalingOptions::ApplyModifiers(const std::string& pool, const std::string& identifier,
                                               bool limitToFirstCASUser, bool limitToFirstTenant,
                                               std::uint32_t estimatedMemoryInMB,
                                               std::uint32_t estimatedGPUMemoryInMB, const std::string& casUser,
                                               const std::string& tenantId, const std::string& cmdLine) {
  std::string& e = executable_;
  std::string& r = redirectOutput_;
  // The settings' own references first, so that nothing a request brings
  // is ever read as one.
  replaceAllEnvironmentVariables(e);
  replaceAllEnvironmentVariables(r);

  // Built from placeholders and not from the values, so that the pass below quotes them. Pool p1
  // with identifier "a b" and the first-user limit ends as: -p p1 -id 'a b' -lfu.
  std::string options = "-p <QZ_POOL>";
  if (!identifier.empty()) options += " -id <QZ_IDENTIFIER>";
  // When both limits are asked for, the user limit wins and the tenant option is not added.
  if (limitToFirstCASUser)
    options += " -lfu";
  else if (limitToFirstTenant)
    options += " -lft";
  if (estimatedMemoryInMB != 0) options += " --estimatedMemoryInMB <QZ_ESTIMATED_MEMORY>";
  if (estimatedGPUMemoryInMB != 0) options += " --estimatedGPUMemoryInMB <QZ_ESTIMATED_GPU_MEMORY>";

  replaceAll(e, "<QZ_OPTIONS>", options);
  // In a file name the options shrink to the pool, joined by an underscore to the identifier if
  // there is one: pool p1 and identifier u1 give p1_u1.
  replaceAll(r, "<QZ_OPTIONS>", identifier.empty() ? "<QZ_POOL>" : "<QZ_POOL>_<QZ_IDENTIFIER>");
  // One pass over what the template holds now: a value put in is never
  // read again, so a request's value that looks like a placeholder stays
  // as it is.
  replacePlaceholders(e, {{"<QZ_POOL>", OneWord(pool)},
                          {"<QZ_IDENTIFIER>", OneWord(identifier)},
                          {"<QZ_CASUSER>", OneWord(casUser)},
                          {"<QZ_TENANT_ID>", OneWord(tenantId)},
                          {"<QZ_ESTIMATED_MEMORY>", std::to_string(estimatedMemoryInMB)},
                          {"<QZ_ESTIMATED_GPU_MEMORY>", std::to_string(estimatedGPUMemoryInMB)},
                          {"<QZ_CMD_LINE>", OneWord(cmdLine)}});
  // File names get no shell quoting, since quotes would become part of the name; the request's
  // values go through inFileName instead. The date text is made only when the template asks for
  // it, so the count does not advance for nothing.
  replacePlaceholders(r, {{"<QZ_POOL>", pool},
                          {"<QZ_IDENTIFIER>", inFileName(identifier)},
                          {"<QZ_CASUSER>", inFileName(casUser)},
                          {"<QZ_TENANT_ID>", inFileName(tenantId)},
                          {"<QZ_DATE>", r.find("<QZ_DATE>") != std::string::npos ? dateText() : std::string()}});
}

int ExecuteAutoScalingOptions::Execute(ProgramExecution& execution, ProcessInfo& processInfo,
                                       const std::shared_ptr<Boxing>& boxing, const TraceContext& traceContext,
                                       const std::string& hypervisorUrl) {
  Cuid container;
  if (docker_) {
    // The generated name is chosen before the launch, so the container can be identified
    // afterwards without asking podman for it.
    container = Cuid(Cuid::generate());
    const char* registry = std::getenv("QZ_CONTAINER_REGISTRY");
    // An --env option without a value makes podman pass on the variable from its own environment.
    // The image and the URL are quoted as single words, while the command between them is inserted
    // as it is, because its words must stay separate arguments.
    executable_ = "podman run --name " + std::string(container.c_str()) + " --env QZ_NODE_INDEX --network=host " +
                  OneWord(std::string(registry ? registry : "") + "/" + dockerImage_) + " " + executable_ +
                  " --containerized -hp " + OneWord(hypervisorUrl);
  }
  int pid = -1;
  const int result = execution.Execute(executable_, redirectOutput_, policy_,
                                       static_cast<ExecutePriority>(priority_), environment_, nullptr, &pid, boxing,
                                       traceContext);
  // On a negative result processInfo is left as the caller passed it. In container mode it names
  // the container, because the pid returned belongs to the podman command.
  if (result >= 0) processInfo = docker_ ? ProcessInfo(container) : ProcessInfo(pid);
  // Registered only after a successful start, so the execution object is not told of a container
  // whose launch failed.
  if (result >= 0 && docker_) execution.AddLaunchedContainer(container.c_str());
  return result;
}

}  // namespace QZ

/*
 * Starts programs for the hypervisor, follows them to their end and sets up the boxes that confine
 * them. The Execute variants and OnExecute all go through Launch, which publishes failures and
 * puts the new process into its box. ExecuteThen also files a callback under the process id, and
 * OnProcessEnd later takes it out and calls it with the exit status. InitBoxing has to run before
 * launches that ask for the internal box or use a pool's box; until then, or after it fails, they
 * run without one.
 */
#include "hypervisor/provisioning/QZProgramExecution.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string_view>
#include <sstream>
#include <utility>
#include <vector>

#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZLaunchResult.h"
#include "foundation/platform/QZPlatform.h"
#include "foundation/tracing/QZTraceContext.h"
#include "hypervisor/provisioning/QZPoolResource.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/process/QZBoxing.h"

namespace QZ {

namespace {

constexpr std::uint64_t kDefaultKey = (0ull << 32) | 0xFFFFFFFFull;  // hypervisor 0, id -1
constexpr const char* kInternalBoxName = "_internals_";
constexpr const char* kUsersBoxName = "_users_";
// Bits of the settings' resource flags, tested separately in InitBoxing; 3 switches on both.
constexpr int kBoxingMemory = 1, kBoxingCpu = 2;
// How far up the parents of a pid are followed to find a launched process.
constexpr int kMaxAncestry = 16;

// The parent of pid, or 0 when it cannot be read.
int parentPid(int pid) {
#ifdef __linux__
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // "pid (name) state ppid ...": the name may hold blanks and parentheses.
  const std::size_t close = line.rfind(')');
  // Searching for the last parenthesis matters: in "42 (a) b) S 7" the rest is " S 7", which gives
  // parent 7, while the first one would cut inside the name.
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  int ppid = 0;
  rest >> state >> ppid;
  return ppid;
#else
  (void)pid;
  // Without /proc there is no ancestry, so IsLaunched recognizes only the launched processes
  // themselves, not their children.
  return 0;
#endif
}

}  // namespace

ProgramExecution::ProgramExecution(ContextImpl& context, Engine& engine, std::atomic<int>& failedProcess,
                                   Publish publish)
    : context_(context), engine_(engine), failedProcess_(failedProcess), publish_(std::move(publish)) {}

ProgramExecution::~ProgramExecution() = default;

int ProgramExecution::Execute(const std::string& executable, const std::string& outputFile, int flags,
                              ExecutePriority priority, const std::map<std::string, std::string>& environment,
                              int* statusOut, int* pidOut, std::shared_ptr<Boxing> box,
                              const TraceContext& trace) {
  return Launch(executable, outputFile, flags, priority, environment, statusOut, pidOut, std::move(box), trace,
                nullptr);
}

// Does the work for the other launch methods. The result is S_OK once the program could be
// started, even if it ended with a failing status; E_FAIL means that it did not start. The output
// pointers are optional and are filled on failure too.
int ProgramExecution::Launch(const std::string& executable, const std::string& outputFile, int flags,
                             ExecutePriority priority, const std::map<std::string, std::string>& environment,
                             int* statusOut, int* pidOut, std::shared_ptr<Boxing> box, const TraceContext& trace,
                             std::string* errorOut) {
  // This preset result stands when the command is empty: its error text leads to the first failure
  // branch below, and nothing is launched.
  LaunchResult result("can't execute ''", -1, Process::kLaunchFailed);
  if (!executable.empty()) {
    // A box given by the caller wins over the internal one, which may itself be null when boxing
    // is not set up.
    if (!box && (flags & kInternalBox)) box = internalBox_;
    std::map<std::string, std::string> env = environment;
    // Written after the copy, so it replaces a QZLOG value passed in by the caller.
    if (loggerHosted_) env["QZLOG"] = "hypervisor";
    result = context_.Launch(executable, outputFile, std::move(env), flags, priority, &engine_, box.get(), nullptr,
                             trace);
  }
  int code = S_OK;
  if (!result.GetError().empty()) {
    publish_("The hypervisor " + result.GetError());
    code = E_FAIL;
  } else if (result.GetStatus() == Process::kLaunchFailed) {
    const char* path = std::getenv("PATH");
    publish_("The hypervisor can't execute '" + executable + "'\nIt was not found in the $PATH: " +
             (path ? path : ""));
    code = E_FAIL;
  } else {
    // A nonzero status only marks that some process failed; the launch itself still counts as
    // successful.
    if (result.GetStatus() != 0) failedProcess_.store(1);
    if (box) {
      std::string error;
      // Needs the process id, so it can only follow the launch. An error here is published but
      // does not change the returned code, as the program is already started.
      box->UpdateData(result.GetPid(), box, error);
      if (!error.empty())
        publish_("Error in process boxing with executable " + executable + ". The hypervisor " + error);
    }
  }
  if (statusOut) *statusOut = result.GetStatus();
  if (pidOut) *pidOut = result.GetPid();
  if (errorOut) *errorOut = result.GetError();
  if (monitor_) monitor_("Execute: " + executable, code);
  return code;
}

int ProgramExecution::Execute(const std::string& executable, const std::string& outputFile, int flags) {
  return Execute(executable, outputFile, flags, ExecutePriority::normal, {}, nullptr, nullptr, nullptr,
                 TraceContext());
}

// The callback is kept only when the launch succeeded. On a negative code it will not be called,
// so the caller has to handle that failure itself, as ExternalScaler::Run does.
int ProgramExecution::ExecuteThen(const std::string& executable, int flags, Ended ended, int* pidOut) {
  int pid = -1;
  // Run-to-completion is masked out because the end is to be reported later through OnProcessEnd,
  // not awaited here.
  const int code = Execute(executable, std::string(), flags & ~kRunToCompletion, ExecutePriority::normal, {},
                           nullptr, &pid, nullptr, TraceContext());
  if (pidOut) *pidOut = pid;
  if (code >= 0 && pid > 0 && ended) waiting_[pid] = std::move(ended);
  return code;
}

void ProgramExecution::OnExecute(const JSON::JIStream& message, Channel& channel) {
  const std::string executable = message.ReadStringView("executable").ToString();
  const std::string file = message.ReadStringView("filename").ToString();
  std::string error;
  const int code = Launch(executable, file, message.ReadInt32("flags"), ExecutePriority::normal, {}, nullptr, nullptr,
                          nullptr, TraceContext(), &error);
  // A successful start is not answered, even when the sender asked for an answer.
  if (code != 0 && message.ReadBoolean("answer") && channel.GetStatus() == 1) {
    // The launcher's own word for an output file it could not open.
    const bool outputFailed = !file.empty() && error == "can't create the redirect output filename '" + file + "'";
    const std::string text = outputFailed ? "ERROR: The output file cannot be opened '" + file + "'"
                                          : "ERROR: Executable not found '" + executable + "'";
    channel.AnswerText(Message(text.c_str()));
  }
}

// Returns true only for the end of a link repair command, and then leaves before the failure mark
// and the callbacks. Other ends return false, whether or not a callback was waiting.
bool ProgramExecution::OnProcessEnd(const JSON::JIStream& message, double respawnDelay, int& pid, int& status) {
  pid = 0;
  std::string commandLine;
  status = context_.GetProcessStatusAndPid(message.ReadUint64("data"), pid, commandLine, *this, respawnDelay);
  if (IsRepairCommandLine(commandLine)) return true;
  if (status != 0) failedProcess_.store(1);
  if (pid <= 0) return false;
  const auto it = waiting_.find(pid);
  if (it == waiting_.end()) return false;
  // The entry is moved out and erased before the call, so the callback may itself use ExecuteThen
  // and change the map.
  Ended ended = std::move(it->second);
  waiting_.erase(it);
  ended(status);
  return false;
}

bool ProgramExecution::IsRepairCommandLine(const std::string& commandLine) {
  static constexpr std::string_view kExecutable = "QZHypervisor";
  // The own commands are written for the splitter: read them as it does.
  std::vector<std::string> words;
  if (Process::SplitCommandLine(commandLine, words) != S_OK || words.size() < 3) return false;
  const std::string_view executable(words[0]);
  // Accepts the bare name or a path ending in it: "/opt/bin/QZHypervisor" matches,
  // "MyQZHypervisor" does not, as the character before the name must be a slash.
  const bool named = executable == kExecutable ||
                     (executable.size() > kExecutable.size() &&
                      executable.substr(executable.size() - kExecutable.size()) == kExecutable &&
                      executable[executable.size() - kExecutable.size() - 1] == '/');
  // The option may stand anywhere from the fourth word on; the size check above keeps begin() + 3
  // within range.
  return named && words[1] == "-q" && words[2] == "link" &&
         std::find(words.begin() + 3, words.end(), "-repair") != words.end();
}

// Prefers the running executable if it has the right name, then an executable of that name in the
// same directory, and last the bare name, which is left to the $PATH.
std::string ProgramExecution::OwnProgram() {
  static constexpr const char* kProgram = "QZHypervisor";
  const std::string own = getOwnExecutablePath();
  const std::size_t slash = own.rfind('/');
  if (slash != std::string::npos) {
    if (own.compare(slash + 1, std::string::npos, kProgram) == 0) return own;
    const std::string beside = own.substr(0, slash + 1) + kProgram;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return kProgram;
}

// Builds a line that splits back into the same arguments: a and it's become 'a' 'it'\''s'. An
// empty argument becomes '' and so keeps its place.
std::string ProgramExecution::CommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    // Single quotes keep every character as it stands; a quote itself is
    // closed, escaped and reopened.
    line += '\'';
    for (const char c : argument) {
      if (c == '\'')
        line += "'\\''";
      else
        line += c;
    }
    line += '\'';
  }
  return line;
}

bool ProgramExecution::IsLaunched(int pid) const {
  if (pid <= 1) return false;
  const std::vector<int> launched = context_.GetPids();
  const std::set<int> ours(launched.begin(), launched.end());
  // Starts with pid itself, so at most 16 processes are tested: pid and 15 ancestors. The walk
  // also ends at process 1 or when a parent cannot be read, which gives 0.
  for (int p = pid, depth = 0; p > 1 && depth < kMaxAncestry; p = parentPid(p), ++depth)
    if (ours.count(p)) return true;
  return false;
}

void ProgramExecution::PushDelayedEvent(const JSON::JOStream& message, double delay, const TraceContext& trace) {
  // The engine is given a point in time, so the delay is added to the current clock here.
  engine_.AddDelayedEvent(kDefaultKey, message, getCurrentTime() + delay, trace);
}

void ProgramExecution::InitBoxing(const HypervisorSettingsImpl& settings, std::map<std::string, PoolResource>& pools) {
  const int flags = static_cast<int>(settings.resourceFlags);
  internalBox_ = std::make_shared<Boxing>(kInternalBoxName, nullptr, 0, 0, flags, nullptr);
  std::string error;
  internalBox_->DefaultInit(settings.hardMemoryLimitInMBForProvisioning, settings.cpuLimitForProvisioning,
                            settings.cpuLimitForInternals, error);
  const int self = static_cast<int>(getPid());
  // The hypervisor enters its own process into the internal box, one controller per enabled flag.
  // The first error skips the remaining steps.
  if (error.empty() && (flags & kBoxingCpu)) internalBox_->RegisterController("cpu,cpuacct", self, error);
  if (error.empty() && (flags & kBoxingMemory)) internalBox_->RegisterController("memory", self, error);
  if (!error.empty()) {
    publish_("Impossible to initialize process boxing. The hypervisor " + error);
    // Dropping the box makes later launches run unconfined instead of using a half-prepared one;
    // the pools get no box either.
    internalBox_.reset();
    return;
  }
  for (auto& [name, pool] : pools) {
    // The name prefix is tested first, so such a pool joins the internal group even if it has
    // limits. Otherwise a pool with neither limit shares the users' group, and a single nonzero
    // limit is enough for a group under its own name.
    const char* boxName = name.rfind("rw_elasticscalability", 0) == 0 ? kInternalBoxName
                          : pool.GetHardMemoryLimitInMB() == 0 && pool.GetHardMemoryLimitInMBForPool() == 0
                              ? kUsersBoxName
                              : name.c_str();
    pool.UseBoxing(boxName, internalBox_, flags, error);
    if (!error.empty())
      publish_("Error initializing process boxing with pool " + name + ". The hypervisor " + error);
    // Without this, one pool's error would be published again for the pools after it.
    error.clear();
  }
}

}  // namespace QZ

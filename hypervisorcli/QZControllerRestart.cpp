// The restart command: a running hypervisor is replaced by a new one with
// the same configuration.  With only a target, the hypervisor's own command
// line and links are asked for and run again; otherwise the hypervisor is
// stopped, the process of the pid file ended and the start command run here.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "foundation/ids/QZHypervisorIdentifier.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/platform/QZPlatform.h"
#include "foundation/tracing/QZTraceContext.h"
#include "hypervisor/remote/QZController.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisorcli/QZControllerArgs.h"
#include "hypervisorcli/QZControllerDiagnostics.h"
#include "hypervisorcli/QZPidFile.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/process/QZProcess.h"
#include "zulsys/ZULUnicodeString.h"

namespace QZ {

namespace {

// Exit statuses of the restart command.
enum RestartStatus : int {
  kRestartAskFailed = 21,
  kGraphAskFailed = 22,
  kSettingsFailed = 23,
  kStopFailed = 24,
  kRestartInProgress = 25,
};

constexpr std::uint32_t kRestartStopFlag = 8;  // the stopped start command keeps its pid file
constexpr int kAfterKillMs = 100;
// A stopped hypervisor ends by itself in well under a second; a loaded machine
// or an instrumented build can take several.
constexpr int kOwnEndMs = 10000, kPollMs = 20;
constexpr int kStillThereMs = 2000;  // how long a hypervisor that did not stop is asked whether it is there
// Seconds a pid file's time may lag behind the start of the process that
// wrote it (file systems that keep coarse times).
constexpr double kPidFileTimeSlack = 1.0;

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the pid of pidFile is still the hypervisor that wrote it: the same
// program as this one, and the very process whose start the file names.  A
// pid that the system has given to another process since is never killed.
// A pid file without a stamp file naming its pid (written by hand, by an
// older QZHypervisor, or where the system names no process's start) is
// judged by its time: the process started before the file was written.
bool isPidFileHypervisor(const PidFile::Contents& contents, const std::string& pidFile) {
  const int pid = contents.pid;
  std::string program, own;
  if (!getProcessName(pid, program) || !getProcessName(static_cast<int>(getPid()), own) || program.empty() ||
      baseName(program) != baseName(own))
    return false;
  if (!contents.stamp.empty()) return PidFile::NamesRunningProcess(contents);
  double started = 0.0;
  struct stat file {};
  if (!getProcessStartTime(pid, started) || ::stat(pidFile.c_str(), &file) != 0) return false;
  const double written = static_cast<double>(file.st_mtim.tv_sec) + file.st_mtim.tv_nsec / 1e9;
  return started <= written + kPidFileTimeSlack;
}

// The command line without its link list: from "-linkWith" up to and
// including the blank before the next option, or to the end.
std::string withoutLinks(std::string commandLine) {
  const std::size_t start = commandLine.find("-linkWith");
  if (start == std::string::npos) return commandLine;
  const std::size_t next = commandLine.find(" -", start + 1);
  if (next == std::string::npos)
    commandLine.erase(start);
  else
    commandLine.erase(start, next + 1 - start);
  return commandLine;
}

// Whether a command line holds word as one of its words.
bool hasWord(const std::string& commandLine, const std::string& word) {
  for (std::size_t at = commandLine.find(word); at != std::string::npos; at = commandLine.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || commandLine[at - 1] == ' ') && (end == commandLine.size() || commandLine[end] == ' ')) return true;
  }
  return false;
}

// The stop of a restart; false (said) when the hypervisor was reached, did
// not stop and still answers, so that no second hypervisor is started
// beside it.  A stop whose end of answers was lost while the hypervisor
// ended counts as done.  reached tells whether a hypervisor took it.
bool stopForRestart(const ControllerArgs& args, const std::string& target, bool printErrors, bool& reached) {
  reached = false;
  const int result = stopWithOptions(args, target, kRestartStopFlag, printErrors, &reached);
  // 1 after a waiting stop: stopped, but a launched process had failed.
  if (!reached || result == kRemoteOk || result == kRemoteNoNode) return true;
  std::string answer;
  if (Controller::SendMessageAndWait(target, Message("{\"_\":\"revision\"}"), &answer, false, kStillThereMs) !=
      kRemoteOk)
    return true;
  std::cout << "ERROR: The hypervisor at " << target << " did not stop: the restart is abandoned\n" << std::flush;
  return false;
}

int nothingToRestart(const ControllerArgs& args, const std::string& target) {
  printCommandError(args, "restart: no hypervisor listens on " + target +
                              ": nothing was restarted (QZHypervisor start starts one)");
  return kRestartAskFailed;
}

int remoteRestart(const ControllerArgs& args) {
  std::string url = Controller::CheckAndGetHypervisorUrl(args);
  if (url.empty() && !args.GetString(1).empty()) return kRestartAskFailed;  // a WebSocket address, said
  // Without a target, the hypervisor of QZ_HYPERVISOR_PORT.
  if (url.empty() && !resolveDefaultTarget(args, url)) return kRestartAskFailed;
  if (nothingListens(url)) return nothingToRestart(args, url);
  std::string commandLine = "ERROR ABORT";
  if (Controller::SendMessageAndWait(url, Message("{\"_\":\"restart\"}"), &commandLine, true, Controller::kTimeoutMs) !=
      kRemoteOk) {
    if (nothingListens(url)) return nothingToRestart(args, url);
    std::cout << commandLine << '\n' << std::flush;
    printCommandError(args, "restart: the hypervisor at " + url + " did not give its command line: nothing was "
                                                                  "restarted");
    return kRestartAskFailed;
  }
  if (commandLine == "RESTART IN PROGRESS") {
    std::cout << "Another restart is in progress.\n" << std::flush;
    return kRestartInProgress;
  }
  std::string graph = "ERROR ABORT";
  if (Controller::SendMessageAndWait(url, Message("{\"_\":\"graph\"}"), &graph, true, Controller::kTimeoutMs) !=
      kRemoteOk)
    return kGraphAskFailed;

  commandLine = withoutLinks(commandLine);
  JSON::JIStream answer;
  std::vector<JSON::JIStream> links;
  if (answer.Parse(StringView(graph), true)) links = answer.ReadObjects("links");
  if (!links.empty()) {
    commandLine += " -linkWith";
    for (const JSON::JIStream& link : links) {
      commandLine += ' ';
      commandLine += HypervisorIdentifier(link).Stringify();
    }
  }
  bool reached = false;
  if (!stopForRestart(args, url, true, reached)) return kStopFailed;
  if (commandLine.find("-retry") == std::string::npos) commandLine += " -retry";
  // The new hypervisor runs detached, whatever the old one did: the restart
  // returns once it listens, and it does not end with this command.
  if (!hasWord(commandLine, "-detach")) commandLine += " -detach";

  Process launcher;
  const LaunchResult result = launcher.Launch(commandLine, std::string(), nullptr, Process::kSynchronousFlag,
                                              ExecutePriority::normal, {}, nullptr, nullptr, TraceContext());
  if (!result.GetError().empty()) std::cout << "ERROR: " << result.GetError() << '\n' << std::flush;
  if (result.GetStatus() != 0)
    printCommandError(args, "restart: the hypervisor at " + url + " was stopped, but running its command line "
                            "again failed (exit status " + std::to_string(result.GetStatus()) + "): " + commandLine);
  return result.GetStatus();
}

int localRestart(const ControllerArgs& args) {
  std::string target = Controller::GetHypervisorUrl(args);
  if (fileExist(target.c_str())) {
    HypervisorSettings handle;
    HypervisorSettingsImpl& settings = *getImpl(handle);
    ContextImpl context{std::string()};
    context.RegisterErrors(&displayOnCout);
    if (!settings.LoadFromFile(target, &context)) return kSettingsFailed;
    target = (settings.sslForSocket ? "https://" + settings.privateIP : std::string("127.0.0.1")) + ":" +
             std::to_string(settings.socketPort);
  }
  bool reached = false;
  if (!stopForRestart(args, target, false, reached)) return kStopFailed;

  std::string pidFile, outputFile;
  for (std::size_t i = 1; i + 1 < args.Size(); ++i) {
    const std::string option = args.GetString(i);
    if (option == "-p")
      pidFile = args.GetString(++i);
    else if (option == "-o")
      outputFile = args.GetString(++i);
  }
  bool killed = false;
  if (!pidFile.empty()) {
    const PidFile::Contents contents = PidFile::Read(pidFile);
    const int pid = contents.pid;
    if (pid >= 1 && isProcessRunning(pid) && isPidFileHypervisor(contents, pidFile)) {
      // A hypervisor that took the stop is given a moment to end by itself.
      for (int waited = 0; waited < kOwnEndMs && isProcessRunning(pid); waited += kPollMs) sleep(kPollMs);
      // Checked again: the pid may have ended and been given to another program meanwhile.
      if (isProcessRunning(pid) && isPidFileHypervisor(contents, pidFile)) {
        Log::Error("Killing previous QZHypervisor with pid=" + std::to_string(pid));
        killProcess(pid);
      }
      killed = true;  // the hypervisor of the pid file is gone
    } else if (pid >= 1 && isProcessRunning(pid)) {
      std::cout << "The process " << pid << " of " << pidFile
                << " is not the hypervisor that wrote that file: it is not killed\n"
                << std::flush;
    }
  }
  // Nothing was stopped and nothing killed: there was nothing to restart,
  // and a mistyped target must not start a hypervisor of its own.
  if (!reached && !killed) return nothingToRestart(args, target);
  sleep(kAfterKillMs);

  char suffix[64];
  const struct tm now = localtime(std::time(nullptr));
  std::strftime(suffix, sizeof suffix, "_%Y-%m-%dT%H-%M-%S", &now);
  for (const std::string* file : {&pidFile, &outputFile})
    if (!file->empty() && fileExist(file->c_str())) std::rename(file->c_str(), (*file + suffix).c_str());
  // The stamp named a process that is gone; the start writes its own.
  if (!pidFile.empty()) std::remove(PidFile::StampPath(pidFile).c_str());
  return Controller::Start(args);
}

}  // namespace

int Controller::Restart(const ControllerArgs& args) {
  return args.Size() <= 2 ? remoteRestart(args) : localRestart(args);
}

}  // namespace QZ

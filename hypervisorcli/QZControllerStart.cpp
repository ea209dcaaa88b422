// The start command: the current process becomes a hypervisor, or starts
// itself again detached and waits until that child listens.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

#include "foundation/binary/QZStringView.h"
#include "foundation/ids/QZHypervisorIdentifier.h"
#include "foundation/logging/QZLogProvider.h"
#include "foundation/platform/QZPlatform.h"
#include "foundation/platform/QZSemaphore.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisorcli/QZControllerArgs.h"
#include "hypervisorcli/QZControllerDiagnostics.h"
#include "hypervisorcli/QZPidFile.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/process/QZProcessSync.h"
#include "runtime/process/QZRunSync.h"
#include "zulsys/ZULUnicodeString.h"

namespace QZ {

namespace {

// Exit statuses of the start command.
enum StartStatus : int {
  kStarted = 0,
  kChildEnded = 1,
  kBadOutput = 11,
  kEmptyPrivateIP = 12,
  kEmptyPublicAddress = 13,
  kMisplacedArgument = 14,
  kBadSettings = 15,
  kSamePorts = 16,
  kPidFileFailed = 17,
  kPortScriptFailed = 18,
  kNotListening = 19,
  kLinkFailed = 20,  // the hypervisor runs, but its links with -linkWith failed
  kNoReport = 99,    // the detached child said nothing in time
};

constexpr int kLogProviderHypervisorLogger = 6;
constexpr int kNewestSettingsVersion = 2;
constexpr int kDefaultWebSocketPort = 2097;
constexpr int kChildWaitMs = 30000;
// The link command may try each hypervisor up to -maxTries times.
constexpr int kLinkWaitMs = 300000;
constexpr int kRetryTries = 300, kRetryPauseMs = 1000, kRetryWaitBaseMs = 300000;
constexpr int kPortScriptTries = 99, kPortScriptPauseMs = 100;
constexpr std::uint32_t kKeepProcess = 2;    // the stop asked to keep this process
constexpr std::uint32_t kStopForRestart = 8; // a restart follows: the pid file stays

struct StartOptions {
  bool listen = false, detach = false, retry = false, launchedByParent = false;
  std::string pidFile;
  std::string outputFile;
  std::vector<HypervisorIdentifier> links;
  std::size_t lastPositional = 0;
  std::size_t firstMisplaced = 0;  // the first positional argument after argument 1
  bool linkWith = false;
  std::vector<std::size_t> paths;  // the arguments that name files (-p, -o)
};

// A file named on the line as an absolute path, so that the line means the
// same from any directory.
std::string absolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

// The line a later restart runs again, from whatever directory it is run:
// this program and the files of the line by their absolute paths, and
// "start" in place of "restart" (the old hypervisor is already stopped by
// then).
std::string restartCommandLine(const ControllerArgs& args, const StartOptions& options) {
  std::vector<std::pair<std::size_t, std::string>> replaced = {{0, "start"}};
  if (options.lastPositional == 1 && convert(args.GetString(1)) < 0)
    replaced.emplace_back(1, absolutePath(args.GetString(1)));
  for (std::size_t index : options.paths) replaced.emplace_back(index, absolutePath(args.GetString(index)));
  return args.GetCmdLineWith(absoluteExecutable(args), replaced);
}

// The last error published while the settings load, for the terminal.
// Published on the thread that loads them (the main thread).
struct LastError {
  std::mutex mutex;
  std::string text;
};

// The value of an option: the next argument, consumed; empty when missing.
std::string optionValue(const ControllerArgs& args, std::size_t& i) {
  if (i + 1 >= args.Size()) return std::string();
  return args.GetString(++i);
}

std::uint32_t detachSeed() {
  const std::string text = RunSync::GetEnvDetachSeed();
  if (text.empty()) return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  return *end == '\0' ? static_cast<std::uint32_t>(value) : 0;
}

// The command's final error line: on standard output, and on the terminal
// when that output goes to a file.
int finalError(int status, const std::string& line) {
  std::cout << line << '\n' << std::flush;
  printOnTerminal(line);
  return status;
}

bool writeText(const std::string& path, const std::string& text) {
  return writeFile(path.c_str(), ZULUnicodeString(text.c_str()));
}

int runInProcess(const ControllerArgs& args, const StartOptions& options, HypervisorSettingsImpl& settings,
                 const std::shared_ptr<ContextImpl>& context, LastError& lastError,
                 ProcessSync::Signaler& signaler);

}  // namespace

int Controller::launchLink(const ControllerArgs& args, const std::vector<HypervisorIdentifier>& hypervisors, int port,
                           int timeoutMs) {
  if (hypervisors.empty()) return 0;
  std::string command = args.GetExecutableFullname() + " -q link " + std::to_string(port);
  for (const HypervisorIdentifier& h : hypervisors) {
    command += ' ';
    command += h.Stringify();
  }
  if (args.GetMaxTries() != 0) command += " -maxTries " + std::to_string(args.GetMaxTries());
  if (!args.GetDeployVersion().empty()) command += " -deployCanary " + args.GetDeployVersion();
  // The link command signals its exit status once it has tried every link;
  // 99 when it said nothing in time.
  ProcessShmSync sync;
  const ProcessSync::Result result = sync.LaunchAndWait(command, std::string(), true, true, timeoutMs);
  if (result.status != 0) return result.status;
  return static_cast<int>(result.signal.first);
}

int Controller::Start(const ControllerArgs& args) {
  // A detached child prints its own final error line on its parent's terminal too.
  takeTerminalFromParent();
  HypervisorSettings settingsHandle;
  HypervisorSettingsImpl& settings = *getImpl(settingsHandle);
  StartOptions options;

  for (std::size_t i = 1; i < args.Size(); ++i) {
    const std::string argument = args.GetString(i);
    if (argument == "-listenOnWebSocket") {
      options.listen = true;
      if (i + 1 < args.Size()) {
        const int port = convert(args.GetString(i + 1));
        if (port >= 0) {
          settings.webSocketPort = port;
          ++i;
        }
      }
    } else if (argument == "-detach") {
      options.detach = true;
    } else if (argument == "-retry") {
      options.retry = true;
    } else if (argument == "-parentPid") {
      if (i + 1 < args.Size()) settings.testLauncherPid = args.GetInt(++i);
      options.launchedByParent = true;
    } else if (argument == "-p") {
      options.pidFile = optionValue(args, i);
      if (options.pidFile.empty())
        std::cerr << "WARNING: -p has no file name after it: no pid file is written\n" << std::flush;
      else
        options.paths.push_back(i);
    } else if (argument == "-o") {
      options.outputFile = optionValue(args, i);
      if (!redirect(options.outputFile)) return kBadOutput;
      options.paths.push_back(i);
    } else if (argument == "-privateIP") {
      const std::string value = optionValue(args, i);
      if (value.empty()) return finalError(kEmptyPrivateIP, "ERROR: privateIP is empty");
      settings.SetPrivateIP(value);
    } else if (argument == "-publicAddress") {
      const std::string value = optionValue(args, i);
      if (value.empty()) return finalError(kEmptyPublicAddress, "ERROR: publicAddress is empty");
      settings.SetPublicAddress(value);
    } else if (argument == "-linkWith") {
      ++i;
      const int rc = getLinksListFromArgs(options.links, args, i, std::string());
      if (rc == 32) printCommandError(args, "-linkWith needs at least one hostname:port after it");
      if (rc != 0) return rc;
      options.detach = true;
      options.linkWith = true;
    } else {
      if (i > 1 && options.firstMisplaced == 0) options.firstMisplaced = i;
      options.lastPositional = i;
    }
  }
  if (options.lastPositional > 1) {
    const std::string misplaced = args.GetString(options.firstMisplaced);
    if (!misplaced.empty() && misplaced[0] == '-' && convert(misplaced) < 0)
      printCommandError(args, "start: unknown option '" + misplaced + "' (QZHypervisor help lists the options)");
    else
      printCommandError(args, "start: unexpected argument '" + misplaced +
                                  "': the socket port or settings file comes first, the options after it");
    return kMisplacedArgument;
  }
  // The link step passes the version on: without links there is none.
  if (!args.GetDeployVersion().empty() && !options.linkWith && detachSeed() == 0 && !args.IsQuiet())
    std::cerr << "WARNING: -deployCanary " << args.GetDeployVersion()
              << " is passed on when linking: without -linkWith no canary is deployed\n"
              << std::flush;

  const int waitBaseMs = options.retry ? kRetryWaitBaseMs : 0;

  if ((options.detach || options.launchedByParent) && detachSeed() == 0) {
    ProcessShmSync sync;
    handTerminalToChild();
    // The kept line, its words quoted where the launcher would split them.
    const ProcessSync::Result child =
        sync.LaunchAndWait(args.GetCmdLineWith(args.GetExecutableFullname(), {}), std::string(), options.detach,
                           true, waitBaseMs + kChildWaitMs);
    // The child signals the status it failed with (it printed why on this
    // terminal), 1 when it ended without one, and nothing at all when it
    // never came as far as its signaler.
    const std::string output =
        options.outputFile.empty() ? std::string() : " (its output is in " + options.outputFile + ")";
    if (child.signal.first == kChildEnded) {
      printCommandError(args, "start: the hypervisor process ended before it listened" + output);
    } else if (child.signal.first == kNoReport) {
      printCommandError(args, "start: the hypervisor process did not report that it listens within " +
                                  std::to_string((waitBaseMs + kChildWaitMs) / 1000) + " s");
    } else if (child.signal.first != 0) {
      printCommandError(args, "start: the hypervisor process ended with status " +
                                  std::to_string(child.signal.first) + " before it listened" + output);
    }
    if (child.signal.first != 0) return static_cast<int>(child.signal.first);
    const int linked =
        launchLink(args, options.links, static_cast<int>(child.signal.second), waitBaseMs + kLinkWaitMs);
    if (linked != 0) {
      printCommandError(args, "start: the hypervisor listens on port " + std::to_string(child.signal.second) +
                                  " but linking it with -linkWith failed (link exit status " +
                                  std::to_string(linked) + ")");
      return kLinkFailed;
    }
    return kStarted;
  }

  // A detached hypervisor is a session of its own: what ends the terminal
  // or the command that started it does not end it.
  if (options.detach && detachSeed() != 0) ::setsid();
  std::cout << "Build revision " << HypervisorInterpreter::kRevision << '\n' << std::flush;
  auto context = std::make_shared<ContextImpl>(std::string());
  auto lastError = std::make_shared<LastError>();
  context->RegisterErrors([lastError](const StringView& header, const StringView& message) {
    displayOnCout(header, message);
    std::lock_guard<std::mutex> lock(lastError->mutex);
    lastError->text = message.ToString();
  });
  ProcessShmSync sync;
  const std::shared_ptr<ProcessSync::Signaler> signaler = sync.CreateSignaler();
  const int status = runInProcess(args, options, settings, context, *lastError, *signaler);
  // A hypervisor that failed before it listened tells a waiting parent why,
  // with the status it ends with; once it signalled ready this does nothing.
  signaler->Signal({static_cast<std::uint32_t>(status), 0});
  return status;
}

namespace {

// The start in this process, from the settings to the hypervisor's end: the
// exit status.  signaler tells a waiting parent once the hypervisor listens.
int runInProcess(const ControllerArgs& args, const StartOptions& options, HypervisorSettingsImpl& settings,
                 const std::shared_ptr<ContextImpl>& context, LastError& lastError,
                 ProcessSync::Signaler& signaler) {
  const int tries = options.retry ? kRetryTries : 1;
  const int pauseMs = options.retry ? kRetryPauseMs : 0;
  if (options.lastPositional == 1) {
    const std::string target = args.GetString(1);
    const int port = convert(target);
    if (port >= 0) {
      settings.socketPort = port;
    } else if (settings.LoadFromFile(target, context.get())) {
      std::cout << "Using HypervisorSettings file '" << target << "'\n" << std::flush;
      if (settings.GetVersion() > kNewestSettingsVersion)
        std::cerr << "WARNING: " << target << ": hypervisorSettingsVersion " << settings.GetVersion()
                  << " is newer than this QZHypervisor knows (0 to " << kNewestSettingsVersion
                  << "): the file is read as version " << kNewestSettingsVersion << "\n"
                  << std::flush;
    } else {
      std::lock_guard<std::mutex> lock(lastError.mutex);
      printOnTerminal(lastError.text.empty() ? "ERROR: " + target + ": the settings file cannot be used"
                                             : lastError.text);
      return kBadSettings;
    }
  }
  if (settings.IsLoggerEnabled() && IsDefaultLogProvider()) SetLogProvider(kLogProviderHypervisorLogger);
  if (settings.privateIP.empty()) {
    const std::vector<std::string> addresses = listPrivateIP(true);
    if (addresses.size() >= 2)
      std::cout << "Several IP addresses are available. The first one has been chosen (" << addresses[0] << ").\n"
                << "If this is not the expected one you should specify a private IP inside the HypervisorSettings "
                   "file using the key 'privateIP'\n"
                << std::flush;
  }

  int socketPort = settings.socketPort == -1 ? 0 : settings.socketPort;
  int webSocketPort = settings.webSocketPort == -1 ? kDefaultWebSocketPort : settings.webSocketPort;
  if (options.listen && socketPort != 0 && socketPort == webSocketPort)
    return finalError(kSamePorts, "ERROR: Same Socket and WebSocket port");

  std::unique_ptr<HypervisorImpl> hypervisor;
  for (int n = 0;;) {
    hypervisor = std::make_unique<HypervisorImpl>(*context, &settings);
    if (hypervisor->Declare(socketPort) < 0) {
      sleep(pauseMs);
      hypervisor.reset();
      if (++n < tries) continue;
      if (portInUse(socketPort))
        printCommandError(args, "port " + std::to_string(socketPort) +
                                    " is already in use: stop what listens there, or start on another port (0 "
                                    "lets the system pick one)");
      else
        printOnTerminal("ERROR: start: the hypervisor could not listen on socket port " +
                        std::to_string(socketPort));
      return kNotListening;
    }
    hypervisor->DeclareCmdLine(restartCommandLine(args, options));
    if (!options.pidFile.empty() && !PidFile::Write(options.pidFile, static_cast<int>(getPid())))
      return finalError(kPidFileFailed, "Impossible to write pid file " + options.pidFile);
    std::cout << "Listening on socket port '" << socketPort << "'\n" << std::flush;
    if (options.listen) {
      while (hypervisor->ListenOnWebSocket(webSocketPort) < 0) {
        sleep(pauseMs);
        if (++n >= tries) {
          printOnTerminal("ERROR: start: the hypervisor could not listen on websocket port " +
                          std::to_string(webSocketPort));
          return kNotListening;
        }
      }
      std::cout << "Listening on websocket port '" << webSocketPort << "'\n";
      if (!settings.vmWebSocketURL.empty())
        std::cout << "Hypervisor websocket URL '" << settings.vmWebSocketURL << "'\n";
      std::cout << std::flush;
    }
    break;
  }

  const std::string directory = RunSync::GetWbsQtrTmp();
  if (!directory.empty()) {
    const std::string path = directory + "/qz.sh";
    const std::string script = "export QZ_HYPERVISOR_PORT=" + std::to_string(socketPort) +
                               "\nexport QZ_HYPERVISOR_WEBPORT=" + std::to_string(webSocketPort) +
                               "\ntrap \"" + shellWordInDoubleQuotes(absoluteExecutable(args)) + " stop " +
                               std::to_string(socketPort) +
                               " -waitProcesses || exit 1\" EXIT";
    bool written = false;
    for (int attempt = 0; attempt < kPortScriptTries && !written; ++attempt) {
      written = writeText(path, script);
      if (!written) sleep(kPortScriptPauseMs);
    }
    if (!written) {
      std::cerr << "Impossible to write file: " << path << '\n' << std::flush;
      printOnTerminal("Impossible to write file: " + path);
      return kPortScriptFailed;
    }
  }

  signaler.Signal({0, static_cast<std::uint32_t>(socketPort)});
  // Its own failures are behind it: the hypervisor holds the terminal no longer.
  releaseTerminal();
  const int flags = hypervisor->Run();
  hypervisor.reset();
  if (flags < 0) {
    // The hypervisor ended on its own (its watched launcher is gone).
    if (!options.pidFile.empty()) PidFile::Remove(options.pidFile);
    return kChildEnded;
  }
  if (flags & kKeepProcess) {
    Semaphore never;
    never.Wait();
  }
  if (!(flags & kStopForRestart) && !options.pidFile.empty()) PidFile::Remove(options.pidFile);
  return kStarted;
}

}  // namespace

}  // namespace QZ

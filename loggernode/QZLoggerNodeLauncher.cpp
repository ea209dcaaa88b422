/*
 * Turns the command line and an optional settings file into one checked set of settings, then runs
 * a logger node with them until it stops. ParseArgs gathers the options first, reads the settings
 * file next, lays the options over it and checks the merged result. Launch takes the settings and
 * the dump path as ParseArgs left them, so it belongs after a ParseArgs that returned 0. While
 * Launch waits, RequestStop can end the run from another thread; the two meet in the node pointer
 * and the stop flag, both guarded by one mutex.
 */
#include "loggernode/QZLoggerNodeLauncher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "foundation/json/QZJOStream.h"
#include "loggernode/QZLoggerNode.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/transport/QZPortsRange.h"
#include "runtime/transport/QZSocket.h"

namespace QZ {

namespace {

// The options whose name is matched as a prefix of the argument, in the
// order they are tried.
enum class Option { Shm, SocketPort, SocketRange, BufferSize, FlushFrequency, LogLevel, LogFile, Events, None };

struct PrefixOption {
  const char* name;
  Option option;
};
// No name here is a prefix of another, so the order does not change which option matches. A new
// name that begins with an existing one would have to stand before it.
constexpr PrefixOption kPrefixOptions[] = {
    {"--shm", Option::Shm},
    {"--socketPort", Option::SocketPort},
    {"--socketRange", Option::SocketRange},
    {"--bufferSize", Option::BufferSize},
    {"--flushFrequency", Option::FlushFrequency},
    {"--logLevel", Option::LogLevel},
    {"--logFile", Option::LogFile},
    {"--events", Option::Events},
};

constexpr int32_t kMaxBufferSize = LoggerNodeSettings::kMaxBufferSize;

// Why the node could not append to the log file at path; empty when it can.
// The node opens its files at their first write-out, when a refusal would
// cost every event sent to the file; nothing is created here.
std::string unwritableReason(const std::string& path) {
  // Without O_CREAT a missing file yields ENOENT instead of being made, and without O_TRUNC an
  // existing log keeps its content.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::string();
  }
  // Errors other than ENOENT, such as a refused permission, are final and returned as the system's
  // text. ENOENT can mean a missing file or a missing directory, which the checks below tell
  // apart.
  if (errno != ENOENT) return std::strerror(errno);
  // A new file: its directory must exist and take new files.
  const std::size_t slash = path.rfind('/');
  // "logs/a.log" gives "logs", "a.log" gives "." and "/a.log" gives "/", where cutting at the
  // slash would leave an empty name.
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) return "its directory \"" + directory + "\" does not exist";
  if (!S_ISDIR(info.st_mode)) return "\"" + directory + "\" is not a directory";
  // Creating a file takes both rights on the directory: write to add the entry, search to reach
  // it.
  if (::access(directory.c_str(), W_OK | X_OK) != 0) return "its directory \"" + directory + "\" is not writable";
  return std::string();
}

// Compares only as many characters as the option's name has, so a longer argument such as
// "--bufferSizeBytes" also selects BufferSize. Its value still comes from the next argument.
Option prefixOption(const char* arg) {
  for (const PrefixOption& o : kPrefixOptions)
    if (std::strncmp(arg, o.name, std::strlen(o.name)) == 0) return o.option;
  return Option::None;
}

// Accepts one optional sign followed by at least one digit. An empty text, a lone sign, spaces and
// trailing letters are refused, so the strto calls of the callers see whole numbers only.
bool digitsOnly(const char* text) {
  if (*text == '-' || *text == '+') ++text;
  if (!*text) return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// Text that is not a plain number, or is negative, gives 0, the seed the usage text describes as
// auto. Larger values keep their low 32 bits: 4294967297 becomes 1.
uint32_t parseSeed(const char* text) {
  if (!digitsOnly(text) || *text == '-') return 0;
  return static_cast<uint32_t>(std::strtoull(text, nullptr, 10));  // its low 32 bits
}

// Gives 0 for text that is not a number and clamps the rest to the 32-bit range. A plain cast
// would turn 3000000000 into -1294967296; clamped to 2147483647, it still counts as a large size
// in the later range check.
int32_t parseBufferSize(const char* text) {
  if (!digitsOnly(text)) return 0;
  const long long v = std::strtoll(text, nullptr, 10);  // saturates
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Pieces between commas, spaces kept; a trailing comma adds nothing.
std::vector<std::string> splitEvents(const std::string& list) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) {
      // For "a,,b," the pieces are "a", an empty one and "b": the start then equals the length, so
      // nothing follows the last comma. An empty list gives no pieces.
      if (start < list.size()) pieces.push_back(list.substr(start));
      return pieces;
    }
    pieces.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

// Uses from_chars because strtof would follow the process locale. The whole text has to be
// consumed: "1.5" gives 1.5, while "1.5s", an empty text and a number out of float's range give 0.
float toFloat(const char* text) {
  const char* end = text + std::strlen(text);
  const char* begin = text;
  if (begin < end && *begin == '+') ++begin;  // from_chars takes no plus sign
  float value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

LoggerNodeLauncher::LoggerNodeLauncher() = default;
LoggerNodeLauncher::~LoggerNodeLauncher() = default;

void LoggerNodeLauncher::PrintUsage(const char* programName) {
  const char* name = programName ? programName : "QZLoggerNode";
  std::string text;
  text += "Usage:\n\n";
  text += name;
  text += " <QZLoggerNodeSettings.json> [--dump or -d <url.json>]\n";
  text += "Launches the QZ Logger Node\n\n";
  text +=
      "  <QZLoggerNodeSettings.json>                : Path to the logger node settings configuration file\n"
      "  --dump or -d <urls.json>                   : Dump the node's URLs to a file\n"
      "  --shm <seed>                               : Listen for SHM connections w/ seed (0 for auto)\n"
      "  --socketPort <port> or --socketRange       : Listen for socket connections on the specified port or range (0 "
      "for auto)\n"
      "  --bufferSize                               : Log buffer size in bytes (at most " +
      std::to_string(kMaxBufferSize) +
      ")\n"
      "  --flushFrequency                           : Frequency in seconds at which the log buffer gets flushed and "
      "written to disk\n"
      "  --logFile                                  : Where to log the events, specified with '--events'\n"
      "  --events                                   : Comma-separated list of event providers to log to the file "
      "specified with '--logFile'\n"
      "  --help or -h                               : Print this help message\n\n";
  text += "example:\n";
  text += "  zxrun -c \"";
  text += name;
  text += " QZLoggerNodeSettings.json --dump urls.json\"\n";
  std::cerr << text << std::flush;
}

int LoggerNodeLauncher::ParseArgs(int argc, const char* const* argv) {
  const char* programName = argc > 0 ? argv[0] : nullptr;
  // Kept apart from settings_ because the settings file is read only after the loop. That way an
  // option overrides the file wherever the two stand on the command line.
  LoggerNodeSettings options;  // what the command line says
  const LoggerNodeSettings defaults;
  std::string pendingLogFile;
  bool logFilePending = false;
  std::string settingsPath;

  auto failWithUsage = [&](const std::string& message) {
    std::cerr << message << '\n' << std::flush;
    PrintUsage(programName);
    return E_FAIL;
  };
  auto fail = [&](const std::string& message) {
    std::cerr << message << '\n' << std::flush;
    return E_FAIL;
  };

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i] ? argv[i] : "";
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      PrintUsage(programName);
      return 1;
    }
    // The dump option is compared in full and ahead of the prefix table, so "--dumpfile" is an
    // unknown argument.
    const bool dump = std::strcmp(arg, "-d") == 0 || std::strcmp(arg, "--dump") == 0;
    const Option option = dump ? Option::None : prefixOption(arg);
    if (!dump && option == Option::None) {
      if (arg[0] != '-') {
        settingsPath = arg;  // the settings file; a later one replaces it
        continue;
      }
      return failWithUsage(std::string("ERROR: Unknown argument \"") + arg + "\"");
    }

    // Checks that come before the value's.
    if ((option == Option::SocketPort || option == Option::SocketRange) &&
        options.connectionTypes[LoggerNodeSettings::kSocket])
      return failWithUsage("ERROR: --socketPort is incompatible with --socketRange");
    // A second --logFile before any --events would overwrite the pending path and silently lose
    // the first file.
    if (option == Option::LogFile && logFilePending)
      return fail("ERROR: No events were specified for log file \"" + pendingLogFile + "\"");
    // The providers are stored under the path of the preceding --logFile. Storing them clears that
    // path, so each --events needs a --logFile of its own.
    if (option == Option::Events && !logFilePending)
      return fail("ERROR: --events requires a --logFile argument first");

    // A value starting with '-' is taken for the next option, so "--bufferSize -1" ends here as a
    // missing argument. A negative buffer size can therefore come only from the settings file.
    const char* value = i + 1 < argc && argv[i + 1] ? argv[i + 1] : nullptr;
    if (!value || !*value || value[0] == '-')
      return failWithUsage(std::string("ERROR: Missing argument for \"") + arg + "\"");
    ++i;

    if (dump) {
      dumpPath_ = value;
      continue;
    }
    switch (option) {
      case Option::Shm:
        options.connectionTypes[LoggerNodeSettings::kSharedMemory] = true;
        options.shmSeed = parseSeed(value);
        break;
      case Option::SocketPort:
      case Option::SocketRange:
        // Setting this flag also makes any further --socketPort or --socketRange fail at the check
        // above, so one range at most is kept.
        options.connectionTypes[LoggerNodeSettings::kSocket] = true;
        options.socketRange = value;
        break;
      case Option::BufferSize: options.bufferSize = parseBufferSize(value); break;
      case Option::FlushFrequency: options.flushFrequency = static_cast<double>(toFloat(value)); break;
      case Option::LogLevel: options.logLevel = ParseLogLevel(value); break;
      case Option::LogFile:
        pendingLogFile = value;
        logFilePending = true;
        break;
      case Option::Events:
        // Assignment, not appending: when the same path is given twice, the later provider list
        // replaces the earlier one.
        options.events[pendingLogFile] = splitEvents(value);
        pendingLogFile.clear();
        logFilePending = false;
        break;
      case Option::None: break;
    }
  }

  if (logFilePending) return fail("ERROR: No events were specified for log file \"" + pendingLogFile + "\"");

  if (!settingsPath.empty()) {
    std::string error;
    if (!LoggerNodeSettings::FromCheckedJSON(settingsPath, settings_, &error))
      return fail("ERROR! Failed to parse \"" + settingsPath + "\": " + error);
  }

  // Connection types add up: a file asking for shared memory combined with --socketPort listens on
  // both. The seed and the port range are copied only with their flag, so the file's values
  // survive when the option was not given.
  if (options.connectionTypes[LoggerNodeSettings::kSharedMemory]) {
    settings_.connectionTypes[LoggerNodeSettings::kSharedMemory] = true;
    settings_.shmSeed = options.shmSeed;
  }
  if (options.connectionTypes[LoggerNodeSettings::kSocket]) {
    settings_.connectionTypes[LoggerNodeSettings::kSocket] = true;
    settings_.socketRange = options.socketRange;
  }
  // Set after the file was read, so whatever the file says about it is overridden.
  settings_.onlyLocal = true;
  // An option counts as given when its value differs from the default; otherwise the value from
  // the file stands.
  if (options.logLevel != defaults.logLevel) settings_.logLevel = options.logLevel;
  if (options.flushFrequency != defaults.flushFrequency) settings_.flushFrequency = options.flushFrequency;
  if (options.bufferSize != defaults.bufferSize) settings_.bufferSize = options.bufferSize;
  // Merges by path: a path also named in the file gets the command line's providers, and the
  // file's other paths stay as they are.
  for (auto& [path, providers] : options.events) settings_.events[path] = std::move(providers);

  // From here on the merged settings are checked, so values from the file obey the same limits as
  // those from the command line.
  if (settings_.bufferSize > kMaxBufferSize)
    return failWithUsage(fmt::format("ERROR: The log buffer size {} is above the maximum of {} bytes",
                                     settings_.bufferSize, kMaxBufferSize));
  if (settings_.bufferSize < 0)
    return failWithUsage(fmt::format("ERROR: The log buffer size {} is negative: give 0 to {} bytes",
                                     settings_.bufferSize, kMaxBufferSize));
  if (settings_.connectionTypes[LoggerNodeSettings::kSocket] &&
      PortsRange(settings_.socketRange).HighestPort() > kHighestTcpPort)
    return failWithUsage(fmt::format("ERROR: The socket port range \"{}\" goes above port {}",
                                     settings_.socketRange, kHighestTcpPort));
  // Without a settings file and without options, the file is what is missing.
  if (settings_.GetConnnectionType() == LoggerNodeSettings::kNoConnectionType && settingsPath.empty() &&
      options.events.empty())
    return failWithUsage("ERROR: No logger node settings file given (or --shm or --socketPort with --logFile and "
                         "--events)");
  // Reached when a settings file or --events was given but neither source names a connection type.
  if (settings_.GetConnnectionType() == LoggerNodeSettings::kNoConnectionType)
    return failWithUsage("ERROR: Please specify at least one connection type!");
  if (settings_.events.empty()) return failWithUsage("ERROR: No log file specified!");
  for (const auto& [path, providers] : settings_.events) {
    const std::string reason = unwritableReason(path);
    if (!reason.empty())
      return fail("ERROR: The log file \"" + path + "\" cannot be written: " + reason);
  }
  // Unknown providers only produce a warning: parsing still returns 0 and the node starts, since
  // the remaining providers may be valid.
  const std::vector<std::string> unknown = settings_.UnknownProviders();
  if (!unknown.empty()) {
    std::string names;
    for (const std::string& provider : unknown) names += (names.empty() ? "\"" : ", \"") + provider + "\"";
    std::cerr << "WARNING: No event of the framework comes from the provider" << (unknown.size() > 1 ? "s " : " ")
              << names << ": nothing will be logged for " << (unknown.size() > 1 ? "them" : "it")
              << " (the providers are";
    for (const std::string& provider : LoggerNodeSettings::KnownProviders()) std::cerr << ' ' << provider;
    std::cerr << ")\n" << std::flush;
  }
  return 0;
}

// Sets the flag even when a node is running, and nothing clears it, so a later Launch on the same
// object would stop its node at once. Holding the lock during Stop keeps Launch from clearing
// node_ and going on to delete the node meanwhile.
void LoggerNodeLauncher::RequestStop() {
  std::lock_guard<std::mutex> lock(nodeLock_);
  stopRequested_ = true;
  if (node_) node_->Stop();
}

int LoggerNodeLauncher::Launch() {
  context_.reset();
  context_ = std::make_shared<Context>(Context::noHypervisor{});
  if (!getImpl(*context_)) {
    LoggerNode::LogToCerr("ERROR", "Failed to create autonomous node context");
    return E_FAIL;
  }
  context_->RegisterErrors([](const StringView& head, const StringView& message) {
    LoggerNode::LogToCerr("ERROR", "Context Error: " + head.ToString() + " - " + message.ToString());
  });

  // Opened before the node exists, so a bad path fails without starting anything. The content
  // follows once the node is running and its URLs can be asked for.
  std::FILE* dump = nullptr;
  if (!dumpPath_.empty()) {
    dump = std::fopen(dumpPath_.c_str(), "w");
    if (!dump) {
      LoggerNode::LogToCerr("ERROR", fmt::format("Failed to open file \"{}\"", dumpPath_));
      return E_FAIL;
    }
  }

  {
    NodesLauncher nodes(*context_);
    auto* node = new LoggerNode(settings_);
    if (!nodes.Launch(*node)) {  // the launcher deleted the node
      if (dump) std::fclose(dump);
      LoggerNode::LogToCerr("ERROR", "Failed to start logger node!");
      return E_FAIL;
    }
    {
      // Publishing the node and reading the flag under one lock leaves no gap: an earlier request
      // is seen here, a later one finds node_ set. The inner block releases the lock before
      // WaitAll; held any longer, it would block RequestStop for the whole run.
      std::lock_guard<std::mutex> lock(nodeLock_);
      node_ = node;
      if (stopRequested_) node_->Stop();  // a signal came during start-up
    }

    // Indexed by connection type, so the order has to follow that enum and the table has to cover
    // kConnectionTypeCount entries. A null key means the URL is printed but left out of the dump.
    static const char* const kDumpKeys[] = {"ctx", "shm", "socket", nullptr};
    JSON::JOStream urls;
    for (int type = 0; type < kConnectionTypeCount; ++type) {
      if (!settings_.connectionTypes[static_cast<std::size_t>(type)]) continue;
      const std::string url = node->GetUrl(static_cast<ConnectionType>(type)).ToString();
      LoggerNode::LogToCerr("INFO", fmt::format("Logger node listening on '{}'", url));
      if (kDumpKeys[type]) urls.Add(kDumpKeys[type], url.c_str());
    }
    if (dump) {
      const std::string text = urls.ToString();
      std::fwrite(text.data(), 1, text.size(), dump);
      std::fclose(dump);  // a failed close is ignored
    }

    nodes.WaitAll();
    // Locals are destroyed in reverse order: this lock is released first and the nodes launcher
    // deletes the node afterwards. By then node_ is null, so a late RequestStop cannot touch the
    // deleted node.
    std::lock_guard<std::mutex> lock(nodeLock_);
    node_ = nullptr;
  }  // the nodes launcher deletes the node, which writes out its buffers
  LoggerNode::LogToCerr("INFO", "Logger node stopped");
  return 0;
}

}  // namespace QZ

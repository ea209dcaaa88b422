#include "hypervisorcli/QZControllerOptions.h"

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <string>

#include "hypervisorcli/QZControllerArgs.h"
#include "hypervisorcli/QZControllerDiagnostics.h"

namespace QZ {

namespace {

// What follows an option on the line.
enum class Value : std::uint8_t {
  kNone,
  kRequired,      // the next argument, whatever it is, when there is one
  kOptionalPort,  // the next argument when it is a plain number ("-listenOnWebSocket [port]")
  kOptionalTime,  // the next argument unless it is empty or begins with "-" ("-waitProcesses [s]")
  kWords,         // the arguments up to the next one beginning with "-" ("-linkWith host:port...")
};

struct Option {
  const char* name;
  Value value;
};

// The global options (taken by the front end anywhere on the line) that a
// command reads.
enum Global : unsigned {
  kNoGlobal = 0,
  kPortOption = 1,
  kRepairOption = 2,
  kWatchdogOption = 4,
  kMaxTriesOption = 8,
  kDeployCanaryOption = 16,
};

constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
constexpr int kWrongLine = 1, kWrongStartLine = 14;

struct Rules {
  const char* command;
  std::initializer_list<Option> options;
  // Plain arguments (neither options nor their values) from argument 1 on,
  // the target included.
  std::size_t maxPlain;
  // The last argument that is checked; those after it are the command's
  // free text (a secret's name and key).
  std::size_t lastChecked;
  unsigned globals;
  int status;  // the exit status of a wrong line
};

constexpr Option kStartOptions[] = {
    {"-listenOnWebSocket", Value::kOptionalPort}, {"-detach", Value::kNone},   {"-retry", Value::kNone},
    {"-parentPid", Value::kRequired},             {"-p", Value::kRequired},    {"-o", Value::kRequired},
    {"-privateIP", Value::kRequired},             {"-publicAddress", Value::kRequired},
    {"-linkWith", Value::kWords}};
constexpr unsigned kStartGlobals = kWatchdogOption | kMaxTriesOption | kDeployCanaryOption;

const Rules kRules[] = {
    // start places its plain arguments itself (status 14 for a misplaced one).
    {"start", {}, kAny, kAny, kStartGlobals, kWrongStartLine},
    {"stop",
     {{"-maintainProcess", Value::kNone},
      {"-waitProcesses", Value::kOptionalTime},
      {"-delayedTimeout", Value::kOptionalTime}},
     1, kAny, kNoGlobal, kWrongLine},
    {"stopIfNoNodes",
     {{"-maintainProcess", Value::kNone},
      {"-waitProcesses", Value::kOptionalTime},
      {"-delayedTimeout", Value::kOptionalTime}},
     1, kAny, kNoGlobal, kWrongLine},
    {"listenOnWebSocket", {}, 1, kAny, kNoGlobal, kWrongLine},
    // The hostname:port list is read by the command.
    {"link", {{"-o", Value::kRequired}}, kAny, kAny, kRepairOption | kMaxTriesOption | kDeployCanaryOption,
     kWrongLine},
    // Its options come before the program; the program's own arguments are
    // its own (checked below).
    {"execute", {}, kAny, 1, kNoGlobal, kWrongLine},
    {"graph", {}, 1, kAny, kNoGlobal, kWrongLine},
    {"usage", {}, 1, kAny, kNoGlobal, kWrongLine},
    {"settings", {}, 1, kAny, kNoGlobal, kWrongLine},
    {"addProvisioning", {{"-group", Value::kRequired}}, 2, kAny, kNoGlobal, kWrongLine},
    {"removeProvisioning", {{"-group", Value::kRequired}}, 2, kAny, kNoGlobal, kWrongLine},
    {"killProcesses", {{"-pool", Value::kNone}}, kAny, kAny, kNoGlobal, kWrongLine},
    {"transmit", {}, 5, kAny, kNoGlobal, kWrongLine},
    {"authentication", {}, 1, kAny, kPortOption, kWrongLine},
    {"probes", {}, 2, kAny, kNoGlobal, kWrongLine},
    {"grid", {{"-set", Value::kWords}, {"-add", Value::kWords}, {"-remove", Value::kWords}}, 1, kAny, kNoGlobal,
     kWrongLine},
    {"elasticScalability",
     {{"-start", Value::kNone},
      {"-stop", Value::kNone},
      {"-status", Value::kNone},
      {"-rollingUpgrade", Value::kRequired}},
     1, kAny, kNoGlobal, kWrongLine},
    {"freeze", {}, 1, kAny, kNoGlobal, kWrongLine},
    {"unfreeze", {}, 1, kAny, kNoGlobal, kWrongLine},
    // A secret's name and key may be any text.
    {"secret", {}, kAny, 1, kNoGlobal, kWrongLine},
    {"addMonitoringUsers", {}, kAny, kAny, kNoGlobal, kWrongLine},
    {"removeMonitoringUsers", {}, kAny, kAny, kNoGlobal, kWrongLine},
};

// The remote restart takes its target alone; the local one, start's line.
const Rules kRemoteRestartRules = {"restart", {}, 1, kAny, kNoGlobal, kWrongStartLine};
const Rules kLocalRestartRules = {"restart", {}, kAny, kAny, kStartGlobals, kWrongStartLine};

constexpr struct {
  const char* name;
  Global global;
} kGlobals[] = {{"-port", kPortOption},
                {"-repair", kRepairOption},
                {"-watchdog", kWatchdogOption},
                {"-maxTries", kMaxTriesOption},
                {"-deployCanary", kDeployCanaryOption}};

// "-x" or "--x"; "-", "-5" and "-1.5" are plain arguments (a target, a
// return code).
bool isOption(const std::string& text) {
  return text.size() >= 2 && text[0] == '-' && !std::isdigit(static_cast<unsigned char>(text[1]));
}

bool isHelp(const std::string& text) { return text == "--help" || text == "-h"; }

int showUsage(void (*help)()) {
  std::cout << "Usage:\n  QZHypervisor " << std::flush;
  help();
  return 0;
}

int refuse(const ControllerArgs& args, const Rules& rules, const std::string& text) {
  const std::string command = args.GetString(0);
  printCommandError(args, command + ": " + text + " (QZHypervisor " + command + " --help shows its usage)");
  return rules.status;
}

const Option* findOption(const Rules& rules, const std::string& name) {
  if (rules.command == std::string("start") || rules.command == std::string("restart")) {
    for (const Option& option : kStartOptions)
      if (name == option.name) return &option;
    return nullptr;
  }
  for (const Option& option : rules.options)
    if (name == option.name) return &option;
  return nullptr;
}

// execute reads its options at arguments 2 and 3, and "-o file" ends them;
// what comes next is the program, which cannot be an option.
int checkExecutable(const ControllerArgs& args, const Rules& rules) {
  std::size_t executable = 2;
  for (std::size_t at = 2; at <= 3 && at == executable; ++at) {
    const std::string option = args.GetString(at);
    if (option == "-showWindow" || option == "-respawn") {
      ++executable;
    } else if (option == "-o") {
      executable += 2;
      break;
    }
  }
  const std::string program = args.GetString(executable);
  if (isHelp(program) && executable == 2) return kArgumentsAccepted - 1;
  if (!isOption(program)) return kArgumentsAccepted;
  if (program == "-showWindow" || program == "-respawn" || program == "-o")
    return refuse(args, rules, "the option " + program +
                                   " comes too late: at most two options are read, -o last, before the program");
  return refuse(args, rules, "unknown option '" + program + "'");
}

}  // namespace

int checkCommandArguments(const ControllerArgs& args, void (*help)()) {
  const std::string command = args.GetString(0);
  const Rules* rules = nullptr;
  if (command == "restart") {
    rules = args.Size() <= 2 ? &kRemoteRestartRules : &kLocalRestartRules;
  } else {
    for (const Rules& candidate : kRules)
      if (command == candidate.command) rules = &candidate;
  }
  if (!rules) return kArgumentsAccepted;

  std::size_t plain = 0;
  const std::size_t last = rules->lastChecked == kAny ? args.Size() - 1 : rules->lastChecked;
  for (std::size_t i = 1; i < args.Size() && i <= last; ++i) {
    const std::string argument = args.GetString(i);
    if (isHelp(argument)) return showUsage(help);
    if (!isOption(argument)) {
      if (++plain > rules->maxPlain) {
        std::cout << "ERROR: Wrong number of arguments for '" << command << "': unexpected argument '" << argument
                  << "'\n\nUsage:\n  QZHypervisor " << std::flush;
        help();
        return kWrongLine;
      }
      continue;
    }
    const Option* option = findOption(*rules, argument);
    if (!option) return refuse(args, *rules, "unknown option '" + argument + "'");
    const bool hasNext = i + 1 < args.Size();
    switch (option->value) {
      case Value::kNone: break;
      case Value::kRequired:
        if (hasNext) ++i;
        break;
      case Value::kOptionalPort:
        if (hasNext && convert(args.GetString(i + 1)) >= 0) ++i;
        break;
      case Value::kOptionalTime:
        if (hasNext && !args.GetString(i + 1).empty() && args.GetString(i + 1)[0] != '-') ++i;
        break;
      case Value::kWords:
        while (i + 1 < args.Size() && (args.GetString(i + 1).empty() || args.GetString(i + 1)[0] != '-')) ++i;
        break;
    }
  }
  if (command == "execute") {
    const int checked = checkExecutable(args, *rules);
    if (checked == kArgumentsAccepted - 1) return showUsage(help);
    if (checked != kArgumentsAccepted) return checked;
  }
  for (const std::string& global : args.GetGlobalOptions()) {
    for (const auto& known : kGlobals) {
      if (global != known.name || (rules->globals & known.global)) continue;
      return refuse(args, *rules, "the option " + global + " does not apply to this command");
    }
  }
  return kArgumentsAccepted;
}

}  // namespace QZ

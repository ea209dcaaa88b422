// The parsed command line of QZHypervisor: global options, the command line
// kept for logging and restarts, the command's arguments and the table of
// commands it dispatches to.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hypervisor/remote/QZController.h"

namespace QZ {

class HypervisorIdentifier;
class StringView;

// Built once from main's arguments; read-only afterwards.
class ControllerArgs {
 public:
  using Handler = int (*)(const ControllerArgs& args);
  using HelpPrinter = void (*)();
  struct Command {
    std::string name;
    Handler handler;      // the exit status; negative: wrong arguments
    HelpPrinter help;     // writes the command's help, ending with a newline
  };

  static constexpr int kDefaultMaxTries = 20;

  ControllerArgs(int argc, const char* const* argv);
  // The same on the program's own arguments: the key of a "secret" command
  // is blanked in them ('*') once read, so that process listings do not
  // show it.
  ControllerArgs(int argc, char** argv);

  void Add(const std::string& name, Handler handler, HelpPrinter help);
  int Run() const;
  void DisplayHelp() const;

  std::size_t Size() const { return arguments_.size(); }
  std::string GetString(std::size_t index) const;
  StringView GetStringView(std::size_t index) const;
  // -1 past the end; a base-10 number truncated to 32 bits, 0 when anything
  // follows it.
  std::int32_t GetInt(std::size_t index) const;
  // The arguments from index on, joined by single blanks.
  std::string GetStringAfter(std::size_t index) const;
  const std::string& GetCmdLine() const { return cmdLine_; }
  // The kept command line as words a shell or the process launcher splits
  // back into the same arguments: executable first, then the kept tokens,
  // those of the given arguments replaced by the texts given.
  std::string GetCmdLineWith(const std::string& executable,
                             const std::vector<std::pair<std::size_t, std::string>>& replaced) const;
  const std::string& GetExecutableFullname() const { return executable_; }
  const std::string& GetDeployVersion() const { return deployVersion_; }
  std::int32_t GetMaxTries() const { return maxTries_; }
  std::int32_t GetPort() const { return port_; }
  bool IsRepairing() const { return repairing_; }
  bool HasWatchDog() const { return watchdog_; }
  // The line began with -q: standard output goes to /dev/null.
  bool IsQuiet() const { return quiet_; }
  // The global options (-port, -repair, -watchdog, -deployCanary,
  // -maxTries) found on the line, in order: a command refuses those it does
  // not read.
  const std::vector<std::string>& GetGlobalOptions() const { return globalOptions_; }
  const std::vector<Command>& GetCommands() const { return commands_; }

 private:
  std::vector<Command> commands_;
  std::vector<std::string> arguments_;  // [0] the command name
  std::string cmdLine_;
  std::string executable_;
  std::string deployVersion_;
  std::int32_t maxTries_ = kDefaultMaxTries;
  std::int32_t port_ = -1;
  bool repairing_ = false;
  bool watchdog_ = false;
  bool quiet_ = false;
  int secretKeyToken_ = 0;  // argv index of a secret's key, 0 when none
  std::vector<std::string> globalOptions_;
  static constexpr std::size_t kNotKept = static_cast<std::size_t>(-1);
  std::vector<std::string> keptTokens_;       // the tokens of cmdLine_ after the executable
  std::vector<std::size_t> argumentTokens_;   // per argument, its index in keptTokens_ (kNotKept: left out)
};

// text as one word for the process launcher's (and a POSIX shell's)
// splitter: unchanged when plain, else single-quoted.
std::string shellWord(const std::string& text);

// Helpers shared by the commands.
// Appends standard output and standard error to path; false (printed) when
// it cannot be opened.
bool redirect(const std::string& path);
// The number that text writes exactly in decimal ("12"); -1 otherwise
// ("012", "+12", "", "12 ").
int convert(const std::string& text);
// A base-10 number, 0 when anything follows it (strtol, truncated to 32 bits).
std::int32_t readNumber(const std::string& text);
// The stop options of arguments 2 to 6 ("-delayedTimeout [s]",
// "-maintainProcess", "-waitProcesses [s]") added to flags, then the stop of
// target (sendStop; reached as there).  An option's time-out is the next
// argument unless that one is empty or begins with "-".
int stopWithOptions(const ControllerArgs& args, const std::string& target, std::uint32_t flags, bool printErrors,
                    bool* reached = nullptr);
// Reads "hostname:port" arguments from index on into list (sorted): 0, 31
// for a bad argument (printed), 32 for an empty list.  An argument beginning
// with "-" ends the list, index then names the argument before it;
// otherwise index is the last argument read (the count when they ran out).
// "127.0.0.1" and "localhost" become localReplacement when it is not empty.
int getLinksListFromArgs(std::vector<HypervisorIdentifier>& list, const ControllerArgs& args, std::size_t& index,
                         const std::string& localReplacement);

}  // namespace QZ

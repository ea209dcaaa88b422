/*
 * Turns the controller's command line into options, positional arguments and a copy fit for the
 * log, and runs the command it names. The constructor sorts the tokens in one pass, logs the kept
 * line and hands the object to Controller::Fill. Run then looks up the first positional argument
 * among the commands stored by Add, checks the line and calls the handler. The free functions
 * serve the commands with number parsing, shell quoting, output redirection and reading lists of
 * host:port links.
 */
#include "hypervisorcli/QZControllerArgs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "foundation/binary/QZStringView.h"
#include "foundation/ids/QZHypervisorIdentifier.h"
#include "foundation/logging/QZLog.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisorcli/QZControllerDiagnostics.h"
#include "hypervisorcli/QZControllerOptions.h"
#include "runtime/process/QZRunSync.h"
#include "runtime/transport/QZWebConnect.h"
#include "zulsys/XWYSysArgs.h"

namespace QZ {

namespace {

// The command whose key argument never reaches the log.
constexpr const char* kSecretCommand = "secret";
// Counts positional arguments with the command itself at 0, so options in between do not shift it.
constexpr std::size_t kSecretKeyIndex = 3;

}  // namespace

// The whole text must be a number: "80x" gives 0, and so does an empty text. Callers cannot tell
// these from a real "0".
std::int32_t readNumber(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const long value = std::strtol(begin, &end, 10);
  if (*end != '\0') return 0;
  return static_cast<std::int32_t>(value);
}

// Accepts only the plain spelling, by writing the number back and comparing: "12" gives 12, while
// "012", "+5" and "12x" give -1. A typed "-1" looks the same as a refusal.
int convert(const std::string& text) {
  const std::int32_t value = readNumber(text);
  return std::to_string(value) == text ? value : -1;
}

ControllerArgs::ControllerArgs(int argc, const char* const* argv) {
  executable_ = argc > 0 && argv[0] ? argv[0] : "";
  cmdLine_ = executable_;
  const bool detachedChild = !RunSync::GetEnvDetachSeed().empty();
  // The key of a secret is left out of the kept (and logged) command line.
  for (int i = 1; i < argc; ++i) {
    // Null entries become empty tokens, which still count as arguments.
    std::string token = argv[i] ? argv[i] : "";
    // The detached child of a restart runs the start command.
    if (detachedChild && token == "restart") token = "start";
    const bool hasNext = i + 1 < argc;
    // Decided before the token is stored anywhere. The options excluded here must match the
    // branches below: in "secret a b -repair KEY" three arguments are already there at "-repair",
    // yet the key is the next token. An option missing from this list would be taken for the key.
    const bool secretKey = arguments_.size() == kSecretKeyIndex && arguments_[0] == kSecretCommand &&
                           !(i == 1 && token == "-q") && token != "-port" && token != "-repair" &&
                           token != "-watchdog" && token != "-maxTries" && token != "-deployCanary";
    // Remembers the position in argv, not in arguments_, for the constructor that hides the text.
    if (secretKey) secretKeyToken_ = i;
    if (token != "-maxTries" && token != "-deployCanary" && !secretKey) {
      cmdLine_ += " " + token;
      keptTokens_.push_back(token);
    }
    // Only the first token can silence stdout; a later "-q" is an ordinary argument.
    if (i == 1 && token == "-q") {
      (void)std::freopen("/dev/null", "w", stdout);
      quiet_ = true;
    } else if (token == "-port") {
      globalOptions_.push_back(token);
      if (hasNext) {
        const std::int32_t port = readNumber(argv[++i]);
        if (port >= 0) port_ = port;
      }
    } else if (token == "-repair") {
      globalOptions_.push_back(token);
      repairing_ = true;
    } else if (token == "-watchdog") {
      watchdog_ = true;
      globalOptions_.push_back(token);
    } else if (token == "-maxTries") {
      globalOptions_.push_back(token);
      if (hasNext) {
        // The increment consumes the value, so it does not become a positional argument. Zero,
        // which unreadable text also gives, leaves maxTries_ as it was.
        const std::int32_t tries = readNumber(argv[++i]);
        if (tries > 0) maxTries_ = tries;
      }
    } else if (token == "-deployCanary") {
      globalOptions_.push_back(token);
      if (hasNext) deployVersion_ = argv[++i];
    } else {
      arguments_.push_back(token);
      // Links the argument to its place in keptTokens_, where it was pushed just above; this is
      // what lets GetCmdLineWith replace it. The key has no such place.
      argumentTokens_.push_back(secretKey ? kNotKept : keptTokens_.size() - 1);
    }
  }
  if (!detachedChild) Log::HypervisorCommand(cmdLine_);
  Controller::Fill(*this);
}

// Needs the writable argv to hide the key from it. The delegated constructor has already copied
// the tokens, so GetString still returns the key.
ControllerArgs::ControllerArgs(int argc, char** argv) : ControllerArgs(argc, const_cast<const char* const*>(argv)) {
  if (secretKeyToken_ > 0 && secretKeyToken_ < argc) XWYSysTSHideArg(argv[secretKeyToken_], 0);
}

void ControllerArgs::Add(const std::string& name, Handler handler, HelpPrinter help) {
  commands_.push_back(Command{name, handler, help});
}

// Returns 0 after help, 1 for an unknown command, the code of a failed argument check, or the
// handler's own result.
int ControllerArgs::Run() const {
  const std::string name = GetString(0);
  // The usual spellings of a request for help.
  if (name == "--help" || name == "-h") {
    DisplayHelp();
    return 0;
  }
  const auto it = std::find_if(commands_.begin(), commands_.end(), [&](const Command& c) { return c.name == name; });
  if (it == commands_.end()) {
    std::cout << "ERROR: Unknown command: '" << name << "'\n\n";
    DisplayHelp();
    return 1;
  }
  // A line the command does not take is refused before it acts.
  const int checked = checkCommandArguments(*this, it->help);
  if (checked != kArgumentsAccepted) return checked;
  const int result = it->handler(*this);
  // A negative result is the handler's way to reject the number of arguments; it becomes the usage
  // text and exit code 1.
  if (result >= 0) return result;
  std::cout << "ERROR: Wrong number of arguments for '" << name << "'\n\nUsage:\n  QZHypervisor " << std::flush;
  it->help();
  return 1;
}

void ControllerArgs::DisplayHelp() const {
  std::cout << "Build revision " << HypervisorInterpreter::kRevision << "\nUsage:";
  for (const Command& command : commands_) {
    std::cout << "\n  QZHypervisor " << std::flush;
    command.help();
  }
  std::cout << std::flush;
}

std::string ControllerArgs::GetString(std::size_t index) const {
  return index < arguments_.size() ? arguments_[index] : std::string();
}

StringView ControllerArgs::GetStringView(std::size_t index) const {
  return index < arguments_.size() ? StringView(arguments_[index].data(), arguments_[index].size()) : StringView();
}

// A missing argument gives -1, whereas one that is not a number gives 0.
std::int32_t ControllerArgs::GetInt(std::size_t index) const {
  return index < arguments_.size() ? readNumber(arguments_[index]) : -1;
}

// Rebuilds the line from the kept tokens, each quoted for a shell. Indexes in the pairs are
// positional: for "-repair start a", index 1 replaces "a", the third token. Pairs that point past
// the end or at the secret key are ignored.
std::string ControllerArgs::GetCmdLineWith(const std::string& executable,
                                           const std::vector<std::pair<std::size_t, std::string>>& replaced) const {
  std::vector<std::string> tokens = keptTokens_;
  for (const auto& [index, text] : replaced)
    if (index < argumentTokens_.size() && argumentTokens_[index] != kNotKept) tokens[argumentTokens_[index]] = text;
  std::string line = shellWord(executable);
  for (const std::string& token : tokens) line += ' ' + shellWord(token);
  return line;
}

std::string shellWord(const std::string& text) {
  // An empty text must be quoted too, or the word would vanish from the line.
  const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789_./:@%+=,-") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + '\'';
}

std::string ControllerArgs::GetStringAfter(std::size_t index) const {
  std::string joined;
  for (std::size_t i = index; i < arguments_.size(); ++i) {
    if (i > index) joined += ' ';
    joined += arguments_[i];
  }
  return joined;
}

bool redirect(const std::string& path) {
  {
    // Tried first because freopen closes the old stream even when it fails; this way the error can
    // still be shown. Append mode keeps existing content.
    std::ofstream probe(path, std::ios::app);
    if (!probe.is_open()) {
      std::cout << "ERROR: Impossible to redirect the output to " << path << '\n' << std::flush;
      return false;
    }
  }
  // Text still buffered belongs to the old destination and must leave before the switch.
  std::cout << std::flush;
  std::cerr << std::flush;
  keepTerminal();
  (void)std::freopen(path.c_str(), "a", stdout);
  (void)std::freopen(path.c_str(), "a", stderr);
  return true;
}

// Reads links from index up to the next argument starting with '-' or the end. Afterwards index is
// the last argument before that option, or args.Size() when the line ran out. Returns 0, 31 for an
// argument without a colon, or 32 when the list is empty.
int getLinksListFromArgs(std::vector<HypervisorIdentifier>& list, const ControllerArgs& args, std::size_t& index,
                         const std::string& localReplacement) {
  for (std::size_t i = index; i < args.Size(); ++i) {
    const std::string argument = args.GetString(i);
    if (!argument.empty() && argument[0] == '-') {
      index = i - 1;
      break;
    }
    if (argument.empty() || argument.find(':') == std::string::npos) {
      std::cout << "ERROR: The 'hostname:port' argument is incorrect: '" << argument << "'\n" << std::flush;
      return 31;
    }
    std::string host, path;
    int port = -1;
    bool secure = false;
    splitUrl(argument, host, port, path, secure);
    // A loopback name means something else on every machine, so the caller can supply the name to
    // store instead.
    if (!localReplacement.empty() && (host == "127.0.0.1" || host == "localhost")) host = localReplacement;
    if (!host.empty()) list.emplace_back(host, static_cast<unsigned>(port), NodeUid(nullptr));
    index = i;
    if (i + 1 == args.Size()) index = args.Size();
  }
  if (list.empty()) return 32;
  // Makes the result independent of the order in which the links were typed.
  std::sort(list.begin(), list.end());
  return 0;
}

}  // namespace QZ

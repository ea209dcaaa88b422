// What each command of QZHypervisor accepts on its line: its options with
// their values, how many plain arguments it takes, and which global options
// apply to it.  The front end checks a line against these rules before the
// command does anything, so that a mistyped option is named and nothing is
// done, and answers "--help" or "-h" with the command's own usage.
#pragma once

namespace QZ {

class ControllerArgs;

// The line may go on to the command.
constexpr int kArgumentsAccepted = -2;

// Checks the arguments of the command named by argument 0 (help: the usage
// printer of that command).  kArgumentsAccepted, or the exit status after
// printing why: 0 after the usage asked for with --help or -h; the
// command's status for a wrong line (14 for start and restart, 1 for the
// others) after naming the option or argument at fault.
int checkCommandArguments(const ControllerArgs& args, void (*help)());

}  // namespace QZ

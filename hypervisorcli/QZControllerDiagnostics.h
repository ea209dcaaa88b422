// What the command line tells a user when a command cannot reach its
// hypervisor or cannot take its port: one line on standard error that names
// the address or port and says what to do.
#pragma once

#include <string>

namespace QZ {

class ControllerArgs;

// One "ERROR: ..." line on standard error, unless the command line began
// with -q (which keeps the command silent).
void printCommandError(const ControllerArgs& args, const std::string& text);

// The address that command `name` sends to: url, or the address of
// QZ_HYPERVISOR_PORT when url is empty.  False, after printing why, when no
// address is given at all or when nothing accepts connections there; the
// command then sends nothing.  Addresses that this check cannot probe
// (WebSocket, https) pass unchecked.
bool checkTarget(const ControllerArgs& args, std::string& url);

// The checked target of a command (CheckAndGetHypervisorUrl, then
// checkTarget); empty, after printing why, when the command must send
// nothing.
std::string commandTarget(const ControllerArgs& args);

// True when a TCP listener already holds port (a bind to it is refused).
bool portInUse(int port);

// The absolute path of this program, for scripts run from elsewhere; argv[0]
// when it cannot be found.
std::string absoluteExecutable(const ControllerArgs& args);

// text as one word of a POSIX shell line, inside a double-quoted string:
// single-quoted, then escaped for the double quotes around it.
std::string shellWordInDoubleQuotes(const std::string& text);

}  // namespace QZ

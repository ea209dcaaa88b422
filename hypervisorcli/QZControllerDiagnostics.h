// What the command line tells a user when a command cannot reach its
// hypervisor or cannot take its port: one line on standard error that names
// the address or port and says what to do.
#pragma once

#include <string>

namespace QZ {

class ControllerArgs;

// One "ERROR: ..." line on standard error, unless the command line began
// with -q (which keeps the command silent); also on the terminal when the
// output goes to a file (-o).
void printCommandError(const ControllerArgs& args, const std::string& text);

// The terminal of a command whose output goes to a file (-o): its own final
// error line reaches both.  keepTerminal keeps standard error before it is
// redirected (once); a detached start hands it to its child, which takes it
// and lets it go once its hypervisor listens.
void keepTerminal();
void handTerminalToChild();
void takeTerminalFromParent();
void releaseTerminal();
// line and a newline on the kept terminal; nothing when there is none.
void printOnTerminal(const std::string& line);

// The target of a command whose argument 1 is missing or empty: the address
// of QZ_HYPERVISOR_PORT.  False, after printing why, when that is not set or
// is not an address.
bool resolveDefaultTarget(const ControllerArgs& args, std::string& url);

// The address that command `name` sends to: url, or the address of
// QZ_HYPERVISOR_PORT when url is empty.  False, after printing why, when no
// address is given at all or when nothing accepts connections there; the
// command then sends nothing.  Addresses that this check cannot probe
// (WebSocket, https) pass unchecked.
bool checkTarget(const ControllerArgs& args, std::string& url);

// True when a connection to the host:port of url is refused: nothing
// listens there (address: that host:port).  False when something accepts,
// or when url is not an address that can be probed (WebSocket, https).
bool nothingListens(const std::string& url, std::string* address = nullptr);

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

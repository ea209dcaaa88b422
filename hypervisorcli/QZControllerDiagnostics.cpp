/*
 * Checks a command's target before anything is sent and prints the error when it cannot be used.
 * checkTarget fills an empty address through resolveDefaultTarget, then asks nothingListens, which
 * objects only to a plainly refused connection, so doubtful cases go on. Errors go to standard
 * error and are copied to terminalFd, the state shared by the terminal functions. keepTerminal has
 * to run before the redirection and handTerminalToChild before the child starts; the child then
 * calls takeTerminalFromParent and later releaseTerminal.
 */
#include "hypervisorcli/QZControllerDiagnostics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

#include "hypervisorcli/QZControllerArgs.h"
#include "runtime/context/QZContextImpl.h"

namespace QZ {

namespace {

constexpr int kProbeMs = 3000;
constexpr const char* kNoHypervisorPort = "-1";

// Outcome of one TCP connection attempt.
enum class Probe { kAccepted, kRefused, kUnknown };

Probe probeTcp(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return Probe::kUnknown;
  Probe result = Probe::kUnknown;
  // Goes on after a refusal, because a name may resolve to several addresses: if the first refuses
  // and the second accepts, the result is kAccepted. A refusal followed by a time-out stays
  // kRefused.
  for (addrinfo* a = found; a && result != Probe::kAccepted; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd writable{fd, POLLOUT, 0};
        // The socket is non-blocking, so a silent host costs at most 3000 ms per address. A
        // time-out leaves the result as it was.
        error = ::poll(&writable, 1, kProbeMs) == 1 ? 0 : ETIMEDOUT;
        socklen_t size = sizeof error;
        // A failed connection also makes the socket writable, so the real outcome has to be read
        // from SO_ERROR.
        if (error == 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      }
    }
    ::close(fd);
    if (error == 0) result = Probe::kAccepted;
    else if (error == ECONNREFUSED) result = Probe::kRefused;
  }
  ::freeaddrinfo(found);
  return result;
}

}  // namespace

namespace {

// The terminal's standard error, kept when the output went to a file; -1
// when it did not.  Main thread only.
int terminalFd = -1;
// How a detached start tells its child which descriptor that is.
constexpr const char* kTerminalVariable = "QZ_START_TERMINAL_FD";

}  // namespace

void keepTerminal() {
  // A second call must not copy again: by then standard error may be the file. The copy made by
  // dup stays open across exec, which the handover to a child depends on.
  if (terminalFd < 0) terminalFd = ::dup(STDERR_FILENO);
}

void handTerminalToChild() {
  if (terminalFd >= 0) ::setenv(kTerminalVariable, std::to_string(terminalFd).c_str(), 1);
}

void takeTerminalFromParent() {
  const char* text = std::getenv(kTerminalVariable);
  if (!text) return;
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  // Not passed on to the programs this process starts.
  ::unsetenv(kTerminalVariable);
  // Accepts only a whole number above 2 that names an open descriptor. "2", "7x" and an empty text
  // are ignored.
  if (*end == '\0' && fd > STDERR_FILENO && fd < INT_MAX && ::fcntl(static_cast<int>(fd), F_GETFD) >= 0) {
    terminalFd = static_cast<int>(fd);
    ::fcntl(terminalFd, F_SETFD, FD_CLOEXEC);
  }
}

void releaseTerminal() {
  if (terminalFd >= 0) ::close(terminalFd);
  terminalFd = -1;
}

void printOnTerminal(const std::string& line) {
  if (terminalFd < 0) return;
  const std::string text = line + '\n';
  std::size_t written = 0;
  // A write may take only part of the line, so the loop sends the rest. Any failure but an
  // interruption ends it silently.
  while (written < text.size()) {
    const ssize_t n = ::write(terminalFd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

void printCommandError(const ControllerArgs& args, const std::string& text) {
  if (args.IsQuiet()) return;
  std::cout << std::flush;
  std::cerr << "ERROR: " << text << '\n' << std::flush;
  printOnTerminal("ERROR: " + text);
}

bool resolveDefaultTarget(const ControllerArgs& args, std::string& url) {
  const std::string command = args.GetString(0);
  std::string unusable;
  url = ContextImpl::UrlFromEnvironment(&unusable);
  if (!unusable.empty()) {
    printCommandError(args, unusable + "; give the port: QZHypervisor " + command + " <socketPort>");
    return false;
  }
  const std::size_t colon = url.rfind(':');
  // A port text of "-1" after the last colon stands for a variable that is not set.
  if (colon != std::string::npos && url.compare(colon + 1, std::string::npos, kNoHypervisorPort) == 0) {
    printCommandError(args, command + " needs the hypervisor's port: QZHypervisor " + command +
                                " <socketPort> (QZ_HYPERVISOR_PORT is not set)");
    return false;
  }
  return true;
}

bool nothingListens(const std::string& url, std::string* address) {
  // Plain "host:port" and http:// addresses are probed; the others pass.
  std::string rest = url;
  if (rest.rfind("http://", 0) == 0) rest = rest.substr(7);
  if (rest.find("://") != std::string::npos) return false;
  const std::size_t slash = rest.find('/');
  if (slash != std::string::npos) rest.resize(slash);
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string host = rest.substr(0, colon), port = rest.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
  if (probeTcp(host, port) != Probe::kRefused) return false;
  if (address) *address = rest;
  return true;
}

bool checkTarget(const ControllerArgs& args, std::string& url) {
  if (url.empty() && !resolveDefaultTarget(args, url)) return false;
  std::string address;
  if (!nothingListens(url, &address)) return true;
  printCommandError(args, "no hypervisor listens on " + address + ": start one (QZHypervisor start <socketPort or "
                          "settings file>) or check the port");
  return false;
}

bool portInUse(int port) {
  if (port <= 0 || port > 65535) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Only EADDRINUSE counts. A bind refused for another reason, such as missing rights on a low
  // port, gives false.
  const bool inUse = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return inUse;
}

std::string absoluteExecutable(const ControllerArgs& args) {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) return std::string(path, static_cast<std::size_t>(n));
  char* resolved = ::realpath(args.GetExecutableFullname().c_str(), nullptr);
  if (!resolved) return args.GetExecutableFullname();
  std::string result(resolved);
  std::free(resolved);
  return result;
}

// The order of the two passes matters: it's first becomes 'it'\''s', then its backslash is doubled
// for the surrounding double quotes, giving 'it'\\''s'.
std::string shellWordInDoubleQuotes(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  quoted += '\'';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace QZ

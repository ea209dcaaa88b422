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
  for (addrinfo* a = found; a && result != Probe::kAccepted; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd writable{fd, POLLOUT, 0};
        error = ::poll(&writable, 1, kProbeMs) == 1 ? 0 : ETIMEDOUT;
        socklen_t size = sizeof error;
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

void printCommandError(const ControllerArgs& args, const std::string& text) {
  if (args.IsQuiet()) return;
  std::cout << std::flush;
  std::cerr << "ERROR: " << text << '\n' << std::flush;
}

bool checkTarget(const ControllerArgs& args, std::string& url) {
  const std::string command = args.GetString(0);
  if (url.empty()) {
    std::string unusable;
    url = ContextImpl::UrlFromEnvironment(&unusable);
    if (!unusable.empty()) {
      printCommandError(args, unusable + "; give the port: QZHypervisor " + command + " <socketPort>");
      return false;
    }
    const std::size_t colon = url.rfind(':');
    if (colon != std::string::npos && url.compare(colon + 1, std::string::npos, kNoHypervisorPort) == 0) {
      printCommandError(args, command + " needs the hypervisor's port: QZHypervisor " + command +
                                  " <socketPort> (QZ_HYPERVISOR_PORT is not set)");
      return false;
    }
  }
  // Plain "host:port" and http:// addresses are probed; the others pass.
  std::string rest = url;
  if (rest.rfind("http://", 0) == 0) rest = rest.substr(7);
  if (rest.find("://") != std::string::npos) return true;
  const std::size_t slash = rest.find('/');
  if (slash != std::string::npos) rest.resize(slash);
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return true;
  const std::string host = rest.substr(0, colon), port = rest.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return true;
  if (probeTcp(host, port) != Probe::kRefused) return true;
  printCommandError(args, "no hypervisor listens on " + rest + ": start one (QZHypervisor start <socketPort or "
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
  const bool inUse = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return inUse;
}

std::string absoluteExecutable(const ControllerArgs& args) {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) return std::string(path, static_cast<std::size_t>(n));
  char* resolved = ::realpath(args.GetExecutableFullname().c_str(), nullptr);
  if (!resolved) return args.GetExecutableFullname();
  std::string result(resolved);
  std::free(resolved);
  return result;
}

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

// QZLoggerNode: runs one logger node until SIGINT or SIGTERM.
//
// The signal handler only flips an atomic flag and writes one byte to a
// pipe (both async-signal-safe); a stopper thread reads the pipe and stops
// the node from ordinary code.  Only the first signal acts; later ones are
// ignored, so a second Ctrl-C cannot cut short the writing out of the
// buffers: every line is on disk when the process exits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "loggernode/QZLoggerNodeLauncher.h"

namespace {

QZ::LoggerNodeLauncher launcher;  // the one front end of the process
std::atomic<bool> hasBeenInterrupted{false};
int stopPipe[2] = {-1, -1};

void signalCallback(int) {
  if (hasBeenInterrupted.exchange(true, std::memory_order_acq_rel)) return;
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(stopPipe[1], &byte, 1);
  errno = saved;
}

void install(int signo) {
  struct sigaction action {};
  action.sa_handler = &signalCallback;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signo, &action, nullptr);
}

// Waits for a signal (or the end of Launch) and stops the node.  The wait
// ends every 100 ms: a runtime that runs signal handlers only when the
// receiving thread comes back from a call (thread sanitizer) then runs a
// handler held for this thread within that time.
void stopper() {
  pollfd readable{stopPipe[0], POLLIN, 0};
  while (::poll(&readable, 1, 100) <= 0) {
  }
  char byte = 0;
  while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  if (hasBeenInterrupted.load(std::memory_order_acquire)) launcher.RequestStop();
}

}  // namespace

int main(int argc, char** argv) {
  if (::pipe(stopPipe) != 0) return 1;
  for (int fd : stopPipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  install(SIGINT);
  install(SIGTERM);

  const int parsed = launcher.ParseArgs(argc, argv);
  if (parsed == 1) return 0;
  if (parsed == static_cast<int>(E_FAIL)) return 1;
  if (parsed != 0) return 0;

  std::thread stopThread(stopper);
  const int rc = launcher.Launch();
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = ::write(stopPipe[1], &byte, 1);  // ends the stopper when no signal came
  stopThread.join();
  return rc < 0 ? 1 : 0;
}

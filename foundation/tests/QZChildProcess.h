// Test helper: runs a function in a forked child (a fresh copy of the process
// whose once-per-process state is still what it was before the fork) and
// returns the child's exit code, or -1 when it did not exit normally.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace QZ::testing {

// `runExitHandlers` ends the child with exit() (static destructors run),
// otherwise with _exit().
inline int runInChild(const std::function<int()>& body, bool runExitHandlers = false) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int rc = body();
    if (runExitHandlers) std::exit(rc);
    ::_exit(rc);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace QZ::testing

#include <string>
#include <utility>
#include <vector>

namespace QZ::testing {

// Runs one test of this executable in a new process started from scratch (no
// once-per-process state carried over), with environment changes applied
// first (a null value unsets the variable).  The test is normally a DISABLED_
// one, run only this way.  Returns the process's exit code (0: passed).
inline int runFreshTest(const std::string& fullName,
                        const std::vector<std::pair<std::string, const char*>>& env = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) {
      if (value) ::setenv(name.c_str(), value, 1);
      else ::unsetenv(name.c_str());
    }
    const std::string filter = "--gtest_filter=" + fullName;
    const char* argv[] = {"fresh-test", filter.c_str(), "--gtest_also_run_disabled_tests", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace QZ::testing

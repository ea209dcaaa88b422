// Test helpers that run a real program as a user does: start it with its
// arguments and extra environment, its standard error (and output) going
// to a file, signal it, and wait for its exit status.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/QZSharedMemory.h"
#include "runtime/transport/QZFileMapping.h"
#include "runtime/transport/QZShm.h"

extern char** environ;

namespace QZ::testing {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Program {
 public:
  // Starts `exe` in `dir` (empty: the current directory) with `args` and
  // the environment of this process plus `env` ("NAME=value").  Its standard
  // output goes to stdoutPath, or with its standard error when that is empty.
  Program(const std::string& exe, const std::vector<std::string>& args, const std::string& stderrPath,
          const std::vector<std::string>& env = {}, const std::string& dir = "", const std::string& stdoutPath = "")
      : stderrPath_(stderrPath), stdoutPath_(stdoutPath) {
    std::vector<std::string> argStore = {exe};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A name given in env replaces the one this process has.
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const std::string& given : env) replaced = replaced || given.rfind(name, 0) == 0;
      if (!replaced) envStore.push_back(entry);
    }
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (stdoutPath.empty())
      posix_spawn_file_actions_adddup2(&actions, 2, 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string previous;
    if (!dir.empty()) {
      previous = std::filesystem::current_path().string();
      std::filesystem::current_path(dir);  // the child inherits it
    }
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    if (!previous.empty()) std::filesystem::current_path(previous);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && status_ < 0) {
      Signal(SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // A program killed outright cannot remove the rendezvous segments of its
  // shared-memory listeners: the test that kills it removes them.
  void Signal(int signo) const {
    const std::vector<std::string> rendezvous = signo == SIGKILL ? ListenerRendezvous() : std::vector<std::string>();
    ::kill(pid_, signo);
    for (const std::string& name : rendezvous) QZ::sharedMemoryUnlink(name);
  }
  // The rendezvous segments the program has mapped: only a listener keeps
  // one mapped (a connecting side closes the one it opened), so these are
  // its own listeners'.
  std::vector<std::string> ListenerRendezvous() const {
    std::vector<std::string> names;
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    const std::string dir = "/dev/shm/";
    for (std::string line; std::getline(maps, line);) {
      const std::size_t at = line.find(dir);
      if (at == std::string::npos || line.find(" (deleted)") != std::string::npos) continue;
      const std::string name = line.substr(at + dir.size());
      struct stat st {};
      if (::stat((dir + name).c_str(), &st) != 0 ||
          static_cast<std::size_t>(st.st_size) != QZ::ShmConnector::kRendezvousSize + QZ::FileMapping::kPrefixSize)
        continue;
      bool known = false;
      for (const std::string& n : names) known = known || n == name;
      if (!known) names.push_back(name);
    }
    return names;
  }

  // The exit status (128 + signal when killed by one), or -1 when the
  // program is still running after `ms` milliseconds.
  int Wait(int ms = 30000) {
    if (status_ >= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int raw = 0;
      const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string Stderr() const { return readFile(stderrPath_); }
  // The standard output when it was kept apart.
  std::string Stdout() const { return readFile(stdoutPath_); }

  // Waits until the standard error holds `text`; false after `ms`.
  bool WaitForStderr(const std::string& text, int ms = 20000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Stderr().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string stderrPath_;
  std::string stdoutPath_;
};

}  // namespace QZ::testing

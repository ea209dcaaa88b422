/*
 * Starts programs and watches over the ones whose end somebody wants to know. Launch splits the
 * command line, builds an ExecPlan, forks, and reads records from a pipe until the child's exec
 * succeeds or fails. A synchronous or detached launch waits for its direct child there; a
 * supervised one is registered in children_, where the monitor thread polls it and sends its id in
 * a report. The receiver is expected to pass that id to GetProcessStatusAndPid, which removes the
 * record and decides on a respawn. mutex_ guards the records, the failure history and the monitor
 * handle.
 */
#include "runtime/process/QZProcess.h"

#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "foundation/QZResult.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"
#include "foundation/tracing/QZProcessTrace.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/process/QZBoxing.h"

extern char** environ;

namespace QZ {
namespace {

// Launches of all Process objects are serialised from the pipe creation until
// the program has started or failed.
std::mutex& launchLock() {
  static std::mutex lock;
  return lock;
}

// Shared by all Process objects, so an id handed to one of them never matches a record of another.
std::atomic<std::uint64_t> nextRecordId{1};

// Launch error a child reports when its output file cannot be opened.
constexpr int kRedirectError = 45;

// ---------------------------------------------------------------------------
// Command-line splitting

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
// Characters that would make a shell do more than split words.
bool isOperator(char c) { return std::strchr("|&;<>(){}\n", c) != nullptr && c != '\0'; }

// One left-to-right pass over the input. Characters gather in word_ until a blank ends the word,
// so a"b c"'d' gives the single word ab cd. Both references must outlive the splitter, which is
// meant for one Run.
class Splitter {
 public:
  Splitter(const std::string& in, std::vector<std::string>& out) : in_(in), out_(out) {}

  bool Run() {
    while (i_ < in_.size()) {
      const char c = in_[i_];
      if (isBlank(c)) {
        EndWord();
        ++i_;
      } else if (c == '\\') {
        if (i_ + 1 >= in_.size()) return false;
        // A backslash before a line end joins the two lines: both characters vanish and no word is
        // opened.
        if (in_[i_ + 1] != '\n') Add(in_[i_ + 1], true);
        i_ += 2;
      } else if (c == '\'') {
        const std::size_t end = in_.find('\'', i_ + 1);
        if (end == std::string::npos) return false;
        // Opens the word even when nothing stands between the quotes, so '' passes an empty
        // argument.
        hasWord_ = true;
        for (std::size_t k = i_ + 1; k < end; ++k) Add(in_[k], true);
        i_ = end + 1;
      } else if (c == '"') {
        if (!DoubleQuoted()) return false;
      } else if (c == '`' || isOperator(c)) {
        return false;
      } else if (c == '$') {
        if (!Expand(false)) return false;
      } else if (c == '~' && !hasWord_) {
        Tilde();
      } else {
        Add(c, false);
        ++i_;
      }
    }
    EndWord();
    return true;
  }

 private:
  // word_ and quoted_ grow together, one flag per character; EndWord relies on that to tell a
  // literal * from a pattern.
  void Add(char c, bool quoted) {
    word_ += c;
    quoted_.push_back(quoted);
    hasWord_ = true;
    if (!quoted && (c == '*' || c == '?' || c == '[')) pattern_ = true;
  }

  void EndWord() {
    if (!hasWord_) return;
    bool expanded = false;
    if (pattern_) {
      std::string pattern;
      for (std::size_t k = 0; k < word_.size(); ++k) {
        // Quoted pattern characters are escaped for glob: '*'.c* becomes \*.c* and matches only
        // names that begin with a star.
        if (quoted_[k] && std::strchr("*?[]\\", word_[k])) pattern += '\\';
        pattern += word_[k];
      }
      glob_t g{};
      // A pattern without a match gives an error code here, and the word is then passed on
      // unchanged, as a shell does by default.
      if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (std::size_t k = 0; k < g.gl_pathc; ++k) out_.emplace_back(g.gl_pathv[k]);
        expanded = true;
      }
      ::globfree(&g);
    }
    if (!expanded) out_.push_back(word_);
    word_.clear();
    quoted_.clear();
    hasWord_ = false;
    pattern_ = false;
  }

  // From the opening double quote; backslash escapes only $ ` " \ and a line end.
  bool DoubleQuoted() {
    hasWord_ = true;
    ++i_;
    while (i_ < in_.size()) {
      const char c = in_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '`') return false;
      // Before any other character the backslash is kept, so "a\d" stays a\d with all three
      // characters.
      if (c == '\\' && i_ + 1 < in_.size() && std::strchr("$`\"\\\n", in_[i_ + 1])) {
        if (in_[i_ + 1] != '\n') Add(in_[i_ + 1], true);
        i_ += 2;
      } else if (c == '$') {
        if (!Expand(true)) return false;
      } else {
        Add(c, true);
        ++i_;
      }
    }
    return false;
  }

  // $NAME or ${NAME}; a $ followed by anything else stands for itself, except
  // $( which would run a command.  Unquoted values are split at blanks.
  bool Expand(bool quoted) {
    const std::size_t at = i_ + 1;
    std::string name;
    if (at < in_.size() && in_[at] == '(') return false;
    if (at < in_.size() && in_[at] == '{') {
      const std::size_t end = in_.find('}', at + 1);
      if (end == std::string::npos) return false;
      name = in_.substr(at + 1, end - at - 1);
      if (name.empty() || !isNameStart(name[0])) return false;
      for (char c : name)
        if (!isNameChar(c)) return false;
      i_ = end + 1;
    } else if (at < in_.size() && isNameStart(in_[at])) {
      std::size_t end = at;
      while (end < in_.size() && isNameChar(in_[end])) ++end;
      name = in_.substr(at, end - at);
      i_ = end;
    } else {
      // Only the dollar sign is consumed here; in $5 the 5 is then read by the caller's loop as an
      // ordinary character.
      Add('$', quoted);
      ++i_;
      return true;
    }
    // Reads this process's own environment, not the variables given to Launch for the child. An
    // unset name adds nothing, so $NAME alone yields no word at all.
    const char* value = std::getenv(name.c_str());
    for (const char* p = value ? value : ""; *p; ++p) {
      // Values are not scanned again: a quote, $ or ; inside one is plain text. With X holding "a
      // b", p$X gives pa and b, since EndWord ignores the second blank when no word is open.
      if (!quoted && (isBlank(*p) || *p == '\n')) EndWord();
      else Add(*p, quoted);
    }
    return true;
  }

  // ~ or ~user at the start of a word, up to a slash.
  void Tilde() {
    std::size_t end = i_ + 1;
    while (end < in_.size() && (isNameChar(in_[end]) || in_[end] == '.' || in_[end] == '-')) ++end;
    // The name is cut short by something other than a slash or a blank, as in ~a"b", so the tilde
    // stands for itself.
    if (end < in_.size() && in_[end] != '/' && !isBlank(in_[end])) {
      Add('~', false);
      ++i_;
      return;
    }
    const std::string user = in_.substr(i_ + 1, end - i_ - 1);
    std::string home;
    bool found = false;
    if (user.empty()) {
      if (const char* h = std::getenv("HOME")) {
        home = h;
        found = true;
      }
    }
    // Reached for ~user, and for a plain ~ when HOME is unset. An unknown user leaves the tilde as
    // it was written.
    if (!found) {
      passwd pw{};
      passwd* res = nullptr;
      std::vector<char> buffer(16384);
      const int rc = user.empty() ? ::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &res)
                                  : ::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &res);
      if (rc == 0 && res && res->pw_dir) {
        home = res->pw_dir;
        found = true;
      }
    }
    if (!found) {
      Add('~', false);
      ++i_;
      return;
    }
    // An empty home directory still makes a word. Its characters are added as quoted, so a [ in
    // the path is not taken for a pattern.
    hasWord_ = true;
    for (char c : home) Add(c, true);
    i_ = end;
  }

  const std::string& in_;
  std::vector<std::string>& out_;
  std::size_t i_ = 0;
  std::string word_;
  std::vector<bool> quoted_;  // per character of word_: came from a quote or an escape
  bool hasWord_ = false;      // a word is open (also when empty but quoted)
  bool pattern_ = false;      // word_ holds an unquoted * ? or [
};

// ---------------------------------------------------------------------------
// Launching

// Everything the child needs, built before the fork so that between fork and
// exec the child only calls async-signal-safe functions.
struct ExecPlan {
  // argv and shellArgv point into these strings, and envp into environment, so neither vector may
  // change once the pointers have been taken, nor may the plan be copied.
  std::vector<std::string> words;
  std::vector<char*> argv;
  std::vector<std::string> environment;
  std::vector<char*> envp;
  std::vector<std::string> paths;  // where the program is looked for, in order
  std::vector<char*> shellArgv;    // for a file without a known format: /bin/sh <file> <args>
  std::string outputFile;
  bool detached = false;
  // A flag of its own, because 0 is a valid nice value.
  bool renice = false;
  int niceValue = 0;
  Boxing* boxing = nullptr;
  int parentPid = 0;
};

// Inherited variables come first, without those the map replaces: A=1 and B=2 with a map of A to 9
// give B=2, A=9.
void buildEnvironment(ExecPlan& plan, const std::map<std::string, std::string>& environment) {
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::string name = eq ? std::string(*e, static_cast<std::size_t>(eq - *e)) : std::string(*e);
    auto it = environment.find(name);
    if (it != environment.end() && !name.empty()) continue;  // replaced below
    plan.environment.emplace_back(*e);
  }
  for (const auto& [name, value] : environment) {
    if (name.empty() || name.find('=') != std::string::npos) continue;  // not a variable name
    plan.environment.push_back(name + "=" + value);
  }
  // Done in a second pass because a growing vector moves its strings, which would leave earlier
  // pointers dangling.
  for (auto& e : plan.environment) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
}

// The directories of PATH (as the child will see it) joined with the program name.
void buildPaths(ExecPlan& plan) {
  // Needs at least one word, which Launch checks. A name with a slash is used as it stands,
  // without a search.
  const std::string& file = plan.words.front();
  if (file.find('/') != std::string::npos) {
    plan.paths.push_back(file);
    return;
  }
  // Used when the child's environment has no PATH at all; an empty PATH replaces it.
  std::string path = "/bin:/usr/bin";
  for (const auto& e : plan.environment)
    if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    const std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry means the current directory: /bin::/opt with the program ls gives /bin/ls, ls
    // and /opt/ls.
    plan.paths.push_back(dir.empty() ? file : dir + "/" + file);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
}

// Tagged 8-byte records on the launch pipe (atomic writes below PIPE_BUF).
enum PipeTag : int { kBoxingCode = 1, kProgramPid = 2, kLaunchError = 3 };

// Both ints go out in one write, so records of the child and the grandchild cannot mix. Only an
// interrupted write is repeated.
void writeRecord(int fd, int tag, int value) {
  const int record[2] = {tag, value};
  while (::write(fd, record, sizeof(record)) < 0 && errno == EINTR) {
  }
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void runChild(const ExecPlan& plan, int writeFd) {
  if (plan.renice) ::setpriority(PRIO_PROCESS, 0, plan.niceValue);
  int boxingCode = 0;
  if (plan.boxing) plan.boxing->AssignProcess(plan.parentPid, ::getpid(), boxingCode);
  // A code other than 0 does not end the launch: the child goes on, and the parent only turns the
  // code into the result's message.
  writeRecord(writeFd, kBoxingCode, boxingCode);

  if (plan.detached) {
    // The middle process exits at once and is reaped by Launch, so the program is no longer this
    // process's child and leaves it no zombie to collect.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      writeRecord(writeFd, kLaunchError, errno);
      ::_exit(1);
    }
    if (grandchild > 0) {
      // The grandchild keeps its copy of the pipe's write end, so the parent reads on until the
      // program has started or failed.
      writeRecord(writeFd, kProgramPid, grandchild);
      ::_exit(0);
    }
  }

  if (!plan.outputFile.empty()) {
    // Both streams share one open file in append mode: earlier content is kept, and output and
    // errors follow each other in the order written.
    const int fd = ::open(plan.outputFile.c_str(), O_RDWR | O_CREAT | O_APPEND, 0666);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
      writeRecord(writeFd, kLaunchError, kRedirectError);
      ::_exit(127);
    }
    // If a standard descriptor was closed, open may have returned that very number, which must
    // then stay open.
    if (fd > STDERR_FILENO) ::close(fd);
  }

  // The search of execvp, on the paths prepared by the parent.
  int error = ENOENT;
  bool denied = false;
  char** shellArgv = const_cast<char**>(plan.shellArgv.data());
  for (const auto& path : plan.paths) {
    ::execve(path.c_str(), plan.argv.data(), plan.envp.data());
    // execve returns only on failure, so reaching this line means the path did not work.
    int e = errno;
    if (e == ENOEXEC) {
      // The plan is const, but the child writes to its own copy of the memory after the fork; the
      // parent's plan keeps its null here.
      shellArgv[1] = const_cast<char*>(path.c_str());
      ::execve("/bin/sh", shellArgv, plan.envp.data());
      e = errno;
    }
    if (e == EACCES) denied = true;
    error = e;
    // These errors mean "try the next directory"; any other one, such as an argument list that is
    // too long, would recur or concerns a file that was found.
    if (e != EACCES && e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) break;
  }
  // A refused file matters more than a later miss: EACCES in the first directory and ENOENT in the
  // second are reported as EACCES.
  if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  writeRecord(writeFd, kLaunchError, error);
  ::_exit(127);
}

// Blocks until the child ends. On an error such as ECHILD it returns -1 and status holds no
// result, so callers compare the return value with the pid or start status at 0.
int waitChild(int pid, int& status) {
  int r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

Message processEndMessage(std::uint64_t id) {
  JSON::JOStream message;
  message.Add("_", "processEnd");
  message.Add("data", static_cast<unsigned long long>(id));
  return message.ToMessage();
}

std::shared_ptr<ProcessTrace> makeTrace(const TraceContext& trace, const std::string& commandLine, int pid,
                                        const std::string& outputFile, int flags, bool boxed) {
  return std::make_shared<ProcessTrace>(trace, commandLine, pid, outputFile, flags, boxed ? 1 : 0);
}

}  // namespace

// ---------------------------------------------------------------------------

Process::Data::Data(ProcessEndReport report_, std::shared_ptr<ProcessTrace> trace_, int pid_,
                    std::string commandLine_, std::string outputFile_, int flags_)
    : id(nextRecordId.fetch_add(1)),
      report(std::move(report_)),
      trace(std::move(trace_)),
      pid(pid_),
      commandLine(std::move(commandLine_)),
      outputFile(std::move(outputFile_)),
      flags(flags_) {}

// The disposition holds for the whole process. With SIGCHLD ignored the system would discard exit
// statuses, and waitpid would fail with ECHILD.
Process::Process() { ::signal(SIGCHLD, SIG_DFL); }

Process::~Process() {
  // No time limit applies, so destruction blocks until the last running child has ended.
  Stop(false);
  std::lock_guard<std::mutex> g(mutex_);
  failures_.clear();
}

int Process::SplitCommandLine(const std::string& commandLine, std::vector<std::string>& words) {
  // Words are collected apart, so the caller's vector stays as it was when the line is refused.
  std::vector<std::string> out;
  Splitter splitter(commandLine, out);
  if (!splitter.Run()) return E_INVALIDARG;
  words = std::move(out);
  return S_OK;
}

int Process::ExitCode(int waitStatus) {
  // Exit status 3 gives 3, death by SIGKILL gives -9; the sign keeps the two kinds apart.
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return -WTERMSIG(waitStatus);
  return 0;
}

LaunchResult Process::Launch(const std::string& commandLine, const std::string& outputFile, Engine* engine, int flags,
                             ExecutePriority priority, const std::map<std::string, std::string>& environment,
                             Boxing* boxing, std::atomic<int>* pidOut, const TraceContext& trace) {
  ProcessEndReport report;
  if (engine) {
    // The record keeps the engine alive: a child may end after its node is gone.
    engine->AddRef();
    // Copies of the report share this pointer, so the one AddRef is matched by one Release when
    // the last copy goes.
    std::shared_ptr<Engine> held(engine, [](Engine* e) { e->Release(); });
    report = [held](const Message& message) { held->PushInput(message); };
  }
  return Launch(commandLine, outputFile, report, flags, priority, environment, boxing, pidOut, trace);
}

LaunchResult Process::Launch(const std::string& commandLine, const std::string& outputFile,
                             const ProcessEndReport& report, int flags, ExecutePriority priority,
                             const std::map<std::string, std::string>& environment, Boxing* boxing,
                             std::atomic<int>* pidOut, const TraceContext& trace, int* programPid) {
  // The synchronous flag wins over a report, which is then never called. With neither flag nor
  // report the launch is detached.
  const bool synchronous = (flags & kSynchronousFlag) != 0;
  const bool supervised = !synchronous && report;
  std::string message;
  int pid = -1;
  int program = -1;

  ExecPlan plan;
  if (SplitCommandLine(commandLine, plan.words) != S_OK || plan.words.empty()) {
    message = "can't execute '" + commandLine + "' because it contains an illegal character";
  } else {
    for (auto& w : plan.words) plan.argv.push_back(w.data());
    plan.argv.push_back(nullptr);
    // Must come before buildPaths, which takes PATH from the finished environment.
    buildEnvironment(plan, environment);
    buildPaths(plan);
    plan.shellArgv.push_back(const_cast<char*>("/bin/sh"));
    plan.shellArgv.push_back(nullptr);  // the file, set in the child
    for (std::size_t k = 1; k < plan.words.size(); ++k) plan.shellArgv.push_back(plan.words[k].data());
    plan.shellArgv.push_back(nullptr);
    plan.outputFile = outputFile;
    plan.detached = !synchronous && !supervised;
    plan.boxing = boxing;
    plan.parentPid = ::getpid();
    if (priority != ExecutePriority::normal) {
      // -1 is a valid priority as well as the error answer, so errno has to be cleared first and
      // tested afterwards.
      errno = 0;
      int base = ::getpriority(PRIO_PROCESS, 0);
      if (errno != 0) base = 0;
      plan.renice = true;
      // A base of 10 raised by 15 would be 25 and is cut to 19, the weakest priority.
      plan.niceValue = std::min(19, std::max(-20, base + static_cast<int>(priority)));
    }

    // Keeps another launch from forking while this pipe is open: its child would inherit the write
    // end, and the read below would not see the end of the pipe. The lock is released before any
    // wait for a synchronous program.
    std::lock_guard<std::mutex> launching(launchLock());
    int fds[2];
#ifdef __linux__
    const bool piped = ::pipe2(fds, O_CLOEXEC) == 0;
#else
    const bool piped = ::pipe(fds) == 0;
    if (piped) {
      ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
      ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    }
#endif
    if (piped) {
      pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        runChild(plan, fds[1]);
      }
      ::close(fds[1]);
      if (pid > 0) {
        int boxingCode = 0, error = 0;
        program = pid;
        int record[2];
        std::size_t have = 0;
        // Ends when the last write end closes: a successful exec closes it through close-on-exec,
        // a failed child by exiting after its error record. No error record therefore means the
        // program started.
        for (;;) {
          const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(record) + have, sizeof(record) - have);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          have += static_cast<std::size_t>(n);
          // A read may bring only part of a record, say 5 of its 8 bytes; it is decoded once all 8
          // are there.
          if (have < sizeof(record)) continue;
          have = 0;
          if (record[0] == kBoxingCode) boxingCode = record[1];
          else if (record[0] == kProgramPid) program = record[1];
          else if (record[0] == kLaunchError) error = record[1];
        }
        if (boxingCode != 0) message = getLastErrorMessage("", boxingCode);
        if (error != 0) {
          if (error == kRedirectError) message = "can't create the redirect output filename '" + outputFile + "'";
          int status = 0;
          // The direct child is exiting or has already exited, so this short wait only clears its
          // zombie.
          waitChild(pid, status);
          pid = -1;
          program = -1;
        }
      }
      ::close(fds[0]);
    }
  }

  // Stored before the wait below, so another thread can learn the pid of a synchronous program
  // while it still runs; -1 after a failure.
  if (pidOut) pidOut->store(pid);
  if (programPid) *programPid = program;
  if (pid == -1) return LaunchResult(message, -1, kLaunchFailed);

  auto processTrace = makeTrace(trace, commandLine, pid, outputFile, flags, boxing != nullptr);
  if (!supervised) {
    int status = 0;
    // For a detached launch this reaps the middle process, whose code says nothing about the
    // program; only a synchronous wait yields the program's own code.
    const int code = waitChild(pid, status) == pid ? ExitCode(status) : 0;
    if (synchronous) processTrace->End(code);
    return LaunchResult(message, pid, code);
  }
  // The child may have ended before it is registered. It then stays a zombie until the monitor
  // waits for it, so its exit code is not lost.
  std::lock_guard<std::mutex> g(mutex_);
  auto record = std::make_unique<Data>(report, std::move(processTrace), pid, commandLine, outputFile, flags);
  const std::uint64_t id = record->id;
  children_.emplace(id, std::move(record));
  StartMonitorLocked();
  return LaunchResult(message, pid, 0);
}

// The caller holds mutex_. Stop moves the handle out, so the first supervised launch after it
// starts a new thread.
void Process::StartMonitorLocked() {
  if (!monitor_.joinable()) monitor_ = std::thread([this] { Callback(); });
}

// Holds mutex_ except while sleeping in wait_for. With one reap per pass, ten children that end
// together take about a second to be reported.
void Process::Callback() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    for (auto it = children_.begin(); it != children_.end(); ++it) {
      Data& d = *it->second;
      if (d.ended) continue;
      int status = 0;
      const int r = ::waitpid(d.pid, &status, WNOHANG);
      // Still running, or a passing error such as an interruption: the next pass asks again.
      if (r == 0 || (r < 0 && errno != ECHILD)) continue;
      // Reaped now, or already reaped elsewhere (exit code unknown).
      const int code = r == d.pid ? ExitCode(status) : 0;
      if (d.report) {
        // From here on the pid may be reused, so neither this loop nor Stop waits for it or
        // signals it again. The record stays until it is collected.
        d.ended = true;
        d.exitCode = code;
        // Runs with mutex_ held, so the receiver has to hand the message on to another thread and
        // not call back into this object.
        d.report(processEndMessage(d.id));
      } else {
        if (d.trace) d.trace->End(code);
        children_.erase(it);
      }
      // Needed after erase, which has invalidated the iterator.
      break;
    }
    wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
  }
}

// The order matters: the monitor is joined first, so that no two threads wait for the same pid.
int Process::Stop(bool kill, int timeoutMs) {
  std::lock_guard<std::mutex> stopping(stopMutex_);
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // A launch may start a new monitor while the lock is released for the join.
  while (monitor_.joinable()) {
    std::thread monitor = std::move(monitor_);
    lock.unlock();
    monitor.join();
    lock.lock();
  }

  // The pointers stay valid because mutex_ is held until the records are cleared; launches that
  // need to register wait meanwhile.
  std::vector<Data*> running;
  for (auto& [id, d] : children_) {
    if (d->ended) continue;  // its pid may belong to another process by now
    if (kill) ::kill(d->pid, SIGKILL);
    running.push_back(d.get());
  }
  int rc = S_OK;
  // Plays no part when timeoutMs is negative: each waitChild then blocks, and the list is empty
  // after one round.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!running.empty()) {
    for (auto it = running.begin(); it != running.end();) {
      Data& d = **it;
      int status = 0;
      int r;
      if (timeoutMs < 0) {
        r = waitChild(d.pid, status);
      } else {
        do {
          r = ::waitpid(d.pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
      }
      if (r == 0) {
        ++it;
        continue;
      }
      if (d.trace) d.trace->End(r == d.pid ? ExitCode(status) : 0);
      it = running.erase(it);
    }
    if (running.empty()) break;
    // Checked after each round, about every 10 ms, so a limit of 25 ms takes effect at roughly 30
    // ms.
    if (std::chrono::steady_clock::now() >= deadline) {
      rc = E_ABORT;
      for (Data* d : running) {
        ::kill(d->pid, SIGKILL);
        int status = 0;
        // Blocking is acceptable here because SIGKILL can be neither caught nor ignored.
        waitChild(d->pid, status);
        if (d->trace) d->trace->End(ExitCode(status));
      }
      break;
    }
    QZ::sleep(10);
  }
  // Also drops ended records nobody has collected; a later request for one of their ids answers 0.
  children_.clear();
  // Lets the object supervise again, as a new monitor would otherwise leave its loop at once.
  stopping_ = false;
  return rc;
}

int Process::GetProcessStatusAndPid(std::uint64_t recordId, int& pid, std::string& commandLine,
                                    ProcessSupervisor& supervisor, double respawnDelay) {
  std::unique_ptr<Data> record;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = children_.find(recordId);
    if (it == children_.end()) return 0;
    // Taking the record out makes a second call with the same id answer 0, and lets the supervisor
    // be called without mutex_ held.
    record = std::move(it->second);
    children_.erase(it);
  }
  pid = record->pid;
  commandLine = record->commandLine;
  const int code = record->exitCode;
  // A clean exit is neither published nor respawned, even with kRespawnFlag.
  if (code == 0) return 0;

  std::vector<std::string> words;
  // The line is split again only to name the program in the error text.
  const std::string name = SplitCommandLine(commandLine, words) == S_OK && !words.empty() ? words.front() : "";
  const std::string who = "The process " + name + " (pid=" + std::to_string(pid) + ")";
  if (!supervisor.IsRepairCommand(commandLine))
    supervisor.PublishError(who + " has exited with rc=" + std::to_string(code) + "\nCommand line: " + commandLine);

  if (record->flags & (kRespawnFlag | kElasticFlag)) {
    const double now = getCurrentTime();
    bool disable = false;
    {
      std::lock_guard<std::mutex> g(mutex_);
      // Entries of all command lines older than 60 s are dropped before counting.
      failures_.remove_if([now](const auto& f) { return now - f.second > 60; });
      int same = 0;
      for (const auto& f : failures_)
        if (f.first == commandLine) ++same;
      // Earlier failures are counted without the present one: the fourth exit finds 3 and is
      // recorded, the fifth finds 4 and disables the respawn.
      disable = same > 3;
      if (!disable) failures_.emplace_back(commandLine, now);
    }
    if (disable) {
      supervisor.PublishError(who +
                              " exited 5 times in 60 seconds, with a code other than 0. Its automatic respawn is "
                              "disabled to protect the machine\nCommand line: " +
                              commandLine);
      if (record->flags & kElasticFlag) {
        JSON::JOStream stop;
        stop.Add("_", "elasticScalability");
        stop.Add("action", "-stop");
        supervisor.PushDelayedEvent(stop, 0, TraceContext::none);
      }
    } else if (record->flags & kRespawnFlag) {
      JSON::JOStream execute;
      execute.Add("_", "execute");
      execute.Add("executable", commandLine.c_str());
      execute.Add("filename", record->outputFile.c_str());
      // Passed on unchanged, so the next instance carries the same respawn and elastic bits.
      execute.Add("flags", record->flags);
      supervisor.PushDelayedEvent(execute, respawnDelay, TraceContext::none);
    }
  }
  return code;
}

bool Process::Empty() const {
  std::lock_guard<std::mutex> g(mutex_);
  return children_.empty();
}

// Counts records, so a child that has ended but is not yet collected is still included.
std::size_t Process::Size() const {
  std::lock_guard<std::mutex> g(mutex_);
  return children_.size();
}

// Includes ended children awaiting collection, whose pids the system may already have reused; do
// not signal these numbers blindly.
std::vector<int> Process::GetPids() const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<int> pids;
  for (const auto& [id, d] : children_) pids.push_back(d->pid);
  return pids;
}

std::shared_ptr<ProcessTrace> Process::GetProcessTrace(std::uint64_t recordId) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = children_.find(recordId);
  // The copied pointer keeps the trace alive after its record has been removed.
  return it == children_.end() ? nullptr : it->second->trace;
}

}  // namespace QZ

// Child processes: command-line splitting, launches in the three modes, the
// monitor thread, collection with the respawn guard, and Stop.
#include "runtime/process/QZProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "foundation/QZResult.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/tests/EngineFixture.h"

namespace {

using QZ::ExecutePriority;
using QZ::LaunchResult;
using QZ::Process;

// No entries to add to a child's environment.
const std::map<std::string, std::string> kNoEnv;

// The directory is made on the first call and shared by all tests in this process, so each test
// has to pick file names of its own.
std::string tempDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/qzprocXXXXXX";
    return std::string(::mkdtemp(pattern));
  }();
  return dir;
}

// A file that does not exist reads as an empty string. The detached launch test relies on that
// when it polls for a file not yet written.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a command and waits for its end, so the result carries the exit code of the program itself.
// The empty report means that nobody is told about the end.
LaunchResult runSync(Process& p, const std::string& cmd, const std::string& out = "",
                     const std::map<std::string, std::string>& env = kNoEnv,
                     ExecutePriority prio = ExecutePriority::normal) {
  return p.Launch(cmd, out, QZ::ProcessEndReport(), Process::kSynchronousFlag, prio, env, nullptr, nullptr,
                  QZ::TraceContext::none);
}

// Collects the "processEnd" reports of a Process.
class Ends {
 public:
  // The returned function keeps a pointer to this object and is called from another thread, hence
  // the mutex. An Ends must outlive the Process that reports to it, so the tests declare it first
  // and it is destroyed last.
  QZ::ProcessEndReport Report() {
    return [this](const QZ::Message& m) {
      std::lock_guard<std::mutex> g(mutex_);
      texts_.push_back(std::string(static_cast<const char*>(m.GetData()), m.GetSize()));
      cv_.notify_all();
    };
  }
  // Texts are never removed, so n counts all reports since the object was made, not new ones.
  // After 20 s the wait gives up and returns what there is, so callers must check the size.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> g(mutex_);
    cv_.wait_for(g, std::chrono::seconds(20), [&] { return texts_.size() >= n; });
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

// Reads the number that follows "data": in a report, so {"_":"processEnd","data":17} gives 17.
// That number is the key for GetProcessStatusAndPid. A text without the field gives 0.
std::uint64_t recordIdOf(const std::string& text) {
  const std::string key = "\"data\":";
  const auto at = text.find(key);
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

// Stands in for the owner of the processes: collection calls it to publish errors and to queue
// delayed messages, and it stores both for the tests to look at.
class FakeSupervisor : public QZ::ProcessSupervisor {
 public:
  void PublishError(const std::string& text) override { errors.push_back(text); }
  void PushDelayedEvent(const JSON::JOStream& message, double delay, const QZ::TraceContext&) override {
    events.emplace_back(message.ToString(), delay);
  }
  bool IsRepairCommand(const std::string& commandLine) const override {
    // Decides by a part of the command line, so a test can mark any command as a repair by adding
    // these words to it.
    return commandLine.find("QZHypervisor -q link") != std::string::npos;
  }
  std::vector<std::string> errors;
  std::vector<std::pair<std::string, double>> events;
};

// Signal 0 sends nothing and just checks that the pid exists. A child that ended but was not
// reaped still exists, so ESRCH means that it was reaped too.
bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// ---------------------------------------------------------------------------

TEST(ProcessSplit, WordsAndRefusals) {
  ::setenv("QZ_SPLIT_TEST", "x  y", 1);
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  struct Case {
    const char* line;
    bool ok;
    std::vector<std::string> words;
  };
  // Quoted and bare parts that touch form one word. An unquoted variable is split at blanks, so
  // the value with two spaces gives x and y, while double quotes keep it whole; an unset one adds
  // nothing. Inside double quotes the backslash goes before a quote or a dollar sign but stays
  // before y. Anything that would need a real shell, such as substitution, pipes, redirection or a
  // second line, is refused, as are unclosed quotes and a trailing backslash.
  const std::vector<Case> cases = {
      {"a b\t c", true, {"a", "b", "c"}},
      {"  ", true, {}},
      {"'a b' \"c d\" e\\ f", true, {"a b", "c d", "e f"}},
      {"\"\" ''", true, {"", ""}},
      {"a'b'\"c\"", true, {"abc"}},
      {"\"q\\\"x\\$y\\z\"", true, {"q\"x$y\\z"}},
      {"'$(id)' '`id`'", true, {"$(id)", "`id`"}},
      {"$QZ_SPLIT_TEST", true, {"x", "y"}},
      {"\"${QZ_SPLIT_TEST}\"", true, {"x  y"}},
      {"p$QZ_SPLIT_UNSET_VAR q", true, {"p", "q"}},
      {"cost $ 5", true, {"cost", "$", "5"}},
      {"echo $(id)", false, {}},
      {"echo \"$(id)\"", false, {}},
      {"echo `id`", false, {}},
      {"echo \"`id`\"", false, {}},
      {"echo $((1+2))", false, {}},
      {"a | b", false, {}},
      {"a;b", false, {}},
      {"a && b", false, {}},
      {"a > f", false, {}},
      {"a\nb", false, {}},
      {"'unbalanced", false, {}},
      {"\"unbalanced", false, {}},
      {"trailing\\", false, {}},
      {"${bad name}", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words;
    const int rc = Process::SplitCommandLine(c.line, words);
    EXPECT_EQ(rc == S_OK, c.ok) << c.line;
    // The words are compared for accepted lines alone; what a refused line leaves in them is not
    // fixed here.
    if (c.ok) {
      EXPECT_EQ(words, c.words) << c.line;
    }
  }
  if (!home.empty()) {
    std::vector<std::string> words;
    ASSERT_EQ(Process::SplitCommandLine("~/f '~/g'", words), S_OK);
    // A bare tilde becomes the home directory, a quoted one stays a plain character.
    EXPECT_EQ(words, (std::vector<std::string>{home + "/f", "~/g"}));
  }
}

TEST(ProcessSplit, FileNamePatterns) {
  const std::string dir = tempDir() + "/glob";
  ::mkdir(dir.c_str(), 0700);
  // b.txt is created before a.txt, so the expected order of the matches shows sorting and not the
  // order of creation.
  std::ofstream(dir + "/b.txt") << "";
  std::ofstream(dir + "/a.txt") << "";
  std::vector<std::string> words;
  // Three cases in one line: the bare pattern expands to its matches, the quoted one stays text,
  // and a pattern without a match is passed on as written.
  ASSERT_EQ(Process::SplitCommandLine(dir + "/*.txt '" + dir + "/*.txt' " + dir + "/*.none", words), S_OK);
  EXPECT_EQ(words, (std::vector<std::string>{dir + "/a.txt", dir + "/b.txt", dir + "/*.txt", dir + "/*.none"}));
}

TEST(ProcessInfo, DesignatesByContainerElseByPid) {
  const QZ::Cuid a(QZ::Cuid::generate{});
  const QZ::Cuid b(QZ::Cuid::generate{});
  EXPECT_FALSE(QZ::ProcessInfo::none().IsDockerUsed());
  EXPECT_EQ(QZ::ProcessInfo::none().GetPid(), 0);
  EXPECT_TRUE(QZ::ProcessInfo(a).IsDockerUsed());
  EXPECT_EQ(QZ::ProcessInfo(12), QZ::ProcessInfo(12));
  EXPECT_NE(QZ::ProcessInfo(12), QZ::ProcessInfo(13));
  EXPECT_EQ(QZ::ProcessInfo(a), QZ::ProcessInfo(a));
  EXPECT_NE(QZ::ProcessInfo(a), QZ::ProcessInfo(b));
  // An object made from a container id and one made from a pid are never equal.
  EXPECT_NE(QZ::ProcessInfo(a), QZ::ProcessInfo(12));
  EXPECT_EQ(QZ::ProcessInfo(a).GetContainerId(), a);
}

// ---------------------------------------------------------------------------

TEST(ProcessLaunch, FailuresAreReportedNotRun) {
  const std::string marker = tempDir() + "/ran";
  struct Case {
    std::string cmd;
    std::string out;
    std::string message;
  };
  // The first four lines are refused while being split, and the message quotes the whole command.
  // The fifth fails on its output file. In the last two the program cannot be found, which gives
  // the status 127 but no error text.
  const std::vector<Case> cases = {
      {"/bin/touch " + marker + " `touch " + marker + "`", "",
       "can't execute '/bin/touch " + marker + " `touch " + marker + "`' because it contains an illegal character"},
      {"/bin/touch " + marker + " $(touch " + marker + ")", "",
       "can't execute '/bin/touch " + marker + " $(touch " + marker + ")' because it contains an illegal character"},
      {"/bin/touch '" + marker, "", "can't execute '/bin/touch '" + marker + "' because it contains an illegal character"},
      {"", "", "can't execute '' because it contains an illegal character"},
      {"/bin/touch " + marker, "/nonexistent-dir/out.txt",
       "can't create the redirect output filename '/nonexistent-dir/out.txt'"},
      {"/nonexistent-dir/program", "", ""},
      {"qz-no-such-program-anywhere", "", ""},
  };
  Process p;
  // A detached launch must report these failures as well, so it cannot return before it knows
  // whether the program was started.
  for (int flags : {Process::kSynchronousFlag, 0}) {  // synchronous and detached
    for (const auto& c : cases) {
      // The cell starts at 0, so the -1 checked below must have been written by the failed launch.
      std::atomic<int> pidOut{0};
      auto r = p.Launch(c.cmd, c.out, QZ::ProcessEndReport(), flags, ExecutePriority::normal, kNoEnv, nullptr,
                        &pidOut, QZ::TraceContext::none);
      EXPECT_EQ(r.GetPid(), -1) << c.cmd;
      EXPECT_EQ(r.GetStatus(), 127) << c.cmd;
      EXPECT_EQ(r.GetError(), c.message) << c.cmd;
      EXPECT_EQ(pidOut.load(), -1);
    }
  }
  // Any of the touch commands would have created this file, including the one with a bad output
  // file and those hidden in a substitution.
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a refused command line ran something";
}

TEST(ProcessLaunch, SynchronousExitCodesTellSignalsApart) {
  Process p;
  EXPECT_EQ(runSync(p, "/bin/sh -c 'exit 3'").GetStatus(), 3);
  EXPECT_EQ(runSync(p, "/bin/sh -c 'exit 9'").GetStatus(), 9);
  // A child ended by a signal gives the negative signal number, which keeps kill -9 apart from
  // exit 9 above. The single quotes leave $$ to the child shell, so it kills itself.
  EXPECT_EQ(runSync(p, "/bin/sh -c 'kill -9 $$'").GetStatus(), -9);
  EXPECT_EQ(runSync(p, "/bin/sh -c 'kill -15 $$'").GetStatus(), -15);
  EXPECT_EQ(runSync(p, "sh -c 'exit 4'").GetStatus(), 4);  // found on PATH
  EXPECT_EQ(runSync(p, "/bin/sh -c 'exit $QZ_T'", "", {{"QZ_T", "5"}}).GetStatus(), 5);
  // The PATH among the given entries is the one searched, not the caller's: the same command that
  // was found above now ends in 127.
  EXPECT_EQ(runSync(p, "sh -c 'exit 4'", "", {{"PATH", "/nonexistent"}}).GetStatus(), 127);
  // Niceness is raised by the priority (never below the caller's own).
  EXPECT_EQ(runSync(p, "/bin/sh -c 'test $(nice) -ge 10'", "", kNoEnv, ExecutePriority::below).GetStatus(), 0);

  // An executable file without a known format runs through the shell, as with execvp.
  const std::string script = tempDir() + "/script";
  // The stream is a temporary and closes the file at the end of the statement. Linux refuses to
  // execute a file that is still open for writing.
  std::ofstream(script) << "exit 6\n";
  ::chmod(script.c_str(), 0700);
  EXPECT_EQ(runSync(p, script).GetStatus(), 6);

  std::atomic<int> pidOut{0};
  auto r = p.Launch("/bin/true", "", QZ::ProcessEndReport(), Process::kSynchronousFlag, ExecutePriority::normal,
                    kNoEnv, nullptr, &pidOut, QZ::TraceContext::none);
  EXPECT_EQ(r.GetStatus(), 0);
  EXPECT_GT(r.GetPid(), 0);
  // The pid is delivered twice, in the caller's cell and in the result, and both must agree.
  EXPECT_EQ(pidOut.load(), r.GetPid());
  EXPECT_TRUE(r.GetError().empty());
}

TEST(ProcessLaunch, OutputFileTakesBothStreamsAppended) {
  const std::string out = tempDir() + "/out.txt";
  Process p;
  // The second run must add to the file and not truncate it, and the lines of both streams must
  // keep the order in which the shell wrote them.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(runSync(p, "/bin/sh -c 'echo out; echo err >&2'", out).GetStatus(), 0);
  EXPECT_EQ(readAll(out), "out\nerr\nout\nerr\n");
}

// Another thread keeps taking the C library's environment lock (unsetenv of
// a variable that is not there changes nothing) while children are launched
// with environment entries: the children must never block, as a child that
// set its environment after the fork could wait for a lock that thread held.
TEST(ProcessLaunch, ChildrenStartWhileOtherThreadsUseTheEnvironment) {
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    while (!stop.load()) ::unsetenv("QZ_NOISE_NEVER_SET");
  });
  Process p;
  int ok = 0;
  // Each child returns the 7 from its environment entry, so the sum counts the launches that
  // worked. A child blocked on the lock would hang the loop here.
  for (int i = 0; i < 40; ++i) ok += runSync(p, "/bin/sh -c 'exit $QZ_E'", "", {{"QZ_E", "7"}}).GetStatus() == 7;
  stop = true;
  // The thread refers to the local stop flag and has to be joined before the function ends.
  noise.join();
  EXPECT_EQ(ok, 40);
}

// With flags 0 and no report, the launch goes through a short-lived intermediate process. The
// result carries that one's pid, while the last argument receives the pid of the program itself.
TEST(ProcessLaunch, DetachedProgramOutlivesItsIntermediate) {
  const std::string done = tempDir() + "/detached";
  Process p;
  int program = 0;
  auto r = p.Launch("/bin/sh -c 'sleep 0.2; echo $$ > " + done + "'", "", QZ::ProcessEndReport(), 0,
                    ExecutePriority::normal, kNoEnv, nullptr, nullptr, QZ::TraceContext::none, &program);
  EXPECT_EQ(r.GetStatus(), 0);
  EXPECT_GT(r.GetPid(), 0);
  EXPECT_GT(program, 0);
  EXPECT_NE(program, r.GetPid());
  int status = 0;
  // The return value -1 means that no such child exists any more, so the launch has already waited
  // for the intermediate and left no zombie.
  EXPECT_EQ(::waitpid(r.GetPid(), &status, WNOHANG), -1) << "the intermediate process is already reaped";
  // Without a report the program is not supervised, so no record is kept for it.
  EXPECT_TRUE(p.Empty());
  // The program is not a child of this process and cannot be waited for. The loop polls its file
  // for up to 10 s instead.
  for (int i = 0; i < 1000 && readAll(done).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The shell wrote its own pid, which must be the one that Launch gave in program.
  EXPECT_EQ(readAll(done), std::to_string(program) + "\n");
}

// ---------------------------------------------------------------------------

TEST(ProcessSupervision, EndsArePostedToTheEngineAndCollected) {
  QZTest::RunningEngine e;
  Process p;
  auto r = p.Launch("/bin/sh -c 'exit 3'", "", e.engine, 0, ExecutePriority::normal, kNoEnv, nullptr, nullptr,
                    QZ::TraceContext::none);
  // Status 0 here means that the launch worked. The child's exit code of 3 comes later, through
  // its record.
  ASSERT_EQ(r.GetStatus(), 0);
  ASSERT_GT(r.GetPid(), 0);
  auto seen = e.recorder.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text.rfind("{\"_\":\"processEnd\",\"data\":", 0), 0u) << seen[0].text;
  EXPECT_TRUE(seen[0].onCompute);
  // The record outlives the child. It stays until someone collects it with the id from the
  // message.
  EXPECT_EQ(p.Size(), 1u);  // ended, not collected yet
  EXPECT_EQ(p.GetPids(), std::vector<int>{r.GetPid()});
  const std::uint64_t id = recordIdOf(seen[0].text);
  EXPECT_NE(p.GetProcessTrace(id), nullptr);

  FakeSupervisor sup;
  int pid = 0;
  std::string cmd;
  // Returns the exit code, fills in pid and command line, and publishes an error through the
  // supervisor because the code is not 0.
  EXPECT_EQ(p.GetProcessStatusAndPid(id, pid, cmd, sup, 1.0), 3);
  EXPECT_EQ(pid, r.GetPid());
  EXPECT_EQ(cmd, "/bin/sh -c 'exit 3'");
  ASSERT_EQ(sup.errors.size(), 1u);
  EXPECT_EQ(sup.errors[0], "The process /bin/sh (pid=" + std::to_string(pid) +
                               ") has exited with rc=3\nCommand line: /bin/sh -c 'exit 3'");
  EXPECT_TRUE(sup.events.empty());  // no respawn flag
  EXPECT_TRUE(p.Empty());
  // An unknown or already collected id gives 0, the same value as a clean exit, so the return
  // value alone cannot tell the two apart.
  EXPECT_EQ(p.GetProcessStatusAndPid(id, pid, cmd, sup, 1.0), 0) << "collected once only";
  p.Stop(false);
}

TEST(ProcessSupervision, EachChildIsReportedOnceWithItsCode) {
  Ends ends;
  Process p;
  // Children may end in any order, so reports are matched to commands by pid and not by position.
  std::map<int, std::string> byPid;
  const std::vector<std::string> cmds = {"/bin/sh -c 'exit 0'", "/bin/sh -c 'exit 2'", "/bin/sh -c 'kill -9 $$'"};
  for (const auto& cmd : cmds) {
    auto r = p.Launch(cmd, "", ends.Report(), 0, ExecutePriority::normal, kNoEnv, nullptr, nullptr,
                      QZ::TraceContext::none);
    ASSERT_GT(r.GetPid(), 0);
    byPid[r.GetPid()] = cmd;
  }
  auto texts = ends.WaitFor(3);
  ASSERT_EQ(texts.size(), 3u);
  // A second report for a child would come late, so the test leaves it time to arrive. WaitFor
  // then returns at once with all texts, and a fourth would break the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ends.WaitFor(3).size(), 3u) << "no child is reported twice";

  FakeSupervisor sup;
  std::map<std::string, int> codes;
  for (const auto& t : texts) {
    int pid = 0;
    std::string cmd;
    const int code = p.GetProcessStatusAndPid(recordIdOf(t), pid, cmd, sup, 0);
    EXPECT_EQ(byPid[pid], cmd);
    codes[cmd] = code;
  }
  EXPECT_EQ(codes[cmds[0]], 0);
  EXPECT_EQ(codes[cmds[1]], 2);
  EXPECT_EQ(codes[cmds[2]], -9);
  // Exit code 2 and the kill are published as errors, exit code 0 is not.
  EXPECT_EQ(sup.errors.size(), 2u);
  EXPECT_TRUE(p.Empty());
}

TEST(ProcessSupervision, RespawnGuardStopsAtTheFifthFailureWithinAMinute) {
  Ends ends;
  Process p;
  FakeSupervisor sup;
  // Launches one failing child, waits for its report and collects it. The number nth is the total
  // of reports so far, over all commands, so n must grow with each call. As one child runs at a
  // time, the last text belongs to this one.
  auto failOnce = [&](const std::string& cmd, int flags, std::size_t nth) {
    p.Launch(cmd, "/dev/null", ends.Report(), flags, ExecutePriority::normal, kNoEnv, nullptr, nullptr,
             QZ::TraceContext::none);
    auto texts = ends.WaitFor(nth);
    ASSERT_EQ(texts.size(), nth);
    int pid = 0;
    std::string got;
    EXPECT_EQ(p.GetProcessStatusAndPid(recordIdOf(texts.back()), pid, got, sup, 2.5), 1);
  };
  const std::string cmd = "/bin/sh -c 'exit 1'";
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) failOnce(cmd, Process::kRespawnFlag, ++n);
  ASSERT_EQ(sup.events.size(), 4u);
  // The queued message has what is needed to launch the command again: command line, output file
  // and the flags, where 2 is the respawn flag.
  EXPECT_EQ(sup.events[0].first,
            "{\"_\":\"execute\",\"executable\":\"/bin/sh -c 'exit 1'\",\"filename\":\"/dev/null\",\"flags\":2}");
  // The delay is the 2.5 that failOnce gave when collecting.
  EXPECT_EQ(sup.events[0].second, 2.5);

  // The count reaches 5 within 60 s: the failure is still published, with its own text, but no
  // further launch is queued.
  failOnce(cmd, Process::kRespawnFlag, ++n);  // fifth: disabled
  EXPECT_EQ(sup.events.size(), 4u);
  EXPECT_NE(sup.errors.back().find(") exited 5 times in 60 seconds, with a code other than 0. Its automatic respawn "
                                   "is disabled to protect the machine\nCommand line: /bin/sh -c 'exit 1'"),
            std::string::npos)
      << sup.errors.back();

  // Another command line has its own count; an elastic-scalability child
  // that fails too often stops elastic scalability instead.
  const std::string elastic = "/bin/sh -c 'exit 1' elastic";
  for (int i = 0; i < 4; ++i) failOnce(elastic, Process::kElasticFlag, ++n);
  EXPECT_EQ(sup.events.size(), 4u) << "0x10 alone does not respawn";
  // The fifth failure queues the stop message, where the four before it queued nothing.
  failOnce(elastic, Process::kElasticFlag, ++n);
  ASSERT_EQ(sup.events.size(), 5u);
  EXPECT_EQ(sup.events.back().first, "{\"_\":\"elasticScalability\",\"action\":\"-stop\"}");
  // The stop message goes out without delay, not with the 2.5 given for respawns.
  EXPECT_EQ(sup.events.back().second, 0);

  // More than 60 s after the earlier failures the command respawns again.
  QZ::MockTime::FastForward(61);
  // The five earlier failures now lie outside the 60 s window, so this one counts as the first and
  // is respawned.
  failOnce(cmd, Process::kRespawnFlag, ++n);
  EXPECT_EQ(sup.events.size(), 6u);
  // The mock clock is moved back by the same amount, so the shift does not carry over to what runs
  // later.
  QZ::MockTime::FastForward(-61);

  // Link repairs are not published.
  const std::size_t errors = sup.errors.size();
  // The added words are arguments that the shell ignores, so it still exits with 1, but
  // IsRepairCommand now recognises the line. The failure is collected as usual and no error is
  // published.
  failOnce("/bin/sh -c 'exit 1' QZHypervisor -q link", 0, ++n);
  EXPECT_EQ(sup.errors.size(), errors);
}

TEST(ProcessSupervision, StopWaitsKillsOrBoundsTheWait) {
  Ends ends;
  {
    Process p;
    auto r = p.Launch("/bin/sh -c 'sleep 0.2'", "", ends.Report(), 0, ExecutePriority::normal, kNoEnv, nullptr,
                      nullptr, QZ::TraceContext::none);
    // Without the kill flag Stop waits until the child ends by itself, here after 0.2 s.
    EXPECT_EQ(p.Stop(false), S_OK);
    EXPECT_TRUE(p.Empty());
    // The pid must have vanished, so Stop has also reaped the child and not just forgotten its
    // record.
    EXPECT_TRUE(gone(r.GetPid()));
  }
  {
    Process p;
    auto r = p.Launch("/bin/sleep 30", "", ends.Report(), 0, ExecutePriority::normal, kNoEnv, nullptr, nullptr,
                      QZ::TraceContext::none);
    // With the kill flag Stop ends the child itself, so the test does not last 30 s.
    EXPECT_EQ(p.Stop(true), S_OK);
    EXPECT_TRUE(p.Empty());
    EXPECT_TRUE(gone(r.GetPid()));
  }
  {
    Process p;
    auto r = p.Launch("/bin/sleep 30", "", ends.Report(), 0, ExecutePriority::normal, kNoEnv, nullptr, nullptr,
                      QZ::TraceContext::none);
    EXPECT_EQ(p.Stop(false, 100), E_ABORT);  // still running when the bound passed: killed and reaped
    EXPECT_TRUE(p.Empty());
    EXPECT_TRUE(gone(r.GetPid()));

    // Supervision starts again after a Stop.
    auto again = p.Launch("/bin/true", "", ends.Report(), 0, ExecutePriority::normal, kNoEnv, nullptr, nullptr,
                          QZ::TraceContext::none);
    EXPECT_GT(again.GetPid(), 0);
    // All three blocks share ends, so the count of one also requires that the children which ended
    // during a Stop sent no report.
    EXPECT_EQ(ends.WaitFor(1).size(), 1u);
  }
}

TEST(ProcessSupervision, LaunchesFromManyThreads) {
  Ends ends;
  Process p;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        p.Launch("/bin/true", "", ends.Report(), 0, ExecutePriority::normal, kNoEnv, nullptr, nullptr,
                 QZ::TraceContext::none);
      // A synchronous launch runs beside the supervised ones in each thread. It leaves no record,
      // so the size checked below is 4 * 5 = 20 and not 24.
      runSync(p, "/bin/true");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ends.WaitFor(20).size(), 20u);
  // All 20 children have ended, yet their records remain because nobody collected them.
  EXPECT_EQ(p.Size(), 20u);
  // Stop also drops the records of children that ended but were never collected.
  EXPECT_EQ(p.Stop(false), S_OK);
  EXPECT_TRUE(p.Empty());
}

}  // namespace

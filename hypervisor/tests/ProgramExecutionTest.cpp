// Programs the hypervisor starts, as real child processes: run to
// completion or supervised, respawned after a failing end, started from a
// pool's launcher with a request's values (as one argument each, never
// expanded), in container mode through podman, and the boxes of the pools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZHeader.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/tracing/QZTraceContext.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/monitoring/QZMonitorNode.h"
#include "hypervisor/provisioning/QZExecuteAutoScalingOptions.h"
#include "hypervisor/provisioning/QZPoolResource.h"
#include "hypervisor/provisioning/QZProgramExecution.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/engine/QZDelayedEvents.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZInputs.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/process/QZBoxing.h"
#include "runtime/process/QZProcess.h"

namespace {

using QZ::ExecuteAutoScalingOptions;
using QZ::ProgramExecution;

// The started programs are real processes, so most tests learn what they did from files they leave
// in the test folder. Scripts, output files and the helpers that read them all work on that
// folder.
class ProgramExecutionTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  // An executable shell script in the test folder.
  std::string Script(const std::string& name, const std::string& body) {
    // The file is run as a program of its own, so it needs both the interpreter line and the
    // execute permission set next.
    const std::string path = folder_.Write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Writes each of its arguments on a line of its own to file.
  std::string ArgsRecorder(const std::string& file) {
    // printf with %s copies an argument unchanged, backslashes included, where echo could
    // interpret them. An argument holding a line break would count as two lines, and the file's
    // path must not contain a single quote. Each run overwrites the file.
    return Script("args.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + file + "'\n");
  }
  // A file that doesn't exist yet gives an empty list, which lets WaitLines poll before the child
  // has created it.
  static std::vector<std::string> Lines(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits until file has n lines (bounded).
  static std::vector<std::string> WaitLines(const std::string& file, std::size_t n, int ms = 5000) {
    // The limit counts the sleeps only: 5000 means at most 500 rounds of 10 ms, plus the time
    // spent reading. When it runs out, the lines found so far are returned and the caller's
    // comparison reports the difference.
    for (int waited = 0; waited < ms && Lines(file).size() < n; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Lines(file);
  }
  // The answers on a request channel of a local client to an "execute".
  std::vector<std::string> Ask(const std::string& text) {
    // Calls OnExecute directly, without going through the interpreter's message handling.
    const QZ::Client from = MakeClient(7);
    {
      // The channel is destroyed at the end of this block, before the sent messages are read.
      // Empty messages are dropped afterwards, so a request that got no text back gives an empty
      // list.
      QZ::Channel request(new QZ::ChannelImpl(from, QZ::toHeader(false, 7, 3), &Engine(), nullptr));
      JSON::JIStream message;
      EXPECT_TRUE(message.Parse(text.c_str(), false));
      Interpreter().GetExecution().OnExecute(message, request);
    }
    std::vector<std::string> answers;
    for (std::string& sent : Sent(from))
      if (!sent.empty()) answers.push_back(std::move(sent));
    return answers;
  }
};

TEST_F(ProgramExecutionTest, RunToCompletionGivesTheExitCodeAndAFailureIsKept) {
  QZ::HypervisorInterpreter& h = Make();
  ProgramExecution& execution = h.GetExecution();
  // Both start at -1 so that the checks for 0 and for a positive pid can only pass if Execute
  // wrote them.
  int status = -1, pid = -1;
  EXPECT_EQ(execution.Execute("/bin/sh -c 'exit 0'", "", ProgramExecution::kRunToCompletion,
                              QZ::ExecutePriority::normal, {}, &status, &pid, nullptr, QZ::TraceContext()),
            0);
  EXPECT_EQ(status, 0);
  EXPECT_GT(pid, 0);
  EXPECT_FALSE(execution.HasFailedProcess());

  // The return value tells whether the program started, status how it ended: "exit 3" gives 0 and
  // 3. A bad exit code is remembered by HasFailedProcess but is not published as an error.
  EXPECT_EQ(execution.Execute("/bin/sh -c 'exit 3'", "", ProgramExecution::kRunToCompletion,
                              QZ::ExecutePriority::normal, {}, &status, nullptr, nullptr, QZ::TraceContext()),
            0);
  EXPECT_EQ(status, 3);
  EXPECT_TRUE(execution.HasFailedProcess());
  EXPECT_TRUE(errors_.Lines().empty());

  // The output file receives what the child writes; the environment is added.
  const std::string out = folder_.Path() + "/out.txt";
  // The single quotes keep $GREETING intact until the child's shell reads it, so the text in the
  // file proves that the variable reached the child's environment.
  EXPECT_EQ(execution.Execute("/bin/sh -c 'echo \"$GREETING\"'", out, ProgramExecution::kRunToCompletion,
                              QZ::ExecutePriority::normal, {{"GREETING", "hello there"}}, nullptr, nullptr, nullptr,
                              QZ::TraceContext()),
            0);
  EXPECT_EQ(Lines(out), std::vector<std::string>{"hello there"});
}

TEST_F(ProgramExecutionTest, WhatCannotStartIsPublishedAndTheExecuteMessageAnswersOnlyWhenAsked) {
  QZ::HypervisorInterpreter& h = Make();
  ProgramExecution& execution = h.GetExecution();
  // Three ways of not starting: an empty command, a program not on the PATH, and a quote that is
  // never closed. Each returns E_FAIL and publishes its own reason.
  EXPECT_EQ(execution.Execute("", "", 0), E_FAIL);
  EXPECT_TRUE(errors_.Has("The hypervisor can't execute ''"));
  EXPECT_EQ(execution.Execute("qz-no-such-program-here", "", ProgramExecution::kRunToCompletion), E_FAIL);
  EXPECT_TRUE(errors_.Has("The hypervisor can't execute 'qz-no-such-program-here'\nIt was not found in the $PATH: "));
  EXPECT_EQ(execution.Execute("unbalanced 'quote", "", 0), E_FAIL);
  EXPECT_TRUE(errors_.Has("because it contains an illegal character"));

  EXPECT_EQ(Ask(R"({"_":"execute","executable":"qz-no-such-program-here","flags":8,"answer":true})"),
            std::vector<std::string>{"ERROR: Executable not found 'qz-no-such-program-here'"});
  // The same failing request without "answer": nothing is sent back to the client.
  EXPECT_TRUE(Ask(R"({"_":"execute","executable":"qz-no-such-program-here","flags":8})").empty());
  // A program that exists but whose output file cannot be opened.
  EXPECT_EQ(Ask(R"({"_":"execute","executable":"/bin/true","filename":"/qz-no-such-dir/out.txt","answer":true})"),
            std::vector<std::string>{"ERROR: The output file cannot be opened '/qz-no-such-dir/out.txt'"});
  EXPECT_TRUE(errors_.Has("can't create the redirect output filename '/qz-no-such-dir/out.txt'"));
  // A start that works sends no text even when an answer was asked for, so here an empty list
  // means success.
  EXPECT_TRUE(Ask(R"({"_":"execute","executable":"/bin/true","flags":8,"answer":true})").empty());
}

// Every start, whether it worked or not, is told to the monitoring clients.
TEST_F(ProgramExecutionTest, EveryStartIsToldToTheMonitor) {
  QZ::HypervisorInterpreter& h = Make();
  ProgramExecution& execution = h.GetExecution();
  std::vector<std::pair<std::string, int>> told;
  // The callback holds told by reference and stays set when the test body ends, so nothing may be
  // started through this execution once told is gone.
  execution.SetMonitor([&told](const std::string& text, int code) { told.emplace_back(text, code); });
  EXPECT_EQ(execution.Execute("/bin/true", "", ProgramExecution::kRunToCompletion), 0);
  EXPECT_EQ(execution.Execute("qz-no-such-program-here", "", ProgramExecution::kRunToCompletion), E_FAIL);
  // The text is the command after "Execute: ", and the code is the value Execute returned, so a
  // failed start is told with E_FAIL.
  const std::vector<std::pair<std::string, int>> expected = {{"Execute: /bin/true", 0},
                                                             {"Execute: qz-no-such-program-here", E_FAIL}};
  EXPECT_EQ(told, expected);
}

// The hypervisor's own monitor gets that text while a client subscribes.
TEST_F(ProgramExecutionTest, StartsReachTheMonitoringClients) {
  QZ::HypervisorInterpreter& h = Make();
  const QZ::Client console = MakeClient(40, false);
  // The client is made known to the engine first and subscribed next. DropSent then clears
  // whatever was sent up to there, so that the single record expected below can only come from the
  // start.
  Engine().GetClients().Add(console);
  h.GetMonitor().Start(h.GetContext(), console->Get());
  DropSent();
  EXPECT_EQ(h.GetExecution().Execute("/bin/true", "", ProgramExecution::kRunToCompletion), 0);
  const auto records = SentWithHeaders(console);
  ASSERT_EQ(records.size(), 1u);
  const std::string& record = records[0].second;
  // "Execute: /bin/true" is 18 characters long, 9 for the prefix and 9 for the path. Only this end
  // of the record is compared; what stands before it is left open.
  EXPECT_EQ(record.substr(record.size() - 18), "Execute: /bin/true");
  EXPECT_FALSE(h.GetMonitor().Stop(console->Get()));
}

TEST_F(ProgramExecutionTest, AFailingRespawnedCommandRunsFiveTimesThenStops) {
  Make();
  const std::string runs = folder_.Path() + "/runs.txt";
  const std::string command = Script("fail.sh", "echo run >> '" + runs + "'\nexit 1\n");
  // As the hypervisor's own engine sends it (a respawn is sent the same way).
  QZ::Channel none;
  // The JSON is put together by hand, so the script's path must not contain a quote or a
  // backslash.
  const std::string execute = R"({"_":"execute","executable":")" + command + R"(","flags":2})";
  Interpreter().OnText(0, QZ::Client::Internal(), QZ::StringView(execute), none);
  // Each failing end is collected and the command comes back after the
  // back-off (fired at once here), until the fifth end within a minute.
  EXPECT_TRUE(Pump([&] { return errors_.Has("Its automatic respawn is"); }, 10000, true));
  // False is the good result here: the pump goes on for 300 ms more and no sixth run may turn up.
  // Without this wait, the count of five below could simply have been read too early.
  EXPECT_FALSE(Pump([&] { return Lines(runs).size() > 5; }, 300, true));
  EXPECT_EQ(Lines(runs).size(), 5u);
  EXPECT_TRUE(Interpreter().GetExecution().HasFailedProcess());
}

TEST_F(ProgramExecutionTest, WithTheHypervisorsLoggerEveryChildLogsToIt) {
  Make(R"("logger":{})");
  const std::string out = folder_.Path() + "/env.txt";
  // The caller passes its own QZLOG, "elsewhere", and the child still sees "hypervisor": with a
  // logger configured, the hypervisor's value wins over the environment given to Execute.
  EXPECT_EQ(Interpreter().GetExecution().Execute("/bin/sh -c 'echo \"$QZLOG\"'", out,
                                                 ProgramExecution::kRunToCompletion, QZ::ExecutePriority::normal,
                                                 {{"QZLOG", "elsewhere"}}, nullptr, nullptr, nullptr,
                                                 QZ::TraceContext()),
            0);
  EXPECT_EQ(Lines(out), std::vector<std::string>{"hypervisor"});
}

TEST_F(ProgramExecutionTest, PoolsGetBoxesByTheirLimits) {
  QZ::HypervisorInterpreter& h = Make(
      R"("processProvisioning":{"strategy":"linearDistribution","pools":[)"
      R"({"names":["limited"],"hardMemoryLimitInMBForPool":100,"launcher":{"executable":"app"}},)"
      R"({"names":["free"],"launcher":{"executable":"app"}},)"
      R"({"names":["rw_elasticscalability_from0"],"launcher":{"executable":"app"}}]})");
  ASSERT_NE(h.GetExecution().GetInternalBox(), nullptr);
  // Dereferences the pool and its box without a check, so a name missing from the settings above
  // would crash the test instead of failing it.
  const auto box = [&h](const char* pool) { return h.GetPoolResource(pool)->GetBox()->GetName(); };
  // A pool with a hard memory limit gets a box of its own, named after it, and one without shares
  // "_users_". The third has no limit either, so it is its name that puts it into "_internals_".
  EXPECT_EQ(box("limited"), "limited");
  EXPECT_EQ(box("free"), "_users_");
  EXPECT_EQ(box("rw_elasticscalability_from0"), "_internals_");
}

// ---- The launcher of a pool ----

struct Modifiers {
  // Each row gives the two templates first, then the values of a request, then the two texts
  // expected. The pool is "P" in every row and the tenant is empty, so neither has a field.
  const char* executable;
  const char* redirect;
  const char* identifier;
  // These add -lfu and -lft to the options of the command line.
  bool lfu, lft;
  // Both are in MB, and 0 leaves the option out: 512 and 0 give only --estimatedMemoryInMB 512.
  std::uint32_t memory, gpu;
  const char* casUser;
  const char* cmdLine;
  const char* expectedExecutable;
  const char* expectedRedirect;
};

TEST(ExecuteAutoScalingOptionsTest, PlaceholdersAreFilledInOrder) {
  // The same value is treated differently in the two templates. In the command, an empty value
  // becomes "" so that the arguments after it keep their places, and "it's me" is quoted by
  // closing the quote, adding an escaped one and opening it again. In the file name, an empty
  // value leaves nothing, a slash becomes an underscore, and <QZ_OPTIONS> shrinks to P or P_n1.
  const Modifiers cases[] = {
      {"app <QZ_OPTIONS>", "", "", false, true, 512, 0, "", "", "app -p P -lft --estimatedMemoryInMB 512", ""},
      {"app <QZ_OPTIONS>", "", "n1", true, true, 0, 64, "", "",
       "app -p P -id n1 -lfu --estimatedGPUMemoryInMB 64", ""},
      {"app <QZ_IDENTIFIER> <QZ_CASUSER> <QZ_CMD_LINE>", "<QZ_IDENTIFIER><QZ_CASUSER>.log", "", false, false, 0, 0,
       "", "", "app \"\" \"\" \"\"", ".log"},
      {"app", "/logs/<QZ_OPTIONS>.log", "", false, false, 0, 0, "", "", "app", "/logs/P.log"},
      {"app", "/logs/<QZ_OPTIONS>.log", "n1", false, false, 0, 0, "", "", "app", "/logs/P_n1.log"},
      // A request's values: one word each, and no path separator in a file name.
      {"app -u <QZ_CASUSER> <QZ_CMD_LINE>", "/logs/<QZ_CASUSER>-<QZ_IDENTIFIER>.log", "../../etc/x", false, false,
       0, 0, "it's me", "-a $HOME", "app -u 'it'\\''s me' '-a $HOME'", "/logs/it's me-.._.._etc_x.log"},
      // Nor a value that names a folder: ".." never leads up one folder.
      {"app", "/logs/<QZ_IDENTIFIER>/<QZ_CASUSER>.log", "..", false, false, 0, 0, ".", "", "app", "/logs/__/_.log"},
      {"app", "/logs/<QZ_CASUSER>/out.log", "x", false, false, 0, 0, "..", "", "app", "/logs/__/out.log"},
      {"app", "/logs/<QZ_IDENTIFIER>.log", "..a", false, false, 0, 0, "", "", "app", "/logs/..a.log"},
      // A value that looks like a placeholder is not filled in again.
      {"app <QZ_OPTIONS> <QZ_CMD_LINE>", "<QZ_OPTIONS>.log", "<QZ_CMD_LINE>", false, false, 0, 0, "", "-x $HOME",
       "app -p P -id '<QZ_CMD_LINE>' '-x $HOME'", "P_<QZ_CMD_LINE>.log"},
  };
  for (const Modifiers& c : cases) {
    // ApplyModifiers rewrites the launcher's own texts, so each row needs a new one, and the
    // output template must be set before the call.
    ExecuteAutoScalingOptions launcher(c.executable, QZ::ExecutePolicy::hideWindow);
    launcher.SetRedirectOutput(c.redirect);
    launcher.ApplyModifiers("P", c.identifier, c.lfu, c.lft, c.memory, c.gpu, c.casUser, "", c.cmdLine);
    EXPECT_EQ(launcher.GetExecutable(), c.expectedExecutable) << c.executable;
    EXPECT_EQ(launcher.GetRedirectOutput(), c.expectedRedirect) << c.redirect;
  }
}

TEST(ExecuteAutoScalingOptionsTest, ThePublicFormsAreWrittenAsLaunchers) {
  JSON::JOStream plain, full;
  // The empty output name leaves no "redirectOutput" key behind, and there is no "environment" or
  // "policy" either.
  ExecuteAutoScalingOptions::Create("app <QZ_OPTIONS>", "").Serialize(plain);
  EXPECT_EQ(plain.ToString(), R"({"launcher":{"executable":"app <QZ_OPTIONS>"}})");
  ExecuteAutoScalingOptions("app", "/logs/<QZ_OPTIONS>.log", {{"B", "2"}, {"A", "1"}}, QZ::ExecutePolicy::showWindow)
      .Serialize(full);
  // Read back key by key, so the order in which the two variables are written doesn't matter; they
  // are given as B, then A.
  JSON::JIStream read(full);
  const JSON::JIStream launcher = read.ReadObject("launcher");
  EXPECT_EQ(launcher.ReadStringView("policy").ToString(), "showWindow");
  EXPECT_EQ(launcher.ReadStringView("redirectOutput").ToString(), "/logs/<QZ_OPTIONS>.log");
  EXPECT_EQ(launcher.ReadObject("environment").ReadStringView("A").ToString(), "1");
  EXPECT_EQ(launcher.ReadObject("environment").ReadStringView("B").ToString(), "2");
}

TEST(ExecuteAutoScalingOptionsTest, EachDateExpansionIsNew) {
  // b is copied before either expansion and still gets the next number, so the count is shared
  // between launchers and not kept in the object.
  ExecuteAutoScalingOptions a("app", QZ::ExecutePolicy::hideWindow), b = a;
  a.SetRedirectOutput("<QZ_DATE>.log");
  b.SetRedirectOutput("<QZ_DATE>.log");
  a.ApplyModifiers("P", "", false, false, 0, 0, "", "", "");
  b.ApplyModifiers("P", "", false, false, 0, 0, "", "", "");
  // "%Y-%m-%d-%H%M%S-" and a count that goes up by one.
  const std::string first = a.GetRedirectOutput(), second = b.GetRedirectOutput();
  // The date takes 11 characters with its three dashes and the time 6, which puts the last dash at
  // index 17 and the count at 18. std::stoul stops at ".log". The test needs the two expansions to
  // be the only ones in between, or the numbers would not be neighbours.
  ASSERT_GT(first.size(), 18u);
  EXPECT_EQ(first[4], '-');
  EXPECT_EQ(first[17], '-');
  EXPECT_EQ(std::stoul(second.substr(18)), std::stoul(first.substr(18)) + 1);
}

TEST_F(ProgramExecutionTest, ARequestsValuesReachTheNodeProcessAsSingleArguments) {
  // The launcher's own text may use %QZ_TEST_FLAG% and gets it expanded. The tenant below contains
  // the same text and must arrive unexpanded.
  QZTest::ScopedEnv settingsVariable("QZ_TEST_FLAG", "--from-settings");
  const std::string file = folder_.Path() + "/args.txt";
  const std::string recorder = ArgsRecorder(file);
  QZ::HypervisorInterpreter& h =
      Make(R"("processProvisioning":{"strategy":"linearDistribution","pools":[{"names":["P"],)"
           R"("estimatedMemoryInMB":256,"launcher":{"executable":")" +
           recorder + R"( %QZ_TEST_FLAG% <QZ_OPTIONS> <QZ_CASUSER> <QZ_TENANT_ID> <QZ_CMD_LINE>",)"
           R"("redirectOutput":")" + folder_.Path() + R"(/<QZ_OPTIONS>.log"}}]})");
  // Values that a shell, or the launcher's word splitting, would expand,
  // split or run if they were pasted into the command line as they are.
  const std::string identifier = "id $HOME `id` $(id) ; x";
  // A shell would replace a bare * with the names of the files in its folder.
  const std::string user = "*";
  // Mixes a variable, both kinds of quotes, a backslash and a placeholder, so that one wrong step
  // in quoting or in the order of filling in shows as a changed argument.
  const std::string tenant = "%QZ_TEST_FLAG% 'q' \"d\" \\ <QZ_CMD_LINE>";
  const std::string cmdLine = "-x ~ ${PATH}";
  QZ::ProcessInfo info = QZ::ProcessInfo::none();
  ASSERT_GE(h.GetPoolResource("P")->Execute(h.GetExecution(), "P", identifier, user, tenant, cmdLine, "127.0.0.1:1",
                                            QZ::Criterion(), 3, info, QZ::TraceContext()),
            0);
  EXPECT_GT(info.GetPid(), 0);
  EXPECT_FALSE(info.IsDockerUsed());
  // Ten arguments in the order of the launcher's text. The identifier, with its spaces, and the
  // command line each stay one argument, and 256 comes from the pool's settings.
  const std::vector<std::string> expected = {"--from-settings", "-p", "P", "-id", identifier, "--estimatedMemoryInMB",
                                             "256", user, tenant, cmdLine};
  // The node process runs on its own after Execute returns, so its file has to be waited for.
  EXPECT_EQ(WaitLines(file, expected.size()), expected);
  // The output file is named with the identifier, its separators made safe.
  std::ifstream log(folder_.Path() + "/P_id $HOME `id` $(id) ; x.log");
  // Only the existence of the file is checked, under a name where the pool and the identifier are
  // joined by an underscore.
  EXPECT_TRUE(log.good());
  EXPECT_TRUE(errors_.Lines().empty());
}

TEST_F(ProgramExecutionTest, AContainerNodeIsStartedThroughPodmanWithItsIndex) {
  const std::string file = folder_.Path() + "/podman.txt";
  const std::string inner = folder_.Path() + "/inner.txt";
  // Records its arguments, then runs the command after the image.
  Script("podman",
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + file +
             "'\nwhile [ \"$1\" != \"--network=host\" ]; do shift; done\nshift 2\nexec \"$@\"\n");
  Script("inner.sh", "echo \"$QZ_NODE_INDEX $*\" > '" + inner + "'\n");
  // The test folder comes first, so the podman written above is found before an installed one. The
  // old PATH has to stay behind it for the other programs.
  QZTest::ScopedEnv path("PATH", folder_.Path() + ":" + std::string(std::getenv("PATH")));
  // Put in front of the pool's "img:1" to form the full image name expected below.
  QZTest::ScopedEnv registry("QZ_CONTAINER_REGISTRY", "registry.local:5000");
  QZ::HypervisorInterpreter& h =
      Make(R"("processProvisioning":{"strategy":"linearDistribution","pools":[{"names":["C"],)"
           R"("launcher":{"docker":")" + folder_.Path() + R"(/inner.sh <QZ_OPTIONS>","dockerImage":"img:1"}}]})");
  QZ::ProcessInfo info = QZ::ProcessInfo::none();
  ASSERT_GE(h.GetPoolResource("C")->Execute(h.GetExecution(), "C", "", "", "", "", "127.0.0.1:7001", QZ::Criterion(),
                                            4, info, QZ::TraceContext()),
            0);
  // Has to hold before the container's id is read, since that id is one of the arguments compared.
  ASSERT_TRUE(info.IsDockerUsed());
  const std::string container(info.GetContainerId().c_str());
  const std::vector<std::string> args = WaitLines(file, 13);
  // Seven arguments are for podman, up to the image, and six for the command in the container,
  // which makes the 13 waited for. QZ_NODE_INDEX is passed by name only, so podman takes its value
  // from its own environment.
  const std::vector<std::string> expected = {
      "run", "--name", container, "--env", "QZ_NODE_INDEX", "--network=host", "registry.local:5000/img:1",
      folder_.Path() + "/inner.sh", "-p", "C", "--containerized", "-hp", "127.0.0.1:7001"};
  EXPECT_EQ(args, expected);
  // The index is the pool's name and the number given to Execute: C and 4 make "C:4". It reaches
  // the inner script through the environment, not through an argument.
  EXPECT_EQ(WaitLines(inner, 1), std::vector<std::string>{"C:4 -p C --containerized -hp 127.0.0.1:7001"});
}

}  // namespace

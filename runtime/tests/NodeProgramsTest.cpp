// A node starting programs, declaring usage to its hypervisor and writing
// monitoring records: real child processes, a real node, a fake hypervisor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/QZResult.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/process/QZExecuteOptions.h"
#include "runtime/tests/FakeHypervisor.h"
#include "runtime/tests/NodeTestSupport.h"

using namespace QZ;
using QZTest::RecordingNode;
using QZTest::readFile;

namespace {

using Errors = QZTest::ContextErrors;

std::string tempPath(const char* name) {
  return std::string(::testing::TempDir()) + "qz_programs_" + std::to_string(::getpid()) + "_" + name;
}

}  // namespace

TEST(NodePrograms, ExecuteWaitsReportsAndPublishesFailures) {
  Context context{Context::noHypervisor{}};
  Errors errors;
  errors.Attach(context);
  NodesLauncher launcher(context);
  auto* node = new RecordingNode("programs", NodeSettings());
  ASSERT_TRUE(launcher.Launch(*node));
  NodeImpl& impl = *getImpl(*node);

  // Waited for: the status is the program's exit status; the environment
  // additions and the output file reach the program.
  const std::string out = tempPath("out.txt");
  int status = -5;
  std::atomic<int> pid{0};
  std::map<std::string, std::string> env{{"QZ_PROGRAM_WORD", "hello"}};
  EXPECT_EQ(impl.Execute("sh -c 'echo $QZ_PROGRAM_WORD; exit 3'", 8, ExecutePriority::normal, out, env, &status,
                         &pid),
            S_OK);
  EXPECT_EQ(status, 3);
  EXPECT_GT(pid.load(), 0);
  EXPECT_EQ(readFile(out), "hello\n");
  std::remove(out.c_str());

  // The public options road, waiting.
  int code = -1;
  EXPECT_EQ(ExecuteOptions(code).ExecuteAndWait(impl, "true"), S_OK);
  EXPECT_EQ(code, 0);

  // Not found: status 127, the error names the command and the search path.
  status = 0;
  EXPECT_EQ(impl.Execute("qz-no-such-program-here --x", 8, ExecutePriority::normal, "", {}, &status, nullptr), E_FAIL);
  EXPECT_EQ(status, 127);
  // An empty command is refused the same way, with its own text.
  status = 0;
  EXPECT_EQ(impl.Execute("", 0, ExecutePriority::normal, "", {}, &status, nullptr), E_FAIL);
  EXPECT_EQ(status, 127);
  // A command line that would need a shell is refused before anything runs.
  EXPECT_EQ(impl.Execute("echo $(id)", 8, ExecutePriority::normal, "", {}, nullptr, nullptr), E_FAIL);

  const auto lines = errors.Get();
  ASSERT_EQ(lines.size(), 3u);
  const char* path = std::getenv("PATH");
  EXPECT_NE(lines[0].find("can't execute 'qz-no-such-program-here --x'\nIt was not found in the $PATH: " +
                          std::string(path ? path : "")),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("can't execute ''"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("because it contains an illegal character"), std::string::npos) << lines[2];
  EXPECT_NE(lines[0].find("A node from pool 'programs'"), std::string::npos) << lines[0];

  // Once stopped, nothing is launched or published.
  EXPECT_EQ(node->Stop(), S_OK);
  launcher.WaitAll();
  status = 0;
  EXPECT_EQ(impl.Execute("true", 8, ExecutePriority::normal, "", {}, &status, nullptr), E_FAIL);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors.Get().size(), 3u);
}

TEST(NodePrograms, DetachedProgramIsStartedAndNotWaitedFor) {
  Context context{Context::noHypervisor{}};
  NodesLauncher launcher(context);
  auto* node = new RecordingNode("detacher", NodeSettings());
  ASSERT_TRUE(launcher.Launch(*node));
  const std::string marker = tempPath("detached.txt");
  std::remove(marker.c_str());
  int status = -1;
  // The program outlives the call: it writes its marker after a pause.
  EXPECT_EQ(node->Execute(toString("sh -c 'sleep 0.2; echo done > " + marker + "'"), ExecuteOptions(status)), S_OK);
  EXPECT_EQ(status, 0);
  for (int i = 0; i < 500 && readFile(marker) != "done\n"; ++i) ::usleep(20000);
  EXPECT_EQ(readFile(marker), "done\n");
  std::remove(marker.c_str());
}

// The forms of the node object: default options or given ones, waiting or
// not; a program that cannot be found fails every form.
TEST(NodePrograms, TheNodeRunsCommandLinesWithOrWithoutOptions) {
  Context context{Context::noHypervisor{}};
  Errors errors;
  errors.Attach(context);
  NodesLauncher launcher(context);
  auto* node = new RecordingNode("runner", NodeSettings());
  ASSERT_TRUE(launcher.Launch(*node));

  int status = -1;
  EXPECT_EQ(node->ExecuteAndWait(toString(std::string("sh -c 'exit 3'")), ExecuteOptions(status)), S_OK);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(node->ExecuteAndWait(toString(std::string("true"))), S_OK);
  // Waited for, its output file is complete when the call returns.
  const std::string out = tempPath("runner_out.txt");
  EXPECT_EQ(node->ExecuteAndWait(toString(std::string("echo written")), ExecuteOptions(toString(out))), S_OK);
  EXPECT_EQ(readFile(out), "written\n");
  std::remove(out.c_str());
  // Not waited for: it runs on after the call.
  const std::string marker = tempPath("runner_marker.txt");
  std::remove(marker.c_str());
  EXPECT_EQ(node->Execute(toString("sh -c 'sleep 0.2; echo done > " + marker + "'")), S_OK);
  for (int i = 0; i < 500 && readFile(marker) != "done\n"; ++i) ::usleep(20000);
  EXPECT_EQ(readFile(marker), "done\n");
  std::remove(marker.c_str());

  const ZULUnicodeString missing = toString(std::string("qz-no-such-program-here"));
  status = 0;
  EXPECT_EQ(node->ExecuteAndWait(missing, ExecuteOptions(status)), E_FAIL);
  EXPECT_EQ(status, 127);
  EXPECT_EQ(node->ExecuteAndWait(missing), E_FAIL);
  EXPECT_EQ(node->Execute(missing), E_FAIL);
  EXPECT_EQ(node->Execute(missing, ExecuteOptions(status)), E_FAIL);
  EXPECT_EQ(errors.Get().size(), 4u);

  node->Stop();
  launcher.WaitAll();
}

TEST(NodePrograms, UsageFollowsTheHypervisorsChoice) {
  for (bool usage : {false, true}) {
    SCOPED_TRACE(usage ? "usage on" : "usage off");
    QZTest::FakeHypervisor hv;
    if (usage) hv.SetUsage(true);
    Context context(hv.Port());
    NodesLauncher launcher(context);
    auto* node = new RecordingNode("accounted", NodeSettings());
    ASSERT_TRUE(launcher.Launch(*node));
    const int id = hv.WaitForNode("accounted");
    ASSERT_GT(id, 0);
    node->WaitFor("hypervisorConnect", 1);
    NodeImpl& impl = *getImpl(*node);
    EXPECT_EQ(impl.IsUsageEnabled(), usage);

    impl.AddUsage("renders");
    impl.DeclareUsage("frames", false);
    hv.Ping(id);  // a round trip: what the node sent before has arrived
    ASSERT_TRUE(hv.WaitFor("pong", 5000, id).has_value());
    const auto sent = hv.Messages("usage!");
    if (!usage) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[0].message.text, "{\"_\":\"usage!\",\"increment\":1,\"pool\":\"accounted\",\"usage\":\"renders\"}");
      EXPECT_EQ(sent[1].message.text, "{\"_\":\"usage!\",\"pool\":\"accounted\",\"usage\":\"frames\"}");
    }
    node->Stop();
    launcher.WaitAll();
  }
}

// Pools added and removed while the hypervisor runs, the missing nodes of a
// pool started, and launched processes killed or removed, with real child
// processes (and a fixture "docker" that records its arguments).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/provisioning/QZPoolResource.h"
#include "hypervisor/provisioning/QZProgramExecution.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/context/QZContextImpl.h"

namespace {

// Feeds JSON messages to a real interpreter and checks what follows on three sides: the pools and
// graph it holds, the child processes themselves, and the lines gathered in errors_. A test first
// calls Make with its settings, then Send for each message. Launched() has the execution object
// start a child while Foreign() forks one behind its back, so that the two can be compared under
// the same message. Kills and container removals may end after Send returns, so their outcome is
// awaited with Pump before anything that depends on it is checked.
class ProvisioningActionsTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  // Only the children of Foreign() are ended here. SIGKILL cannot be ignored, so the blocking
  // waitpid returns and leaves no zombie behind.
  ~ProvisioningActionsTest() override {
    for (const int pid : foreign_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The message comes from the internal client unless a test passes another one, as it does to
  // speak for a node or for a linked hypervisor.
  void Send(const std::string& text, const QZ::Client& from = QZ::Client::Internal()) {
    QZ::Channel none;
    Interpreter().OnText(0, from, QZ::StringView(text), none);
  }
  // A process this hypervisor did not launch.
  int Foreign() {
    const int pid = ::fork();
    // If exec fails, _exit leaves without running the exit handlers or flushing the buffers that
    // the child copied from the test program.
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Recorded before the wait, so the destructor ends it whatever happens next. Until exec the
    // child still has the test program's name, hence the polling: 1000 rounds of 5 ms, about five
    // seconds at most.
    foreign_.push_back(pid);
    // Once it runs sleep, its name stays.
    for (int waited = 0; waited < 5000 && Name(pid).find("sleep") == std::string::npos; waited += 5) ::usleep(5000);
    return pid;
  }
  // A process the hypervisor launched.
  int Launched() {
    // Stays -1 if the launch gives no pid, which a caller can tell from a real process.
    int pid = -1;
    EXPECT_EQ(Interpreter().GetExecution().Execute("/bin/sleep 30", "", 0, QZ::ExecutePriority::normal, {}, nullptr,
                                                   &pid, nullptr, QZ::TraceContext()),
              0);
    return pid;
  }
  // A registered node of pool whose process is pid.
  QZ::Client Node(int id, const std::string& pool, int pid) {
    // The node registers through its own createNode message, so the pid kept for it is merely what
    // it claims.
    const QZ::Client client = MakeClient(id);
    Send(R"({"_":"createNode","hostname":"h","pool":")" + pool + R"(","pid":)" + std::to_string(pid) + "}", client);
    return client;
  }
  // Signal 0 only probes for existence. A killed child still answers it until its parent has
  // waited for it, so a zombie has to count as dead.
  static bool Alive(int pid) { return ::kill(pid, 0) == 0 && !Zombie(pid); }
  static bool Zombie(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the name in parentheses, which may itself contain spaces or
    // parentheses, so the last one is sought. In "12 (sleep) Z 1" it is at 9 and the state at 11.
    // A process that is gone gives an empty line, thus false.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
  }
  static std::string Name(int pid) {
    std::string name;
    QZ::getProcessName(pid, name);
    return name;
  }

  // Pids forked by Foreign(), owned by the test and unknown to the hypervisor.
  std::vector<int> foreign_;
};

// Members without the enclosing braces of the settings object. One entry defines both pools, a and
// b.
constexpr const char* kPools =
    R"("group":"G","processProvisioning":{"strategy":"linearDistribution","pools":[)"
    R"({"names":["a","b"],"launcher":{"executable":"/bin/true"}}]})";

TEST_F(ProvisioningActionsTest, PoolsComeAndGoHereOrInTheirGroup) {
  QZ::HypervisorInterpreter& h = Make(kPools);
  // This hypervisor's own group: applied here, nothing to publish.
  Send(R"({"_":"addProvisioning","group":"G","pools":[{"names":["c"],"launcher":{"executable":"/bin/true"}}]})");
  ASSERT_NE(h.GetPoolResource("c"), nullptr);
  EXPECT_TRUE(h.GetPoolResource("c")->HasThisHypervisor(h.GetInternalClient()));
  EXPECT_TRUE(errors_.Lines().empty());
  // Another group without any linked member.
  Send(R"({"_":"addProvisioning","group":"H","pools":[{"names":["d"],"launcher":{"executable":"/bin/true"}}]})");
  // The message is not applied here as a fallback when the group has no member.
  EXPECT_EQ(h.GetPoolResource("d"), nullptr);
  EXPECT_TRUE(errors_.Has("No hypervisors belonging to group H were found"));
  // A pool entry with an empty "distant" removes the pools it names.
  Send(R"({"_":"addProvisioning","pools":[{"names":["a","b"],"distant":""}]})");
  EXPECT_EQ(h.GetPoolResource("a"), nullptr);
  EXPECT_EQ(h.GetPoolResource("b"), nullptr);
  // One entry removed both a and b, and left alone the pool it did not name.
  EXPECT_NE(h.GetPoolResource("c"), nullptr);
  Send(R"({"_":"removeProvisioning","pool":"c"})");
  EXPECT_EQ(h.GetPoolResource("c"), nullptr);
  Send(R"({"_":"removeProvisioning","pool":"zz"})");
  EXPECT_TRUE(errors_.Has("Unknown provisioning pool: zz"));
  // Pool declarations come only from linked hypervisors.
  Send(R"({"_":"declarePools","autoScalingPools":[{"poolName":"far"}]})", MakeClient(9));
  // The same text is sent twice, first by an ordinary client, which changes nothing, then by a
  // link, which creates the pool.
  EXPECT_EQ(h.GetPoolResource("far"), nullptr);
  const QZ::Client link = MakeClient(-2, false, false, 1);
  Send(R"({"_":"declarePools","autoScalingPools":[{"poolName":"far"}]})", link);
  ASSERT_NE(h.GetPoolResource("far"), nullptr);
  Send(R"({"_":"removePool","autoScalingPool":"far"})", link);
  EXPECT_EQ(h.GetPoolResource("far"), nullptr);
}

// A node names its own pid: it is killed only when this hypervisor
// launched that process.
TEST_F(ProvisioningActionsTest, OnlyProcessesThisHypervisorLaunchedAreKilled) {
  Make(kPools);
  const int foreign = Foreign();
  const int launched = Launched();
  ASSERT_GT(launched, 0);
  const QZ::Client ofForeign = Node(100, "a", foreign);
  const QZ::Client ofLaunched = Node(101, "a", launched);
  EXPECT_TRUE(Interpreter().GetExecution().IsLaunched(launched));
  EXPECT_FALSE(Interpreter().GetExecution().IsLaunched(foreign));

  // Pid 0 stands for a node whose process is not known. The next node repeats the foreign pid in
  // pool b, to show that the report keeps to the pools asked for.
  const QZ::Client unknown = Node(102, "a", 0);
  const QZ::Client otherPool = Node(103, "b", foreign);
  // The part of a message that tells one node from another.
  const auto index = [](const QZ::Client& c) { return "(index:" + std::to_string(QZ::ClientId::GetId(c->Get())) + ")"; };
  Send(R"({"_":"killProcesses","pools":["a"]})");
  EXPECT_TRUE(Pump([&] { return !Alive(launched); }));
  // Checked once the launched process is dead, so the message has surely been acted on by then.
  EXPECT_TRUE(Alive(foreign));
  EXPECT_TRUE(errors_.Has("The hypervisor force killed the process "));
  EXPECT_TRUE(errors_.Has("sleep (pid=" + std::to_string(launched) + ")"));
  EXPECT_FALSE(errors_.Has("killed the process " + Name(foreign) + " (pid=" + std::to_string(foreign) + ")"));
  // The nodes of the pool left alive are said, with why; other pools are not.
  EXPECT_TRUE(errors_.Has("The hypervisor did not kill the node a " + index(ofForeign) + ": its process (pid=" +
                          std::to_string(foreign) + ") was not started by this hypervisor"));
  EXPECT_TRUE(errors_.Has("The hypervisor did not kill the node a " + index(unknown) + ": its process is not known"));
  EXPECT_FALSE(errors_.Has(index(ofLaunched)));
  EXPECT_FALSE(errors_.Has(index(otherPool)));

  // The same pid five minutes after its node went, with forceKill.
  const std::string check = R"({"_":"checkProcess","forceKill":true,"pid":)";
  // No node has to be registered for this: the message itself carries the pid and the name.
  // forceKill does not override the rule about foreign processes.
  Send(check + std::to_string(foreign) + R"(,"name":")" + Name(foreign) + "\"}");
  EXPECT_TRUE(Alive(foreign));
  EXPECT_TRUE(errors_.Has("is still alive after 5 minutes. It was not launched by this hypervisor"));
  const int other = Launched();
  Send(check + std::to_string(other) + R"(,"name":")" + Name(other) + "\"}");
  EXPECT_TRUE(Pump([&] { return !Alive(other); }));
  EXPECT_TRUE(errors_.Has("(pid=" + std::to_string(other) + ") is still alive after 5 minutes. The hypervisor "
                          "force killed it."));

  // Without pools: every supervised child.
  const int third = Launched();
  Send(R"({"_":"killProcesses"})");
  // This child has no node in the graph, so it is found through the execution object and not
  // through a pool.
  EXPECT_TRUE(Pump([&] { return !Alive(third); }));
  EXPECT_TRUE(Alive(foreign));
}

// The removal of a container that outlived its node is told as it ended.
TEST_F(ProvisioningActionsTest, AContainerRemovalIsReportedAsItEnded) {
  const std::string calls = folder_.Path() + "/docker.txt";
  // The script logs all its arguments, then judges by the second one, the container id in "rm
  // c-gone": success for c-gone, code 1 for any other.
  const std::string script = folder_.Write(
      "docker", "#!/bin/sh\necho \"$*\" >> '" + calls + "'\n[ \"$2\" = c-gone ] && exit 0\necho refused >&2\nexit 1\n");
  ::chmod(script.c_str(), 0755);
  // The folder comes first, so a search of PATH finds this script before an installed docker.
  QZTest::ScopedEnv path("PATH", folder_.Path() + ":" + std::string(std::getenv("PATH")));
  Make(kPools);
  QZ::ProgramExecution& execution = Interpreter().GetExecution();
  // Only records the ids as launched, without starting anything; this is what makes them eligible
  // for removal.
  execution.AddLaunchedContainer("c-gone");
  execution.AddLaunchedContainer("c-stuck");
  // The pid is foreign, yet removal goes ahead below, because with a container id it is the
  // container that must have been launched here.
  const int pid = Foreign();
  const std::string check =
      R"({"_":"checkProcess","forceKill":true,"pid":)" + std::to_string(pid) + R"(,"name":")" + Name(pid) + "\"";
  Send(check + R"(,"containerId":"c-stuck"})");
  EXPECT_TRUE(Pump([&] { return errors_.Has("(containerId=c-stuck"); }));
  EXPECT_TRUE(errors_.Has("is still alive after 5 minutes. The hypervisor could not remove it (docker rm ended "
                          "with code 1)."));
  // A failed removal must not also be told as a success.
  EXPECT_FALSE(errors_.Has("c-stuck, pid=" + std::to_string(pid) + ") is still alive after 5 minutes. The hypervisor "
                           "force killed it."));
  Send(check + R"(,"containerId":"c-gone"})");
  EXPECT_TRUE(Pump([&] { return errors_.Has("(containerId=c-gone"); }));
  EXPECT_TRUE(errors_.Has("(containerId=c-gone, pid=" + std::to_string(pid) +
                          ") is still alive after 5 minutes. The hypervisor force killed it."));
  // A container this hypervisor never started is not removed.
  Send(check + R"(,"containerId":"someone-elses"})");
  EXPECT_TRUE(errors_.Has("(containerId=someone-elses"));
  std::ifstream in(calls);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Exactly two calls: the unknown container never reached docker. The order is certain because
  // each removal was awaited before the next was asked for.
  EXPECT_EQ(lines, (std::vector<std::string>{"rm c-stuck", "rm c-gone"}));
}

TEST_F(ProvisioningActionsTest, TheLoopStartsTheMissingNodesOfAPool) {
  QZ::HypervisorInterpreter& h =
      Make(R"("processProvisioning":{"strategy":"linearDistribution","pools":[)"
           R"({"names":["m"],"launcher":{"executable":"/bin/sleep 30"},"minNumberOfNodesForThisHypervisor":2}]})");
  Send(R"({"_":"loop"})");
  EXPECT_EQ(h.GetPoolResource("m")->GetNumberOfNodes(), 2);
  // A sleep process never registers as a node, so both vertices remain pre-declared, each with the
  // pid of a launched process.
  int predeclared = 0;
  for (const auto& [client, vertex] : h.GetGraph())
    if (vertex->GetPoolName() == "m" && vertex->IsPreDeclared() && h.GetExecution().IsLaunched(vertex->GetPid()))
      ++predeclared;
  EXPECT_EQ(predeclared, 2);
  EXPECT_EQ(h.GetContext().GetNumProcesses(), 2u);
  // The minimum is met: the next loop starts nothing.
  Send(R"({"_":"loop"})");
  // Pre-declared nodes count towards the minimum of 2; otherwise each loop would start two more
  // while the first were still on their way.
  EXPECT_EQ(h.GetContext().GetNumProcesses(), 2u);
  Send(R"({"_":"killProcesses"})");
}

}  // namespace

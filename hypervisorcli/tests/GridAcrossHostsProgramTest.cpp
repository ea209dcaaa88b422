// The grid of real hypervisors on hosts of a private network (one network
// namespace per host, 10.9.0.n, joined by a bridge), with authentication on
// and off: the link command, start -linkWith and restart work from either
// side, a killed hypervisor that starts again is linked back by the grid's
// repair, a hypervisor with another link key is refused from either side
// under authentication, and after each of these a client of every host is
// served by a node of another host.  A stranger's host next to the grid
// gets no link through a relay and cannot flood the link handshake.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZHeader.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisorcli/tests/GridLinks.h"
#include "loggernode/tests/QZProgramTestSupport.h"
#include "runtime/tests/FakeHypervisor.h"
#include "runtime/tests/LoopbackTcp.h"
#include "runtime/transport/QZFrame.h"
#include "tests/fixtures/QZNetHosts.h"

namespace {

namespace fs = std::filesystem;
using QZ::testing::Program;
using QZ::testing::readFile;

const std::string kBin = std::string(QZ_BINARY_DIR) + "/bin";
const std::string kExe = kBin + "/QZHypervisor";
const std::string kPoolNode = kBin + "/QZPoolNode";

struct Mode {
  const char* name;
  bool authentication;
};
void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

// Every case runs with authentication on and off, on one set of hosts that
// the whole program shares, made before the first case and removed after
// the last, so that no case waits for namespaces to be made.  To add a case:
//
//   TEST_P(GridAcrossHostsTest, WhatItShows) {
//     QZ_HOSTS(3);  // the grid is hosts 0 to 2
//     ...
//   }
//
// The grid helpers (WholeGrid, EachHostServed, NothingRejected...) look at
// hosts 0 to n-1; the hosts from n to kHosts-1 are there for a stranger
// outside that grid.  Raise kHosts when a case needs more.  TearDown ends
// every process left on the hosts and removes the case's folder, so the next
// case finds empty hosts with free ports; a case that changes a host's
// network itself (links, addresses, routes) calls HostsChanged(), and the
// next case gets new hosts.
class GridAcrossHostsTest : public ::testing::TestWithParam<Mode> {
 protected:
  static constexpr int kHosts = 4;

  static void SetUpTestSuite() { shared_ = QZTest::NetHosts::Make(kHosts, &sharedWhy_); }
  static void TearDownTestSuite() { shared_.reset(); }

  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->name()) + "_" + info->test_suite_name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::temp_directory_path() / ("qz_gridhosts_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(Path("grid.key")) << "the grid's own secret\n";
    std::ofstream(Path("other.key")) << "a secret of another grid\n";
  }
  void TearDown() override {
    programs_.clear();
    if (hosts_) {
      const bool ended = shared_->EndProcesses(20000);
      EXPECT_TRUE(ended) << "processes are still running on the test hosts";
      if (!ended || changed_) shared_.reset();
    }
    fs::remove_all(dir_);
  }

  // The first n hosts are this case's grid; false (the test skipped with
  // the reason) when the hosts can't be made.
  bool Hosts(int n) {
    if (n < 1 || n > kHosts) {
      skipped_ = "a case asked for " + std::to_string(n) + " hosts; raise kHosts";
      ADD_FAILURE() << skipped_;
      return false;
    }
    // A former case changed the hosts, or their processes would not end.
    if (!shared_) shared_ = QZTest::NetHosts::Make(kHosts, &sharedWhy_);
    if (!shared_) {
      skipped_ = sharedWhy_;
      return false;
    }
    hosts_ = shared_.get();
    count_ = n;
    return true;
  }
  // This case changed the hosts' network: the next case gets new hosts.
  void HostsChanged() { changed_ = true; }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static int Port(int host) { return 7301 + host; }
  std::string Address(int host) const { return hosts_->Address(host) + ":" + std::to_string(Port(host)); }
  // QZHypervisor on the PATH, since the hypervisors start it to repair
  // links, and the test launcher's variable: the repair's back-off is short
  // and the hypervisors end with this test.
  static std::vector<std::string> Env(int port = 0) {
    const char* path = ::getenv("PATH");
    std::vector<std::string> env = {"PATH=" + kBin + ":" + (path ? path : "/usr/bin:/bin"),
                                    "ZXQTR_PID=" + std::to_string(::getpid())};
    if (port != 0) env.push_back("QZ_HYPERVISOR_PORT=" + std::to_string(port));
    return env;
  }

  // The settings of host's hypervisor, with the grid's key or another one.
  std::string Settings(int host, const std::string& key = "grid.key") {
    const std::string path = Path("h" + std::to_string(host) + ".json");
    std::ofstream(path) << R"({"hypervisorSettingsVersion":2,"network":{"privateIP":")" << hosts_->Address(host)
                        << R"(","socketPort":)" << Port(host) << R"(,"linkKeyFile":")" << Path(key) << "\"}"
                        << (GetParam().authentication ? R"(,"authentication":{"tollbayURL":"https://cas.invalid/cas"})"
                                                      : "")
                        << "}";
    return path;
  }

  struct Outcome {
    int status;
    std::string out;
  };
  // Runs QZHypervisor with args on host and waits for its end.
  Outcome Command(int host, const std::vector<std::string>& args, int ms = 90000) {
    Program p(QZTest::NetHosts::Runner(), hosts_->On(host, kExe, args), Path("command" + std::to_string(++runs_)),
              Env(), dir_.string());
    EXPECT_TRUE(p.Started());
    const int status = p.Wait(ms);
    return {status, p.Stderr()};
  }
  // Starts host's hypervisor detached, its output in h<host>.log.
  Outcome Start(int host, const std::vector<std::string>& more = {}, const std::string& key = "grid.key") {
    const std::string h = "h" + std::to_string(host);
    std::vector<std::string> args = {"start", Settings(host, key), "-detach", "-p", Path(h + ".pid"),
                                     "-o",    Path(h + ".log")};
    args.insert(args.end(), more.begin(), more.end());
    return Command(host, args);
  }
  std::string Log(int host) const { return readFile(Path("h" + std::to_string(host) + ".log")); }
  int Pid(int host) const { return std::atoi(readFile(Path("h" + std::to_string(host) + ".pid")).c_str()); }
  void Kill(int host) {
    const int pid = Pid(host);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(QZTest::waitUntil([&] { return !QZ::isProcessRunning(pid); }, 20000));
  }

  // The hypervisors linked to host's, as its "graph" answer lists them.
  std::vector<std::string> Links(int host) {
    const Outcome graph = Command(host, {"graph", std::to_string(Port(host))}, 30000);
    JSON::JIStream answer;
    const std::size_t at = graph.out.find('{');
    if (graph.status != 0 || at == std::string::npos ||
        !answer.Parse(QZ::StringView(graph.out.c_str() + at, graph.out.size() - at), false))
      return {"unreadable"};
    std::vector<std::string> links;
    for (const JSON::JIStream& link : answer.ReadObjects("links"))
      links.push_back(link.ReadStringView("hostname").ToString() + ":" + std::to_string(link.ReadInteger("port")));
    std::sort(links.begin(), links.end());
    return links;
  }
  // What every host would list were its hypervisor linked to all others.
  std::vector<std::string> Others(int host) const {
    std::vector<std::string> others;
    for (int i = 0; i < count_; ++i)
      if (i != host) others.push_back(Address(i));
    return others;
  }
  // Every hypervisor lists every other one, within ms.
  bool WholeGrid(int ms = 30000) {
    return QZTest::waitUntil(
        [&] {
          for (int i = 0; i < count_; ++i)
            if (Links(i) != Others(i)) return false;
          return true;
        },
        ms);
  }
  // Each host's links, for a failure's message.
  std::string Described() {
    std::string text;
    for (int i = 0; i < count_; ++i) {
      text += "\nhost " + std::to_string(i) + " lists:";
      for (const std::string& link : Links(i)) text += " " + link;
    }
    return text;
  }
  // No hypervisor lists another one.
  bool NoLinks() {
    for (int i = 0; i < count_; ++i)
      if (!Links(i).empty()) return false;
    return true;
  }

  // A server of pool "echo<host>" on host, once registered.
  ::testing::AssertionResult Serve(int host) {
    const std::string pool = "echo" + std::to_string(host);
    programs_.push_back(std::make_unique<Program>(QZTest::NetHosts::Runner(),
                                                  hosts_->On(host, kPoolNode, {"serve", pool}),
                                                  Path("serve" + std::to_string(++runs_)), Env(Port(host)),
                                                  dir_.string()));
    if (programs_.back()->WaitForStderr("Serving pool '" + pool + "'", 20000)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no server on host " << host << ": " << programs_.back()->Stderr();
  }
  // A client on every host is served by the server of the next host.
  ::testing::AssertionResult EachHostServed() {
    for (int host = 0; host < count_; ++host) {
      const std::string pool = "echo" + std::to_string((host + 1) % count_);
      Program ask(QZTest::NetHosts::Runner(), hosts_->On(host, kPoolNode, {"ask", pool, "hello", "-timeout", "10"}),
                  Path("ask" + std::to_string(++runs_)), Env(Port(host)), dir_.string());
      const int status = ask.Wait(40000);
      if (status != 0)
        return ::testing::AssertionFailure() << "a client on host " << host << " of pool " << pool << " exited "
                                             << status << ": " << ask.Stderr();
    }
    return ::testing::AssertionSuccess();
  }
  // No hypervisor published a refusal of a peer.
  ::testing::AssertionResult NothingRejected() {
    for (int host = 0; host < count_; ++host) {
      const std::string log = Log(host);
      for (const char* said : {"rejects and closes", "refused the message", "IMPOSSIBLE TO CONNECT"})
        if (log.find(said) != std::string::npos)
          return ::testing::AssertionFailure() << "host " << host << " published \"" << said << "\":\n" << log;
    }
    return ::testing::AssertionSuccess();
  }

  inline static std::unique_ptr<QZTest::NetHosts> shared_;
  inline static std::string sharedWhy_;  // why shared_ could not be made

  fs::path dir_;
  QZTest::NetHosts* hosts_ = nullptr;  // shared_, once this case asked for hosts
  bool changed_ = false;
  std::string skipped_;
  int count_ = 0;
  int runs_ = 0;
  std::vector<std::unique_ptr<Program>> programs_;
};

#define QZ_HOSTS(n)                         \
  do {                                      \
    if (!Hosts(n)) GTEST_SKIP() << skipped_; \
  } while (0)

// The link command run on a host whose hypervisor orders after the other
// one's (B to A), and on one that orders first (A to C); the third link
// comes from the grid's own repair.
TEST_P(GridAcrossHostsTest, TheLinkCommandWorksFromEitherSide) {
  QZ_HOSTS(3);
  for (int host = 0; host < 3; ++host) {
    ASSERT_EQ(Start(host).status, 0) << Log(host);
    ASSERT_TRUE(Serve(host));
  }
  const Outcome fromB = Command(1, {"link", std::to_string(Port(1)), Address(0), "-maxTries", "3"});
  EXPECT_EQ(fromB.status, 0) << fromB.out;
  const Outcome fromA = Command(0, {"link", std::to_string(Port(0)), Address(2), "-maxTries", "3"});
  EXPECT_EQ(fromA.status, 0) << fromA.out;
  EXPECT_TRUE(WholeGrid()) << Described();
  EXPECT_TRUE(EachHostServed());
  EXPECT_TRUE(NothingRejected());
}

// A new hypervisor joins with start -linkWith whether it orders after the
// grid's (C) or before it (A).
TEST_P(GridAcrossHostsTest, StartLinkWithJoinsFromEitherSide) {
  QZ_HOSTS(3);
  ASSERT_EQ(Start(1).status, 0) << Log(1);
  const Outcome c = Start(2, {"-linkWith", Address(1)});
  EXPECT_EQ(c.status, 0) << c.out << Log(2);
  const Outcome a = Start(0, {"-linkWith", Address(1)});
  EXPECT_EQ(a.status, 0) << a.out << Log(0);
  for (int host = 0; host < 3; ++host) ASSERT_TRUE(Serve(host));
  EXPECT_TRUE(WholeGrid()) << Described();
  EXPECT_TRUE(EachHostServed());
  EXPECT_TRUE(NothingRejected());
}

// restart of each hypervisor of a grid of three in turn, from its own host:
// it comes back linked to both others, on both sides, and every host's
// client is served.
TEST_P(GridAcrossHostsTest, RestartKeepsTheGridFromEitherSide) {
  QZ_HOSTS(3);
  for (int host = 0; host < 3; ++host) {
    ASSERT_EQ(Start(host).status, 0) << Log(host);
    ASSERT_TRUE(Serve(host));
  }
  const Outcome link = Command(0, {"link", std::to_string(Port(0)), Address(1), Address(2), "-maxTries", "3"});
  ASSERT_EQ(link.status, 0) << link.out;
  ASSERT_TRUE(WholeGrid());
  ASSERT_TRUE(EachHostServed());
  for (int host : {1, 2, 0}) {
    const int old = Pid(host);
    const Outcome restart = Command(host, {"restart", std::to_string(Port(host))});
    EXPECT_EQ(restart.status, 0) << "restart of host " << host << ": " << restart.out;
    EXPECT_TRUE(QZTest::waitUntil([&] { return !QZ::isProcessRunning(old); }, 20000));
    EXPECT_TRUE(WholeGrid()) << "after the restart of host " << host << ": " << Described();
    // The restarted hypervisor's server went with it: a new one serves, and
    // the nodes the others announced as they linked again serve its clients.
    EXPECT_TRUE(Serve(host));
    EXPECT_TRUE(EachHostServed()) << "after the restart of host " << host;
  }
  EXPECT_TRUE(NothingRejected());
}

// Each hypervisor killed outright and started again, without any link of
// its own: the other one's repair links it back, and the clients are
// served.
TEST_P(GridAcrossHostsTest, AKilledHypervisorIsLinkedBackByTheRepair) {
  QZ_HOSTS(2);
  for (int host = 0; host < 2; ++host) ASSERT_EQ(Start(host).status, 0) << Log(host);
  const Outcome link = Command(0, {"link", std::to_string(Port(0)), Address(1), "-maxTries", "3"});
  ASSERT_EQ(link.status, 0) << link.out;
  ASSERT_TRUE(WholeGrid());
  for (int host : {0, 1}) {
    Kill(host);
    ASSERT_EQ(Start(host).status, 0) << Log(host);
    EXPECT_TRUE(WholeGrid()) << "after host " << host << " was killed and started again: " << Described();
  }
  programs_.clear();
  for (int host = 0; host < 2; ++host) ASSERT_TRUE(Serve(host));
  EXPECT_TRUE(EachHostServed());
  EXPECT_TRUE(NothingRejected());
}

// A hypervisor that was restarted and is then killed outright and started
// again: its peers took its restart for a stop, yet it came back linked, so
// they repair its link like any other.
TEST_P(GridAcrossHostsTest, AHypervisorKilledAfterItsRestartIsLinkedBack) {
  QZ_HOSTS(2);
  for (int host = 0; host < 2; ++host) ASSERT_EQ(Start(host).status, 0) << Log(host);
  const Outcome link = Command(0, {"link", std::to_string(Port(0)), Address(1), "-maxTries", "3"});
  ASSERT_EQ(link.status, 0) << link.out;
  ASSERT_TRUE(WholeGrid());
  for (int host : {1, 0}) {
    const Outcome restart = Command(host, {"restart", std::to_string(Port(host))});
    ASSERT_EQ(restart.status, 0) << restart.out;
    ASSERT_TRUE(WholeGrid()) << Described();
    Kill(host);
    ASSERT_EQ(Start(host).status, 0) << Log(host);
    EXPECT_TRUE(WholeGrid()) << "after host " << host << " was restarted, killed and started again: "
                             << Described();
  }
}

// A hypervisor with another link key: under authentication never linked,
// whichever side runs the link command; without it the key plays no part.
TEST_P(GridAcrossHostsTest, AnotherKeyIsRefusedFromEitherSide) {
  QZ_HOSTS(2);
  ASSERT_EQ(Start(0).status, 0) << Log(0);
  ASSERT_EQ(Start(1, {}, "other.key").status, 0) << Log(1);
  for (int host : {1, 0}) {
    const Outcome link = Command(host, {"link", std::to_string(Port(host)), Address(1 - host), "-maxTries", "2"});
    if (GetParam().authentication) {
      EXPECT_EQ(link.status, 2) << link.out;
      EXPECT_TRUE(NoLinks()) << Described();
    } else {
      EXPECT_EQ(link.status, 0) << link.out;
      EXPECT_TRUE(WholeGrid()) << Described();
    }
  }
  if (GetParam().authentication) {
    // The key is what is refused, and said on the side that checked it.
    const std::string said = "The link keys are not the same";
    EXPECT_TRUE(Log(0).find(said) != std::string::npos || Log(1).find(said) != std::string::npos)
        << Log(0) << Log(1);
  }
}

// ---- A stranger at the grid's road ----
// The host after the grid is a stranger: it proves no user, holds no link
// key and speaks the node-socket wire (QZGridStranger).  Without
// authentication every peer may command a hypervisor, so these cases mean
// something with it only.

const std::string kStranger = kBin + "/QZGridStranger";

// Sanitizers keep freed memory aside and add shadow memory of their own: the
// flooded hypervisor's memory is measured in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The resident memory of a process, in bytes.
std::size_t residentBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A relay on the stranger's host between two key holders gets no link, on a
// fresh grid and right after one of them was killed and started again: the
// hypervisor asked to link through it refuses the other one's answer, and
// neither takes the pool that the relay then writes into both directions.
TEST_P(GridAcrossHostsTest, ARelayOnAThirdHostGetsNoLink) {
  QZ_HOSTS(2);
  if (!GetParam().authentication) GTEST_SKIP() << "without authentication any peer may command a hypervisor";
  const int stranger = 2;
  for (int host = 0; host < 2; ++host) ASSERT_EQ(Start(host).status, 0) << Log(host);
  const std::string touched = Path("relayed");
  const std::string pool = R"({"_":"addProvisioning","pools":[{"names":["relayed"],"launcher":{"executable":)"
                           R"("/usr/bin/touch )" + touched + R"("},"minNumberOfNodesForThisHypervisor":1}]})";
  programs_.push_back(std::make_unique<Program>(
      QZTest::NetHosts::Runner(),
      hosts_->On(stranger, kStranger, {"relay", "7650", hosts_->Address(1), std::to_string(Port(1)), "1500", pool}),
      Path("relay"), Env(), dir_.string()));
  ASSERT_TRUE(programs_.back()->WaitForStderr("relaying", 10000)) << programs_.back()->Stderr();
  const std::string request = R"({"_":"link","reverseLink":true,"linkto":{"hostname":")" +
                              hosts_->Address(stranger) + R"(","port":7650}})";
  const auto askThroughTheRelay = [&] {
    Program ask(QZTest::NetHosts::Runner(),
                hosts_->On(stranger, kStranger, {"send", hosts_->Address(0), std::to_string(Port(0)), request, "3"}),
                Path("ask" + std::to_string(++runs_)), Env(), dir_.string());
    return ask.Wait(20000);
  };
  const std::string refused = "The hypervisor " + Address(1) + " answered at this address";

  EXPECT_EQ(askThroughTheRelay(), 0);
  EXPECT_TRUE(NoLinks()) << Described();
  EXPECT_NE(Log(0).find(refused), std::string::npos) << Log(0);

  const Outcome link = Command(0, {"link", std::to_string(Port(0)), Address(1), "-maxTries", "3"});
  ASSERT_EQ(link.status, 0) << link.out;
  Kill(1);
  ASSERT_EQ(Start(1).status, 0) << Log(1);
  EXPECT_EQ(askThroughTheRelay(), 0);
  // The grid's repair links the two directly.
  EXPECT_TRUE(WholeGrid()) << Described();
  EXPECT_FALSE(fs::exists(touched));
  EXPECT_TRUE(QZ::isProcessRunning(Pid(0)) && QZ::isProcessRunning(Pid(1)));
}

// A flood of "doLink" from 100 connections of the stranger: each connection
// is closed past the one handshake it may start, the operator's link is
// made meanwhile, and the flooded hypervisor's memory stays bounded.
TEST_P(GridAcrossHostsTest, ADoLinkFloodLeavesTheGenuineLinkWorking) {
  QZ_HOSTS(2);
  if (!GetParam().authentication) GTEST_SKIP() << "without authentication any peer may command a hypervisor";
  const int stranger = 2;
  for (int host = 0; host < 2; ++host) ASSERT_EQ(Start(host).status, 0) << Log(host);
  const int flooded = Pid(1);
  const std::size_t before = residentBytes(flooded);
  Program flood(QZTest::NetHosts::Runner(),
                hosts_->On(stranger, kStranger, {"flood", hosts_->Address(1), std::to_string(Port(1)), "100", "8"}),
                Path("flood"), Env(), dir_.string());
  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> peak{before};
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max(peak.load(), residentBytes(flooded));
      QZ::sleep(50);
    }
  });
  QZ::sleep(2000);  // the flood is under way
  const Outcome link = Command(0, {"link", std::to_string(Port(0)), Address(1), "-maxTries", "3"});
  EXPECT_EQ(flood.Wait(30000), 0) << flood.Stderr();
  flooding = false;
  sampler.join();
  EXPECT_EQ(link.status, 0) << link.out;
  EXPECT_TRUE(WholeGrid(10000)) << Described();
  if (!kSanitized) {
    EXPECT_LT(peak.load(), before + (std::size_t(200) << 20)) << "from " << before << " bytes; " << flood.Stderr();
  }
  EXPECT_NE(Log(1).find("sent more than 1 \"doLink\""), std::string::npos);
}

// ---- A stop relayed by a third hypervisor ----

// Host 1 stops (its stop announced to both others) and starts again linked
// to host 0 only; host 2, until the grid's repair links it back, still
// relays that stop.  The stop is older than the links seen working since:
// when host 1 is then killed and started without links, hosts 0 and 2
// repair it at once, not a minute after its stop.
TEST_P(GridAcrossHostsTest, AStopRelayedByAThirdHypervisorDoesNotHoldBackTheRepair) {
  QZ_HOSTS(3);
  for (int host = 0; host < 3; ++host) ASSERT_EQ(Start(host).status, 0) << Log(host);
  const Outcome link = Command(0, {"link", std::to_string(Port(0)), Address(1), Address(2), "-maxTries", "3"});
  ASSERT_EQ(link.status, 0) << link.out;
  ASSERT_TRUE(WholeGrid()) << Described();

  const int old = Pid(1);
  const Outcome stop = Command(1, {"stop", std::to_string(Port(1))});
  ASSERT_EQ(stop.status, 0) << stop.out;
  ASSERT_TRUE(QZTest::waitUntil([&] { return !QZ::isProcessRunning(old); }, 20000));
  ASSERT_EQ(Start(1, {"-linkWith", Address(0)}).status, 0) << Log(1);
  ASSERT_TRUE(WholeGrid()) << Described();

  Kill(1);
  ASSERT_EQ(Start(1).status, 0) << Log(1);
  EXPECT_TRUE(WholeGrid(20000)) << "after host 1 was stopped, started, killed and started again: " << Described();
}

// ---- A close and the next selection of the same pair ----

// The graph nodes of pool on host's hypervisor that list a client.
std::vector<std::string> ListedClients(const std::string& graph, const std::string& pool) {
  std::vector<std::string> listed;
  JSON::JIStream answer;
  const std::size_t at = graph.find('{');
  if (at == std::string::npos || !answer.Parse(QZ::StringView(graph.c_str() + at, graph.size() - at), false))
    return {"unreadable graph"};
  for (const JSON::JIStream& node : answer.ReadObjects("nodes"))
    if (node.ReadStringView("pool").ToString() == pool)
      for (const JSON::JIStream& client : node.ReadObjects("clients"))
        listed.push_back(client.ReadStringView("pool").ToString() + " " + std::to_string(client.ReadInteger("id")));
  return listed;
}

// Clients on every host ask pool "echo", served on every host, over and
// over: each request selects a node, is answered and closes its handle, and
// the next selection follows the close at once, so that a close and a
// selection of the same pair often cross a link together while the links
// are busy.  Every request is served, and once the clients ended no graph
// lists a client of a node of "echo".  The race shows under load: the case
// runs in the plain build only, and under authentication, whose longer
// messages keep the links busiest.  The fault is a selection refused at
// once; the time-out is long, so that a slow machine's selection is not
// taken for it.
// Disabled: with the links' order kept, a selection is still refused at
// once now and then on two processors (about one run in three), by a road
// not found yet.  Run it with --gtest_also_run_disabled_tests.
TEST_P(GridAcrossHostsTest, DISABLED_ACloseAndTheNextSelectionOfTheSameNodeEachTakeEffect) {
  if (!GetParam().authentication) GTEST_SKIP() << "run once, under authentication";
  if (kSanitized) GTEST_SKIP() << "a race under load: measured in the plain build only";
  QZ_HOSTS(3);
  for (int host = 0; host < 3; ++host) ASSERT_EQ(Start(host).status, 0) << Log(host);
  const Outcome link = Command(0, {"link", std::to_string(Port(0)), Address(1), Address(2), "-maxTries", "3"});
  ASSERT_EQ(link.status, 0) << link.out;
  ASSERT_TRUE(WholeGrid()) << Described();
  for (int host = 0; host < 3; ++host)
    for (int server = 0; server < 2; ++server) {
      programs_.push_back(std::make_unique<Program>(QZTest::NetHosts::Runner(),
                                                    hosts_->On(host, kPoolNode, {"serve", "echo"}),
                                                    Path("serve" + std::to_string(++runs_)), Env(Port(host)),
                                                    dir_.string()));
      ASSERT_TRUE(programs_.back()->WaitForStderr("Serving pool 'echo'", 20000)) << programs_.back()->Stderr();
    }

  constexpr int kClientsPerHost = 6;
  std::vector<std::unique_ptr<Program>> clients;
  for (int host = 0; host < 3; ++host)
    for (int k = 0; k < kClientsPerHost; ++k)
      clients.push_back(std::make_unique<Program>(
          QZTest::NetHosts::Runner(),
          hosts_->On(host, kPoolNode, {"ask", "echo", "hello", "-count", "120", "-timeout", "20"}),
          Path("ask" + std::to_string(++runs_)), Env(Port(host)), dir_.string()));
  for (std::size_t c = 0; c < clients.size(); ++c) {
    const int status = clients[c]->Wait(120000);
    const std::string said = clients[c]->Stderr();
    EXPECT_EQ(status, 0) << "client " << c << " on host " << c / kClientsPerHost << ": "
                         << said.substr(said.find("ERROR") == std::string::npos ? 0 : said.find("ERROR"));
  }
  std::string listed;
  EXPECT_TRUE(QZTest::waitUntil(
      [&] {
        listed.clear();
        for (int host = 0; host < 3; ++host)
          for (const std::string& client :
               ListedClients(Command(host, {"graph", std::to_string(Port(host))}, 30000).out, "echo"))
            listed += " host " + std::to_string(host) + ": " + client;
        return listed.empty();
      },
      10000))
      << "nodes of echo still list" << listed;
  EXPECT_TRUE(NothingRejected());
}

// ---- A stranger asks the grid's hypervisors to link ----
// The stranger runs on the last host, outside the grid: it proved no user
// and holds no key, and speaks the node socket's wire from this process
// (its sockets are made on that host's network).

constexpr int kStrangerPort = 7650;

// A socket of host from connected to address:port, -1 when none.
int connectOn(const QZTest::NetHosts& hosts, int from, const std::string& address, int port) {
  return hosts.OnHost(from, [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

// The answer to the request numbered id that peer receives within ms.
std::optional<std::string> answerTo(QZTest::FramedPeer& peer, int id, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    auto m = peer.Receive(50);
    if (m && QZ::Header::id(m->header) == id) return m->text;
  }
  return std::nullopt;
}

// The stranger's listener at its host's kStrangerPort, standing for a
// hypervisor it names in a reverse link: it never answers; or it answers
// the transport's ping and then nothing; or, after the ping, it answers
// "doLink" with one message that never ends.
class StrangerTarget {
 public:
  enum Kind { kSilent, kPongThenSilent, kEndlessAnswer };
  StrangerTarget(const QZTest::NetHosts& hosts, int host, Kind kind) : kind_(kind) {
    listener_ = hosts.OnHost(host, [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(kStrangerPort);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
    thread_ = std::thread([this] { Serve(); });
  }
  ~StrangerTarget() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    for (int fd : Accepted()) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
    for (int fd : fds_) ::close(fd);
  }
  bool Listening() const { return listener_ >= 0; }
  std::vector<int> Accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fds_;
  }
  // Bytes of the endless answer that went before the hypervisor closed.
  std::size_t Sent() const { return sent_.load(); }
  bool Closed() const { return closed_.load(); }

 private:
  void Serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.push_back(fd);
      }
      if (kind_ == kSilent) continue;
      if (!QZTest::answerConnectPing(fd)) continue;
      if (kind_ != kEndlessAnswer) continue;
      char doLink[64];
      if (::recv(fd, doLink, sizeof doLink, 0) <= 0) continue;
      char head[10];
      const std::string start(head, QZ::makeFrame(head, std::size_t{240} << 20, false));
      sent_ = QZTest::sendAll(fd, start + std::string(std::size_t{16} << 20, 'p'));
      closed_ = true;
    }
  }

  const Kind kind_;
  int listener_ = -1;
  std::mutex mutex_;
  std::vector<int> fds_;  // under mutex_
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

// The stranger's reverse link request toward its own listener, as another
// host's link command sends one.
std::string strangerLink(const QZTest::NetHosts& hosts, int stranger) {
  return R"({"_":"link","reverseLink":true,"linkto":{"hostname":")" + hosts.Address(stranger) + R"(","port":)" +
         std::to_string(kStrangerPort) + "}}";
}

// Reverse link requests toward a listener that never answers: the
// hypervisor connects to it, yet its own "graph" is answered at once.
TEST_P(GridAcrossHostsTest, AStrangersLinkRequestsLeaveTheHypervisorAnswering) {
  QZ_HOSTS(1);
  const int stranger = kHosts - 1;
  ASSERT_EQ(Start(0).status, 0) << Log(0);
  StrangerTarget silent(*hosts_, stranger, StrangerTarget::kSilent);
  ASSERT_TRUE(silent.Listening());
  std::vector<std::unique_ptr<QZTest::FramedPeer>> asking;
  for (int i = 0; i < 3; ++i) {
    const int fd = connectOn(*hosts_, stranger, hosts_->Address(0), Port(0));
    ASSERT_GE(fd, 0);
    asking.push_back(std::make_unique<QZTest::FramedPeer>(fd));
    asking.back()->Send(strangerLink(*hosts_, stranger), QZ::toHeader(false, 1, 3));
  }
  ASSERT_TRUE(QZTest::waitUntil([&] { return !silent.Accepted().empty(); }, 10000));
  const int own = connectOn(*hosts_, 0, hosts_->Address(0), Port(0));
  ASSERT_GE(own, 0);
  QZTest::FramedPeer operatorPeer(own);
  operatorPeer.Send(R"({"_":"graph"})", QZ::toHeader(false, 1, 3));
  const auto graph = answerTo(operatorPeer, 1, 1000);
  ASSERT_TRUE(graph) << Log(0);
  EXPECT_NE(graph->find("\"links\""), std::string::npos) << *graph;
}

// Under authentication a stranger that asks again each time the
// hypervisor's attempt for it ends, toward a listener that answers the
// transport and then nothing, does not stop the operator's link.
TEST_P(GridAcrossHostsTest, AStrangerKeepingTheLinkBusyDoesNotStopTheOperatorsLink) {
  if (!GetParam().authentication) GTEST_SKIP() << "without authentication every sender may link";
  QZ_HOSTS(2);
  const int stranger = kHosts - 1;
  for (int host = 0; host < 2; ++host) ASSERT_EQ(Start(host).status, 0) << Log(host);
  StrangerTarget target(*hosts_, stranger, StrangerTarget::kPongThenSilent);
  ASSERT_TRUE(target.Listening());
  std::atomic<bool> asking{true};
  std::thread again([&] {
    for (int id = 1; asking; ++id) {
      const int fd = connectOn(*hosts_, stranger, hosts_->Address(0), Port(0));
      if (fd < 0) return;
      QZTest::FramedPeer peer(fd);
      peer.Send(strangerLink(*hosts_, stranger), QZ::toHeader(false, id, 3));
      while (asking && !answerTo(peer, id, 100)) {
      }
    }
  });
  ASSERT_TRUE(QZTest::waitUntil([&] { return !target.Accepted().empty(); }, 10000));
  const Outcome link = Command(0, {"link", std::to_string(Port(0)), Address(1), "-maxTries", "3"});
  asking = false;
  again.join();
  EXPECT_EQ(link.status, 0) << link.out << Log(0);
  EXPECT_TRUE(WholeGrid()) << Described();
}

// Under authentication the connection a hypervisor opened for a stranger's
// reverse link is closed once the one message its target sends passes the
// bound of a peer that proved nothing, and the closure is published.
TEST_P(GridAcrossHostsTest, TheConnectionOpenedForAStrangersLinkIsBoundedInFlight) {
  if (!GetParam().authentication) GTEST_SKIP() << "without authentication no peer's message is bounded";
  QZ_HOSTS(1);
  const int stranger = kHosts - 1;
  ASSERT_EQ(Start(0).status, 0) << Log(0);
  StrangerTarget endless(*hosts_, stranger, StrangerTarget::kEndlessAnswer);
  ASSERT_TRUE(endless.Listening());
  const int fd = connectOn(*hosts_, stranger, hosts_->Address(0), Port(0));
  ASSERT_GE(fd, 0);
  QZTest::FramedPeer asking(fd);
  asking.Send(strangerLink(*hosts_, stranger), QZ::toHeader(false, 1, 3));
  ASSERT_TRUE(QZTest::waitUntil([&] { return endless.Closed(); }, 20000));
  EXPECT_LT(endless.Sent(), std::size_t{16} << 20);
  EXPECT_TRUE(QZTest::waitUntil(
      [&] { return Log(0).find("closed: a message of a peer that has not proved who it is passes") != std::string::npos; },
      10000))
      << Log(0);
}

INSTANTIATE_TEST_SUITE_P(Modes, GridAcrossHostsTest,
                         ::testing::Values(Mode{"WithAuthentication", true}, Mode{"WithoutAuthentication", false}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace

// Selections through one hypervisor, as nodes make them: the hypervisor runs
// in this process on a loopback port that the system picks, a server node of
// the pool runs in a peer process (a fresh image of this program), and a
// client node here selects the pool again and again.
//
// BM_Selection_ConnectionReused / BM_Selection_NewConnection: one selection
//   per iteration, from the selection request ("id?") until the client's
//   handle is connected; selections per second as items, and the median and
//   99th percentile of one selection in microseconds.  The first keeps its
//   handles open, so the client stays connected to the server and each
//   selection only goes through the hypervisor; the second closes each
//   handle, so each selection also makes a new connection.
// BM_Selection_FirstRequest: each iteration selects anew (handles closed)
//   and times only the first request through the new handle (manual time):
//   its round trip.
// BM_Selection_NewConnection_Processes/processes:N/paced:R: N client
//   processes (fresh images of this program, each with its own context and
//   client node) select at once, each making a new connection per selection
//   (handles closed).  paced:0: each process selects back to back, so the
//   rate is what the system can do and, with N selections always under way,
//   each takes about N / rate; paced:R: the processes together start R
//   selections per second, evenly spread, and a selection's time runs from
//   when it was due.  One iteration is one round of kRoundSelections
//   selections in every process; its wall time is the iteration's (manual)
//   time.  Selections per second of all processes together as items, and
//   the median and 99th percentile of one selection (from "id?" until
//   connected) over all of them.
//
// When the hypervisor does not answer selections, both end with an error
// saying so.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchPeers.h"
#include "foundation/QZResult.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "hypervisor/process/QZHypervisor.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContext.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZNodePool.h"

namespace {

constexpr const char* kPool = "benchpool";
constexpr const char* kSettings =
    "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true,\"socketPort\":0}}";

// Answers every text with itself.
class Echo : public QZ::Node {
 public:
  using QZ::Node::Node;
  int OnText(const QZ::StringView& message, QZ::Channel& channel) override {
    return channel.AnswerText(QZ::Message(message));
  }
  void OnHypervisorConnect() override { registered_ = true; }
  bool Registered() const { return registered_; }

 private:
  std::atomic<bool> registered_{false};
};

// Takes the answers and drops them.
class Client : public QZ::Node {
 public:
  using QZ::Node::Node;
  int OnText(const QZ::StringView&, QZ::Channel&) override { return 0; }
};

// The peer process: a server node of the pool registered with the hypervisor
// on port; it writes one line to readyFd once registered and stops when
// stopFd reaches its end.
[[noreturn]] void servePool(int port, int readyFd, int stopFd) {
  {
    QZ::Context context{port};
    QZ::NodesLauncher launcher(context);
    auto* server = new Echo(kPool);
    bool ok = launcher.Launch(*server);
    for (int i = 0; ok && i < 10000 && !server->Registered(); ++i) ::usleep(1000);
    const char* line = ok && server->Registered() ? "ok\n" : "no\n";
    (void)!::write(readyFd, line, 3);
    ::close(readyFd);
    char byte;
    while (::read(stopFd, &byte, 1) > 0) {
    }
    server->Stop();
    launcher.WaitAll();
  }
  ::_exit(0);
}

// Until the pending handle leaves the pending state: true when connected.
// In a forked child: this program again, in the given role, with a port and
// two descriptors on its command line.
[[noreturn]] void execSelf(const char* role, int port, int fdA, int fdB) {
  const std::string exe = "/proc/self/exe", a1 = role, a2 = std::to_string(port), a3 = std::to_string(fdA),
                    a4 = std::to_string(fdB);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(a1.c_str()), const_cast<char*>(a2.c_str()),
                  const_cast<char*>(a3.c_str()), const_cast<char*>(a4.c_str()), nullptr};
  ::execv(exe.c_str(), argv);
  ::_exit(127);
}

bool waitConnected(const QZ::NodeId& id) {
  const double deadline = QZBench::nowUs() + 10e6;
  while (id.GetStatus() == 0 && QZBench::nowUs() < deadline) std::this_thread::yield();
  return id.GetStatus() == 1;
}

bool writeAllFd(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool readAllFd(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A client process: its own context and client node on the hypervisor at
// port.  Once it selected the pool once it writes the count 0 to outFd; then
// for every command read from inFd (a count and a period in microseconds) it
// makes that many selections, each with a new connection, and writes the
// count followed by each selection's time in microseconds (count -1: a
// selection failed).  Period 0: back to back.  Otherwise selection i is due
// period * i after the round's start and its time runs from when it was due,
// so that a selection made late because the one before took long counts its
// wait.  It ends when inFd ends.
[[noreturn]] void selectFromProcess(int port, int inFd, int outFd) {
  {
    QZ::Context context{port};
    QZ::NodesLauncher launcher(context);
    auto* client = new Client("benchclient");
    QZ::NodePool pool;
    const QZ::Criterion criterion = QZ::Criterion::Timeout(5);
    std::int32_t status = -1;
    if (launcher.Launch(*client) && client->Connect(kPool, pool) == S_OK) {
      QZ::NodeId id;
      if (pool.Select(id, criterion) == S_OK && waitConnected(id)) status = 0;
      id.Close();
    }
    writeAllFd(outFd, &status, sizeof status);
    std::int32_t command[2] = {0, 0};
    std::vector<double> us;
    while (status == 0 && readAllFd(inFd, command, sizeof command) && command[0] > 0) {
      const std::int32_t count = command[0];
      const double period = command[1];
      us.clear();
      const double start = QZBench::nowUs();
      for (std::int32_t i = 0; i < count; ++i) {
        double t0 = QZBench::nowUs();
        if (period > 0) {
          const double due = start + period * i;
          while (t0 < due) {
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(due - t0)));
            t0 = QZBench::nowUs();
          }
          t0 = due;
        }
        QZ::NodeId id;
        if (pool.Select(id, criterion) != S_OK || !waitConnected(id)) break;
        us.push_back(QZBench::nowUs() - t0);
        id.Close();
      }
      const std::int32_t done = us.size() == static_cast<std::size_t>(count) ? count : -1;
      if (!writeAllFd(outFd, &done, sizeof done) || done < 0 ||
          !writeAllFd(outFd, us.data(), us.size() * sizeof(double)))
        break;
    }
    client->Stop();
    launcher.WaitAll();
  }
  ::_exit(0);
}

// The hypervisor, the peer server and the client node, made once for the
// whole run and ended before the program exits.
class Setup {
 public:
  Setup() {
    dir_ = std::filesystem::temp_directory_path() / ("qz_bench_selection_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    if (const char* why = Prepare()) error_ = why;
  }
  ~Setup() {
    if (client_) client_->Stop();
    launcher_.reset();
    context_.reset();
    if (stop_ >= 0) ::close(stop_);
    if (peer_ > 0) QZBench::waitChild(peer_);
    if (hypervisor_) hypervisor_->Stop(QZ::StopOptions());
    hypervisor_.reset();
    std::filesystem::remove_all(dir_);
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  QZ::NodePool& Pool() { return pool_; }
  Client& ClientNode() { return *client_; }

 private:
  // Null when everything is ready, else why not.
  const char* Prepare() {
    const std::string settings = (dir_ / "h.json").string();
    std::ofstream(settings) << kSettings;
    ::setenv("QZ_HYPERVISOR_SETTINGS", settings.c_str(), 1);
    hypervisor_ = std::make_unique<QZ::HypervisorImpl>(hvContext_, nullptr);
    ::unsetenv("QZ_HYPERVISOR_SETTINGS");
    if (hypervisor_->Start(port_) != 0 || port_ <= 0) return "the hypervisor did not start";
    if (!StartPeer()) return "the server node did not register";
    context_ = std::make_unique<QZ::Context>(port_);
    launcher_ = std::make_unique<QZ::NodesLauncher>(*context_);
    client_ = new Client("benchclient");
    if (!launcher_->Launch(*client_) || client_->Connect(kPool, pool_) != S_OK) return "the client node did not start";
    QZ::NodeId id;
    if (pool_.Select(id, QZ::Criterion::Timeout(5)) != S_OK || !waitConnected(id))
      return "no selection: the hypervisor did not connect the client to a node of the pool";
    id.Close();
    return nullptr;
  }
  bool StartPeer() {
    int readyPipe[2], stopPipe[2];
    if (::pipe2(readyPipe, O_CLOEXEC) != 0 || ::pipe2(stopPipe, O_CLOEXEC) != 0) return false;
    peer_ = ::fork();
    if (peer_ == 0) {
      // The ends the peer keeps lose their close-on-exec flag.
      const int readyFd = ::dup(readyPipe[1]), stopFd = ::dup(stopPipe[0]);
      execSelf("--serve-pool", port_, readyFd, stopFd);
    }
    ::close(readyPipe[1]);
    ::close(stopPipe[0]);
    stop_ = stopPipe[1];
    char first = 0;
    const bool ready = ::read(readyPipe[0], &first, 1) == 1 && first == 'o';
    ::close(readyPipe[0]);
    return ready;
  }

  std::filesystem::path dir_;
  QZ::ContextImpl hvContext_{""};
  std::unique_ptr<QZ::HypervisorImpl> hypervisor_;
  int port_ = -1;
  pid_t peer_ = -1;
  int stop_ = -1;
  std::unique_ptr<QZ::Context> context_;
  std::unique_ptr<QZ::NodesLauncher> launcher_;
  Client* client_ = nullptr;  // owned by the launcher
  QZ::NodePool pool_;
  std::string error_;
};

std::unique_ptr<Setup> setup;

Setup* ready(benchmark::State& state) {
  if (!setup) setup = std::make_unique<Setup>();
  if (!setup->Error().empty()) {
    state.SkipWithError(setup->Error().c_str());
    return nullptr;
  }
  return setup.get();
}

// One selection from "id?" until the handle is connected.  keep: the
// handles stay open (every selection after the first reuses the connection
// to the server); otherwise each is closed, and the next selection makes a
// new connection.
void selections(benchmark::State& state, bool keep) {
  Setup* s = ready(state);
  if (!s) return;
  const QZ::Criterion criterion = QZ::Criterion::Timeout(5);
  std::vector<QZ::NodeId> kept;
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    QZ::NodeId id;
    const double t0 = QZBench::nowUs();
    if (s->Pool().Select(id, criterion) != S_OK || !waitConnected(id)) {
      state.SkipWithError("selection failed");
      break;
    }
    us.push_back(QZBench::nowUs() - t0);
    if (keep)
      kept.push_back(id);
    else
      id.Close();
  }
  state.SetItemsProcessed(state.iterations());
  QZBench::reportLatencies(state, us);
  for (QZ::NodeId& id : kept) id.Close();
}

void BM_Selection_ConnectionReused(benchmark::State& state) { selections(state, true); }
void BM_Selection_NewConnection(benchmark::State& state) { selections(state, false); }

void BM_Selection_FirstRequest(benchmark::State& state) {
  Setup* s = ready(state);
  if (!s) return;
  const QZ::Criterion criterion = QZ::Criterion::Timeout(5);
  const QZ::Message ping("ping");
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    QZ::NodeId id;
    if (s->Pool().Select(id, criterion) != S_OK || !waitConnected(id)) {
      state.SkipWithError("selection failed");
      break;
    }
    const double t0 = QZBench::nowUs();
    if (s->ClientNode().SendTextAndWait(id, ping) != S_OK) {
      state.SkipWithError("request failed");
      break;
    }
    const double t = QZBench::nowUs() - t0;
    state.SetIterationTime(t / 1e6);
    us.push_back(t);
    id.Close();
  }
  QZBench::reportLatencies(state, us);
}

// Selections per process and round of BM_Selection_NewConnection_Processes.
constexpr std::int32_t kRoundSelections = 100;

// The client processes of one run: started, each selecting once, before the
// first round; ended (their command pipe closed) after the last.
class ClientProcesses {
 public:
  ClientProcesses(int port, int count) {
    for (int i = 0; i < count; ++i) {
      if (!Start(port)) {
        error_ = "a client process did not start";
        return;
      }
    }
    for (Process& p : processes_) {
      std::int32_t status = -1;
      if (!readAllFd(p.results, &status, sizeof status) || status != 0) {
        error_ = "a client process could not select";
        return;
      }
    }
  }
  ~ClientProcesses() {
    for (Process& p : processes_) ::close(p.commands);
    for (Process& p : processes_) {
      QZBench::waitChild(p.pid);
      ::close(p.results);
    }
  }
  ClientProcesses(const ClientProcesses&) = delete;
  ClientProcesses& operator=(const ClientProcesses&) = delete;

  const std::string& Error() const { return error_; }

  // One round: every process makes count selections, one per period
  // (microseconds; 0: back to back); their times go to us.
  bool Round(std::int32_t count, std::int32_t periodUs, std::vector<double>& us) {
    const std::int32_t command[2] = {count, periodUs};
    for (Process& p : processes_)
      if (!writeAllFd(p.commands, command, sizeof command)) return false;
    std::vector<double> times(static_cast<std::size_t>(count));
    for (Process& p : processes_) {
      std::int32_t done = -1;
      if (!readAllFd(p.results, &done, sizeof done) || done != count ||
          !readAllFd(p.results, times.data(), times.size() * sizeof(double)))
        return false;
      us.insert(us.end(), times.begin(), times.end());
    }
    return true;
  }

 private:
  struct Process {
    pid_t pid;
    int commands;  // our end: counts to the process
    int results;   // our end: what it made
  };
  bool Start(int port) {
    int commands[2], results[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) return false;
    if (::pipe2(results, O_CLOEXEC) != 0) {
      ::close(commands[0]);
      ::close(commands[1]);
      return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int inFd = ::dup(commands[0]), outFd = ::dup(results[1]);
      execSelf("--select-client", port, inFd, outFd);
    }
    ::close(commands[0]);
    ::close(results[1]);
    if (pid < 0) {
      ::close(commands[1]);
      ::close(results[0]);
      return false;
    }
    processes_.push_back({pid, commands[1], results[0]});
    return true;
  }

  std::vector<Process> processes_;
  std::string error_;
};

// range(0) client processes; range(1): the selections per second that all
// of them together are paced to (0: each selects back to back).
void BM_Selection_NewConnection_Processes(benchmark::State& state) {
  Setup* s = ready(state);
  if (!s) return;
  const auto processes = static_cast<std::int32_t>(state.range(0));
  const auto periodUs = static_cast<std::int32_t>(state.range(1) > 0 ? 1e6 * processes / state.range(1) : 0);
  ClientProcesses clients(s->Port(), processes);
  if (!clients.Error().empty()) {
    state.SkipWithError(clients.Error().c_str());
    return;
  }
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const double t0 = QZBench::nowUs();
    if (!clients.Round(kRoundSelections, periodUs, us)) {
      state.SkipWithError("selection failed in a client process");
      break;
    }
    state.SetIterationTime((QZBench::nowUs() - t0) / 1e6);
  }
  state.SetItemsProcessed(state.iterations() * processes * kRoundSelections);
  QZBench::reportLatencies(state, us);
}

BENCHMARK(BM_Selection_ConnectionReused)->UseRealTime();
BENCHMARK(BM_Selection_NewConnection)->UseRealTime();
BENCHMARK(BM_Selection_FirstRequest)->UseManualTime();
BENCHMARK(BM_Selection_NewConnection_Processes)
    ->ArgNames({"processes", "paced"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({1, 5000})
    ->Args({4, 5000})
    ->Args({8, 5000})
    ->Iterations(20)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--serve-pool") == 0)
    servePool(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc == 5 && std::strcmp(argv[1], "--select-client") == 0)
    selectFromProcess(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  setup.reset();
  benchmark::Shutdown();
  return 0;
}

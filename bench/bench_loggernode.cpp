// Sustained events per second into one running QZLoggerNode from 1, 4 and
// 16 sender processes, over TCP and shared memory, counted as lines in the
// log file (none may be lost); the logger node's peak memory is reported
// beside it.  Two kinds of senders: framework processes whose events go
// through the process-wide log context (QZLOG=URL), and raw peers that write
// ready-made event records in blocks, which measure the logger node alone.
// Beside it, spdlog writes the same lines in-process to a file: the
// reference cost of formatting plus the disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ids/QZUrl.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/logging/QZLog.h"
#include "loggernode/QZEventEncoder.h"
#include "loggernode/tests/QZRawSenderTestSupport.h"

#ifdef QZ_HAVE_SPDLOG
#include <fmt/chrono.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTotalEvents = 1u << 20;  // per run, shared by the senders
constexpr std::size_t kCycle = 256;             // records of one counter cycle, reused

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string programPath() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "bin" / "QZLoggerNode").string();
}

// One cycle of records as a sink makes them (counter 0..255).
struct Records {
  std::vector<QZ::Binary> records;
  std::string wire;  // the frames of the whole cycle, back to back
  Records() {
    QZ::EventRecordOrigin origin("build-host-17.example.com", "QZWorker", 4242);
    const QZ::EventInfo& info = QZ::kEventCatalogue[91];  // rnwv_users info_v2
    const QZ::EventArgument args[] = {"billing", "invoice_sent", "invoice 2026-000123 sent to customer 4711",
                                      "{\"region\":\"eu\"}"};
    for (std::size_t i = 0; i < kCycle; ++i) {
      records.push_back(QZ::EventEncoder::Encode(origin, info, args, 4));
      wire += QZTest::wireBytes(records.back());
    }
  }
};

// One sender process of the framework: its events go through the
// process-wide log context to the logger node at url (QZLOG=URL), as any
// process's do.  It connects (a first flush), says it is ready, waits for
// the start, emits its events, waits until the node has handled them, then
// waits until the parent is done.
[[noreturn]] void runFrameworkSender(const std::string& url, std::size_t count, int ready, int go) {
  ::setenv("QZLOG", "URL", 1);
  ::setenv("QZLOG_URL", url.c_str(), 1);
  QZ::Log::Flush();
  const char state = 1;
  (void)!::write(ready, &state, 1);
  char byte;
  if (::read(go, &byte, 1) != 1) ::_exit(1);
  for (std::size_t i = 0; i < count; ++i)
    QZ::Log::info("billing", "invoice_sent", "invoice 2026-000123 sent to customer 4711");
  QZ::Log::Flush();
  while (::read(go, &byte, 1) > 0) {
  }
  QZ::Log::Finish();
  ::_exit(0);
}

// One raw sender process: connects, says it is ready, waits for the start,
// writes its records (a cycle of ready-made frames at a time, as a busy
// sink's output queue writes many records at once) and a sync, then waits
// until the parent is done.
[[noreturn]] void runSender(bool shm, const QZ::Url& url, const Records& r, std::size_t count, int ready, int go) {
  std::unique_ptr<QZTest::RawTcpSender> tcp;
  std::unique_ptr<QZTest::RawShmSender> ring;
  bool ok = false;
  if (shm) {
    auto* infos = dynamic_cast<QZ::ShmUrlInfos*>(getImpl(url));
    ring = std::make_unique<QZTest::RawShmSender>(infos ? infos->seed : 0);
    ok = ring->Connected();
  } else {
    auto* infos = dynamic_cast<QZ::SocketUrlInfos*>(getImpl(url));
    tcp = std::make_unique<QZTest::RawTcpSender>(infos ? infos->port : 0);
    ok = tcp->Connected();
  }
  const char state = ok ? 1 : 0;
  (void)!::write(ready, &state, 1);
  char byte;
  if (!ok || ::read(go, &byte, 1) != 1) ::_exit(1);
  auto send = [&](const std::string& b) { return tcp ? tcp->Write(b.data(), b.size()) : ring->Write(b.data(), b.size()); };
  for (std::size_t i = 0; i < count / kCycle; ++i)
    if (!send(r.wire)) ::_exit(2);
  const QZ::Binary sync = QZ::toBinary("", 0);  // the node writes its buffers out
  send(QZTest::wireBytes(sync, QZ::isBinary(sync)));
  while (::read(go, &byte, 1) > 0) {
  }
  ::_exit(0);
}

long peakMemoryKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Lines of a growing file, counted from where the last call stopped.
class LineCounter {
 public:
  explicit LineCounter(std::string path) : path_(std::move(path)) {}
  std::size_t Count() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lines_;
    for (;;) {
      const ssize_t n = ::pread(fd, buffer_.data(), buffer_.size(), static_cast<off_t>(offset_));
      if (n <= 0) break;
      lines_ += static_cast<std::size_t>(std::count(buffer_.data(), buffer_.data() + n, '\n'));
      offset_ += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return lines_;
  }

 private:
  std::string path_;
  std::vector<char> buffer_ = std::vector<char>(1 << 20);
  std::size_t offset_ = 0, lines_ = 0;
};

void BM_LoggerNode(benchmark::State& state) {
  const bool shm = state.range(0) == 1;
  const std::size_t senders = static_cast<std::size_t>(state.range(1));
  const bool framework = state.range(2) == 1;
  const std::size_t perSender = kTotalEvents / senders;
  static const Records records;

  const fs::path dir = fs::temp_directory_path() / ("qz_bench_loggernode_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string log = (dir / "bench.log").string();
  std::ofstream(dir / "settings.json") << R"({"port": 0, "flushFrequency": 0.1, "bufferSize": 1048576,
      "events": {")" << log << R"(": ["rnwv_users"]}})";

  for (auto _ : state) {
    fs::remove(log);
    const std::string exe = programPath();
    std::vector<std::string> argStore = {exe, (dir / "settings.json").string(), "--dump", (dir / "urls.json").string()};
    if (shm) argStore.insert(argStore.end(), {"--shm", "0"});
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t node = -1;
    fs::remove(dir / "urls.json");
    if (posix_spawn(&node, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError(("cannot start " + exe).c_str());
      return;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::string dump;
    for (int i = 0; i < 4000 && (dump = readAll((dir / "urls.json").string())).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    JSON::JIStream urls;
    if (!urls.Parse(dump.c_str(), true)) {
      ::kill(node, SIGKILL);
      ::waitpid(node, nullptr, 0);
      state.SkipWithError("no address dump");
      return;
    }
    const std::string urlText = urls.ReadStringView(shm ? "shm" : "socket").ToString();
    const QZ::Url url{std::string_view(urlText)};

    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
    std::vector<pid_t> children;
    for (std::size_t i = 0; i < senders; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        if (framework) runFrameworkSender(urlText, perSender, ready[1], go[0]);
        runSender(shm, url, records, perSender, ready[1], go[0]);
      }
      children.push_back(child);
    }
    ::close(ready[1]);
    ::close(go[0]);
    bool allReady = true;
    for (std::size_t i = 0; i < senders; ++i) {
      char ok = 0;
      if (::read(ready[0], &ok, 1) != 1 || ok != 1) allReady = false;
    }

    const std::size_t expected = senders * perSender;
    LineCounter counter(log);
    const auto start = std::chrono::steady_clock::now();
    const std::string starts(senders, 'g');
    (void)!::write(go[1], starts.data(), starts.size());
    bool complete = false;
    while (allReady) {
      if (counter.Count() >= expected) {
        complete = true;
        break;
      }
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);

    const long peakKb = peakMemoryKb(node);
    ::close(go[1]);  // the senders end
    for (pid_t c : children) ::waitpid(c, nullptr, 0);
    ::close(ready[0]);
    ::kill(node, SIGTERM);
    int status = 0;
    ::waitpid(node, &status, 0);

    const auto lines = static_cast<double>(counter.Count());
    const double sent = static_cast<double>(senders * perSender);
    state.counters["events_per_s"] = complete ? lines / seconds : 0;
    state.counters["lines"] = lines;
    state.counters["lost"] = sent - lines;
    state.counters["node_peak_MB"] = static_cast<double>(peakKb) / 1024.0;
    if (!allReady) state.SkipWithError("a sender could not connect");
    else if (!complete || lines != sent) state.SkipWithError("lines missing in the log file");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_LoggerNode)
    ->ArgNames({"shm", "senders", "framework"})
    ->ArgsProduct({{0, 1}, {1, 4, 16}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

#ifdef QZ_HAVE_SPDLOG
// The same lines formatted by spdlog and written to a file in-process.
void BM_SpdlogSameLines(benchmark::State& state) {
  const fs::path path = fs::temp_directory_path() / ("qz_bench_spdlog_" + std::to_string(::getpid()) + ".log");
  fs::remove(path);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(path.string(), true);
  spdlog::logger logger("bench", sink);
  logger.set_pattern("%v");
  logger.flush_on(spdlog::level::off);
  std::int64_t n = 0;
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    logger.info("timestamp = {:%F %T}, trace:hostname = {}, trace:domain = qzloggernode, loglevel = {}, name = {}:{}, "
                "stream.packet.context = {{ packet_seq_num = {}, cpu_id = {} }}, stream.event.context = {{ procname "
                "= {}, vpid = {}, vtid = {} }}, event.fields = {{ provider = \"{}\", eventname = \"{}\", version = 2, "
                "message = \"{}\", tags = \"{}\" }}",
                now, "build-host-17.example.com", "TRACE_INFO (6)", "rnwv_users", "info_v2", n & 255, 3, "QZWorker",
                4242, 4243, "billing", "invoice_sent", "invoice 2026-000123 sent to customer 4711",
                "{\\\"region\\\":\\\"eu\\\"}");
    ++n;
  }
  logger.flush();
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  fs::remove(path);
}
BENCHMARK(BM_SpdlogSameLines);
#endif

}  // namespace

BENCHMARK_MAIN();

// The logging interface: a typed log call with logging switched off (one
// atomic load), and an event through the QZEvents event-provider library on
// one and on several threads (no lock and no shared write per event), with
// and without a spdlog line for comparison when spdlog is installed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/logging/QZLog.h"
#include "foundation/logging/QZLogContext.h"
#include "foundation/logging/QZLogContextEventsImpl.h"
#include "foundation/logging/QZLoggerLib.h"
#include "foundation/tracing/QZTraceContext.h"

#ifdef QZ_HAVE_SPDLOG
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

// The build's lib folder (next to the bench folder) goes first on PATH, where
// the loader looks for libQZEvents.so.
void putLibOnPath() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  std::string dir(exe, static_cast<std::size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  dir = dir.substr(0, dir.rfind('/')) + "/lib";
  const char* old = std::getenv("PATH");
  ::setenv("PATH", (dir + ":" + (old ? old : "")).c_str(), 1);
}

// Switches the provider and installs the event-provider library binding.
struct LibraryProvider {
  LibraryProvider() {
    putLibOnPath();
    auto impl = std::make_unique<QZ::LogContextEventsImpl>("QZEvents");
    bound = impl->FilledSlotCount();
    QZ::LogContext::SetDefaultLogContext(std::make_shared<QZ::LogContext>(std::move(impl)));
  }
  std::size_t bound = 0;
};

LibraryProvider& libraryProvider() {
  static LibraryProvider p;
  return p;
}

const std::string kText = "node 3 of pool workers started on host alpha";
const std::string kUid = "ck9x2b3c4d5e6f7g8h9i0j1k2";

void BM_LogOff_Error(benchmark::State& state) {
  QZ::SetLogProvider(QZ::LogProvider::Off);
  for (auto _ : state) QZ::Log::Error(kText);
}
BENCHMARK(BM_LogOff_Error);

void BM_LogOff_NodeCreation(benchmark::State& state) {
  QZ::SetLogProvider(QZ::LogProvider::Off);
  for (auto _ : state) QZ::Log::NodeCreation(kText, 3, kUid);
}
BENCHMARK(BM_LogOff_NodeCreation);

void BM_LogOff_Subscribe(benchmark::State& state) {
  QZ::SetLogProvider(QZ::LogProvider::Off);
  QZ::TraceContext context;
  for (auto _ : state) QZ::Log::Subscribe(context, kText);  // no trace id is generated
}
BENCHMARK(BM_LogOff_Subscribe);

// The raw emitter: default context, slot, escaping scan, library call.
void BM_Library_Emitter(benchmark::State& state) {
  if (libraryProvider().bound != QZ::kEventCount) {
    state.SkipWithError("libQZEvents.so not found");
    return;
  }
  for (auto _ : state) QZ::LoggerLib::qzNodeCreation(kText.c_str(), 3, kUid.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Library_Emitter)->ThreadRange(1, 8)->UseRealTime();

// The typed call as components make it.
void BM_Library_NodeCreation(benchmark::State& state) {
  if (libraryProvider().bound != QZ::kEventCount) {
    state.SkipWithError("libQZEvents.so not found");
    return;
  }
  QZ::SetLogProvider(QZ::LogProvider::EventLibrary);
  for (auto _ : state) QZ::Log::NodeCreation(kText, 3, kUid);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Library_NodeCreation)->ThreadRange(1, 8)->UseRealTime();

void BM_Library_UserInfo(benchmark::State& state) {
  if (libraryProvider().bound != QZ::kEventCount) {
    state.SkipWithError("libQZEvents.so not found");
    return;
  }
  QZ::SetLogProvider(QZ::LogProvider::EventLibrary);
  for (auto _ : state) QZ::Log::info("myapp", "request_done", "request 42 answered in 3 ms");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Library_UserInfo)->ThreadRange(1, 8)->UseRealTime();

#ifdef QZ_HAVE_SPDLOG
// A formatted line into a null sink: what a conventional logger pays.
void BM_Spdlog_NullSink(benchmark::State& state) {
  static auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  for (auto _ : state) logger->info("node_creation message={} index={} uid={}", kText, 3, kUid);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Spdlog_NullSink)->ThreadRange(1, 8)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();

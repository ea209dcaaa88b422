// Waiting selection requests in one hypervisor: a raw peer registers as a
// node and asks for a node of a pool that has none, N times with N distinct
// requests, which all wait; a tool of this host then asks "revision" and
// "graph" over and over while the hypervisor's loops re-offer the waiting
// requests (the launcher variable names this program: a loop every 0.5 s).
//
// BM_PendingRequests/N (one run): counters
//   burst_ms      from the first request until an answer sent behind the
//                 last one arrives (every request admitted);
//   revision_max_ms, revision_p99_ms, graph_max_ms  the slowest (and 99th
//                 percentile) answers over a window of several loops;
//   answers       the number of answers measured.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hypervisor/process/QZHypervisor.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/tests/FakeHypervisor.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The time of one question's answer in ms; negative when none came in 10 s.
double ask(QZTest::FramedPeer& peer, const std::string& question) {
  const auto start = Clock::now();
  peer.Send(question);
  return peer.Receive(10000) ? msSince(start) : -1.0;
}

void BM_PendingRequests(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string folder = std::filesystem::temp_directory_path() / ("qz_bench_pending_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/h.json";
  std::ofstream(file) << "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true}}";
  ::setenv("QZ_HYPERVISOR_SETTINGS", file.c_str(), 1);
  ::setenv("ZXQTR_PID", std::to_string(::getpid()).c_str(), 1);

  for (auto _ : state) {
    QZ::ContextImpl context("");
    QZ::HypervisorImpl hypervisor(context, nullptr);
    int port = -1;
    if (hypervisor.Start(port) != 0) {
      state.SkipWithError("the hypervisor did not start");
      break;
    }
    auto requester = QZTest::FramedPeer::ConnectTo(port);
    auto tool = QZTest::FramedPeer::ConnectTo(port);
    requester->Send(R"({"_":"createNode","pool":"requesters","uuid":"u"})");
    if (!requester->ReceiveNamed("setId", 10000)) {
      state.SkipWithError("the requester was not registered");
      break;
    }

    const auto burst = Clock::now();
    for (int i = 1; i <= count; ++i)
      requester->Send(R"({"_":"id?","pool":"nowhere","policy":0,"timeout":-1,"uniqueId":)" + std::to_string(i) +
                      "}");
    requester->Send(R"({"_":"revision"})");
    const bool admitted = static_cast<bool>(requester->ReceiveNamed("", 600000));
    const double burstMs = msSince(burst);
    if (!admitted) {
      state.SkipWithError("the requests were not all handled");
      break;
    }

    std::vector<double> revisions, graphs;
    const auto window = Clock::now();
    while (msSince(window) < 4000.0) {
      revisions.push_back(ask(*tool, R"({"_":"revision"})"));
      graphs.push_back(ask(*tool, R"({"_":"graph"})"));
    }
    std::sort(revisions.begin(), revisions.end());
    const bool lost = revisions.front() < 0 || *std::min_element(graphs.begin(), graphs.end()) < 0;
    state.counters["burst_ms"] = burstMs;
    state.counters["revision_max_ms"] = revisions.back();
    state.counters["revision_p99_ms"] = revisions[revisions.size() * 99 / 100];
    state.counters["graph_max_ms"] = *std::max_element(graphs.begin(), graphs.end());
    state.counters["answers"] = static_cast<double>(revisions.size() + graphs.size());
    if (lost) state.SkipWithError("an answer did not come");
    requester.reset();
    tool.reset();
    hypervisor.Stop(QZ::StopOptions());
  }
  ::unsetenv("ZXQTR_PID");
  ::unsetenv("QZ_HYPERVISOR_SETTINGS");
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PendingRequests)->Arg(15000)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Distant nodes declared by a linked hypervisor: a raw peer links with one
// hypervisor (authentication off, so no key) and declares N nodes in its
// "newHypervisorAdded"; a tool of this host asks "revision" right behind
// it until the graph lists them all.
//
// BM_DistantNodes/N (one run): counters
//   declare_ms  from the declaration until a "graph" answer lists every
//               node ("graph" asked over and over meanwhile);
//   graph_ms    the slowest of those answers (the compute thread blocked);
//   nodes       the distant nodes the last answer lists.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "hypervisor/process/QZHypervisor.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/tests/FakeHypervisor.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_DistantNodes(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string folder =
      std::filesystem::temp_directory_path() / ("qz_bench_distant_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/h.json";
  std::ofstream(file) << "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true}}";
  ::setenv("QZ_HYPERVISOR_SETTINGS", file.c_str(), 1);

  std::string nodes;
  for (int id = 1; id <= count; ++id)
    nodes += std::string(id > 1 ? "," : "") + R"({"id":)" + std::to_string(id) + R"(,"pool":"far","distantId":1})";
  const std::string added =
      R"({"_":"newHypervisorAdded","hostname":"127.0.0.9","port":4444,"index":1,"distantNodes":[)" + nodes + "]}";

  for (auto _ : state) {
    QZ::ContextImpl context("");
    QZ::HypervisorImpl hypervisor(context, nullptr);
    int port = -1;
    if (hypervisor.Start(port) != 0) {
      state.SkipWithError("the hypervisor did not start");
      break;
    }
    auto peer = QZTest::FramedPeer::ConnectTo(port);
    auto tool = QZTest::FramedPeer::ConnectTo(port);
    peer->Send(R"({"_":"doLink","uniqueName":"x","fastRepair":0,"origin":{"hostname":"127.0.0.9","port":4444}})");
    if (!peer->ReceiveNamed("newHypervisor", 10000)) {
      state.SkipWithError("no handshake");
      break;
    }
    const auto declared = Clock::now();
    peer->Send(added);
    // Asked over and over until the graph lists every node: the time the
    // compute thread took them, and the slowest single answer meanwhile.
    int listed = 0;
    double graphMs = 0.0;
    bool answered = true;
    while (listed < count && msSince(declared) < 600000.0) {
      const auto asked = Clock::now();
      tool->Send(R"({"_":"graph"})");
      const auto graph = tool->ReceiveNamed("", 600000);
      graphMs = std::max(graphMs, msSince(asked));
      if (!graph) {
        answered = false;
        break;
      }
      listed = 0;
      for (std::size_t at = graph->text.find(R"("pool":"far")"); at != std::string::npos;
           at = graph->text.find(R"("pool":"far")", at + 1))
        ++listed;
    }
    const double declareMs = msSince(declared);
    state.counters["declare_ms"] = declareMs;
    state.counters["graph_ms"] = graphMs;
    state.counters["nodes"] = listed;
    if (!answered || listed < count) state.SkipWithError("the nodes were not all taken");
    peer.reset();
    tool.reset();
    hypervisor.Stop(QZ::StopOptions());
  }
  ::unsetenv("QZ_HYPERVISOR_SETTINGS");
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DistantNodes)->Arg(1250)->Arg(2500)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

/*
 * Launches a program and, when asked, waits until it reports a pair of values through shared
 * memory. In the parent, LaunchAndWait has PrepareLaunch create the channel, hands its seed to the
 * child in QZRUN_DETACH_SEED and then loops in WaitSignal over PollSignal. In the child,
 * CreateSignaler reads that seed back, and the signaler it returns writes into the segment the
 * seed names.
 */
#include "runtime/process/QZProcessSync.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

#include "foundation/binary/QZStringView.h"
#include "foundation/platform/QZPlatform.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/process/QZProcess.h"
#include "runtime/process/QZRunSync.h"

namespace QZ {
namespace {

constexpr int kExtraFlag = 0x4;

// The three words of the segment.
std::uint32_t* words(void* buffer) { return static_cast<std::uint32_t*>(buffer); }

// True once the process has ended (or was never there).  A program launched
// detached is no child of ours: it is reaped by whoever adopted it, and a
// dead one that nobody reaps still answers kill(), hence the state check.
bool programGone(int pid) {
  // Signal 0 delivers nothing and only tests whether the pid exists. EPERM also fails the call but
  // means a process is there, so only ESRCH counts as gone.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
#ifdef __linux__
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The program name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the reliable mark. In "7 (a) b) Z 1" the state Z is two characters after it.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state == 'Z' || state == 'X';
#else
  return false;
#endif
}

}  // namespace

ProcessSync::Result ProcessSync::LaunchAndWait(const std::string& commandLine, const std::string& outputFile,
                                               bool extraFlag, bool waitSignal, int timeoutMs) {
  Result result;
  // Stays in the result when preparation or the launch fails or the wait runs out.
  if (waitSignal) result.signal = {99, 0};
  programPid_ = 0;
  std::string seed;
  if (!PrepareLaunch(seed)) return result;

  Process process;
  const int flags = (extraFlag ? kExtraFlag : 0) | (waitSignal ? 0 : Process::kSynchronousFlag);
  int program = 0;
  const LaunchResult launched =
      process.Launch(commandLine, outputFile, ProcessEndReport(), flags, ExecutePriority::normal,
                     {{"QZRUN_DETACH_SEED", seed}}, nullptr, nullptr, TraceContext::none, &program);
  result.status = launched.GetStatus();
  result.pid = launched.GetPid();
  result.seed = seed;
  if (result.status != 0 || !waitSignal) return result;

  programPid_ = program;
  auto [signal, signalled] = WaitSignal(timeoutMs);
  if (signalled) result.signal = signal;
  return result;
}

std::pair<ProcessSync::Signal, bool> ProcessSync::WaitSignal(int timeoutMs) {
  const auto start = std::chrono::steady_clock::now();
  bool ended = false;
  for (;;) {
    auto polled = PollSignal();
    // A signal written before the program ended is seen by this poll.
    if (polled.second || ended) return polled;
    if (timeoutMs != -1) {
      if (timeoutMs <= 0) return polled;
      const auto waited = std::chrono::steady_clock::now() - start;
      // Checked after a poll and before the sleep: with timeoutMs 25 the polls fall at about 0,
      // 10, 20 and 30 ms, and the last one returns.
      if (waited >= std::chrono::milliseconds(timeoutMs)) return polled;
    }
    // An ended program gets one more poll without a sleep, because it may have signalled between
    // the poll above and this check. The pid test matters too: kill() with pid 0 addresses the
    // caller's own process group.
    ended = programPid_ > 0 && programGone(programPid_);
    if (!ended) QZ::sleep(10);
  }
}

ProcessShmSync::~ProcessShmSync() { mapping_.Unlink(); }

bool ProcessShmSync::PrepareLaunch(std::string& seedText) {
  std::uint32_t seed = 0;
  if (!mapping_.Create(seed, kSegmentSize)) {
    std::printf(
        "QZ::ProcessShmSync::PrepareLaunch ERROR: Impossible to create a file mapping for seed %u. Out of memory ?\n",
        seed);
    std::fflush(stdout);
    return false;
  }
  seedText = std::to_string(seed);
  return true;
}

std::pair<ProcessSync::Signal, bool> ProcessShmSync::PollSignal() {
  void* buffer = mapping_.GetBuffer();
  // Acquire pairs with the exchange of word 0 in Signal: once this reads nonzero, words 1 and 2
  // already hold the values.
  if (!buffer || __atomic_load_n(&words(buffer)[0], __ATOMIC_ACQUIRE) == 0) return {Signal{}, false};
  Signal s;
  s.first = __atomic_load_n(&words(buffer)[1], __ATOMIC_ACQUIRE);
  s.second = __atomic_load_n(&words(buffer)[2], __ATOMIC_ACQUIRE);
  return {s, true};
}

std::shared_ptr<ProcessSync::Signaler> ProcessShmSync::CreateSignaler() {
  // All digits and within 32 bits; anything else names no segment.
  static const unsigned seed = StringView(RunSync::GetEnvDetachSeed()).ToDecimal32();
  return std::make_shared<ShmSignaler>(seed);
}

ProcessShmSync::ShmSignaler::~ShmSignaler() {
  if (seed_.load() != 0) Signal(ProcessSync::Signal{1, 0});
}

void ProcessShmSync::ShmSignaler::Signal(const ProcessSync::Signal& signal) {
  // The exchange lets just one of several racing callers see the seed. The others get 0 and leave,
  // and the destructor then finds nothing left to send.
  const unsigned seed = seed_.exchange(0);
  if (seed == 0) return;
  FileMapping mapping;
  void* buffer = mapping.Open(seed);
  if (!buffer || mapping.GetSize() < kSegmentSize) return;
  __atomic_exchange_n(&words(buffer)[1], signal.first, __ATOMIC_ACQ_REL);
  __atomic_exchange_n(&words(buffer)[2], signal.second, __ATOMIC_ACQ_REL);
  __atomic_exchange_n(&words(buffer)[0], 1u, __ATOMIC_ACQ_REL);
}

}  // namespace QZ

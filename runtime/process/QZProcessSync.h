// The start-up handshake of a detached program: the parent launches it and
// waits until it reports two values (ready, or how it failed) through a
// channel whose name it finds in QZRUN_DETACH_SEED.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "runtime/transport/QZFileMapping.h"

namespace QZ {

class ProcessSync {
 public:
  // Two values whose meaning parent and child agree on.  A child that never
  // signals before its signaler goes sends (1, 0); a parent that received
  // nothing reports (99, 0).
  struct Signal {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
  };

  // Child side: signals at most once.
  class Signaler {
   public:
    virtual ~Signaler() = default;
    virtual void Signal(const ProcessSync::Signal& signal) = 0;
  };

  struct Result {
    int status = 1;    // launch status (exit code of a program that was waited for)
    int pid = 0;       // as the launch reported it
    std::string seed;  // decimal, as given to the child
    ProcessSync::Signal signal;
  };

  virtual ~ProcessSync() = default;
  // Parent side: creates the channel; seedText receives its name.
  virtual bool PrepareLaunch(std::string& seedText) = 0;
  // Child side: the signaler named by this process's QZRUN_DETACH_SEED.
  virtual std::shared_ptr<Signaler> CreateSignaler() = 0;
  // The signal, and whether it has arrived.
  virtual std::pair<ProcessSync::Signal, bool> PollSignal() = 0;

  // Launches commandLine with the channel's seed in its environment:
  // detached, then waits for its signal up to timeoutMs (-1: until the
  // signal comes or the program has ended) when waitSignal; otherwise waits
  // for the program's end.  extraFlag adds launch flag 0x4 to the trace.
  Result LaunchAndWait(const std::string& commandLine, const std::string& outputFile, bool extraFlag,
                       bool waitSignal, int timeoutMs);
  // Polls at once, then every 10 ms up to timeoutMs (-1: no limit); stops
  // early when the program launched by LaunchAndWait has ended.
  std::pair<ProcessSync::Signal, bool> WaitSignal(int timeoutMs);

  // The pid of the program started by the last LaunchAndWait (0: none).
  int GetProgramPid() const { return programPid_; }

 private:
  int programPid_ = 0;  // calling thread
};

// The channel as a 12-byte shared-memory segment: u32 signalled, u32 first,
// u32 second (native byte order); signalled is written last and read first.
class ProcessShmSync : public ProcessSync {
 public:
  class ShmSignaler : public ProcessSync::Signaler {
   public:
    explicit ShmSignaler(unsigned seed) : seed_(seed) {}
    // Signals (1, 0) unless it has signalled.
    ~ShmSignaler() override;
    void Signal(const ProcessSync::Signal& signal) override;
    unsigned GetSeed() const { return seed_.load(); }

   private:
    std::atomic<unsigned> seed_;  // 0 once signalled, or when there is nothing to signal
  };

  ProcessShmSync() = default;
  // Removes the segment's name, then unmaps it.
  ~ProcessShmSync() override;

  bool PrepareLaunch(std::string& seedText) override;
  std::shared_ptr<Signaler> CreateSignaler() override;
  std::pair<ProcessSync::Signal, bool> PollSignal() override;

  static constexpr std::size_t kSegmentSize = 12;

 private:
  FileMapping mapping_;  // parent side; calling thread
};

}  // namespace QZ

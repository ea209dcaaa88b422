// In-process transport: delivers outputs straight into another engine of this process.
#pragma once

#include <mutex>

#include "runtime/channels/QZClient.h"
#include "runtime/transport/QZIPC.h"

namespace QZ {

// Holds a counted reference on the target engine from SetFrom until
// destruction, so the target outlives its owner while a peer can still
// deliver into it.  Every operation takes the mutex; delivery itself runs
// after it is released.
class LocalIPC : public IPC {
 public:
  LocalIPC() = default;
  ~LocalIPC() override;

  void SetFrom(Engine* target, const Client& asClient);
  bool Send(Output& output) override;
  void Close() override;
  bool IsLocal() const override { return true; }
  bool Listen(Engine& engine, const Client& client, NodeInterpreter& interpreter, double now) override;

 private:
  mutable std::mutex mutex_;
  Engine* target_ = nullptr;  // counted reference, under mutex_
  Client asClient_;           // under mutex_
};

// Relay to a node known through a linked hypervisor: outputs go out unchanged on the link.
class DistantIPC : public IPC {
 public:
  explicit DistantIPC(const Client& relay) : relay_(relay) {}
  bool Send(Output& output) override;

 private:
  Client relay_;
};

}  // namespace QZ

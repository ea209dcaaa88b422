// In-process transport: delivers outputs straight into another engine of this process.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/channels/QZClient.h"
#include "runtime/transport/QZIPC.h"

namespace QZ {

// A send takes no lock and touches no reference count: it reads the current
// route (target engine and the client it delivers as) through one atomic
// pointer, counted in flight.  SetFrom and Close publish a new route and
// retire the old one; a retired route is freed (its target reference and
// client let go) once no send is in flight, by whoever sees that last: the
// writer itself or the last send that ends.  The target outlives every
// route that names it: each route holds a counted reference on it.
class LocalIPC : public IPC {
 public:
  LocalIPC() = default;
  ~LocalIPC() override;

  void SetFrom(Engine* target, const Client& asClient);
  bool Send(Output& output) override;
  void Close() override;
  bool IsLocal() const override { return true; }
  // The other end is this process.
  int GetPeerUid() const override;
  bool SharesMemory() const override { return true; }
  bool Listen(Engine& engine, const Client& client, NodeInterpreter& interpreter, double now) override;

 private:
  struct Route {
    Route(Engine* target, const Client& asClient);
    ~Route();
    Engine* target;  // counted reference, or null
    Client asClient;
  };
  // Under mutex_: publishes route and retires the current one.
  void Publish(Route* route, std::vector<Route*>& freed);
  // Under mutex_: moves the retired routes to freed when no send is in flight.
  void Reclaim(std::vector<Route*>& freed);
  static void Free(std::vector<Route*>& freed);

  std::atomic<Route*> route_{nullptr};   // the current route; replaced under mutex_
  std::atomic<int> inFlight_{0};         // sends between reading route_ and being done with it
  std::atomic<bool> hasRetired_{false};  // written under mutex_: retired_ is not empty
  std::mutex mutex_;                     // serialises writers and reclaiming
  std::vector<Route*> retired_;          // under mutex_: replaced routes a send may still read
};

// Relay to a node known through a linked hypervisor: outputs go out unchanged on the link.
class DistantIPC : public IPC {
 public:
  explicit DistantIPC(const Client& relay) : relay_(relay) {}
  bool Send(Output& output) override;
  const Client* GetRelay() const override { return &relay_; }

 private:
  Client relay_;
};

}  // namespace QZ

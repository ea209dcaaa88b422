// The connection state of an event sink (QZ::LogContextNodeImpl): whether its
// slots send (active), whether its peer handle on the logger node has
// connected, the pending 5-second connection check, and the console messages
// that each road prints when the logger node cannot be reached or goes away.
// Once inactive after a lost or failed connection, a sink never becomes
// active again: its events are dropped, nothing is retried.
//
// Threads: the flags are atomics (acquire loads, release stores) read by
// emitters on any thread; the status changes and the check run under
// Mutex() on the sending node's threads and in the sink's destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/logging/QZLogProvider.h"
#include "foundation/platform/QZSemaphore.h"

namespace QZ {

class LoggerSinkState {
 public:
  enum class Road {
    Url,            // a logger node at an address, in a context of the sink's own
    Embedded,       // a logger node inside the process, selected by itself
    Hypervisor,     // the hypervisor's logger node, on the hypervisor's context
    SharedContext,  // the hypervisor's logger node, on a shared context
  };

  // `url`: the logger node's address (Url road), the hypervisor's address
  // (the two hypervisor roads), empty for the embedded road.
  LoggerSinkState(Road road, std::string url, std::string procname, int32_t pid);

  Road GetRoad() const { return road_; }
  const std::string& Url() const { return url_; }
  void SetUrl(std::string url) { url_ = std::move(url); }

  bool IsActive() const { return active_.load(std::memory_order_acquire); }
  bool IsConnected() const { return connected_.load(std::memory_order_acquire); }
  bool IsInvalidated() const { return invalidated_.load(std::memory_order_acquire); }
  uint64_t CheckId() const { return checkId_.load(std::memory_order_acquire); }

  void Activate() { active_.store(true, std::memory_order_release); }
  void Deactivate() { active_.store(false, std::memory_order_release); }
  void Invalidate() { invalidated_.store(true, std::memory_order_release); }
  void SetCheckId(uint64_t id) { checkId_.store(id, std::memory_order_release); }

  // Status changes of the peer handle (they take Mutex()).  Connected: the
  // sink may send; signals the waiter.  Closed while active: the sink goes
  // inactive with the road's message ("Unreachable node" when it never
  // connected); `provider` is the process's log provider, which decides
  // whether the hypervisor roads print their disconnection.
  void OnConnected();
  void OnClosed(LogProvider provider);

  // The 5-second check (the caller holds Mutex()): a sink still active but
  // not connected goes inactive with "Timed out after 5.000000s".  Clears
  // the pending check.  Nothing when no check is pending.
  void CheckConnectionLocked();

  // Waits for the first status change; false after `ms` milliseconds.
  bool WaitForStatus(int ms) { return semaphore_.TimedWait(ms) == S_OK; }

  // The road's "failed to connect" message with `reason`.
  void PrintConnectionError(std::string_view reason) const;
  // "[<UTC time>] [<procname>] [pid: <pid>] <message>" on the standard error
  // stream.
  void LogToConsole(std::string_view message) const;

  std::mutex& Mutex() { return mutex_; }

 private:
  const Road road_;
  std::string url_;  // set before the sink is active, then read only
  const std::string procname_;
  const int32_t pid_;
  std::mutex mutex_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> active_{false};
  std::atomic<bool> invalidated_{false};
  std::atomic<uint64_t> checkId_{0};
  Semaphore semaphore_;
};

}  // namespace QZ

/*
 * Tracks whether an event sink may send and words the console errors for a connection that fails
 * or ends. OnConnected and OnClosed take the mutex and signal the semaphore behind WaitForStatus;
 * CheckConnectionLocked expects its caller to hold that mutex. Whichever of OnClosed and the check
 * first finds the failure clears active_, so the other then prints nothing.
 */
#include "loggernode/QZLoggerSinkState.h"

#include <fmt/format.h>

#include "loggernode/QZLoggerConsole.h"

namespace QZ {

namespace {
constexpr double kConnectionCheckSeconds = 5.0;
}  // namespace

LoggerSinkState::LoggerSinkState(Road road, std::string url, std::string procname, int32_t pid)
    : road_(road), url_(std::move(url)), procname_(std::move(procname)), pid_(pid) {}

void LoggerSinkState::OnConnected() {
  std::lock_guard<std::mutex> lock(mutex_);
  connected_.store(true, std::memory_order_release);
  semaphore_.Signal();
}

void LoggerSinkState::OnClosed(LogProvider provider) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_.load(std::memory_order_acquire)) return;
  active_.store(false, std::memory_order_release);
  // Nothing here resets connected_, so it means "has connected at some time" and separates a node
  // never reached from one that was lost.
  if (!connected_.load(std::memory_order_acquire)) {
    PrintConnectionError("Unreachable node");
  } else if (road_ == Road::Embedded) {
    LogToConsole("ERROR: Embedded logger node disconnected from itself!");
  } else if (road_ == Road::Url) {
    LogToConsole("ERROR: Logger node at \"" + url_ + "\" disconnected!");
  } else if (provider == LogProvider::Hypervisor) {
    LogToConsole("ERROR: Logger node \"qz.local.logger\" (Hypervisor URL: " + url_ + ") disconnected!");
  }
  // A close wakes the waiter as well, so a true result from WaitForStatus does not mean connected;
  // the flags tell which change came.
  semaphore_.Signal();
}

void LoggerSinkState::CheckConnectionLocked() {
  // The check stops being pending before it turns the sink off: whoever sees
  // the sink off also sees no pending check, so a destructor never waits 5 s
  // for a check that has already run.
  if (checkId_.exchange(0, std::memory_order_acq_rel) == 0) return;
  if (active_.load(std::memory_order_acquire) && !connected_.load(std::memory_order_acquire)) {
    active_.store(false, std::memory_order_release);
    PrintConnectionError(fmt::format("Timed out after {:.6f}s", kConnectionCheckSeconds));
  }
}

void LoggerSinkState::PrintConnectionError(std::string_view reason) const {
  std::string message;
  // The two hypervisor roads share the default text.
  switch (road_) {
    case Road::Embedded: message = "ERROR: Embedded logger node failed to connect to itself: "; break;
    case Road::Url: message = "ERROR: Failed to connect to logger node at \"" + url_ + "\": "; break;
    default: message = "ERROR: Failed to connect to \"qz.local.logger\" (Hypervisor URL: " + url_ + "): "; break;
  }
  message += reason;
  LogToConsole(message);
}

void LoggerSinkState::LogToConsole(std::string_view message) const {
  LoggerConsole::WriteRaw(fmt::format("[{}] [{}] [pid: {}] {}\n", LoggerConsole::UtcNow(), procname_, pid_, message));
}

}  // namespace QZ

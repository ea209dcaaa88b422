// Where the events of the process go (the log provider) and the level an
// embedded logger node keeps, both deduced once from the environment.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace QZ {

// Destination of events.  Stored as a 32-bit integer.
enum class LogProvider : std::int32_t {
  Off = 0,            // nowhere: the typed log calls return at once
  EventLibrary = 1,   // the event-provider library (set only by SetLogProvider)
  Lttng = 2,          // the event-provider library ("LTTNG")
  Url = 3,            // a logger node at QZLOG_URL
  Embedded = 4,       // a logger node inside this process
  Hypervisor = 5,     // no context: events are computed and dropped
  HypervisorNode = 6  // the logger node of the hypervisor of this process
};

// Event levels; lower is more severe.
enum class LogLevel : std::int32_t { Critical = 2, Error = 3, Warning = 4, Info = 6, Debug = 14 };

// "CRITICAL" 2, "ERROR" 3, "WARNING" 4, "DEBUG" 14, anything else 6; exact,
// case-sensitive comparison of the whole text.
LogLevel ParseLogLevel(std::string_view name);

namespace detail {
// The provider, -1 until deduced.  Sequentially consistent, any thread.
extern std::atomic<std::int32_t> g_logProvider;
LogProvider deduceLogProviderOnce();
}  // namespace detail

// The current provider; the first call of this, SetLogProvider or
// IsDefaultLogProvider deduces it from QZLOG, QZLOG_HOME and QZLOG_URL.
// After that first call it is one atomic load.
inline LogProvider GetLogProvider() {
  const std::int32_t v = detail::g_logProvider.load();
  if (v < 0) [[unlikely]]
    return detail::deduceLogProviderOnce();
  return static_cast<LogProvider>(v);
}
inline int GetLogProviderValue() { return static_cast<int>(GetLogProvider()); }

// Stores a provider (after deducing it if that has not happened yet). Does not
// change a default log context that already exists.
void SetLogProvider(LogProvider provider);
void SetLogProvider(int provider);

// True when the provider is 2 although QZLOG did not ask for "LTTNG".
bool IsDefaultLogProvider();

// The hypervisor start command's step: when the hypervisor runs its own logger
// and the provider was not chosen explicitly, events go to that logger node
// (provider 6).  Returns true when the provider was switched.
bool UseHypervisorLogProvider(bool hypervisorLoggerEnabled);

LogLevel GetLogLevel();                   // QZLOG_LEVEL, upper-cased; 6 when unset
std::string GetLogUrl();                  // QZLOG_URL as read, empty when unset
std::filesystem::path GetLogHome();       // QZLOG_HOME as read, empty when unset

// The deduction rule itself: `qzlogUpper` is QZLOG upper-cased.
LogProvider deduceLogProvider(std::string_view qzlogUpper, std::string_view logHome, std::string_view logUrl);

}  // namespace QZ

/*
 * Decides once where the process's events go and lets later calls override that choice. The first
 * query or override copies the environment into an immutable snapshot, applies a fixed precedence
 * to it and publishes the result in one atomic integer; later queries only load that integer. The
 * level, URL and home come straight from the snapshot, so an override does not affect them.
 */
#include "foundation/logging/QZLogProvider.h"

#include <atomic>
#include <mutex>

#include "foundation/platform/QZPlatform.h"
#include "zulsys/ZULUnicodeString.h"

namespace QZ {
namespace {

std::string upperCasedEnv(const char* name) {
  ZULUnicodeString value = getEnv(name);
  value.ToUpper();
  return std::string(value.CastToCharPtr());
}

// Environment values read once per process; later changes are not seen.
// Written once under the call_once, read-only afterwards (any thread).
struct LogEnvironment {
  std::string qzlogUpper;
  std::string levelUpper;
  LogLevel level = LogLevel::Info;
  std::string url;
  std::filesystem::path home;
};

// Initialisation of the function-local static is thread-safe: racing first callers wait for the
// one running the lambda, then share the same object.
const LogEnvironment& environment() {
  static const LogEnvironment env = [] {
    LogEnvironment e;
    e.qzlogUpper = upperCasedEnv("QZLOG");
    e.levelUpper = upperCasedEnv("QZLOG_LEVEL");
    // ParseLogLevel compares exactly, so it gets the upper-cased text: "debug" becomes "DEBUG" and
    // yields 14.
    e.level = ParseLogLevel(e.levelUpper);
    e.url = getEnvAsString("QZLOG_URL");
    e.home = getEnvAsString("QZLOG_HOME");
    return e;
  }();
  return env;
}

std::once_flag g_deduceOnce;

}  // namespace

namespace detail {
// Every provider is 0 or greater, so -1 can mark "not deduced".
std::atomic<std::int32_t> g_logProvider{-1};
}  // namespace detail

namespace {

std::int32_t deduceOnce() {
  using detail::g_logProvider;
  std::call_once(g_deduceOnce, [] {
    const LogEnvironment& e = environment();
    const LogProvider p = deduceLogProvider(e.qzlogUpper, e.home.native(), e.url);
    std::int32_t undeduced = -1;
    // A SetLogProvider racing with the first deduction keeps its value.
    g_logProvider.compare_exchange_strong(undeduced, static_cast<std::int32_t>(p));
  });
  // Reloads rather than returning the deduced value, because a SetLogProvider may have stored
  // another one.
  return g_logProvider.load();
}

}  // namespace

LogLevel ParseLogLevel(std::string_view name) {
  if (name == "CRITICAL") return LogLevel::Critical;
  if (name == "ERROR") return LogLevel::Error;
  if (name == "WARNING") return LogLevel::Warning;
  if (name == "DEBUG") return LogLevel::Debug;
  return LogLevel::Info;
}

// An explicit QZLOG word wins over the other two variables. Unknown text falls through to them,
// and home beats URL: "FOO" with both set gives Embedded, with only the URL set gives Url.
LogProvider deduceLogProvider(std::string_view qzlogUpper, std::string_view logHome, std::string_view logUrl) {
  if (qzlogUpper == "URL") return LogProvider::Url;
  if (qzlogUpper == "COUT") return LogProvider::Off;
  if (qzlogUpper == "LTTNG") return LogProvider::Lttng;
  if (qzlogUpper == "DISABLED") return LogProvider::Off;
  if (qzlogUpper == "EMBEDDED") return LogProvider::Embedded;
  if (qzlogUpper == "HYPERVISOR") return LogProvider::Hypervisor;
  if (!logHome.empty()) return LogProvider::Embedded;
  if (!logUrl.empty()) return LogProvider::Url;
  return LogProvider::Off;
}

LogProvider detail::deduceLogProviderOnce() { return static_cast<LogProvider>(deduceOnce()); }

void SetLogProvider(LogProvider provider) {
  // Spends the once flag first, so no deduction is pending when the override is stored.
  deduceOnce();
  detail::g_logProvider.store(static_cast<std::int32_t>(provider));
}

void SetLogProvider(int provider) { SetLogProvider(static_cast<LogProvider>(provider)); }

bool IsDefaultLogProvider() {
  return GetLogProvider() == LogProvider::Lttng && environment().qzlogUpper != "LTTNG";
}

bool UseHypervisorLogProvider(bool hypervisorLoggerEnabled) {
  // With the hypervisor logger disabled this returns before the provider is even deduced.
  if (!hypervisorLoggerEnabled || !IsDefaultLogProvider()) return false;
  SetLogProvider(LogProvider::HypervisorNode);
  return true;
}

LogLevel GetLogLevel() { return environment().level; }
std::string GetLogUrl() { return environment().url; }
std::filesystem::path GetLogHome() { return environment().home; }

}  // namespace QZ

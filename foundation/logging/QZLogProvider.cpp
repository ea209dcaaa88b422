#include "foundation/logging/QZLogProvider.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace QZ {
namespace {

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string upperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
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

const LogEnvironment& environment() {
  static const LogEnvironment env = [] {
    LogEnvironment e;
    e.qzlogUpper = upperAscii(envText("QZLOG"));
    e.levelUpper = upperAscii(envText("QZLOG_LEVEL"));
    e.level = ParseLogLevel(e.levelUpper);
    e.url = envText("QZLOG_URL");
    e.home = envText("QZLOG_HOME");
    return e;
  }();
  return env;
}

// -1 until deduced; then the provider.  Sequentially consistent, any thread.
std::atomic<std::int32_t> g_provider{-1};
std::once_flag g_deduceOnce;

std::int32_t deduceOnce() {
  std::call_once(g_deduceOnce, [] {
    const LogEnvironment& e = environment();
    const LogProvider p = deduceLogProvider(e.qzlogUpper, e.home.native(), e.url);
    std::int32_t undeduced = -1;
    // A SetLogProvider racing with the first deduction keeps its value.
    g_provider.compare_exchange_strong(undeduced, static_cast<std::int32_t>(p));
  });
  return g_provider.load();
}

}  // namespace

LogLevel ParseLogLevel(std::string_view name) {
  if (name == "CRITICAL") return LogLevel::Critical;
  if (name == "ERROR") return LogLevel::Error;
  if (name == "WARNING") return LogLevel::Warning;
  if (name == "DEBUG") return LogLevel::Debug;
  return LogLevel::Info;
}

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

LogProvider GetLogProvider() {
  std::int32_t v = g_provider.load();
  if (v < 0) [[unlikely]]
    v = deduceOnce();
  return static_cast<LogProvider>(v);
}

void SetLogProvider(LogProvider provider) {
  deduceOnce();
  g_provider.store(static_cast<std::int32_t>(provider));
}

void SetLogProvider(int provider) { SetLogProvider(static_cast<LogProvider>(provider)); }

bool IsDefaultLogProvider() {
  return GetLogProvider() == LogProvider::Lttng && environment().qzlogUpper != "LTTNG";
}

bool UseHypervisorLogProvider(bool hypervisorLoggerEnabled) {
  if (!hypervisorLoggerEnabled || !IsDefaultLogProvider()) return false;
  SetLogProvider(LogProvider::HypervisorNode);
  return true;
}

LogLevel GetLogLevel() { return environment().level; }
std::string GetLogUrl() { return environment().url; }
std::filesystem::path GetLogHome() { return environment().home; }

}  // namespace QZ

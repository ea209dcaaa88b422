// Usage accounts of a hypervisor: per pool, cumulative counters; per tenant
// and pool, the counters, sessions and session durations of the current
// period, which some reports reset.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace JSON {
class JOStream;
}

namespace QZ {

// Compute thread "Hypervisor" only; no lock.  Counts saturate: they never
// wrap past 0 or past the largest 32-bit value.
class Usage {
 public:
  // Report sections of Serialize, by bit.
  static constexpr int kCumulativeUsage = 1;
  static constexpr int kCurrentUsage = 2;
  static constexpr int kCurrentSessions = 4;
  static constexpr int kCurrentStats = 8;

  // Adds a usage pool pattern (no counters) when absent.
  void AddPool(const std::string& pattern);
  // Some cumulative key matches pool as a shell wildcard, ignoring case.
  bool HasUsageFor(const std::string& pool) const;
  // Adds increment (negative: takes away, down to 0 at most) to the counter
  // of the current period and to the cumulative counter.
  void AddUsage(const std::string& pool, const std::string& tenant, const std::string& counter,
                std::int64_t increment);
  void AddSession(const std::string& pool, const std::string& tenant);
  void DelSession(const std::string& pool, const std::string& tenant, double durationInSeconds);
  // Adds the sections chosen by mode; the current sections reset what they show.
  void Serialize(JSON::JOStream& out, int mode);

 private:
  using Counters = std::map<std::string, std::uint32_t>;
  struct Data {
    Counters counters;
    std::uint32_t opened = 0;
    std::uint32_t ended = 0;
    double min = 0.0, max = 0.0, sum = 0.0;
    std::uint32_t durations = 0;
  };

  std::map<std::string, Counters> cumulative_;                     // pool key -> counters
  std::map<std::string, std::map<std::string, Data>> current_;     // tenant -> pool -> data
};

}  // namespace QZ

/*
 * Keeps usage counters in two accounts that AddUsage changes together: cumulative totals by pool,
 * and figures of the running period by tenant and pool. AddSession and DelSession feed only the
 * second. Serialize reports the sections that its mode bits select and resets the current figures
 * it has shown, so two calls in a row can give different reports; it leaves the cumulative totals
 * alone. The keys of the cumulative map also serve as the wildcard patterns of HasUsageFor.
 */
#include "hypervisor/monitoring/QZUsage.h"

#include <cmath>
#include <limits>

#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZPlatform.h"

namespace QZ {

namespace {

constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// Adds in 64 bits so that the sum can be checked before it is narrowed: 5 with -8 gives -3 and
// returns 0, and kMaxCount with 1 returns kMaxCount.
std::uint32_t saturatedAdd(std::uint32_t count, std::int64_t increment) {
  const std::int64_t sum = static_cast<std::int64_t>(count) + increment;
  if (sum < 0) return 0;
  if (sum > static_cast<std::int64_t>(kMaxCount)) return kMaxCount;
  return static_cast<std::uint32_t>(sum);
}

// The three counters every report shows, then the others.
JSON::JOStream countersObject(const std::map<std::string, std::uint32_t>& counters) {
  JSON::JOStream object;
  object.Add("selects", 0u);
  object.Add("#aborted", 0u);
  object.Add("#timeout", 0u);
  for (const auto& [name, count] : counters) object.Add(name.c_str(), count);
  return object;
}

std::uint32_t roundedSeconds(double seconds) {
  // Written as a negated comparison so that NaN, too, ends here as 0.
  if (!(seconds > 0.0)) return 0;
  const double r = std::round(seconds);
  return r >= static_cast<double>(kMaxCount) ? kMaxCount : static_cast<std::uint32_t>(r);
}

}  // namespace

void Usage::AddPool(const std::string& pattern) { cumulative_.try_emplace(pattern); }

bool Usage::HasUsageFor(const std::string& pool) const {
  for (const auto& entry : cumulative_)
    if (match(entry.first.c_str(), pool.c_str())) return true;
  return false;
}

void Usage::AddUsage(const std::string& pool, const std::string& tenant, const std::string& counter,
                     std::int64_t increment) {
  Counters& total = cumulative_[pool];
  // Every increment belongs to the period it happens in, whatever its size.
  std::uint32_t& now = current_[tenant][pool].counters[counter];
  now = saturatedAdd(now, increment);
  // Each of the two counters stops at 0 on its own: with 3 in this period and 10 in total, an
  // increment of -5 leaves 0 and 5.
  std::uint32_t& all = total[counter];
  all = saturatedAdd(all, increment);
}

void Usage::AddSession(const std::string& pool, const std::string& tenant) {
  Data& d = current_[tenant][pool];
  d.opened = saturatedAdd(d.opened, 1);
}

void Usage::DelSession(const std::string& pool, const std::string& tenant, double durationInSeconds) {
  Data& d = current_[tenant][pool];
  d.ended = saturatedAdd(d.ended, 1);
  // A negative, infinite or NaN duration counts as 0, so that one such value can't spoil the sum.
  const double duration = std::isfinite(durationInSeconds) && durationInSeconds > 0.0 ? durationInSeconds : 0.0;
  // While durations is 0, min and max hold no measured value; without this test the initial 0
  // would remain the minimum for good.
  if (d.durations == 0 || duration < d.min) d.min = duration;
  if (d.durations == 0 || duration > d.max) d.max = duration;
  d.sum += duration;
  d.durations = saturatedAdd(d.durations, 1);
}

void Usage::Serialize(JSON::JOStream& out, int mode) {
  if (mode & kCumulativeUsage) {
    JSON::JOStream pools;
    for (const auto& [pool, counters] : cumulative_) pools.Add(pool.c_str(), countersObject(counters));
    JSON::JOStream all;
    all.Add("", pools);
    out.Add("cumulativeUsage", all);
  }
  if (mode & kCurrentUsage) {
    JSON::JOStream tenants;
    for (auto& [tenant, pools] : current_) {
      JSON::JOStream byPool;
      for (auto& [pool, data] : pools) {
        byPool.Add(pool.c_str(), countersObject(data.counters));
        // An idle counter shows once as 0, then disappears.
        for (auto it = data.counters.begin(); it != data.counters.end();) {
          if (it->second == 0) {
            it = data.counters.erase(it);
          } else {
            it->second = 0;
            ++it;
          }
        }
      }
      tenants.Add(tenant.c_str(), byPool);
    }
    out.Add("currentUsage", tenants);
  }
  if (mode & kCurrentSessions) {
    JSON::JOStream tenants;
    for (auto& [tenant, pools] : current_) {
      JSON::JOStream byPool;
      for (auto& [pool, data] : pools) {
        // Shows the opened count before the ended sessions are taken off: with 5 opened and 2
        // ended, this report says 5 and 3 are carried into the next.
        byPool.Add(pool.c_str(), data.opened);
        // What stays opened is what is still open; a session that ended
        // without having been counted as opened never makes it negative.
        data.opened = data.opened > data.ended ? data.opened - data.ended : 0;
        data.ended = 0;
      }
      tenants.Add(tenant.c_str(), byPool);
    }
    out.Add("currentSessions", tenants);
  }
  if (mode & kCurrentStats) {
    JSON::JOStream tenants;
    for (auto& [tenant, pools] : current_) {
      JSON::JOStream byPool;
      for (auto& [pool, data] : pools) {
        // The average divides the sum already rounded and drops the fraction: 10.4 seconds over 4
        // sessions show a sum of 10 and an average of 2.
        const std::uint32_t sum = roundedSeconds(data.sum);
        JSON::JOStream stats;
        stats.Add("min", roundedSeconds(data.min));
        stats.Add("max", roundedSeconds(data.max));
        stats.Add("sum", sum);
        stats.Add("avg", data.durations ? sum / data.durations : 0u);
        byPool.Add(pool.c_str(), stats);
        data.min = data.max = data.sum = 0.0;
        data.durations = 0;
      }
      tenants.Add(tenant.c_str(), byPool);
    }
    out.Add("currentStats", tenants);
  }
}

}  // namespace QZ

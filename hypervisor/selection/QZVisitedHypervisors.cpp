/*
 * Keeps visit counts and exclusions in one map, where the largest 32-bit value marks an exclusion
 * instead of a count. Each method that changes or compares a count therefore has to treat that
 * value apart, and reading and writing the message carry it like any other number.
 */
#include "hypervisor/selection/QZVisitedHypervisors.h"

#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"

namespace QZ {

VisitedHypervisors::VisitedHypervisors(const JSON::JIStream& message) {
  for (const JSON::JIStream& entry : message.ReadObjects("visited"))
    counts_[HypervisorIdentifier(entry)] = entry.ReadUint32("count");
}

void VisitedHypervisors::IncrementCount(const HypervisorIdentifier& id) {
  std::uint32_t& count = counts_[id];
  if (count != kExcluded) ++count;
}

void VisitedHypervisors::DecrementCount(const HypervisorIdentifier& id) {
  std::uint32_t& count = counts_[id];
  if (count != kExcluded && count > 0) --count;
}

void VisitedHypervisors::SetExclude(const HypervisorIdentifier& id, bool exclude) {
  if (exclude) {
    counts_[id] = kExcluded;
    return;
  }
  const auto it = counts_.find(id);
  // The count from before the exclusion is lost: 3 visits, excluded and then readmitted, start
  // again at 0.
  if (it != counts_.end() && it->second == kExcluded) it->second = 0;
}

bool VisitedHypervisors::IsExcluded(const HypervisorIdentifier& id) const {
  const auto it = counts_.find(id);
  return it != counts_.end() && it->second == kExcluded;
}

bool VisitedHypervisors::HasReachedMaxVisitedCount(const HypervisorIdentifier& id) const {
  const auto it = counts_.find(id);
  // The exclusion mark is also at least 2, so it needs its own test.
  return it != counts_.end() && it->second >= 2 && it->second != kExcluded;
}

std::uint32_t VisitedHypervisors::GetCount(const HypervisorIdentifier& id) const {
  const auto it = counts_.find(id);
  return it == counts_.end() ? 0 : it->second;
}

void VisitedHypervisors::Serialize(JSON::JOStream& out) const {
  std::vector<JSON::JOStream> entries;
  for (const auto& [id, count] : counts_) {
    JSON::JOStream entry;
    id.Serialize(entry);
    entry.Add("count", count);
    entries.push_back(std::move(entry));
  }
  out.Add("visited", entries);
}

}  // namespace QZ

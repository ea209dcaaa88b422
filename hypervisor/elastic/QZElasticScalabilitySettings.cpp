/*
 * Looks up the group of a pool, builds the argument text for the service and writes the groups as
 * JSON. A pool-to-group map that is not empty is what selects the from-zero form of the arguments.
 */
#include "hypervisor/elastic/QZElasticScalabilitySettings.h"

#include "foundation/json/QZJOStream.h"

namespace QZ {

std::string ElasticScalabilitySettings::GetGroupFromPool(const std::string& pool) const {
  const auto it = groupFromPool_.find(pool);
  return it == groupFromPool_.end() ? std::string() : it->second;
}

std::string ElasticScalabilitySettings::ToString() const {
  if (!groupFromPool_.empty()) return std::to_string(version_) + " -startFrom0";
  return std::to_string(version_) + " " + pool_ + " " + function_ + " " + std::to_string(functionVersion_) + " " +
         installPath_;
}

void ElasticScalabilitySettings::WriteGroupFromPool(JSON::JOStream& writer) const {
  std::map<std::string, std::vector<std::string>> poolsOfGroup;  // both in name order
  // Turns pool -> group around: {p1: g, p2: g} becomes one entry g with [p1, p2]. A group that no
  // pool maps to is not written, even if groups_ lists it.
  for (const auto& [pool, group] : groupFromPool_) poolsOfGroup[group].push_back(pool);
  std::vector<JSON::JOStream> groups;
  for (const auto& [group, pools] : poolsOfGroup) {
    JSON::JOStream entry;
    entry.Add("group", group.c_str());
    entry.Add("pools", pools);
    groups.push_back(entry);
  }
  writer.Add("groups", groups);
}

}  // namespace QZ

/*
 * Maps strategy names to enum values and back, and moves a strategy in and out of JSON. Both
 * readers end in unserializeStrategy and both writers in Write, so the two versions differ only in
 * the key that holds the name. The order of kNames ties the enum to the JSON text and must change
 * together with it.
 */
#include "hypervisor/provisioning/QZAutoScalingStrategy.h"

#include <iterator>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"

namespace QZ {

namespace {

constexpr const char* kMaxRAMPercent = "maxRAMPercent";

// Indexed by CriterionStrategy.
constexpr const char* kNames[] = {"linearDistribution", "linearDistributionByMemory", "maximizeDistribution",
                                  "cloud",              "on-premise",                 "custom"};

}  // namespace

// A value cast from outside the enum gives an empty name instead of reading past the table.
const char* strategyName(CriterionStrategy strategy) {
  const auto value = static_cast<std::uint32_t>(strategy);
  return value < std::size(kNames) ? kNames[value] : "";
}

// Leaves error untouched on success, so the caller must pass it in empty.
AutoScalingStrategy AutoScalingStrategy::unserializeStrategy(const std::string& name, std::uint32_t maxRAMPercent,
                                                             std::string& error) {
  for (std::uint32_t value = 0; value < std::size(kNames); ++value) {
    if (name != kNames[value]) continue;
    const auto strategy = static_cast<CriterionStrategy>(value);
    // The percentage is dropped for the other strategies: linearDistribution with 50 is stored
    // with 0, so a meaningless number never takes part in a later comparison.
    if (strategy != CriterionStrategy::maximizeDistribution) return AutoScalingStrategy(strategy, 0);
    // The strategy is still returned with its 0, so only error tells the caller that it is
    // unusable.
    if (maxRAMPercent == 0) error = "maxRAMPercent must be defined and > 0 with maximizeDistribution";
    return AutoScalingStrategy(strategy, maxRAMPercent);
  }
  error = "Unknown strategy: " + name +
          "\nValid values are: linearDistribution, linearDistributionByMemory, maximizeDistribution, cloud, "
          "on-premise or custom";
  return AutoScalingStrategy();
}

AutoScalingStrategy AutoScalingStrategy::UnSerialize(const JSON::JIStream& object, std::string& error) {
  return unserializeStrategy(object.ReadStringView("type").ToString(), object.ReadUint32(kMaxRAMPercent), error);
}

AutoScalingStrategy AutoScalingStrategy::UnSerializeV2(const JSON::JIStream& object, std::string& error) {
  return unserializeStrategy(object.ReadStringView("strategy").ToString(), object.ReadUint32(kMaxRAMPercent),
                             error);
}

void AutoScalingStrategy::Write(JSON::JOStream& writer, const char* nameKey) const {
  writer.Add(nameKey, GetName());
  if (strategy_ == CriterionStrategy::maximizeDistribution) writer.Add(kMaxRAMPercent, maxRAMPercent_);
}

void AutoScalingStrategy::Serialize(JSON::JOStream& writer) const { Write(writer, "type"); }
void AutoScalingStrategy::SerializeV2(JSON::JOStream& writer) const { Write(writer, "strategy"); }

}  // namespace QZ

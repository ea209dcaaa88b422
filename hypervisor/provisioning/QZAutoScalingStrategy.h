// The strategy by which a hypervisor of the grid is chosen to start a new
// node of an auto-scaled pool, with its version-1 and version-2 JSON forms.
#pragma once

#include <cstdint>
#include <string>

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

// Values 0 to 2 are the first strategies; 3 to 5 came with version-2 settings.
enum class CriterionStrategy : std::uint32_t {
  linearDistribution = 0,
  linearDistributionByMemory = 1,
  maximizeDistribution = 2,  // needs maxRAMPercent
  cloud = 3,
  onPremise = 4,
  custom = 5,
};

// The JSON name of a strategy ("on-premise" for onPremise).
const char* strategyName(CriterionStrategy strategy);

// A plain value; maxRAMPercent means something only for maximizeDistribution.
class AutoScalingStrategy {
 public:
  AutoScalingStrategy() = default;
  AutoScalingStrategy(CriterionStrategy strategy, std::uint32_t maxRAMPercent)
      : strategy_(strategy), maxRAMPercent_(maxRAMPercent) {}

  // Version 1: "type" (and "maxRAMPercent"); version 2: "strategy" (and
  // "maxRAMPercent"), members of the object the caller writes.
  void Serialize(JSON::JOStream& writer) const;
  void SerializeV2(JSON::JOStream& writer) const;
  // Never fail: error is empty on success, else it says what was wrong.
  static AutoScalingStrategy UnSerialize(const JSON::JIStream& object, std::string& error);
  static AutoScalingStrategy UnSerializeV2(const JSON::JIStream& object, std::string& error);
  // The strategy of name; strategy 0 and an error for an unknown name.
  static AutoScalingStrategy unserializeStrategy(const std::string& name, std::uint32_t maxRAMPercent,
                                                 std::string& error);

  bool IsV2Strategy() const {
    return strategy_ >= CriterionStrategy::cloud && strategy_ <= CriterionStrategy::custom;
  }
  CriterionStrategy GetStrategy() const { return strategy_; }
  std::uint32_t GetMaxRAMPercent() const { return maxRAMPercent_; }
  const char* GetName() const { return strategyName(strategy_); }

 private:
  void Write(JSON::JOStream& writer, const char* nameKey) const;

  CriterionStrategy strategy_ = CriterionStrategy::linearDistribution;
  std::uint32_t maxRAMPercent_ = 0;
};

}  // namespace QZ

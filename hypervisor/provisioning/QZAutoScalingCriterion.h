// What an auto-scaled pool promises: the strategy that chooses the hypervisor
// of a new node, the connections one node serves and the idle time-outs of
// its nodes; with its version-1 and version-2 JSON forms.
#pragma once

#include <cstdint>
#include <string>

#include "hypervisor/provisioning/QZAutoScalingStrategy.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

// A plain value.
class AutoScalingCriterion {
 public:
  AutoScalingCriterion() = default;
  AutoScalingCriterion(const AutoScalingStrategy& strategy, std::int32_t maxNumConnectionsPerNode,
                       double timeoutInSeconds, double reducedTimeoutInSeconds)
      : strategy_(strategy),
        maxNumConnectionsPerNode_(maxNumConnectionsPerNode),
        timeoutInSeconds_(timeoutInSeconds),
        reducedTimeoutInSeconds_(reducedTimeoutInSeconds) {}

  // A reduced time-out of exactly -1 stands for the time-out itself.
  static AutoScalingCriterion ByConnection(std::int32_t maxNumConnectionsPerNode, double timeoutInSeconds,
                                           const AutoScalingStrategy& strategy, double reducedTimeoutInSeconds);
  // Nodes chosen by identifier: no connection count.
  static AutoScalingCriterion ByIdentifier(double timeoutInSeconds, const AutoScalingStrategy& strategy,
                                           double reducedTimeoutInSeconds);

  // Version 1: the members of the "criterion" object.
  void Serialize(JSON::JOStream& writer) const;
  // Version 2: the strategy members into strategyWriter, the others into
  // criterionWriter (both usually the pool definition).
  void SerializeV2(JSON::JOStream& strategyWriter, JSON::JOStream& criterionWriter) const;
  // object is the version-1 "criterion" object; error empty on success.
  static AutoScalingCriterion UnSerialize(const JSON::JIStream& object, std::string& error);
  // object is a version-2 pool definition, strategy the settings' strategy.
  static AutoScalingCriterion UnSerializeV2(const AutoScalingStrategy& strategy, const JSON::JIStream& object,
                                            std::string& error);
  // object is another hypervisor's version-1 criterion for the same pool:
  // same strategy name and same maxRAMPercent.
  bool IsCompatible(const JSON::JIStream& object) const;

  double GetTimeoutInSeconds() const { return timeoutInSeconds_; }
  double GetReducedTimeoutInSeconds() const { return reducedTimeoutInSeconds_; }
  std::int32_t GetMaxNumConnectionsPerNode() const { return maxNumConnectionsPerNode_; }
  const AutoScalingStrategy& GetStrategy() const { return strategy_; }

 private:
  AutoScalingStrategy strategy_;
  std::int32_t maxNumConnectionsPerNode_ = 0;
  double timeoutInSeconds_ = 0.0;
  double reducedTimeoutInSeconds_ = 0.0;
};

}  // namespace QZ

/*
 * Builds, reads, writes and compares the scaling rule of a pool: a strategy, a connection count
 * and two idle time-outs. The factories fill it from arguments, the two readers from JSON, and the
 * two writers turn it back into JSON. The strategy part is left to AutoScalingStrategy, which
 * reports bad input through the same error string. Callers pass that string in empty and check it
 * before they use the returned value.
 */
#include "hypervisor/provisioning/QZAutoScalingCriterion.h"

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"

namespace QZ {

namespace {

constexpr const char* kTimeout = "timeoutInSeconds";
constexpr const char* kReducedTimeout = "reducedTimeoutInSeconds";
constexpr const char* kMaxConnections = "maxNumConnectionsPerNode";
constexpr double kDefaultTimeout = 600.0;

double readOr(const JSON::JIStream& object, const char* key, double fallback) {
  return object.Exist(key) ? object.ReadDouble(key) : fallback;
}

// An absent count means one connection per node, so the writers below can leave out a count of 1.
// They leave out 0 as well, which therefore reads back as 1.
std::int32_t connectionsOr1(const JSON::JIStream& object) {
  return object.Exist(kMaxConnections) ? object.ReadInt32(kMaxConnections) : 1;
}

}  // namespace

AutoScalingCriterion AutoScalingCriterion::ByConnection(std::int32_t maxNumConnectionsPerNode,
                                                        double timeoutInSeconds, const AutoScalingStrategy& strategy,
                                                        double reducedTimeoutInSeconds) {
  // Comparing a double exactly works here because -1 is a marker and not a computed value: a
  // time-out of 300 with -1 gives 300 for both.
  if (reducedTimeoutInSeconds == -1.0) reducedTimeoutInSeconds = timeoutInSeconds;
  return AutoScalingCriterion(strategy, maxNumConnectionsPerNode, timeoutInSeconds, reducedTimeoutInSeconds);
}

AutoScalingCriterion AutoScalingCriterion::ByIdentifier(double timeoutInSeconds, const AutoScalingStrategy& strategy,
                                                        double reducedTimeoutInSeconds) {
  return ByConnection(0, timeoutInSeconds, strategy, reducedTimeoutInSeconds);
}

void AutoScalingCriterion::Serialize(JSON::JOStream& writer) const {
  JSON::JOStream strategy;
  strategy_.Serialize(strategy);
  writer.Add("strategy", strategy);
  writer.Add(kTimeout, timeoutInSeconds_);
  writer.Add(kReducedTimeout, reducedTimeoutInSeconds_);
  if (maxNumConnectionsPerNode_ > 1) writer.Add(kMaxConnections, maxNumConnectionsPerNode_);
}

void AutoScalingCriterion::SerializeV2(JSON::JOStream& strategyWriter, JSON::JOStream& criterionWriter) const {
  strategy_.SerializeV2(strategyWriter);
  criterionWriter.Add(kTimeout, timeoutInSeconds_);
  // An equal value can be left out because UnSerializeV2 falls back to the time-out: 600 and 600
  // write one member, 600 and 60 write both.
  if (reducedTimeoutInSeconds_ < timeoutInSeconds_) criterionWriter.Add(kReducedTimeout, reducedTimeoutInSeconds_);
  if (maxNumConnectionsPerNode_ > 1) criterionWriter.Add(kMaxConnections, maxNumConnectionsPerNode_);
}

AutoScalingCriterion AutoScalingCriterion::UnSerialize(const JSON::JIStream& object, std::string& error) {
  const AutoScalingStrategy strategy = AutoScalingStrategy::UnSerialize(object.ReadObject("strategy"), error);
  // Relies on error having come in empty, since text left by an earlier call would discard a good
  // strategy too.
  if (!error.empty()) return AutoScalingCriterion();
  // Version-1 criteria have no reduced time-out.
  return AutoScalingCriterion(strategy, connectionsOr1(object), readOr(object, kTimeout, kDefaultTimeout), 0.0);
}

AutoScalingCriterion AutoScalingCriterion::UnSerializeV2(const AutoScalingStrategy& strategy,
                                                         const JSON::JIStream& object, std::string& error) {
  const double timeout = readOr(object, kTimeout, kDefaultTimeout);
  const double reduced = readOr(object, kReducedTimeout, timeout);
  // Equal values pass, as they must when the reduced key is absent. With only a reduced time-out
  // of 700 given, the default 600 is lower and the error is set, yet the value is still returned.
  if (timeout < reduced) error = "The timeoutInSeconds must be strictly higher than the reducedTimeoutInSeconds";
  return AutoScalingCriterion(strategy, connectionsOr1(object), timeout, reduced);
}

// Time-outs and connection counts are not compared, so hypervisors that differ only in those still
// match.
bool AutoScalingCriterion::IsCompatible(const JSON::JIStream& object) const {
  const JSON::JIStream strategy = object.ReadObject("strategy");
  return strategy.ReadStringView("type") == StringView(strategy_.GetName()) &&
         strategy.ReadUint32("maxRAMPercent") == strategy_.GetMaxRAMPercent();
}

}  // namespace QZ

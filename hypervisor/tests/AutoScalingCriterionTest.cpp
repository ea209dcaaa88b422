// Strategies and criteria of auto-scaled pools in their two JSON forms.
#include <gtest/gtest.h>

#include <string>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/provisioning/QZAutoScalingCriterion.h"

namespace {

using QZ::AutoScalingCriterion;
using QZ::AutoScalingStrategy;
using QZ::CriterionStrategy;

// Decodes scaling strategies and criteria from JSON, then checks the values, the error text and
// the JSON written back. In version 1 the strategy is an object of its own, named by "type",
// inside the criterion. In version 2 the name stands under "strategy" and the criterion is decoded
// with a strategy passed in ready-made. Errors come back through a string argument beside a result
// that can still be read. The helper here only records a failed parse and returns the stream all
// the same, so a test runs on after bad input.
JSON::JIStream parse(const std::string& text) {
  JSON::JIStream object;
  EXPECT_TRUE(object.Parse(QZ::StringView(text), false)) << text;
  return object;
}

TEST(AutoScalingStrategyTest, NamesDecodeWithTheirRules) {
  struct Case {
    const char* json;
    CriterionStrategy strategy;
    // The percentage after decoding, not the one in the JSON: 50 given with linearDistribution and
    // 9 given with custom both come out as 0.
    unsigned maxRAMPercent;
    const char* error;  // the start of the error, "" for none
    bool v2;
  } cases[] = {
      {R"({"type":"linearDistribution","maxRAMPercent":50})", CriterionStrategy::linearDistribution, 0, "", false},
      {R"({"type":"linearDistributionByMemory"})", CriterionStrategy::linearDistributionByMemory, 0, "", false},
      {R"({"type":"maximizeDistribution","maxRAMPercent":80})", CriterionStrategy::maximizeDistribution, 80, "",
       false},
      {R"({"type":"maximizeDistribution"})", CriterionStrategy::maximizeDistribution, 0,
       "maxRAMPercent must be defined and > 0 with maximizeDistribution", false},
      {R"({"type":"cloud"})", CriterionStrategy::cloud, 0, "", true},
      {R"({"type":"on-premise"})", CriterionStrategy::onPremise, 0, "", true},
      {R"({"type":"custom","maxRAMPercent":9})", CriterionStrategy::custom, 0, "", true},
      {R"({"type":"Cloud"})", CriterionStrategy::linearDistribution, 0, "Unknown strategy: Cloud\nValid values are: ",
       false},
      {R"({})", CriterionStrategy::linearDistribution, 0, "Unknown strategy: \nValid values are: ", false},
  };
  for (const Case& c : cases) {
    std::string error;
    const AutoScalingStrategy s = AutoScalingStrategy::UnSerialize(parse(c.json), error);
    // Checked on failure too: a missing percentage keeps maximizeDistribution, while an unknown
    // name falls back to linearDistribution. Names are case-sensitive, so "Cloud" is unknown.
    EXPECT_EQ(s.GetStrategy(), c.strategy) << c.json;
    EXPECT_EQ(s.GetMaxRAMPercent(), c.maxRAMPercent) << c.json;
    // rfind with position 0 can match only at the start, so the list of valid values after the
    // prefix need not be repeated here.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.json << " -> " << error;
    // An empty prefix matches every string, so the check above proves nothing for the error-free
    // cases; this one does.
    if (*c.error == '\0') {
      EXPECT_TRUE(error.empty()) << c.json;
    }
    EXPECT_EQ(s.IsV2Strategy(), c.v2) << c.json;
  }
}

TEST(AutoScalingStrategyTest, WritesMaxRAMPercentOnlyForMaximizeDistribution) {
  std::string error;
  const AutoScalingStrategy maximize =
      AutoScalingStrategy::UnSerializeV2(parse(R"({"strategy":"maximizeDistribution","maxRAMPercent":80})"), error);
  EXPECT_TRUE(error.empty());
  JSON::JOStream v1, v2;
  maximize.Serialize(v1);
  maximize.SerializeV2(v2);
  // The whole text is compared, so the order of the members counts as well as their values.
  EXPECT_EQ(v1.ToString(), R"({"maxRAMPercent":80,"type":"maximizeDistribution"})");
  EXPECT_EQ(v2.ToString(), R"({"maxRAMPercent":80,"strategy":"maximizeDistribution"})");

  JSON::JOStream linear;
  // The 50 is dropped while decoding, so there is nothing left to write.
  AutoScalingStrategy::UnSerialize(parse(R"({"type":"linearDistribution","maxRAMPercent":50})"), error)
      .Serialize(linear);
  EXPECT_EQ(linear.ToString(), R"({"type":"linearDistribution"})");
}

TEST(AutoScalingCriterionTest, Version1ReadsDefaultsAndNeverAReducedTimeout) {
  std::string error;
  AutoScalingCriterion c = AutoScalingCriterion::UnSerialize(
      parse(R"({"strategy":{"type":"linearDistribution"},"reducedTimeoutInSeconds":5})"), error);
  EXPECT_TRUE(error.empty());
  // 600 seconds and one connection are what a version 1 criterion gets when its JSON names
  // neither.
  EXPECT_EQ(c.GetTimeoutInSeconds(), 600.0);
  EXPECT_EQ(c.GetMaxNumConnectionsPerNode(), 1);
  // The 5 in the JSON is ignored: this form writes the reduced time-out but does not read it.
  EXPECT_EQ(c.GetReducedTimeoutInSeconds(), 0.0);

  // A bad strategy gives an all-zero criterion.
  c = AutoScalingCriterion::UnSerialize(
      parse(R"({"strategy":{"type":"nope"},"timeoutInSeconds":30,"maxNumConnectionsPerNode":4})"), error);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(c.GetTimeoutInSeconds(), 0.0);
  // 0 and not the default 1: after a bad strategy neither the defaults nor the given 30 and 4 are
  // used.
  EXPECT_EQ(c.GetMaxNumConnectionsPerNode(), 0);

  // Written back: "maxNumConnectionsPerNode" only above 1, every time-out.
  error.clear();
  c = AutoScalingCriterion::UnSerialize(
      parse(R"({"strategy":{"type":"cloud"},"timeoutInSeconds":30,"maxNumConnectionsPerNode":4})"), error);
  JSON::JOStream out;
  c.Serialize(out);
  EXPECT_EQ(out.ToString(),
            R"({"maxNumConnectionsPerNode":4,"reducedTimeoutInSeconds":0,"strategy":{"type":"cloud"},)"
            R"("timeoutInSeconds":30})");
  JSON::JOStream one;
  AutoScalingCriterion::ByConnection(1, 10.0, AutoScalingStrategy(), -1).Serialize(one);
  // Leaving out a count of 1 loses nothing, since reading a criterion without the member gives 1
  // again.
  EXPECT_FALSE(parse(one.ToString()).Exist("maxNumConnectionsPerNode"));
}

TEST(AutoScalingCriterionTest, Version2ChecksTheReducedTimeout) {
  const AutoScalingStrategy cloud(CriterionStrategy::cloud, 0);
  std::string error;
  // Equal time-outs, 30 and 30, raise no error, and the reduced one is then left out of the JSON
  // written below.
  AutoScalingCriterion c =
      AutoScalingCriterion::UnSerializeV2(cloud, parse(R"({"timeoutInSeconds":30,"reducedTimeoutInSeconds":30})"), error);
  EXPECT_TRUE(error.empty());
  JSON::JOStream strategy, criterion;
  // The strategy's name goes to the first stream and the criterion's own members to the second, so
  // a caller can place them in different objects.
  c.SerializeV2(strategy, criterion);
  EXPECT_EQ(strategy.ToString(), R"({"strategy":"cloud"})");
  EXPECT_EQ(criterion.ToString(), R"({"timeoutInSeconds":30})");

  c = AutoScalingCriterion::UnSerializeV2(cloud, parse(R"({"timeoutInSeconds":20,"reducedTimeoutInSeconds":5,)"
                                                       R"("maxNumConnectionsPerNode":3})"),
                                          error);
  EXPECT_TRUE(error.empty());
  JSON::JOStream both;
  // Passing one stream twice merges both parts into a single flat object.
  c.SerializeV2(both, both);
  EXPECT_EQ(both.ToString(),
            R"({"maxNumConnectionsPerNode":3,"reducedTimeoutInSeconds":5,"strategy":"cloud","timeoutInSeconds":20})");

  // Only the reduced time-out is given, so 700 is compared with the default 600 and fails.
  c = AutoScalingCriterion::UnSerializeV2(cloud, parse(R"({"reducedTimeoutInSeconds":700})"), error);
  EXPECT_EQ(error, "The timeoutInSeconds must be strictly higher than the reducedTimeoutInSeconds");
  // Unlike a bad strategy in version 1, this error leaves the values in the criterion; a caller
  // has to look at the error to notice it.
  EXPECT_EQ(c.GetTimeoutInSeconds(), 600.0);
  EXPECT_EQ(c.GetReducedTimeoutInSeconds(), 700.0);
}

TEST(AutoScalingCriterionTest, BuildersAndCompatibility) {
  const AutoScalingStrategy maximize(CriterionStrategy::maximizeDistribution, 70);
  const AutoScalingCriterion byConnection = AutoScalingCriterion::ByConnection(3, 12.0, maximize, -1);
  // A reduced time-out of -1 stands for "same as the time-out", here 12.
  EXPECT_EQ(byConnection.GetReducedTimeoutInSeconds(), 12.0);
  const AutoScalingCriterion byIdentifier = AutoScalingCriterion::ByIdentifier(1.0, maximize, 0.0);
  EXPECT_EQ(byIdentifier.GetMaxNumConnectionsPerNode(), 0);
  // An explicit 0 is kept as 0; it does not take over the time-out of 1 as -1 would.
  EXPECT_EQ(byIdentifier.GetReducedTimeoutInSeconds(), 0.0);

  // The JSON has no time-out or connection count, yet it matches a criterion with 12 seconds: the
  // strategy and its percentage decide here.
  EXPECT_TRUE(byConnection.IsCompatible(parse(R"({"strategy":{"type":"maximizeDistribution","maxRAMPercent":70}})")));
  EXPECT_FALSE(byConnection.IsCompatible(parse(R"({"strategy":{"type":"maximizeDistribution","maxRAMPercent":60}})")));
  // Without a percentage maximizeDistribution decodes to 0 with an error, which cannot match 70.
  EXPECT_FALSE(byConnection.IsCompatible(parse(R"({"strategy":{"type":"maximizeDistribution"}})")));
  const AutoScalingCriterion linear = AutoScalingCriterion::ByConnection(1, 1.0, AutoScalingStrategy(), 0.0);
  // A default-constructed strategy counts as linearDistribution.
  EXPECT_TRUE(linear.IsCompatible(parse(R"({"strategy":{"type":"linearDistribution"}})")));
  EXPECT_FALSE(linear.IsCompatible(parse(R"({"strategy":{"type":"cloud"}})")));
}

}  // namespace

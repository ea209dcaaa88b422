// The process-provisioning section of the settings and the pool definitions,
// read from files and added or removed while the hypervisor runs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/process/QZMachineFacts.h"
#include "runtime/tests/NodeTestSupport.h"

namespace {

using QZ::HypervisorSettingsImpl;

// Puts provisioning definitions through the settings object and checks what it keeps, which errors
// it publishes and which JSON it writes back. Definitions enter by two paths: Load writes a whole
// settings file and reads it, where one bad pool refuses the file, while AddProvisioning takes
// pools at run time and skips just the bad ones. Accepted run-time changes must then show up in
// the raw settings text. The last test carries written pools into a second settings object and
// finally into a running hypervisor.
constexpr const char* kLauncher = R"("launcher":{"executable":"app"})";

class ProvisioningSettingsTest : public ::testing::Test {
 protected:
  ProvisioningSettingsTest() : errors_(context_) {}
  // Each call starts from fresh settings, so a reference returned by an earlier call must not be
  // used after it. The text in extra goes in front of the section and has to end with its own
  // comma, as in "processServices":{}, for the file to stay valid JSON.
  HypervisorSettingsImpl& Load(const std::string& section, bool expected = true, const std::string& extra = "") {
    handle_ = QZ::HypervisorSettings();
    HypervisorSettingsImpl& s = *QZ::getImpl(handle_);
    const std::string file =
        R"({"hypervisorSettingsVersion":2,)" + extra + R"("processProvisioning":)" + section + "}";
    EXPECT_EQ(s.LoadFromFile(folder_.Write("settings.json", file), &context_), expected) << file;
    return s;
  }
  // A text that does not parse fails the test but still returns the object, so the caller goes on.
  static JSON::JIStream Parse(const std::string& text) {
    JSON::JIStream object;
    EXPECT_TRUE(object.Parse(QZ::StringView(text), false)) << text;
    return object;
  }

  // Declared before errors_, which is built from it: members are constructed in the order of their
  // declaration.
  QZ::NoHypervisorContextImpl context_;
  QZTest::PublishedErrors errors_;
  QZTest::TempFolder folder_;
  // Holds the settings that Load returns by reference.
  QZ::HypervisorSettings handle_;
};

TEST_F(ProvisioningSettingsTest, RefusedDefinitionsPublishTheirDetails) {
  const std::string local = std::string(R"("names":["a"],)") + kLauncher;
  // Each entry of details is matched with one published line, in the same order; extra is left out
  // by the cases that need no other top-level key.
  struct Case {
    std::string section;
    std::vector<std::string> details;
    std::string extra = "";
  };
  // Each text breaks one rule and keeps its neighbours. The limits 4, 48, 48 add up to 100, so
  // only the range is wrong; 50, 50 also gives 100 but has two values; 40, 40, 40 has three values
  // but gives 120. Two metrics make three categories, so the order 0, 1 is too short, and 0, 1, 1
  // has the right length but repeats a value. A maximum of 3 is refused with a minimum of 4,
  // though an equal minimum is accepted in the next test.
  const std::vector<Case> cases = {
      {R"({"strategy":"cloud","cpuLimits":[4,48,48]})", {"cpuLimits value must be between 5 and 95"}},
      {R"({"strategy":"cloud","cpuLimits":[50,50]})", {"cpuLimits must have 3 values and the sum must be 100"}},
      {R"({"strategy":"cloud","cpuLimits":[40,40,40]})", {"cpuLimits must have 3 values and the sum must be 100"}},
      {R"({"strategy":"cloud","hardMemoryLimitInMBForProvisioning":1,"hardMemoryLimitInPercentForProvisioning":1})",
       {"The keys hardMemoryLimitInMBForProvisioning and hardMemoryLimitInPercentForProvisioning are mutually "
        "exclusive"}},
      {R"({"strategy":"cloud","hardMemoryLimitInPercentForProvisioning":101})",
       {"The key hardMemoryLimitInPercentForProvisioning must be in the range [0, 100]"}},
      {R"({})", {"Unknown strategy: \nValid values are: "}},
      {R"({"strategy":"cloud","ramPercents":[1]})", {"The key ramPercents must only be used in custom strategy"}},
      {R"({"strategy":"custom","categoryOrder":[0]})",
       {"Metrics (cpuLoads, ramPercents and gpuPercents) can't all be empty"}},
      {R"({"strategy":"custom","cpuLoads":[50,80],"ramPercents":[1],"categoryOrder":[0,1,2]})",
       {"Metrics (cpuLoads, ramPercents and gpuPercents) must have the same size"}},
      {R"({"strategy":"custom","cpuLoads":[50,80],"categoryOrder":[0,1,1]})",
       {"Category order must have unique values from 0 to 2"}},
      {R"({"strategy":"custom","cpuLoads":[50,80],"categoryOrder":[0,1]})",
       {"Category order must have 1 more element than metrics"}},
      // Pools: later pools of the file are still examined.
      {R"({"strategy":"cloud","pools":[{"names":[]},{"names":["b"]}]})",
       {"The key names must be set and not empty", "The key executable must be set"}},
      {R"({"strategy":"cloud","pools":[{)" + local + "},{" + local + "}]}", {"Duplicated provisioning pool: a"}},
      {R"({"strategy":"cloud","pools":[{"names":["d","e"],"distant":"h:1",)" + std::string(kLauncher) + "}]}",
       {"The keys distant and launcher are mutually exclusive, fix the pool: d"}},
      {R"({"strategy":"cloud","pools":[{"names":["d"],"distant":"h:1"},{"names":["d"],"distant":"h:2"}]})",
       {"Duplicated distant pool: d"}},
      {R"({"strategy":"cloud","pools":[{)" + local + R"(,"maxNumberOfNodesForThisHypervisor":3,)"
                                                     R"("minNumberOfNodesForThisHypervisor":4}]})",
       {"The maxNumberOfNodesForThisHypervisor must be higher than the minNumberOfNodesForThisHypervisor"}},
      {R"({"strategy":"cloud","pools":[{)" + local + R"(,"maxNumberOfNodesForThisHypervisor":3,)"
                                                     R"("minNumberOfAvailableNodesForThisHypervisor":4}]})",
       {"The maxNumberOfNodesForThisHypervisor must be higher than the minNumberOfAvailableNodesForThisHypervisor"}},
      {R"({"strategy":"cloud","pools":[{)" + local + "}]}",
       {"The keys processServices and launcher are mutually exclusive"},
       R"("processServices":{},)"},
      {R"({"strategy":"cloud","pools":[{)" + local + R"(,"timeoutInSeconds":5,"reducedTimeoutInSeconds":6}]})",
       {"The timeoutInSeconds must be strictly higher than the reducedTimeoutInSeconds"}},
      {R"({"strategy":"cloud","pools":[{)" + local + R"(,"limitConnectionToFirstCASUser":true,)"
                                                     R"("limitConnectionToFirstTenant":false}]})",
       {"The key limitConnectionToFirstTenant must be true when limitConnectionToFirstCASUser is true"}},
      {R"({"strategy":"cloud","pools":[{)" + local + R"(,"hardMemoryLimitInPercentForPool":-1}]})",
       {"The key hardMemoryLimitInPercentForPool must be in the range [0, 100]"}},
  };
  for (const Case& c : cases) {
    // The collector is shared by all cases, so lines of the previous one would spoil the count.
    errors_.Clear();
    HypervisorSettingsImpl& s = Load(c.section, false, c.extra);
    EXPECT_FALSE(s.IsValid()) << c.section;
    const std::vector<std::string> lines = errors_.Lines();
    // Equal sizes rule out extra messages and keep the index below within details. A mismatch ends
    // the whole test, not just this case.
    ASSERT_EQ(lines.size(), c.details.size()) << c.section;
    // The leading ". " requires the detail to start right after a sentence, so a match in the
    // middle of other words does not count.
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_NE(lines[i].find(". " + c.details[i]), std::string::npos) << lines[i];
  }
}

TEST_F(ProvisioningSettingsTest, AcceptedSectionSetsLimitsCategoriesAndPools) {
  // The names list repeats "a", the minimum equals the maximum, one time-out key is misspelt, and
  // "other" is unknown at section level: none of these refuses the file.
  HypervisorSettingsImpl& s = Load(
      R"({"strategy":"custom","cpuLoads":[50,80],"gpuPercents":[60,90],"categoryOrder":[2,0,1],)"
      R"("cpuLimits":[50,30,20],"hardMemoryLimitInPercentForProvisioning":50,"other":1,)"
      R"("pools":[{"names":["a","a"],"launcher":{"executable":"app"},"maxNumberOfNodesForThisHypervisor":3,)"
      R"("minNumberOfNodesForThisHypervisor":3,"timeoutInSecond":5,"usage":true,)"
      R"("limitConnectionToFirstCASUser":true},{"names":["far"],"distant":"10.0.0.9:4000"}]})");
  EXPECT_TRUE(s.IsValid());
  // A misspelt key is told but does not refuse the pool.
  ASSERT_EQ(errors_.Lines().size(), 1u);
  EXPECT_NE(errors_.Lines()[0].find(". Unknown key: timeoutInSecond"), std::string::npos);

  // Half of the machine's memory is worked out here as well, since it differs between machines.
  // With a total of 16384 MB, 50 percent gives 8192 and the limit kept is 8193, one more than the
  // half.
  std::uint64_t available = 0, total = 0;
  QZ::getPhysicalMemory(available, total);
  EXPECT_EQ(s.hardMemoryLimitInMBForProvisioning, QZ::toMB(total / 2) + 1);
  // The first value of cpuLimits goes to provisioning, the second to internals.
  EXPECT_EQ(s.cpuLimitForProvisioning, 50u);
  EXPECT_EQ(s.cpuLimitForInternals, 30u);
  EXPECT_EQ(s.resourceFlags, 3u);
  EXPECT_EQ(s.strategy.GetStrategy(), QZ::CriterionStrategy::custom);
  EXPECT_EQ(s.category.GetCategoryOrder(), (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(s.category.GetGpuPercents(), (std::vector<double>{60, 90}));

  // A name repeated within one entry gives one pool, whereas two entries with the same name are
  // refused. The distant pool is kept apart, in distantPools.
  ASSERT_EQ(s.pools.size(), 1u);
  EXPECT_TRUE(s.HasAutoScalingFor("a"));
  // The caller owns the returned resource; a null pointer means there is no local pool of that
  // name, as for "far" below.
  std::unique_ptr<QZ::PoolResource> a = s.GetPoolResource("a");
  ASSERT_TRUE(a);
  // The misspelt key set nothing, so the default holds instead of 5.
  EXPECT_EQ(a->GetTimeoutInSeconds(), 600.0);
  EXPECT_EQ(a->GetMaxNumberOfNodes(), 3);
  EXPECT_TRUE(a->IsLimitedToFirstTenant());  // implied by the first CAS user
  EXPECT_TRUE(s.HasUsageFor("a"));
  EXPECT_EQ(s.GetPoolResource("far"), nullptr);
  EXPECT_EQ(s.distantPools.at("far"), "10.0.0.9:4000");
  EXPECT_TRUE(s.HasDistantProvisioning());

  // The file stays the settings text: reading the section records nothing.
  EXPECT_FALSE(s.GetFilePath().empty());

  // "cloud" brings its predefined categories; "gpuPercents" alone is not refused.
  HypervisorSettingsImpl& cloud = Load(R"({"strategy":"cloud","gpuPercents":[1]})");
  EXPECT_TRUE(cloud.IsValid());
  // Five categories although the section gives no order, and its gpuPercents leaves no trace in
  // the flags.
  EXPECT_EQ(cloud.category.GetCategoryOrder(), (std::vector<int>{2, 1, 0, 3, 4}));
  EXPECT_EQ(cloud.resourceFlags, 0u);
}

TEST_F(ProvisioningSettingsTest, RunTimeAdditionsJudgeEachPoolAloneAndAreRecorded) {
  HypervisorSettingsImpl& s = Load(R"({"strategy":"linearDistribution","pools":[{"names":["d"],"distant":"h:1"}]})");
  // From here on, the lines counted come from the additions alone.
  errors_.Clear();
  const JSON::JIStream added = Parse(
      R"({"pools":[{"names":["bad"]},{"names":["b"],"launcher":{"executable":"run b","environment":{"X":"1"}},)"
      R"("timeoutInSeconds":20,"reducedTimeoutInSeconds":10,"maxNumberOfNodesForThisHypervisor":5,"usage":true},)"
      R"({"names":["d"],"distant":"h:2"}]})");
  // Succeeds although the first of the three pools is refused: the other two are applied, and "d"
  // moves from h:1 to h:2 instead of being a duplicate.
  EXPECT_TRUE(s.AddProvisioning(added, &context_, true, false));
  EXPECT_TRUE(s.IsValid());
  ASSERT_EQ(errors_.Lines().size(), 1u);
  EXPECT_NE(errors_.Lines()[0].find("The key executable must be set"), std::string::npos);
  EXPECT_EQ(s.distantPools.at("d"), "h:2");
  ASSERT_TRUE(s.HasAutoScalingFor("b"));
  EXPECT_FALSE(s.HasAutoScalingFor("bad"));

  // The raw text is parsed again to see what would be read from it, not what the object holds in
  // memory.
  const JSON::JIStream text = Parse(s.GetRawFile().ToString());
  const JSON::JIStream section = text.ReadObject("processProvisioning");
  EXPECT_EQ(section.ReadStringView("strategy").ToString(), "linearDistribution");
  const std::vector<JSON::JIStream> recorded = section.ReadObjects("pools");
  ASSERT_EQ(recorded.size(), 2u);  // the file's distant pool, then the new one
  const JSON::JIStream& b = recorded[1];
  // The six are names, launcher, the maximum, both time-outs and usage. The minimum node counts,
  // which the message did not give, are not written.
  EXPECT_EQ(b.GetPropertiesCount(), 6u);
  EXPECT_EQ(b.ReadStringViews("names").size(), 1u);
  EXPECT_EQ(b.ReadObject("launcher").ReadStringView("executable").ToString(), "run b");
  EXPECT_EQ(b.ReadObject("launcher").ReadObject("environment").ReadStringView("X").ToString(), "1");
  EXPECT_EQ(b.ReadInteger("maxNumberOfNodesForThisHypervisor"), 5);
  EXPECT_EQ(b.ReadDouble("reducedTimeoutInSeconds"), 10.0);
  EXPECT_EQ(b.ReadDouble("timeoutInSeconds"), 20.0);
  EXPECT_TRUE(b.ReadBoolean("usage"));

  // Linked to other hypervisors, distant definitions are refused.
  errors_.Clear();
  // The last argument says that other hypervisors are linked. The call still returns true, so the
  // refusal shows only in the published error.
  EXPECT_TRUE(s.AddProvisioning(Parse(R"({"pools":[{"names":["e"],"distant":"h:3"}]})"), &context_, true, true));
  EXPECT_TRUE(errors_.Has("Add Distant Provisioning is unauthorized when the Hypervisor is linked to other "
                          "Hypervisors"));
  // Holds as soon as "e" is absent, whether or not other distant pools remain.
  EXPECT_FALSE(s.HasDistantProvisioning() && s.distantPools.count("e"));
}

TEST_F(ProvisioningSettingsTest, ProcessServicesPoolsNeedNoLauncher) {
  HypervisorSettingsImpl& s = Load(R"({"strategy":"cloud"})", true, R"("processServices":{},)");
  // With processServices a pool may be just a name, while giving it a launcher is refused as
  // mutually exclusive.
  EXPECT_TRUE(s.AddProvisioning(Parse(R"({"pools":[{"names":["p"]}]})"), &context_, true, false));
  // The message set no count, so this 1 is a default; it is in force but, as checked below, not
  // recorded.
  EXPECT_EQ(s.GetPoolResource("p")->GetMinNumberOfAvailableNodes(), 1);
  const std::vector<JSON::JIStream> pools =
      Parse(s.GetRawFile().ToString()).ReadObject("processProvisioning").ReadObjects("pools");
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].GetPropertiesCount(), 2u);  // "names" and the time-out: no launcher, no node counts
  // The time-out is recorded even though the message left it out, unlike the node counts.
  EXPECT_EQ(pools[0].ReadDouble("timeoutInSeconds"), 600.0);
}

TEST_F(ProvisioningSettingsTest, RemovalPrefersTheDistantPoolAndKeepsUsage) {
  // One name may be both distant and local. Two entries of the same kind would be a duplicate, but
  // one of each is valid.
  HypervisorSettingsImpl& s = Load(
      R"({"strategy":"cloud","pools":[{"names":["a"],"distant":"h:1"},{"names":["a"],"usage":true,)" +
      std::string(kLauncher) + "}]}");
  ASSERT_TRUE(s.IsValid());
  // Each call removes one definition: this one takes the distant pool, the second the local one,
  // and the third finds nothing and fails.
  EXPECT_TRUE(s.RemoveProvisioning(QZ::StringView("a"), &context_));
  EXPECT_FALSE(s.HasDistantProvisioning());
  EXPECT_TRUE(s.HasAutoScalingFor("a"));
  EXPECT_TRUE(s.RemoveProvisioning(QZ::StringView("a"), &context_));
  EXPECT_FALSE(s.HasAutoScalingFor("a"));
  // Usage is kept apart from the pool and outlives it.
  EXPECT_TRUE(s.HasUsageFor("a"));
  EXPECT_FALSE(s.RemoveProvisioning(QZ::StringView("a"), &context_));
  EXPECT_TRUE(errors_.Has("Unknown provisioning pool: a"));
  EXPECT_TRUE(s.IsValid());

  // The last argument allows an existing address to be replaced. Without it a new name is
  // accepted, but a second address for the same name is refused and h:1 stays until the third
  // call.
  EXPECT_TRUE(s.SetDistantURL("x", "h:1", false));
  EXPECT_FALSE(s.SetDistantURL("x", "h:2", false));
  EXPECT_TRUE(s.SetDistantURL("x", "h:3", true));
  EXPECT_EQ(s.distantPools.at("x"), "h:3");
}

TEST_F(ProvisioningSettingsTest, WrittenPoolsReadBackTheSame) {
  HypervisorSettingsImpl& s = Load(
      R"({"strategy":"cloud","pools":[{"names":["b","a"],"launcher":{"executable":"app","policy":"showWindow"},)"
      R"("estimatedMemoryInMB":64,"maxNumConnectionsPerNode":3,"noWebSocket":true,"hardMemoryLimitInMBForPool":99,)"
      R"("minNumberOfAvailableNodesForThisHypervisor":2}]})");
  // The single entry names two pools, and they are written as two separate entries, so the text
  // differs from the file while meaning the same.
  JSON::JOStream written;
  s.SerializePools(written);

  QZ::HypervisorSettings otherHandle;
  HypervisorSettingsImpl& other = *QZ::getImpl(otherHandle);
  // This object never read a file, so it is given its strategy by hand before pools are added.
  other.SetStrategy(QZ::AutoScalingStrategy(QZ::CriterionStrategy::cloud, 0));
  ASSERT_TRUE(other.AddProvisioning(JSON::JIStream(written), &context_, true, false));
  JSON::JOStream again;
  other.SerializePools(again);
  // Equal texts show that reading the written pools back lost and altered nothing that had been
  // written, order included.
  EXPECT_EQ(again.ToString(), written.ToString());
  EXPECT_EQ(JSON::JIStream(written).ReadObjects("pools").size(), 2u);
  EXPECT_TRUE(errors_.Lines().empty());

  // The hypervisor sends them as one "addProvisioning" message.
  QZ::HypervisorSettings localHandle;
  HypervisorSettingsImpl& local = *QZ::getImpl(localHandle);
  local.SetOnlyLocalConnection();
  // h is given the address of local, so local has to be declared first and outlive it.
  QZ::HypervisorImpl h(context_, &local);
  int port = -1;
  ASSERT_EQ(h.Start(port), 0);
  // Returns 0 because the message could be sent. That the group has no member is found out later,
  // when the message is handled, so the error has to be awaited.
  EXPECT_EQ(h.AddProvisioning(s, "g"), 0);
  // No hypervisor of group "g" is linked to this one.
  EXPECT_TRUE(QZTest::eventually([&] { return errors_.Has("No hypervisors belonging to group g were found"); }));
  // Stopped while the settings and the context it uses still exist.
  h.Stop(QZ::StopOptions());
}

}  // namespace

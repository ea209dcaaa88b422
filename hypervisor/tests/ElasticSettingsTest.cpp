// The two elastic-scalability sections and the older "autoScalingPools" list
// of a hypervisor settings file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/SettingsFixture.h"

namespace {

using QZ::HypervisorSettingsImpl;

// Fixture that writes settings text to a real file, loads it through LoadFromFile and captures
// what gets published on the context, so a test can check the parsed values and the error lines of
// the same load.
class ElasticSettingsTest : public ::testing::Test {
 protected:
  // errors_ is built from context_, and members are initialized in declaration order, so context_
  // has to stay declared above errors_.
  ElasticSettingsTest() : errors_(context_) {}
  // The returned reference is reached through handle_, which the next Load replaces, so use it
  // only until then. A load result other than expected fails the test without stopping it and
  // prints the settings text.
  HypervisorSettingsImpl& Load(const std::string& content, bool expected = true) {
    // A fresh handle keeps values of an earlier file out of this load. The published lines are not
    // reset here: a test that loads more than once calls errors_.Clear() itself before it compares
    // lines.
    handle_ = QZ::HypervisorSettings();
    HypervisorSettingsImpl& s = *QZ::getImpl(handle_);
    EXPECT_EQ(s.LoadFromFile(folder_.Write("settings.json", content), &context_), expected) << content;
    return s;
  }
  // The details of the published lines, after the path.
  std::vector<std::string> Details() {
    std::vector<std::string> details;
    // The text "json. " ends the path of settings.json in a published line and is 6 characters
    // long, hence the + 6. Each line is expected to contain it.
    for (const std::string& line : errors_.Lines()) details.push_back(line.substr(line.find("json. ") + 6));
    return details;
  }

  QZ::NoHypervisorContextImpl context_;
  QZTest::PublishedErrors errors_;
  QZTest::TempFolder folder_;
  QZ::HypervisorSettings handle_;
};

TEST_F(ElasticSettingsTest, BothSectionsFillTheirArrangement) {
  const std::string file = R"({"hypervisorSettingsVersion":2,"group":"g",
    "elasticScalability":{"pool":"p","function":"f","ZULInstallPath":"/opt/z","ClassPath":"cp","VRBproperties":"vp",
      "logbackConf":"lb","version":4.9,"functionVersion":7,"updateInSeconds":0.5,"maxNumberOfScaleOutInParallel":3},
    "elasticScalabilityFrom0":{"version":2,"updateInSeconds":12,"rollingUpgrade":{"vmToProcessInParallel":2},
      "groups":[{"group":"gpu","pools":["render","encode"]},{"group":"cpu","pools":["batch"]},
                {"group":"idle","pools":[]}]}})";
  HypervisorSettingsImpl& s = Load(file);
  EXPECT_TRUE(s.IsValid());
  EXPECT_TRUE(errors_.Lines().empty());
  EXPECT_EQ(s.GetRawFile().ToString(), file);  // a version-2 file is its own text

  ASSERT_TRUE(s.UseElasticScalability());
  // The fractional version 4.9 from the file is cut to 4, not rounded to 5.
  EXPECT_EQ(s.elasticScalability.ToString(), "4 p f 7 /opt/z");
  EXPECT_EQ(s.elasticScalability.GetClassPath(), "cp");
  EXPECT_EQ(s.elasticScalability.GetProperties(), "vp");
  EXPECT_EQ(s.elasticScalability.GetLogbackConf(), "lb");
  EXPECT_EQ(s.elasticScalability.GetMaxNumberOfScaleOutInParallel(), 3);
  // The file's 0.5 leaves the value at 30.0, the same value the setter test sees for an interval
  // it does not use.
  EXPECT_EQ(s.GetElasticScalabilityUpdateInSeconds(), 30.0);  // below one second: ignored

  ASSERT_TRUE(s.UseElasticScalabilityFrom0());
  EXPECT_EQ(s.elasticScalabilityFrom0.ToString(), "2 -startFrom0");
  EXPECT_EQ(s.GetElasticScalabilityFrom0UpdateInSeconds(), 12.0);
  EXPECT_EQ(s.GetRollingUpgradeVmToProcessInParallel(), 2);
  // Groups keep the order of the file, and "idle" is listed even though it has no pool.
  EXPECT_EQ(s.GetElasticScalabilityGroups(), (std::vector<std::string>{"gpu", "cpu", "idle"}));
  EXPECT_EQ(s.GetElasticScalabilityGroupFromPool("encode"), "gpu");
  EXPECT_EQ(s.GetElasticScalabilityGroupFromPool("batch"), "cpu");
  // A pool that belongs to no group gives an empty string, not an error.
  EXPECT_EQ(s.GetElasticScalabilityGroupFromPool("other"), "");

  // The groups as a setter records them: by group, then pool, in name order.
  JSON::JOStream written;
  s.elasticScalabilityFrom0.WriteGroupFromPool(written);
  // This text is built from the pool-to-group pairs, so "idle", which has no pair, drops out, and
  // "encode" comes before "render" although the file has them the other way round.
  EXPECT_EQ(written.ToString(),
            R"({"groups":[{"group":"cpu","pools":["batch"]},{"group":"gpu","pools":["encode","render"]}]})");
}

TEST_F(ElasticSettingsTest, WithoutPoolsNeitherArrangementIsInUse) {
  // One section has a version but no pool, the other a group with an empty pool list. Both are
  // accepted as valid and merely stay unused.
  HypervisorSettingsImpl& s = Load(R"({"hypervisorSettingsVersion":2,"elasticScalability":{"version":1},
    "elasticScalabilityFrom0":{"groups":[{"group":"g","pools":[]}]}})");
  EXPECT_TRUE(s.IsValid());
  EXPECT_FALSE(s.UseElasticScalability());
  EXPECT_FALSE(s.UseElasticScalabilityFrom0());
}

TEST_F(ElasticSettingsTest, RefusedSectionsSayWhy) {
  // sections is the text placed after the version key of a version-2 file; details are all the
  // lines expected for it, in the order they are published.
  struct Case {
    const char* sections;
    std::vector<std::string> details;
  };
  // An error inside a nested value is reported first, then the outer key that held it: "pace"
  // gives its own line and then one for "rollingUpgrade". A key with a value of the wrong type,
  // such as the string "4" for version, is also reported as unknown.
  const Case cases[] = {
      {R"("elasticScalabilityFrom0":{"pool":"p"})", {"Unknown key: pool"}},
      {R"("elasticScalability":{"groups":[{"group":"g"}]})", {"Unknown key: groups"}},
      {R"("elasticScalability":{"rollingUpgrade":{}})", {"Unknown key: rollingUpgrade"}},
      {R"("elasticScalability":{"version":"4"})", {"Unknown key: version"}},
      {R"("elasticScalabilityFrom0":{"functionVersion":1})", {"Unknown key: functionVersion"}},
      {R"("elasticScalabilityFrom0":{"rollingUpgrade":{"vmToProcessInParallel":2,"pace":1}})",
       {"Unknown key: pace", "Unknown key: rollingUpgrade"}},
      {R"("elasticScalabilityFrom0":{"groups":[{"group":"a","pools":["x"]},{"group":"b","pools":["y","x"]}]})",
       {"elasticScalabilityFrom0 duplicated pool inside groups: x", "Unknown key: groups"}},
      {R"("elasticScalabilityFrom0":{"groups":[{"group":"a","pools":[""]}]})",
       {"elasticScalabilityFrom0 empty pool inside groups", "Unknown key: groups"}},
      {R"("elasticScalabilityFrom0":{"groups":[{"pools":["x"]}]})",
       {"The key group must be set and not empty", "Unknown key: groups"}},
      // Its service is found by the group: without one, never.
      {R"("elasticScalability":{"pool":"p","version":4})",
       {"The elasticScalability section needs the key group: its service is found by the hypervisor's group"}},
      {R"("elasticScalability":[])",
       {"Incorrect key type: elasticScalability (elasticScalability must be an object, found an array)"}},
  };
  for (const Case& c : cases) {
    // The comparison below is exact, so lines left by the previous case would make this one fail.
    errors_.Clear();
    HypervisorSettingsImpl& s = Load(std::string(R"({"hypervisorSettingsVersion":2,)") + c.sections + "}", false);
    EXPECT_FALSE(s.IsValid()) << c.sections;
    EXPECT_EQ(Details(), c.details) << c.sections;
  }
  // The second line of a refused inner key shows the version it left.
  errors_.Clear();
  Load(R"({"hypervisorSettingsVersion":2,"elasticScalabilityFrom0":{"rollingUpgrade":{"x":1}}})", false);
  ASSERT_EQ(errors_.Lines().size(), 2u);
  // rfind(text, 0) looks only at position 0, so a result of 0 means the line starts with the text.
  // The version reads 2 in the first line and -1 in the second, once the inner key has been
  // refused.
  EXPECT_EQ(errors_.Lines()[0].rfind("Invalid HypervisorSettings (hypervisorSettingsVersion=2)", 0), 0u);
  EXPECT_EQ(errors_.Lines()[1].rfind("Invalid HypervisorSettings (hypervisorSettingsVersion=-1)", 0), 0u);
  // A service found as the one node of its pool needs no group.
  errors_.Clear();
  EXPECT_TRUE(Load(R"({"hypervisorSettingsVersion":2,"deploymentInfos":{"vmInstanceNumber":0},
    "elasticScalability":{"pool":"p"}})").IsValid());
  EXPECT_TRUE(errors_.Lines().empty());
  // Version 1 has no elastic-scalability section.
  errors_.Clear();
  Load(R"({"hypervisorSettingsVersion":1,"elasticScalability":{}})", false);
  ASSERT_EQ(Details().size(), 1u);
  EXPECT_EQ(Details()[0].rfind("Invalid key for this version: elasticScalability", 0), 0u);
}

TEST_F(ElasticSettingsTest, SettersRecordUnderTheirSection) {
  HypervisorSettingsImpl& s = Load(R"({"hypervisorSettingsVersion":2})");
  s.SetElasticScalabilityPool("p");
  // The last argument picks the section: false writes to elasticScalability, true to
  // elasticScalabilityFrom0. So 5 and 6 land in different sections and neither replaces the other.
  s.SetElasticScalabilityVersion(5, false);
  s.SetElasticScalabilityVersion(6, true);
  s.SetElasticScalabilityUpdateInSeconds(0.25, true);
  s.SetElasticScalabilityClassPath("cp", true);
  JSON::JIStream text;
  ASSERT_TRUE(text.Parse(s.GetRawFile(), true));
  EXPECT_EQ(text.ReadObject("elasticScalability").ReadStringView("pool").ToString(), "p");
  EXPECT_EQ(text.ReadObject("elasticScalability").ReadInteger("version"), 5);
  EXPECT_EQ(text.ReadObject("elasticScalabilityFrom0").ReadDouble("updateInSeconds"), 0.25);  // recorded...
  EXPECT_EQ(s.GetElasticScalabilityFrom0UpdateInSeconds(), 30.0);                            // ...not used
  EXPECT_EQ(s.GetElasticScalabilityFrom0Version(), 6);

  // The groups replace the whole recorded from-zero section.
  s.SetElasticScalabilityGroups({"g"}, {{"a", "g"}});
  ASSERT_TRUE(text.Parse(s.GetRawFile(), true));
  // The ClassPath set earlier through the from-zero setter has to be gone, which shows that the
  // section was replaced and not merged.
  EXPECT_EQ(text.ReadRawObject("elasticScalabilityFrom0").ToString().find("ClassPath"), std::string::npos);
  EXPECT_EQ(text.ReadObject("elasticScalabilityFrom0").ReadObjects("groups").size(), 1u);
  EXPECT_TRUE(s.UseElasticScalabilityFrom0());
}

TEST_F(ElasticSettingsTest, OldPoolListsMakeLocalPools) {
  // Version 0: the launcher keys stand in the element; one string names the pool.
  HypervisorSettingsImpl& v0 = Load(R"({"autoScalingPools":[{"poolName":"old",
    "launcherExecutable":"/bin/old <QZ_POOL>","maxNumberOfNodesForThisHypervisor":3,"criterion":{"strategy":{"type":"cloud"}}}]})");
  // These settings are valid although a line was published for an unknown key, so validity and an
  // empty error list are separate checks.
  EXPECT_TRUE(v0.IsValid()) << errors_.Lines().front();
  ASSERT_TRUE(v0.HasAutoScalingFor("old"));
  EXPECT_EQ(v0.GetPoolResource("old")->GetMaxNumberOfNodes(), 3);
  // The element gives no minimum, so it is 0.
  EXPECT_EQ(v0.GetPoolResource("old")->GetMinNumberOfNodes(), 0);
  // The launcher keys are not pool keys: the first one is reported, the pool stays.
  EXPECT_EQ(Details(), std::vector<std::string>{"Unknown key: launcherExecutable"});

  // Version 1: the launcher in "execute"; several names; the same pool twice
  // keeps the first resource and both definitions in the text.
  errors_.Clear();
  HypervisorSettingsImpl& v1 = Load(R"({"hypervisorSettingsVersion":1,"autoScalingPools":[
    {"poolName":["a","b"],"execute":{"launcherExecutable":"/bin/a"},"criterion":{"strategy":{"type":"cloud"}}},
    {"poolName":["a"],"execute":{"launcherExecutable":"/bin/a2"},"maxNumberOfNodesForThisHypervisor":7,
     "criterion":{"strategy":{"type":"cloud"}}},
    {"execute":{"launcherExecutable":"/bin/none"},"criterion":{"strategy":{"type":"cloud"}}}]})");
  EXPECT_TRUE(v1.IsValid());
  EXPECT_TRUE(v1.HasAutoScalingFor("b"));
  EXPECT_TRUE(v1.HasAutoScalingFor(""));  // no poolName: one pool with an empty name
  // The first definition of "a" has no maximum and gets 1000; the 7 of the second definition is
  // not applied.
  EXPECT_EQ(v1.GetPoolResource("a")->GetMaxNumberOfNodes(), 1000);
  JSON::JIStream text;
  ASSERT_TRUE(text.Parse(v1.GetRawFile(), true));
  // The old list is recorded as processProvisioning pools, with one entry per definition and not
  // per name: three entries for the names a, b, a and the empty one.
  EXPECT_EQ(text.ReadObject("processProvisioning").ReadObjects("pools").size(), 3u);

  // A launcher or criterion error stops the list there.
  struct Bad {
    const char* first;
    const char* detail;
  };
  // The first entry has an execute object without a launcher. The second has no criterion at all,
  // which is reported as an unknown strategy with nothing after the colon.
  const Bad bad[] = {
      {R"({"poolName":"x","execute":{},"criterion":{"strategy":{"type":"cloud"}}})",
       "The key launcherExecutable must be set"},
      {R"({"poolName":"x","execute":{"launcherExecutable":"/bin/x"}})", "Unknown strategy: "},
  };
  for (const Bad& b : bad) {
    errors_.Clear();
    // Pool "y" follows the bad element and is complete in itself, so its absence below can only
    // come from the list having stopped.
    HypervisorSettingsImpl& s = Load(std::string(R"({"hypervisorSettingsVersion":1,"autoScalingPools":[)") + b.first +
                                         R"(,{"poolName":"y","execute":{"launcherExecutable":"/bin/y"},)"
                                         R"("criterion":{"strategy":{"type":"cloud"}}}]})",
                                     false);
    EXPECT_FALSE(s.IsValid());
    EXPECT_FALSE(s.HasAutoScalingFor("y"));
    ASSERT_EQ(Details().size(), 1u);
    // Only the start of the line is compared, since more text may follow the expected detail.
    EXPECT_EQ(Details()[0].rfind(b.detail, 0), 0u) << Details()[0];
  }
}

}  // namespace

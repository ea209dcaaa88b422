// Pool resources: counters, JSON forms, and the hypervisor's table of them
// as linked hypervisors declare and withdraw pools.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/tracing/QZTraceContext.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/provisioning/QZPoolResource.h"
#include "hypervisor/provisioning/QZProgramExecution.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/process/QZProcess.h"

namespace {

using QZ::AutoScalingCriterion;
using QZ::AutoScalingStrategy;
using QZ::ExecuteAutoScalingOptions;
using QZ::PoolResource;

// A parse that fails is recorded as an expectation that prints the text, and the object is still
// returned, so the calling test goes on with whatever Parse left in it.
JSON::JIStream parse(const std::string& text) {
  JSON::JIStream object;
  EXPECT_TRUE(object.Parse(QZ::StringView(text), false)) << text;
  return object;
}

// The plain pool the tests start from: launcher "app", one connection per node, 600 seconds, and
// no memory figures, minimums or flags. Only the node limit and noWebSocket can be varied.
// Changing a value here changes the exact JSON expected for pool() below.
PoolResource pool(std::int32_t maxNodes = PoolResource::kNoNodeLimit, bool noWebSocket = false) {
  return PoolResource(ExecuteAutoScalingOptions("app", QZ::ExecutePolicy::hideWindow),
                      AutoScalingCriterion::ByConnection(1, 600.0, AutoScalingStrategy(), -1), 0, 0, 0, maxNodes,
                      false, false, false, false, false, false, noWebSocket, false, 0, 0);
}

TEST(PoolResourceTest, NodeCountStaysWithinItsBounds) {
  PoolResource p = pool();
  // Taking a node away at zero leaves the count at zero, so one end too many can't turn it
  // negative.
  p.DecrementNumberOfNodes();
  EXPECT_EQ(p.GetNumberOfNodes(), 0);
  // Even with kNoNodeLimit a pool is full at 1000 nodes: 999 increments still leave room, the next
  // one fills it.
  for (int i = 0; i < 999; ++i) p.IncrementNumberOfNodes();
  EXPECT_FALSE(p.HasMaxNumberOfNodes());
  p.IncrementNumberOfNodes();
  EXPECT_TRUE(p.HasMaxNumberOfNodes());
  p.ResetNumberOfNodes();
  EXPECT_EQ(p.GetNumberOfNodes(), 0);
  EXPECT_TRUE(pool(0).HasMaxNumberOfNodes());  // a pool only others provide
}

TEST(PoolResourceTest, CopiesShareTheBoxButNotTheProviders) {
  PoolResource p = pool();
  std::string error;
  // The box is set before the copy is made, so that the pointer comparison below is about one box
  // held by both.
  p.UseBoxing("box", nullptr, 0, error);
  const QZ::Client linked(QZ::ClientId::From(1, -2), nullptr);
  p.AddHypervisor(linked);
  // The same client is added twice, yet a single RemoveHypervisor empties the copy: a provider is
  // held once however often it is added.
  p.AddHypervisor(linked);
  PoolResource copy = p;
  copy.RemoveHypervisor(linked);
  EXPECT_TRUE(p.HasThisHypervisor(linked));
  EXPECT_FALSE(copy.HasHypervisors());
  EXPECT_EQ(copy.GetBox(), p.GetBox());
  EXPECT_TRUE(copy.CheckDispatch());
}

TEST(PoolResourceTest, JsonFormsWriteOnlyWhatDiffersFromDefaults) {
  JSON::JOStream plain;
  // hideWindow is left out as the default, while showWindow is written as "policy" further down.
  // The reduced time-out was given as -1 and is written as 600, the value of the time-out itself.
  pool().FullSerialize(plain);
  EXPECT_EQ(plain.ToString(), R"({"launcher":{"executable":"app"},"reducedTimeoutInSeconds":600,"timeoutInSeconds":600})");

  // The flags, limits and criterion numbers all differ from those of pool(), so each of their keys
  // has to appear. The whole text is compared, with its keys in alphabetical order.
  const PoolResource full(ExecuteAutoScalingOptions("app", QZ::ExecutePolicy::showWindow),
                          AutoScalingCriterion::ByConnection(4, 60.0, AutoScalingStrategy(), 30.0), 512, 256, 1, 5,
                          true, true, true, true, true, true, true, true, 2048, 2);
  JSON::JOStream all;
  full.FullSerialize(all);
  EXPECT_EQ(all.ToString(),
            R"({"estimatedGPUMemoryInMB":256,"estimatedMemoryInMB":512,"forceKill":true,)"
            R"("hardMemoryLimitInMBForPool":2048,"ignoreOverload":true,"launcher":{"executable":"app",)"
            R"("policy":"showWindow"},"limitConnectionToFirstCASUser":true,"limitConnectionToFirstTenant":true,)"
            R"("maxNumConnectionsPerNode":4,"maxNumberOfNodesForThisHypervisor":5,)"
            R"("minNumberOfAvailableNodesForThisHypervisor":2,"minNumberOfNodesForThisHypervisor":1,)"
            R"("noProcessCreationForWebSocket":true,"noWebSocket":true,"reducedTimeoutInSeconds":30,)"
            R"("timeoutInSeconds":60,"usage":true})");

  JSON::JOStream declared;
  // This shorter form is the one for other hypervisors. It carries the criterion with its
  // strategy, which FullSerialize leaves out here, and three flags, but no launcher, memory
  // figures or node limits.
  full.Serialize(declared);
  EXPECT_EQ(declared.ToString(),
            R"({"criterion":{"maxNumConnectionsPerNode":4,"reducedTimeoutInSeconds":30,)"
            R"("strategy":{"type":"linearDistribution"},"timeoutInSeconds":60},"noProcessCreationForWebSocket":true,)"
            R"("noWebSocket":true,"usage":true})");
  // Its own declaration is compatible with it, whatever "usage" says.
  JSON::JIStream back = parse(declared.ToString());
  EXPECT_TRUE(full.IsCompatible(back));
  // pool() has "usage" off and the declaration has it on, and they still match. The time-outs and
  // the connection count are missing here and don't stand in the way either.
  EXPECT_TRUE(pool().IsCompatible(parse(R"({"criterion":{"strategy":{"type":"linearDistribution"}},"usage":true})")));
  // noWebSocket has to agree: it is false in pool() and true in this declaration.
  EXPECT_FALSE(pool().IsCompatible(
      parse(R"({"criterion":{"strategy":{"type":"linearDistribution"}},"noWebSocket":true})")));
  EXPECT_FALSE(pool().IsCompatible(parse(R"({"criterion":{"strategy":{"type":"cloud"}}})")));
}

// A hypervisor with one pool of its own, and two clients that play linked hypervisors. Members are
// destroyed in reverse order, so hypervisor_ goes before the context_ it was built on; keep that
// order of declaration.
class PoolTableTest : public ::testing::Test {
 protected:
  PoolTableTest() : errors_(context_) {}
  QZ::HypervisorInterpreter& Make() {
    QZ::HypervisorSettings settings;
    QZ::HypervisorSettingsImpl& s = *QZ::getImpl(settings);
    EXPECT_TRUE(s.LoadFromFile(
        folder_.Write("s.json", R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true}})"),
        &context_));
    // The pool must be in the settings before the hypervisor is built from them: that makes
    // "local" this hypervisor's own entry, with the internal client as its provider, and not a
    // declared one.
    s.pools.emplace("local", pool());
    hypervisor_ = std::make_unique<QZ::HypervisorImpl>(context_, &s);
    return *hypervisor_->GetInterpreter();
  }
  static std::vector<JSON::JIStream> Declarations(const std::string& array) {
    return JSON::JIStream::ParseJSONArray(QZ::StringView(array));
  }

  QZ::NoHypervisorContextImpl context_;
  QZTest::PublishedErrors errors_;
  QZTest::TempFolder folder_;
  std::unique_ptr<QZ::HypervisorImpl> hypervisor_;
  // The two clients differ only in the first number of their ids, which is enough for the table to
  // keep them as separate providers.
  QZ::Client first_{QZ::ClientId::From(1, -2), nullptr};
  QZ::Client second_{QZ::ClientId::From(2, -2), nullptr};
};

TEST_F(PoolTableTest, DeclaredPoolsLiveWhileAProviderRemains) {
  QZ::HypervisorInterpreter& h = Make();
  ASSERT_NE(h.GetPoolResource("local"), nullptr);
  EXPECT_TRUE(h.GetPoolResource("local")->HasThisHypervisor(h.GetInternalClient()));

  const auto declarations = Declarations(
      R"([{"poolName":"local","criterion":{"strategy":{"type":"linearDistribution"}}},)"
      R"({"poolName":"far","criterion":{"strategy":{"type":"cloud"},"timeoutInSeconds":9},"noWebSocket":true,)"
      R"("usage":true}])");
  // "local" passes because its strategy agrees with the table's, "far" because the table doesn't
  // know it yet.
  EXPECT_TRUE(h.CheckSettings(declarations));
  h.DeclareUnknownPoolResources(declarations, first_);
  // "far" exists by now, so the second declaration only adds a provider. Its empty criterion
  // doesn't replace the first one's: the time-out of 9 and the cloud strategy are still there
  // below.
  h.DeclareUnknownPoolResources(Declarations(R"([{"poolName":"far","criterion":{}}])"), second_);

  // The local entry only gains a provider; the declared one starts nothing here.
  const PoolResource* local = h.GetPoolResource("local");
  EXPECT_TRUE(local->HasThisHypervisor(first_));
  EXPECT_EQ(local->GetLauncher().GetExecutable(), "app");
  const PoolResource* far = h.GetPoolResource("far");
  ASSERT_NE(far, nullptr);
  // Full without a single node started, as pool(0) is in the counter test.
  EXPECT_TRUE(far->HasMaxNumberOfNodes());
  EXPECT_TRUE(far->NoWebSocket());
  EXPECT_EQ(far->GetTimeoutInSeconds(), 9.0);
  EXPECT_EQ(far->GetStrategy().GetStrategy(), QZ::CriterionStrategy::cloud);
  EXPECT_TRUE(h.GetSettings().HasUsageFor("far"));

  // second_ still provides "far" after this, so the entry stays. CleanPoolResources then withdraws
  // second_ from its pools without naming them, and with the last provider gone the entry goes
  // too.
  h.RemovePoolResource("far", first_);
  EXPECT_NE(h.GetPoolResource("far"), nullptr);
  h.CleanPoolResources(second_);
  EXPECT_EQ(h.GetPoolResource("far"), nullptr);
  h.CleanPoolResources(first_);
  ASSERT_NE(h.GetPoolResource("local"), nullptr);  // this hypervisor still provides it
  // The usage mark outlives the pool it came with.
  EXPECT_TRUE(h.GetSettings().HasUsageFor("far"));

  // One clash fails the whole list. The next check shows that "unknown" alone passes, so the cause
  // is "local", declared as cloud against its linearDistribution.
  EXPECT_FALSE(h.CheckSettings(
      Declarations(R"([{"poolName":"unknown"},{"poolName":"local","criterion":{"strategy":{"type":"cloud"}}}])")));
  EXPECT_TRUE(h.CheckSettings(Declarations(R"([{"poolName":"unknown"}])")));
}

// Relies on there being no program called "app" on the PATH of the machine; with one, the start
// would work and the expected error would not come.
TEST_F(PoolTableTest, StartingANodeGoesThroughProgramExecution) {
  QZ::HypervisorInterpreter& h = Make();
  QZ::ProcessInfo info = QZ::ProcessInfo::none();
  const int rc = h.GetPoolResource("local")->Execute(h.GetExecution(), "local", "", "", "", "", "127.0.0.1:1", QZ::Criterion(), 7,
                                                      info, QZ::TraceContext());
  // The failure shows as a negative result, and info keeps the value it came with.
  EXPECT_LT(rc, 0);
  EXPECT_EQ(info, QZ::ProcessInfo::none());
  EXPECT_TRUE(errors_.Has("The hypervisor can't execute 'app"));
}

}  // namespace

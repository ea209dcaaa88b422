// The hypervisor's own load: machine or simulated figures, memory reserved
// by vertices, pool fill and waiting requests, and the "load?" answer.
#include <gtest/gtest.h>

#include <string>

#include "foundation/json/QZJIStream.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/channels/QZChannel.h"

namespace {

using QZ::GraphNode;

class HypervisorLoadTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  // Pool P: 0 to 10 nodes; pool D: the default maximum; pool F: fixed size.
  QZ::HypervisorInterpreter& MakeWithPools() {
    Make(R"("processProvisioning":{"strategy":"linearDistribution","pools":[)"
         R"({"names":["P"],"launcher":{"executable":"app"},"maxNumberOfNodesForThisHypervisor":10},)"
         R"({"names":["D"],"launcher":{"executable":"app"}},)"
         R"({"names":["F"],"launcher":{"executable":"app"},"minNumberOfNodesForThisHypervisor":2,)"
         R"("maxNumberOfNodesForThisHypervisor":2}]})");
    auto* options = new QZ::ContextOptions;  // the context takes it
    options->getLoad = [] { return 0.75; };
    options->getRam = [](std::uint32_t& freeMB, std::uint32_t& totalMB) {
      freeMB = 900;
      totalMB = 1000;
    };
    context_.SetOptions(options);
    return Interpreter();
  }
  // A vertex of the interpreter's graph with count waiting requests for pool.
  void Requester(int id, const std::string& pool, int count) {
    const QZ::Client client = MakeClient(id);
    JSON::JIStream m;
    m.Parse(R"({"pool":"R","hostname":"h"})", false);
    Interpreter().AddGraphNode(
        client, new GraphNode(Engine(), client, m, context_, Settings(), QZ::Criterion(), QZ::ProcessInfo()));
    for (int i = 0; i < count; ++i) {
      const QZ::Criterion c;
      Interpreter().GetNode(client)->NeedANodeId(pool, c, nullptr);
      Interpreter().GetNode(client)->QueueCriterion(pool, c);
    }
  }
};

TEST_F(HypervisorLoadTest, PoolsFillAndWaitingRequestsMakeTheNodesLoad) {
  QZ::HypervisorInterpreter& h = MakeWithPools();
  for (int i = 0; i < 4; ++i) h.GetPoolResource("P")->IncrementNumberOfNodes();
  h.GetPoolResource("F")->IncrementNumberOfNodes();
  Requester(1, "P", 2);
  Requester(2, "D", 3);  // default maximum and no node yet: no ratio
  Requester(3, "F", 1);  // a fixed-size pool has no ratio

  const QZ::LoadInfo load = h.ComputeLoad();
  EXPECT_DOUBLE_EQ(load.cpuLoad, 0.75);
  EXPECT_EQ(load.availableMemory, 900u);
  EXPECT_EQ(load.totalMemory, 1000u);
  EXPECT_DOUBLE_EQ(load.hypervisorLoad, 0.375);  // CPU half way through the second level
  EXPECT_DOUBLE_EQ(load.nodesLoadPerPool.at("P"), 0.6);
  EXPECT_DOUBLE_EQ(load.nodesLoadPerPool.at("D"), 0.0);
  EXPECT_EQ(load.nodesLoadPerPool.count("F"), 0u);
  EXPECT_DOUBLE_EQ(load.nodesLoad, 0.6);
  EXPECT_TRUE(load.hasNodes);
  EXPECT_EQ(h.GetPendingConnectionsPerPool().at("D"), 3);

  // With a node, the default maximum counts the pool's nodes instead.
  h.GetPoolResource("D")->IncrementNumberOfNodes();
  const QZ::LoadInfo more = h.ComputeLoad();
  EXPECT_DOUBLE_EQ(more.nodesLoadPerPool.at("D"), 3.0 + 1.0 / 1000);
  EXPECT_DOUBLE_EQ(more.nodesLoad, 3.0 + 0.4);
}

TEST_F(HypervisorLoadTest, LoadQuestionStoresAndAnswersTheOwnEntry) {
  QZ::HypervisorInterpreter& h = MakeWithPools();
  QZTest::RecordingIPC* ipc = new QZTest::RecordingIPC(false, false);
  const QZ::Client from(QZ::ClientId::From(0, 7), ipc);
  QZ::Channel none;
  h.OnText(0, from, QZ::StringView(std::string(R"({"_":"load?"})")), none);
  EXPECT_DOUBLE_EQ(h.GetHypervisors().FindInfo(h.GetIdentifier()).load.cpuLoad, 0.75);
  EXPECT_EQ(h.GetHypervisors().FindInfo(h.GetIdentifier()).load.totalMemory, 1000u);
}

TEST_F(HypervisorLoadTest, SimulationFiguresReplaceTheMachinesInModeOne) {
  QZ::HypervisorInterpreter& h = MakeWithPools();
  // The simulation node hands its answers to the hypervisor's own engine.
  const auto simulLoad = [&h](const char* text) {
    QZ::Channel none;
    h.OnText(0, QZ::Client::Internal(), QZ::StringView(std::string(text)), none);
  };
  const char* answer = R"({"_":"getSimulLoad!","cpuLoad":40,"totalMemoryInMB":8192,"usedMemoryInMB":2048})";
  JSON::JIStream parsed;
  parsed.Parse(answer, false);
  h.SetSimulLoad(parsed);  // mode 0: ignored
  EXPECT_EQ(h.ComputeLoad().totalMemory, 1000u);

  Settings().SetSimulMode(1);
  QZ::LoadInfo load = h.ComputeLoad();
  EXPECT_EQ(load.totalMemory, 0u);  // before the first answer
  EXPECT_EQ(load.hypervisorLoad, 0.0);
  simulLoad(answer);
  load = h.ComputeLoad();
  EXPECT_DOUBLE_EQ(load.cpuLoad, 40);
  EXPECT_EQ(load.totalMemory, 8192u);
  EXPECT_EQ(load.availableMemory, 6144u);
  std::uint32_t available = 0, total = 0;
  h.GetRamSimul(available, total);
  EXPECT_EQ(available, 6144u);
  // More in use than there is: nothing available, not a wrapped figure.
  simulLoad(R"({"_":"getSimulLoad!","cpuLoad":1,"totalMemoryInMB":100,"usedMemoryInMB":150})");
  EXPECT_EQ(h.ComputeLoad().availableMemory, 0u);
}

}  // namespace

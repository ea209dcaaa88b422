// The JSON forms of graph nodes: the full form for linked hypervisors and
// the node objects of the "graph" answer.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/node/QZConnectionInfos.h"

namespace {

using QZ::GraphNode;

// Builds vertices through the graph fixture, serializes them and reads the written JSON back, so
// the checks see what a receiver would parse. Make() comes first in each test, before vertices are
// added. One test sends the full form on into a distant vertex, another compares detailed and
// brief node objects through the Objects helper, and the last follows how edges, selections and
// web clients merge into one client list.
class GraphSerializeTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  // The node objects and store names of the vertices, as the "graph" answer lists them.
  std::vector<JSON::JIStream> Objects(std::vector<GraphNode*> vertices, bool full, bool hideInternal,
                                      std::vector<std::string>* stores = nullptr) {
    std::vector<JSON::JOStream> nodes;
    std::vector<std::string> names;
    // A vertex may add a store name and no node object, so an index in the result follows the
    // order of the written nodes, not the position in vertices.
    for (GraphNode* v : vertices) v->Serialize(Interpreter(), nodes, names, full, hideInternal);
    if (stores) *stores = names;
    std::vector<JSON::JIStream> parsed;
    for (const JSON::JOStream& n : nodes) parsed.emplace_back(n);
    return parsed;
  }
};

TEST_F(GraphSerializeTest, FullFormCarriesIdentityAndPidMarker) {
  Make();
  GraphNode& v = Local(7, R"({"pool":"P","identifier":"i","hostname":"h","user":"u","podId":"pod","pid":4321,)"
                          R"("tenant":"acme-9","java":true,"uuid":"cdddddddddddddddddddddddd"})");
  // The granted user is the one written as "casuser"; the "user" of the message, "u", does not
  // appear there.
  v.GetClient()->Grant(new QZ::ConnectionInfos("acme-9", "frank", "", ""));
  JSON::JOStream out;
  v.FullSerialize(out);
  const JSON::JIStream full(out);
  EXPECT_EQ(full.ReadStringView("uuid").ToString(), "cdddddddddddddddddddddddd");
  EXPECT_EQ(full.ReadStringView("identifier").ToString(), "i");
  EXPECT_EQ(full.ReadInteger("pid"), -1);  // only whether there is a process
  EXPECT_EQ(full.ReadStringView("podId").ToString(), "pod");
  EXPECT_EQ(full.ReadStringView("casuser").ToString(), "frank");
  EXPECT_EQ(full.ReadInteger("id"), 7);
  EXPECT_TRUE(full.ReadBoolean("java"));
  // The message had no "web", and the key is left out rather than written as false.
  EXPECT_FALSE(full.Exist("web"));
  // Both the message and the grant say "acme-9"; the tenant id read back is upper case and without
  // the "-9".
  EXPECT_EQ(v.GetConnectionInfos()->TenantId(), "ACME");

  // A linked hypervisor reads it back into a distant vertex.
  JSON::JOStream withDistant(full);
  withDistant.Add("distantId", 2);
  GraphNode& d = Distant(8, withDistant.ToString());
  EXPECT_EQ(d.GetUid(), v.GetUid());
  // The -1 marker survives the trip: the distant vertex never learns the real pid 4321.
  EXPECT_EQ(d.GetPid(), -1);
  EXPECT_EQ(d.GetIdentifier(), "i");
  EXPECT_TRUE(d.IsDistant());
}

TEST_F(GraphSerializeTest, NodeObjectsOfTheGraphAnswer) {
  Make();
  // Has process information but no "pid" in its message, which makes it pre-declared and leaves it
  // without a "start".
  GraphNode& launched =
      Local(1, R"({"pool":"P","hostname":"h","uuid":"c1aaaaaaaaaaaaaaaaaaaaaaa"})", QZ::ProcessInfo(99999));
  GraphNode& running = Local(2, R"({"pool":"P","hostname":"h","revision":3,"pid":12})");
  GraphNode& store = Local(3, R"({"pool":"qz.store.accounts","hostname":"h","pid":13})");
  running.SocketListening(5001, true);
  // The first value is zero and is not written; the second, 512, comes out as the GPU override.
  running.SetEstimatedMemory({0, 512});

  std::vector<std::string> stores;
  const auto hidden = Objects({&launched, &running, &store}, true, true, &stores);
  ASSERT_EQ(hidden.size(), 2u);  // the store node is internal
  // The name is collected even though the node itself is hidden, and without its "qz.store."
  // prefix.
  EXPECT_EQ(stores, std::vector<std::string>{"accounts"});
  EXPECT_TRUE(hidden[0].ReadBoolean("preDeclared"));
  EXPECT_FALSE(hidden[0].Exist("start"));
  EXPECT_FALSE(hidden[1].Exist("preDeclared"));
  EXPECT_TRUE(hidden[1].Exist("start"));
  EXPECT_EQ(hidden[1].ReadInteger("revision"), 3);
  EXPECT_EQ(hidden[1].ReadInteger("port"), 5001);
  EXPECT_TRUE(hidden[1].ReadBoolean("socketSsl"));
  EXPECT_EQ(hidden[1].ReadUint32("estimatedGPUMemoryOverride"), 512u);
  EXPECT_FALSE(hidden[1].Exist("estimatedMemoryOverride"));
  EXPECT_TRUE(hidden[1].ReadBoolean("local"));
  EXPECT_FALSE(hidden[1].Exist("timeout"));  // no pool resource, no idle time-out

  // Without full detail only the identity is written; with debugging the
  // internal node shows too.
  const auto brief = Objects({&running, &store}, false, false);
  ASSERT_EQ(brief.size(), 2u);
  EXPECT_FALSE(brief[0].Exist("start"));
  EXPECT_FALSE(brief[0].Exist("clients"));
  EXPECT_EQ(brief[1].ReadStringView("pool").ToString(), "qz.store.accounts");
}

TEST_F(GraphSerializeTest, ClientsListEachRequesterOnce) {
  QZ::HypervisorInterpreter& h = Make();
  JSON::JIStream m;
  // The three visible vertices share this message, so only their clients tell them apart.
  m.Parse(R"({"pool":"P","hostname":"h","user":"u","pid":20})", false);
  const QZ::Client nodeClient = MakeClient(1), edgeClient = MakeClient(2), selectClient = MakeClient(3),
                   hiddenClient = MakeClient(4);
  auto* node = new GraphNode(Engine(), nodeClient, m, context_, Settings(), QZ::Criterion(), QZ::ProcessInfo());
  auto* edge = new GraphNode(Engine(), edgeClient, m, context_, Settings(), QZ::Criterion(), QZ::ProcessInfo());
  auto* select = new GraphNode(Engine(), selectClient, m, context_, Settings(), QZ::Criterion(), QZ::ProcessInfo());
  JSON::JIStream internal;
  internal.Parse(R"({"pool":"qz.local.x","pid":21})", false);
  auto* hidden =
      new GraphNode(Engine(), hiddenClient, internal, context_, Settings(), QZ::Criterion(), QZ::ProcessInfo());
  // The first element names std::pair so that the type of the list can be deduced; the bare braces
  // after it convert to that type.
  for (auto [c, v] : {std::pair{nodeClient, node}, {edgeClient, edge}, {selectClient, select}, {hiddenClient, hidden}})
    h.AddGraphNode(c, v);

  // The edge vertex never reports a listening socket, so this request stays pending in the list
  // below.
  node->GetAdjacencies().Send(Settings(), *node, *edge, QZ::ConnectionSocket, "e");
  node->IncrementSelects(edgeClient->Get());    // also an edge: listed once
  node->IncrementSelects(selectClient->Get());  // only a selection: listed without type
  node->IncrementSelects(hiddenClient->Get());
  GraphNode& browser = Local(9, R"({"pool":"B","hostname":"b","web":true})");
  // The browser is both a selection and a web client; it must still give a single entry, typed as
  // a web socket.
  node->IncrementSelects(browser.GetClient()->Get());
  node->WebClientAdded(browser);

  JSON::JOStream out;
  node->ClientGraph(h, out, true);
  const std::vector<JSON::JIStream> clients =
      JSON::JIStream::ParseJSONArray(JSON::JIStream(out).ReadRawObject("clients"));
  // Four requesters were recorded, with ids 2, 3, 4 and 9; the internal one, 4, is left out. The
  // size is asserted because the checks below index up to 2.
  ASSERT_EQ(clients.size(), 3u);
  EXPECT_EQ(clients[0].ReadStringView("type").ToString(), "socket");
  EXPECT_TRUE(clients[0].ReadBoolean("pending"));  // asked, not listening yet
  EXPECT_EQ(clients[0].ReadInteger("id"), 2);
  EXPECT_FALSE(clients[1].Exist("type"));
  EXPECT_EQ(clients[1].ReadInteger("id"), 3);
  EXPECT_EQ(clients[2].ReadStringView("type").ToString(), "web socket");
  EXPECT_TRUE(clients[2].ReadBoolean("disconnected"));
  EXPECT_EQ(clients[2].ReadInteger("id"), 9);

  // The web client is listed once among the nodes: not when it is a vertex.
  std::set<std::uint64_t> seen;
  std::vector<JSON::JOStream> nodes;
  // The set carries over between calls: the first call writes the browser and records its id, so
  // the second finds it there and adds nothing.
  node->SerializeWebClients(seen, nodes);
  node->SerializeWebClients(seen, nodes);
  EXPECT_EQ(nodes.size(), 1u);
  // Seeding the set with the browser's id stands for a vertex already listed; nodes is cleared so
  // that the last check sees only what the next call adds.
  seen = {browser.GetClient()->Get()};
  nodes.clear();
  node->SerializeWebClients(seen, nodes);
  EXPECT_TRUE(nodes.empty());
}

}  // namespace

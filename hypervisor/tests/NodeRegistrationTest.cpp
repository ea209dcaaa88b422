// Registration of connecting nodes: vertices, ids, pre-declared vertices
// taken over, refusals, and the tenant of WebSocket clients.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/process/QZProcess.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZSocketConnector.h"
#include "runtime/transport/QZWebSocket.h"

namespace {

// Sends hand-written createNode messages through the interpreter's dispatch and checks what
// registration leaves behind: the return value, the client's id, the vertex in the graph and the
// published error lines. Register covers an ordinary connection, while PreDeclare sets up a vertex
// for a launched process, whose later Register names it through "index". Both helpers need the
// interpreter that Make sets up, so Make runs first. The errors_ log keeps growing within a test
// and is cleared where a check depends on which lines are new.
class NodeRegistrationTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  // The result of the dispatch: 1 when the client was refused.
  int Register(const QZ::Client& client, const std::string& fields) {
    QZ::Channel none;
    // fields is a raw JSON fragment without a leading comma. The comma is added only when
    // something follows it, so empty fields still give valid JSON.
    const std::string text = "{\"_\":\"createNode\"" + (fields.empty() ? "" : "," + fields) + "}";
    return Interpreter().OnText(0, client, QZ::StringView(text), none);
  }
  // A vertex pre-declared for a process launched for identifier; its index.
  int PreDeclare(const std::string& pool, const std::string& identifier) {
    // The number is drawn first because the declaration itself receives no index: the vertex ends
    // up under the counter's current value, which is how PreDeclared finds it again.
    const int index = Interpreter().IncrementClientCounter();
    JSON::JIStream launch;
    launch.Parse(("{\"pool\":\"" + pool + "\",\"identifier\":\"" + identifier + "\"}").c_str(), false);
    Interpreter().PreDeclareGraphNode(launch, nullptr, QZ::Criterion(), QZ::ProcessInfo(4242));
    return index;
  }
  QZ::GraphNode* PreDeclared(int index) {
    return Interpreter().GetNode(QZ::ClientId::From(0, index));
  }
};

TEST_F(NodeRegistrationTest, NodesGetIdsAndIdentifiersStayUniqueInAPool) {
  QZ::HypervisorInterpreter& h = Make();
  const QZ::Client first = MakeClient(100, false);
  ASSERT_EQ(Register(first, "\"pool\":\"p\",\"identifier\":\"x\",\"uuid\":\"u\""), 0);
  EXPECT_EQ(first->Get(), QZ::ClientId::From(0, 1));
  QZ::GraphNode* vertex = h.GetNode(first);
  ASSERT_NE(vertex, nullptr);
  EXPECT_EQ(vertex->GetPoolName(), "p");
  EXPECT_EQ(h.FindByIdentifier("p", "x"), vertex);
  EXPECT_EQ(h.FindByIdentifier("q", "x"), nullptr);
  EXPECT_EQ(h.FindByIdentifier("p", ""), nullptr);

  struct Case {
    const char* fields;
    bool refused;
    const char* published;  // empty: nothing
  };
  const Case cases[] = {
      {"\"pool\":\"p\",\"identifier\":\"x\"", true, "A node with this identifier already exists in the pool 'p': x"},
      {"\"pool\":\"q\",\"identifier\":\"x\"", false, ""},  // another pool
      {"\"pool\":\"p\"", false, ""},                       // empty identifiers never clash
      {"\"pool\":\"p\"", false, ""},
      {"\"pool\":\"\",\"identifier\":\"y\"", true, ""},
      {"\"pool\":\"p\",\"index\":57", true, ""},  // no vertex was pre-declared for it
  };
  // The first node took 1. Refused clients do not advance the count: x in q gets 2 and the two
  // nodes without identifier get 3 and 4, although a refusal came before them.
  int next = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    errors_.Clear();
    const QZ::Client client = MakeClient(200 + next, false);
    EXPECT_EQ(Register(client, c.fields), c.refused ? 1 : 0);
    EXPECT_EQ(h.GetNode(client) == nullptr, c.refused);
    EXPECT_EQ(client->IsClosed(), c.refused);
    if (!c.refused) {
      EXPECT_EQ(client->Get(), QZ::ClientId::From(0, next++));
    }
    // An empty text asks for silence, not for just any error: an empty pool name and an unknown
    // index are refused without a published line, while the identifier clash is reported.
    if (*c.published) {
      EXPECT_TRUE(errors_.Has(c.published));
    } else {
      EXPECT_TRUE(errors_.Lines().empty());
    }
  }
  EXPECT_EQ(h.GetClientCounter(), 4);

  // The elastic-scalability pools drop their duplicates silently.
  const std::string elastic = "\"pool\":\"rw_elasticscalability_eu\",\"identifier\":\"e\"";
  ASSERT_EQ(Register(MakeClient(300, false), elastic), 0);
  errors_.Clear();
  // The clash is the same as for x in pool p, and the client is still refused; only the published
  // line is missing.
  EXPECT_EQ(Register(MakeClient(301, false), elastic), 1);
  EXPECT_TRUE(errors_.Lines().empty());

  // A closed connection takes its vertex out: its identifier is free again.
  QZ::Channel none;
  h.OnText(0, first, QZ::StringView("{\"_\":\"clientClosed\"}"), none);
  EXPECT_EQ(h.FindByIdentifier("p", "x"), nullptr);
  EXPECT_EQ(Register(MakeClient(302, false), "\"pool\":\"p\",\"identifier\":\"x\""), 0);
}

TEST_F(NodeRegistrationTest, LaunchedProcessTakesOverItsPreDeclaredVertex) {
  QZ::HypervisorInterpreter& h = Make();
  Settings().SetProcessServices(true);
  const int index = PreDeclare("p", "render-1");
  QZ::GraphNode* declared = PreDeclared(index);
  ASSERT_NE(declared, nullptr);

  // The process does not know its identifier: it is told, and keeps the vertex.
  const QZ::Client node = MakeClient(100, false);
  ASSERT_EQ(Register(node, "\"pool\":\"p\",\"index\":" + std::to_string(index)), 0);
  EXPECT_EQ(node->Get(), QZ::ClientId::From(0, index));
  // The same pointer, in a graph of one vertex, shows that the declared vertex was reused and not
  // replaced by a new one with equal data.
  EXPECT_EQ(h.GetNode(node), declared);
  EXPECT_EQ(h.GetGraph().size(), 1u);
  const auto told = SentWithKey(node, "setIdentifier");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].ReadStringView("identifier").ToString(), "render-1");
  EXPECT_EQ(h.GetClientCounter(), index);  // no new number

  // Another identifier than the launch's is refused, and the vertex goes.
  const int other = PreDeclare("p", "render-2");
  const QZ::Client wrong = MakeClient(101, false);
  errors_.Clear();
  // The index does lead to the vertex of render-2; the refusal comes from comparing its identifier
  // with the one sent. Sending none, as above, is accepted.
  EXPECT_EQ(Register(wrong, "\"pool\":\"p\",\"identifier\":\"render-9\",\"index\":" + std::to_string(other)), 1);
  EXPECT_TRUE(errors_.Has("Identifier mismatch: expected 'render-2' got 'render-9'"));
  EXPECT_TRUE(wrong->IsClosed());
  EXPECT_EQ(PreDeclared(other), nullptr);
  EXPECT_EQ(h.GetGraph().size(), 1u);
}

TEST_F(NodeRegistrationTest, NamesAndGridWideIds) {
  QZ::HypervisorInterpreter& h = Make();
  EXPECT_EQ(QZ::HypervisorInterpreter::FullName("P", "", QZ::ClientId::From(0, 7)), "P (index:7)");
  EXPECT_EQ(QZ::HypervisorInterpreter::FullName("P", "x", QZ::ClientId::From(0, 7)), "P (identifier:x, index:7)");

  JSON::JOStream out;
  h.SerializeUniqueClientId(QZ::ClientId::From(0, 9), out);
  JSON::JIStream in;
  ASSERT_TRUE(in.Parse(out.ToString().c_str(), false));
  EXPECT_EQ(in.ReadInteger("id"), 9);
  EXPECT_EQ(h.UnserializeUniqueClientId(in), QZ::ClientId::From(0, 9));
}

// A WebSocket client behind authentication may not name its own tenant
// through an X-Forwarded-Host header; a configured proxy's header counts.
TEST_F(NodeRegistrationTest, ForwardedHostFixesTheTenantOnlyFromATrustedProxy) {
  struct Case {
    const char* proxies;
    const char* address;  // the client's address once registered
    bool published;
  };
  const Case cases[] = {
      {"", "acme-1", false},
      {"10.9.9.9", "acme-1", false},
      {"10.9.9.9, 127.0.0.1", "evil-2", true},
  };
  Make("\"network\":{\"onlyLocalConnection\":true,\"trustedProxies\":\"10.9.9.9\"},"
       "\"authentication\":{\"tollbayURL\":\"https://cas.example/cas\"}");
  EXPECT_TRUE(Settings().IsTrustedProxy("10.9.9.9"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxies);
    Settings().SetTrustedProxies(c.proxies);
    // Zero asks for any free port; Create writes the real one back, and Connect below needs it.
    int port = 0;
    std::unique_ptr<QZ::WebSocketConnector> connector(QZ::WebSocketConnector::Create(port, false, true));
    ASSERT_TRUE(connector);
    QZ::Socket peer;
    ASSERT_TRUE(peer.Connect("127.0.0.1", port, false));
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "X-Forwarded-Host: evil-2\r\n\r\n";
    // The request waits in the socket's buffer until the loop below accepts the connection, so one
    // thread can play both sides.
    ASSERT_TRUE(peer.FullSend(upgrade.data(), upgrade.size()));
    QZ::Clients clients;
    QZ::Client web;
    // Accepting and upgrading may take several passes, and each pass moves the handshake one step
    // on. With 5 ms of sleep per pass, 400 passes give up after about 2 seconds instead of
    // hanging.
    for (int i = 0; i < 400 && !web->IsValid(); ++i) {
      connector->Accept(clients, 0);
      clients.Visit([&](QZ::Client& accepted) {
        auto* socket = static_cast<QZ::WebSocket*>(accepted->GetTransport());
        socket->HandshakeStep();
        if (socket->IsUpgraded()) web = accepted;
        return true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(web->IsValid());
    web->Grant();  // through the authentication gate

    errors_.Clear();
    // A tenant that conflicts with the header does not refuse the node: the three cases return 0
    // and have a vertex, and only the address and the published line differ.
    EXPECT_EQ(Register(web, "\"pool\":\"web\",\"tenant\":\"acme-1\""), 0);
    EXPECT_NE(Interpreter().GetNode(web), nullptr);
    EXPECT_EQ(web->GetIP(), c.address);
    EXPECT_EQ(errors_.Has("Impossible to modify tenant to (acme-1). Already set by X-Forwarded-Host header to (EVIL)"),
              c.published);
    clients.Close();
  }
}

// While authentication is on, a WebSocket client that was not granted
// cannot register past the gate.
TEST_F(NodeRegistrationTest, UngrantedWebSocketClientIsRefused) {
  QZ::HypervisorInterpreter& h = Make("\"authentication\":{\"tollbayURL\":\"https://cas.example/cas\"}");
  // The third argument makes this a WebSocket client, and Grant is not called on it. The message
  // is stopped before registration, so no vertex exists afterwards.
  const QZ::Client web = MakeClient(100, false, true);
  EXPECT_EQ(Register(web, "\"pool\":\"web\""), 1);
  EXPECT_EQ(h.GetNode(web), nullptr);
  EXPECT_TRUE(errors_.Has("refused the message \"createNode\" from an unauthenticated peer"));
}

}  // namespace

// A connection that sends "createNode" again keeps the vertex it has: the
// second registration goes on with that vertex, not with a discarded one.
TEST_F(NodeRegistrationTest, ASecondCreateNodeOfAConnectionKeepsItsOneVertex) {
  QZ::HypervisorInterpreter& h = Make();
  const QZ::Client client = MakeClient(100, false);
  ASSERT_EQ(Register(client, "\"pool\":\"p\",\"identifier\":\"x\""), 0);
  QZ::GraphNode* vertex = h.GetNode(client);
  ASSERT_NE(vertex, nullptr);
  // This message has no identifier. It is accepted, yet it neither adds a vertex nor clears the x
  // of the first registration, which can still be looked up.
  EXPECT_EQ(Register(client, "\"pool\":\"p\""), 0);
  EXPECT_EQ(h.GetNode(client), vertex);
  EXPECT_EQ(vertex->GetPoolName(), "p");
  EXPECT_EQ(h.FindByIdentifier("p", "x"), vertex);
  JSON::JOStream counts;
  h.GetNbNodesPerPool(counts);
  EXPECT_EQ(counts.ToString(), R"({"pools":{"p":[1,0]}})");
}

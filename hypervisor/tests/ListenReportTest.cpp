// Listen reports: where a node listens, checked against the settings and
// recorded on its vertex, and WebSocket listeners behind a reverse proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZClient.h"
#include "runtime/engine/QZDelayedEvents.h"
#include "runtime/process/QZProcess.h"
#include "runtime/transport/QZSocketConnector.h"
#include "runtime/transport/QZWebSocket.h"

namespace {

using QZ::GraphNode;

constexpr const char* kRanges = R"("network":{"socketRange":"5000-5010","webSocketRange":"6000-6010"})";

class ListenReportTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  void Send(const QZ::Client& from, const std::string& text) {
    QZ::Channel none;
    Interpreter().OnText(0, from, QZ::StringView(text), none);
  }
  QZ::Client Register(const std::string& extra = "") {
    const QZ::Client client = MakeClient(next_++);
    Send(client, R"({"_":"createNode","pool":"P","hostname":"10.1.1.1")" + extra + "}");
    return client;
  }
  GraphNode* Node(const QZ::Client& client) { return Interpreter().GetNode(client); }
  int next_ = 100;
};

TEST_F(ListenReportTest, ReportsAreCheckedThenRecorded) {
  Make(kRanges);
  struct Case {
    const char* report;
    bool removed;
    const char* published;  // empty: nothing
  };
  const Case cases[] = {
      {R"("type":2,"port":-1)", true, ""},  // no listener: the node goes without a word
      {R"("type":3,"port":-1)", true, ""},
      {R"("type":1)", true, ""},
      {R"("type":1,"shm":0)", true, ""},
      {R"("type":2,"port":99)", true,
       "Failed to validate connection settings for P (index:5): Invalid port: 99 (expected 5000-5010)"},
      {R"("type":2,"port":5001,"ssl":true)", true,
       "Failed to validate connection settings for P (index:6): Unexpected SSL settings"},
      {R"("type":3,"port":7000,"url":"ws://x")", true,
       "Failed to validate connection settings for P (index:7): Invalid ws port: 7000 (expected 6000-6010)"},
      {R"("type":2,"port":5001)", false, ""},
      {R"("type":1,"shm":77)", false, ""},
      {R"("type":0)", false, ""},
      {R"("type":3,"port":6001,"url":"ws://10.1.1.1:6001/","noSelfConnect":true)", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    const QZ::Client client = Register();
    errors_.Clear();
    Send(client, R"({"_":"listen!",)" + std::string(c.report) + "}");
    EXPECT_EQ(Node(client) == nullptr, c.removed);
    EXPECT_EQ(client->IsClosed(), c.removed);
    EXPECT_EQ(client->IsRejected(), *c.published != 0);
    if (*c.published) {
      EXPECT_TRUE(errors_.Has(c.published));
    } else {
      EXPECT_TRUE(errors_.Lines().empty());
    }
  }
  // What the accepted reports recorded.
  const auto& graph = Interpreter().GetGraph();
  auto last = graph.rbegin();
  int socketPort = 0, webSocketPort = 0;
  std::uint32_t seed = 0;
  std::string url;
  for (; last != graph.rend(); ++last) {
    socketPort = std::max(socketPort, last->second->GetSocketPort());
    webSocketPort = std::max(webSocketPort, last->second->GetWebSocketPort());
    seed = std::max(seed, last->second->GetShmSeed());
    if (!last->second->GetUrl().empty()) url = last->second->GetUrl();
  }
  EXPECT_EQ(socketPort, 5001);
  EXPECT_EQ(seed, 77u);
  EXPECT_EQ(webSocketPort, 6001);
  EXPECT_EQ(url, "ws://10.1.1.1:6001/");

  // Relayed for a distant vertex, impossible values are not the vertex's own.
  const QZ::Client distant = Register();
  JSON::JIStream relayed;
  relayed.Parse(R"({"type":2,"port":-1,"distant":{}})", false);
  Interpreter().NodeListening(*Node(distant), relayed);
  EXPECT_NE(Node(distant), nullptr);
}

TEST_F(ListenReportTest, CreateNodeMayReportItsListenersAtOnce) {
  Make(kRanges);
  const QZ::Client node = Register(R"(,"listen":[{"type":2,"port":5002},{"type":1,"shm":9}])");
  GraphNode* vertex = Node(node);
  ASSERT_NE(vertex, nullptr);
  EXPECT_EQ(vertex->GetSocketPort(), 5002);
  EXPECT_EQ(vertex->GetShmSeed(), 9u);
  EXPECT_TRUE(vertex->HasReceivedEarlyListen(QZ::ConnectionSocket));
  EXPECT_FALSE(vertex->HasReceivedEarlyListen(QZ::ConnectionWebSocket));

  // A refused report ends the registration there.
  const QZ::Client refused = Register(R"(,"listen":[{"type":2,"port":99},{"type":1,"shm":9}])");
  EXPECT_EQ(Node(refused), nullptr);
  EXPECT_TRUE(refused->IsRejected());
}

// Behind a reverse proxy: the proxy URI of the port, tested by connecting
// to it unless the node says not to.
TEST_F(ListenReportTest, AProxiedListenerListensAtItsPortsURIOnceReachable) {
  int port = 0;
  std::unique_ptr<QZ::WebSocketConnector> server(QZ::WebSocketConnector::Create(port, false, true));
  ASSERT_TRUE(server);
  const std::string uri = "ws://127.0.0.1:" + std::to_string(port) + "/";
  Make();
  Settings().SetReverseProxyURI(uri, port);

  // The proxy's end answers the test connection.
  std::atomic<bool> done{false};
  std::thread proxy([&] {
    QZ::Clients clients;
    while (!done) {
      server->Accept(clients, 0);
      clients.Visit([](QZ::Client& accepted) {
        static_cast<QZ::WebSocket*>(accepted->GetTransport())->HandshakeStep();
        return true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    clients.Close();
  });
  const QZ::Client node = Register();
  Send(node, R"({"_":"listen!","type":3,"port":)" + std::to_string(port) + "}");
  done = true;
  proxy.join();
  ASSERT_NE(Node(node), nullptr);
  EXPECT_EQ(Node(node)->GetUrl(), uri);
  EXPECT_TRUE(errors_.Lines().empty());

  // Told not to test: the URI is taken as it is.
  const QZ::Client untested = Register();
  Send(untested, R"({"_":"listen!","noSelfConnect":true,"type":3,"port":)" + std::to_string(port) + "}");
  EXPECT_EQ(Node(untested)->GetUrl(), uri);
}

// The mapper reports the proxied URL with "transmit"; without a report in
// time the node is rejected.  A mapper that cannot start rejects the node.
TEST_F(ListenReportTest, TheMappersReportOrItsTimeOutCompletesAProxiedListener) {
  QZ::HypervisorInterpreter& h = Make(kRanges);
  const QZ::Client node = Register();
  Send(node, R"({"_":"listen!","type":3,"port":6002})");
  ASSERT_EQ(Node(node)->GetWebSocketPort(), 6002);
  Send(QZ::Client::Internal(),
       R"({"_":"transmit","url":"wss://proxy/n1","port":6002,"rc":1,"privateIP":"10.1.1.1"})");
  EXPECT_TRUE(errors_.Has("ReverseProxy ping failed to the URL wss://proxy/n1"));
  EXPECT_EQ(Node(node)->GetUrl(), "wss://proxy/n1");

  const QZ::Client late = Register();
  Send(late, R"({"_":"listen!","type":3,"port":6003})");
  Send(QZ::Client::Internal(), R"({"_":"checkReverseProxyTimeout","port":6003,"privateIP":"10.9.9.9"})");
  EXPECT_NE(Node(late), nullptr);  // another address: not this node
  Send(QZ::Client::Internal(), R"({"_":"checkReverseProxyTimeout","port":6003,"privateIP":"10.1.1.1"})");
  EXPECT_EQ(Node(late), nullptr);
  EXPECT_TRUE(late->IsRejected());

  // A mapper that starts leaves the node waiting for its report.
  h.GetSettings().SetReverseProxyMapper("/bin/true");
  const QZ::Client mapped = Register();
  Send(mapped, R"({"_":"listen!","type":3,"port":6004})");
  ASSERT_NE(Node(mapped), nullptr);
  EXPECT_EQ(Node(mapped)->GetWebSocketPort(), 6004);
  EXPECT_FALSE(mapped->IsRejected());

  h.GetSettings().SetReverseProxyMapper("qz-no-such-mapper");
  const QZ::Client unmapped = Register();
  Send(unmapped, R"({"_":"listen!","type":3,"port":6005})");
  EXPECT_EQ(Node(unmapped), nullptr);
  EXPECT_TRUE(unmapped->IsRejected());
  EXPECT_TRUE(errors_.Has("The hypervisor can't execute 'qz-no-such-mapper"));
}

// Values the node or the settings choose cannot leave their argument of
// the mapper's command line.
TEST(ListenArguments, EachValueStaysOneArgument) {
  const std::string values[] = {"plain", "two words", "a\"b", "back\\slash", "$(touch x)", "`id`", "'q'", ""};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    std::vector<std::string> words;
    ASSERT_EQ(QZ::Process::SplitCommandLine("mapper " + QZ::HypervisorInterpreter::QuoteArgument(value), words), 0);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[1], value);
  }
}

}  // namespace

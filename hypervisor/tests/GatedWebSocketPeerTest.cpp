// A running hypervisor with authentication on, reached over its WebSocket
// port by a client nobody here wrote (the npm package ws under Node.js),
// whose CAS tickets the loopback identity service issued.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "hypervisor/gate/QZAuthenticationGate.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/NpmWebSocketPeer.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "runtime/context/QZContextImpl.h"
#include "tests/fixtures/QZCasFixture.h"
#include "tests/fixtures/QZFreePort.h"

namespace {

// A monitoring console: asks "graph" (a request, id 1), sends its ticket,
// asks "graph" again (id 2) at once, and prints every message it gets
// ("answer <type> <id> <text>") and how the connection ended.
const char kConsole[] = R"JS(
const WebSocket = require(process.argv[2]);
const [port, service, ticket] = process.argv.slice(3);
const ws = new WebSocket('ws://127.0.0.1:' + port + '/');
const out = [];
const finish = (code) => { console.log(out.join('\n')); process.exit(code); };
const timer = setTimeout(() => { out.push('timeout'); finish(2); }, 15000);
const request = (id, obj) => {
  const head = Buffer.from([3, (id >> 16) & 255, (id >> 8) & 255, id & 255]);
  ws.send(Buffer.concat([head, Buffer.from(JSON.stringify(obj))]));
};
ws.on('open', () => request(1, {_: 'graph', uniqueName: 'console'}));
ws.on('message', (d) => {
  const type = d[0] & 31;
  const size = type === 3 || type === 4 || type === 5 || type === 7 ? 4 : 1;
  const id = size === 4 ? (d[1] << 16) | (d[2] << 8) | d[3] : 0;
  out.push('answer ' + type + ' ' + id + ' ' + d.subarray(size).toString());
  if (type === 4 && id === 1) {
    ws.send(Buffer.concat([Buffer.from([0]), Buffer.from(JSON.stringify(
        {_: 'proxyValidate', serviceURL: service, serviceTicket: ticket}))]));
    request(2, {_: 'graph', uniqueName: 'console'});
  }
  if (type === 4 && id === 2) ws.close(1000);
});
ws.on('close', (code) => { clearTimeout(timer); out.push('closed ' + code); finish(0); });
ws.on('error', (e) => out.push('error ' + e.message));
)JS";

class GatedWebSocketPeerTest : public ::testing::Test {
 protected:
  GatedWebSocketPeerTest() : context_(std::make_unique<QZ::ContextImpl>("")), errors_(*context_) {}

  std::string RunConsole(int port, const std::string& service, const std::string& ticket) {
    return QZTest::runNpmWsScript(folder_.Path() + "/console.js", kConsole,
                                  std::to_string(port) + " '" + service + "' '" + ticket + "'");
  }

  std::unique_ptr<QZ::ContextImpl> context_;
  QZTest::PublishedErrors errors_;
  QZTest::TempFolder folder_;
};

TEST_F(GatedWebSocketPeerTest, OnlyGrantedMonitoringUsersReadTheGraph) {
  QZ_REQUIRE_NPM_WS();
  const int wsPort = QZTest::freeLoopbackPort();
  const std::string own = "ws://127.0.0.1:" + std::to_string(wsPort);
  QZTest::CasFixture cas;
  ASSERT_TRUE(cas.Start(R"({"tickets": {"ST-alice-1": {"user": "alice", "service": ")" + own +
                        R"("}, "ST-bob-1": {"user": "bob", "service": ")" + own +
                        R"("}, "ST-alice-other": {"user": "alice", "service": "https://other.example/app"}}})"));

  QZ::HypervisorSettings settings;
  ASSERT_TRUE(QZ::getImpl(settings)->LoadFromFile(
      folder_.Write("h.json", R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,)"
                              R"("privateIP":"127.0.0.1","webSocketRange":")" +
                                  std::to_string(wsPort) + R"("},"authentication":{"tollbayURL":")" + cas.Url() +
                                  R"(","timeoutInSeconds":10,"monitoringUsers":["AL*"]}})"),
      context_.get()));
  QZ::HypervisorImpl h(*context_, QZ::getImpl(settings));
  int port = -1;
  ASSERT_EQ(h.ListenOnWebSocket(port), 0);
  ASSERT_EQ(port, wsPort);
  ASSERT_EQ(h.GetInterpreter()->GetGate().OwnServiceURL(), own);
  int socketPort = -1;
  ASSERT_EQ(h.Start(socketPort), 0);

  // A monitoring user with a ticket for this hypervisor: told how to
  // authenticate, then served the graph, which names it.
  std::string out = RunConsole(wsPort, own, "ST-alice-1");
  EXPECT_NE(out.find("answer 4 1 {\"credentials\":{"), std::string::npos) << out;
  EXPECT_NE(out.find("\"waitingCredentials\":true"), std::string::npos) << out;
  EXPECT_NE(out.find("\"casuser\":\"alice\""), std::string::npos) << out;
  EXPECT_NE(out.find("closed 1000"), std::string::npos) << out;

  // A granted user that is no monitoring user is shut out.
  out = RunConsole(wsPort, own, "ST-bob-1");
  EXPECT_EQ(out.find("casuser"), std::string::npos) << out;
  EXPECT_NE(out.find("closed"), std::string::npos) << out;
  EXPECT_TRUE(errors_.Has("Unauthorized monitoring access by 'bob'"));

  // A ticket issued for another service does not open this hypervisor,
  // whatever service the client claims.
  out = RunConsole(wsPort, "https://other.example/app", "ST-alice-other");
  EXPECT_EQ(out.find("casuser"), std::string::npos) << out;
  EXPECT_NE(out.find("closed"), std::string::npos) << out;
  EXPECT_TRUE(errors_.Has("The hypervisor cannot validate the following Credentials: " + cas.Url() + " - " + own +
                          " - ************** - "));
  for (const std::string& line : errors_.Lines()) EXPECT_EQ(line.find("ST-"), std::string::npos) << line;

  EXPECT_EQ(h.Stop(QZ::StopOptions()), 0);
}

}  // namespace

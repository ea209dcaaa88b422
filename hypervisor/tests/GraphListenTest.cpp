// The listeners a node reports: their check against the hypervisor's
// settings and their recording on its graph node.
#include <gtest/gtest.h>

#include <string>

#include "foundation/json/QZJIStream.h"
#include "hypervisor/tests/GraphFixture.h"
#include "tests/fixtures/QZFreePort.h"

namespace {

// Covers two steps of a node's listening: the check of its report against the hypervisor's
// settings, and what its graph node records once a listener is announced. Each test calls Make()
// first, because Local(), Settings() and Interpreter() all reach into the hypervisor it builds.
// Check() parses a report, passes it to ValidateSettings and gives back "valid" or the refusal, so
// the expectations pin the exact wording. The vertex works on the hypervisor's own settings
// object, so a setting changed between two checks shows in the second one.
class GraphListenTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  // The message starts as "stale" so that an accepted report has to clear it: were it left alone,
  // valid would be true with a text that is not empty, and the comparison would fail. A refusal
  // without a text fails the same way.
  std::string Check(QZ::GraphNode& v, const std::string& report) {
    JSON::JIStream r;
    EXPECT_TRUE(r.Parse(report.c_str(), false)) << report;
    std::string message = "stale";
    const bool valid = v.ValidateSettings(r, message);
    EXPECT_EQ(valid, message.empty()) << report;
    return valid ? "valid" : message;
  }
};

TEST_F(GraphListenTest, ReportsWithoutTls) {
  // Both ends of a range belong to it, which the cases for 4999 (refused) and 5010 (accepted) pin;
  // a single number is a range of one port.
  Make(R"("network":{"socketRange":"5000-5010","webSocketRange":"6000","onlyLocalConnection":true})");
  QZ::GraphNode& v = Local(1, R"({"pool":"P","pid":10})");
  // The first report passes although it has a negative port and ssl, both refused further down,
  // because it carries a "distant" object. Port 5001 is inside the range, so the refusal of that
  // report comes from the local-only rule alone.
  const struct {
    const char* report;
    const char* expected;
  } cases[] = {
      {R"({"distant":{},"type":2,"port":-4,"ssl":true})", "valid"},
      {R"({"type":0})", "valid"},
      {R"({"type":0,"ssl":true})", "Unexpected SSL settings"},
      {R"({"type":1})", "Missing required key \"shm\""},
      {R"({"type":1,"shm":0})", "Invalid shm seed"},
      {R"({"type":1,"shm":7})", "valid"},
      {R"({"type":2,"port":5001})", "Node should only listen on local interfaces"},
      {R"({"type":2,"onlyLocal":true})", "Missing required key \"port\""},
      {R"({"type":2,"onlyLocal":true,"port":0})", "Invalid port: 0"},
      {R"({"type":2,"onlyLocal":true,"port":4999})", "Invalid port: 4999 (expected 5000-5010)"},
      {R"({"type":2,"onlyLocal":true,"port":5010})", "valid"},
      {R"({"type":2,"onlyLocal":true,"port":5010,"ssl":true})", "Unexpected SSL settings"},
      {R"({"type":3,"onlyLocal":true,"port":-1})", "Invalid ws port: -1"},
      {R"({"type":3,"onlyLocal":true,"port":6001})", "Invalid ws port: 6001 (expected 6000)"},
      {R"({"type":3,"onlyLocal":true,"port":6000})", "valid"},
      {R"({"type":3,"onlyLocal":true,"port":6000,"ssl":true})", "Unexpected SSL settings"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(v, c.report), c.expected) << c.report;
}

TEST_F(GraphListenTest, TlsFilesMustBeTheHypervisorsOwn) {
  const std::string cert = folder_.Write("cert.pem", "c");
  const std::string key = folder_.Write("key.pem", "k");
  Make();
  // The two paths are set before the vertex is made and name files that exist, which lets a later
  // check compare where a path leads and not just its spelling.
  Settings().SetCertificate(cert);
  Settings().SetPrivateKey(key);
  QZ::GraphNode& v = Local(1, R"({"pool":"P","pid":10})");
  // A socket without TLS for sockets keeps the no-TLS rule; WebSockets need TLS.
  EXPECT_EQ(Check(v, R"({"type":2,"port":5001})"), "valid");
  // Having a certificate and a key does not turn TLS on for sockets, so ssl is still unexpected
  // for type 2, while type 3 is refused without it.
  EXPECT_EQ(Check(v, R"({"type":2,"port":5001,"ssl":true})"), "Unexpected SSL settings");
  EXPECT_EQ(Check(v, R"({"type":3,"port":6000})"), "Expected SSL settings");
  // One path is wrong at a time: here the key is right, so the refusal can only be about the
  // certificate. The next check swaps the roles.
  EXPECT_EQ(Check(v, R"({"type":3,"port":6000,"ssl":true,"certificate":"/x/c.pem","privateKey":")" + key + "\"}"),
            "Certificate path '/x/c.pem' does not match the expected path '" + cert + "'");
  EXPECT_EQ(Check(v, R"({"type":3,"port":6000,"ssl":true,"certificate":")" + cert + R"(","privateKey":"k"})"),
            "Private key path 'k' does not match the expected path '" + key + "'");
  // A path that resolves to the same file passes.
  const std::string roundabout = folder_.Path() + "/./sub/../cert.pem";
  // The text of this path differs from the one in the settings, so a plain string comparison would
  // refuse it.
  EXPECT_EQ(Check(v, R"({"type":3,"port":6000,"ssl":true,"certificate":")" + roundabout + R"(","privateKey":")" + key +
                         "\"}"),
            "valid");
  // This reverses the socket rule: the report accepted at the top of the test is now refused for
  // lack of ssl.
  Settings().SetSSLForSocket();
  EXPECT_EQ(Check(v, R"({"type":2,"port":5001})"), "Expected SSL settings");
}

TEST_F(GraphListenTest, AuthenticationNodePortIsAcceptedOnlyWithProcessServices) {
  // A one-port range: a port nothing holds, so that the hypervisor can take it.
  const std::string port = std::to_string(QZTest::freeLoopbackPort());
  Make(R"("network":{"socketRange":")" + port + R"("},)"
       R"("authentication":{"tollbayURL":"https://cas.example/cas","authNodePort":7100})");
  // Stops the test here if the setting was not read, since the refusals and the acceptance below
  // would then say nothing about the exemption.
  ASSERT_EQ(Settings().GetAuthenticationNodePort(), 7100);
  QZ::GraphNode& auth = Local(1, R"({"pool":"qz.local.authentication","pid":10})");
  QZ::GraphNode& other = Local(2, R"({"pool":"P","pid":11})");
  EXPECT_EQ(Check(auth, R"({"type":2,"port":7100})"), "Invalid port: 7100 (expected " + port + ")");
  // The same vertex and the same report go from refused to accepted with this one setting.
  Settings().SetProcessServices(true);
  EXPECT_EQ(Check(auth, R"({"type":2,"port":7100})"), "valid");
  // The exemption hangs on the pool and not on the port: process services are on and the port is
  // the configured one, yet a vertex of pool "P" stays bound to the range.
  EXPECT_EQ(Check(other, R"({"type":2,"port":7100})"), "Invalid port: 7100 (expected " + port + ")");
}

TEST_F(GraphListenTest, ListenersAreRecorded) {
  Make();
  QZ::GraphNode& v = Local(1, R"({"pool":"P","hostname":"hostA","pid":10})");
  // A seed of 0 counts as no listener: neither the seed nor the listening state changes.
  v.ShmListening(0);
  EXPECT_EQ(v.GetShmSeed(), 0u);
  EXPECT_FALSE(v.GetAdjacencies().IsListening(QZ::ConnectionSharedMemory));
  v.ShmListening(11);
  // The first seed stays, so 11 is kept and 12 is ignored.
  v.ShmListening(12);
  EXPECT_EQ(v.GetShmSeed(), 11u);
  EXPECT_TRUE(v.GetAdjacencies().IsListening(QZ::ConnectionSharedMemory));

  v.PrepareWebSocketListening(6100, true);
  // The port is booked in the settings as soon as it is prepared, before the vertex counts as
  // listening; that needs the url announced further down.
  EXPECT_EQ(Settings().usedPorts.count(6100), 1u);
  EXPECT_FALSE(v.GetAdjacencies().IsListening(QZ::ConnectionWebSocket));
  // An empty host matches on the port alone; a host that is given must also be the vertex's own.
  EXPECT_TRUE(v.CompareWebPort(6100, ""));
  EXPECT_TRUE(v.CompareWebPort(6100, "hostA"));
  EXPECT_FALSE(v.CompareWebPort(6100, "hostB"));
  EXPECT_FALSE(v.CompareWebPort(6101, ""));

  v.WebSocketListening("wss://a/1", Interpreter());
  v.WebSocketListening("wss://a/1", Interpreter());  // the same url again: no error
  EXPECT_FALSE(errors_.Has("A different url"));
  // A second, different url is reported as an error and does not replace the first.
  v.WebSocketListening("wss://b/2", Interpreter());
  EXPECT_TRUE(
      errors_.Has("A different url has already been transmitted for the web port 6100\nwss://b/2 != wss://a/1"));
  EXPECT_EQ(v.GetUrl(), "wss://a/1");
  EXPECT_TRUE(v.GetAdjacencies().IsListening(QZ::ConnectionWebSocket));

  // The vertex gives its port back when it goes.
  owned_.clear();
  // Only the vertices were destroyed, so the settings can still be read here. The reference v is
  // dangling from that point on and must not be used.
  EXPECT_EQ(Settings().usedPorts.count(6100), 0u);
}

}  // namespace

// A node listening with TLS, reached by another node at the address it
// announces (qz+ssl://localhost:PORT): the client verifies the listener's
// certificate for that name, and messages flow both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/QZResult.h"
#include "foundation/header/QZMessage.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/tests/NodeTestSupport.h"
#include "runtime/tests/TlsCertificates.h"
#include "runtime/transport/QZTls.h"

using namespace QZ;
using QZTest::RecordingNode;
using QZTest::waitStatus;

namespace {

}  // namespace

TEST(NodeTls, NodeReachedAtTheTlsAddressItAnnounces) {
  // Declared first, so it is destroyed last, after the launcher and the context that use the
  // certificates.
  QZTest::TlsCertificates certs;
  ASSERT_TRUE(certs.ok);
  ASSERT_TRUE(sslInit());
  ASSERT_TRUE(sslTrust(certs.caCert.c_str()));  // the client side trusts the test CA

  Context context{Context::noHypervisor{}};
  QZTest::ContextErrors errors;
  errors.Attach(context);
  NodesLauncher launcher(context);
  NodeSettings settings;
  settings.SetConnectionType(ConnectionSocket);
  // The port is not known in advance; the test takes it from the URL the node announces once
  // launched.
  settings.SetSocketRange("0").SetOnlyLocal();
  settings.SetCertificate(certs.serverCert.c_str()).SetPrivateKey(certs.serverKey.c_str());
  auto* target = new RecordingNode("tlstarget", settings);
  auto* source = new RecordingNode("tlssource", NodeSettings());
  ASSERT_TRUE(launcher.Launch(*target) && launcher.Launch(*source));

  const Url url = target->GetUrl(ConnectionSocket);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(url.ToString().rfind("qz+ssl://localhost:", 0), 0u) << url.ToString();
  NodeId id;
  ASSERT_EQ(source->ConnectNode(url, id), S_OK);
  // S_OK from ConnectNode does not yet mean connected, so the test waits for status 1 before it
  // sends.
  ASSERT_TRUE(waitStatus(id, 1)) << url.ToString() << " status " << id.GetStatus() << " "
                                 << ::testing::PrintToString(errors.Get());
  ASSERT_EQ(source->SendText(id, Message("{\"over\":\"tls\"}")), S_OK);
  auto texts = target->WaitFor("text", 1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].body, "{\"over\":\"tls\"}");
  // A TLS record carries at most 16384 bytes of plaintext, so this message needs at least 19
  // records and has to be put together again on the other side.
  const std::string big(300000, 'b');
  ASSERT_EQ(source->SendBinary(id, QZTest::binaryOf(big)), S_OK);
  auto binaries = target->WaitFor("binary", 1);
  ASSERT_EQ(binaries.size(), 1u) << ::testing::PrintToString(errors.Get());
  // Compared inside EXPECT_TRUE so that a failure does not print 300000 characters.
  EXPECT_TRUE(binaries[0].body == big);

  source->Stop();
  target->Stop();
  launcher.WaitAll();
}

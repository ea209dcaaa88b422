// With QZC_AUTODISCONNECT nodes may leave their hypervisor, and the
// hypervisor keeps no web-client bookkeeping from their notices.  The switch
// is read once per process: this program sets it before anything reads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/engine/QZFlags.h"
#include "runtime/pools/QZCriterion.h"

namespace {

// Switches are read once per process, when the first node needs them: the
// tests that need this one set it before anything starts.
bool switchSet() {
  static const bool set = setenv("QZC_AUTODISCONNECT", "1", 1) == 0;
  return set;
}

class WebClientsAutoDisconnectTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  void Send(const QZ::Client& from, const std::string& text) {
    QZ::Channel none;
    Interpreter().OnText(0, from, QZ::StringView(text), none);
  }
  QZ::GraphNode& Register(int id, const std::string& pool, bool webSocket) {
    const QZ::Client client = MakeClient(id, !webSocket, webSocket);
    Send(client, R"({"_":"createNode","hostname":"h","pool":")" + pool + "\"}");
    QZ::GraphNode* vertex = Interpreter().GetNode(client);
    EXPECT_NE(vertex, nullptr);
    return *vertex;
  }
};

TEST_F(WebClientsAutoDisconnectTest, WebClientNoticesAreIgnored) {
  ASSERT_TRUE(switchSet());
  ASSERT_TRUE(QZ::Flags::QZC_AUTODISCONNECT());
  Make();
  QZ::GraphNode& node = Register(100, "P", false);
  QZ::GraphNode& browser = Register(101, "B", true);
  node.ConnectWith(browser, browser.GetUniqueName(QZ::Criterion(), &node));
  node.IncrementSelects(browser.GetClient()->Get());
  DropSent();
  const std::string id = R"("hypervisorId":0,"id":101)";

  Send(node.GetClient(), R"({"_":"webAdded",)" + id + "}");
  EXPECT_EQ(node.GetDisconnectedNode(browser.GetClient()->Get()), nullptr);
  EXPECT_EQ(node.GetSelects().size(), 1u);
  EXPECT_TRUE(node.GetAdjacencies().Contains(&browser));
  EXPECT_TRUE(Sent(browser.GetClient()).empty());

  // A record made all the same is not ended by the node's notice either.
  node.WebClientAdded(browser);
  DropSent();
  Send(node.GetClient(), R"({"_":"webRemoved","force":true,)" + id + "}");
  EXPECT_NE(node.GetDisconnectedNode(browser.GetClient()->Get()), nullptr);
  EXPECT_TRUE(Sent(node.GetClient()).empty());
}

}  // namespace

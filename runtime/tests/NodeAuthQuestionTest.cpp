// "auth?" asks a node for its credentials (a service ticket of its user and
// its granting settings). Only a node that this node connected to may ask: a
// peer that connected in is refused and learns nothing, and the question does
// not change this node's own settings.
#include <gtest/gtest.h>

#include <string>

#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/tests/NodeTestSupport.h"

using namespace QZ;
using QZTest::RecordingNode;
using QZTest::SocketPeer;

TEST(NodeAuthQuestion, APeerThatConnectedInGetsNoCredentials) {
    Context context{Context::noHypervisor{}};
    QZTest::ContextErrors errors;
    errors.Attach(context);
    NodesLauncher launcher(context);
    NodeSettings settings;
    settings.SetConnectionType(ConnectionSocket).SetSocketRange("0").SetOnlyLocal();
    auto* node = new RecordingNode("asked", settings);
    ASSERT_TRUE(launcher.Launch(*node));
    ASSERT_EQ(getImpl(*node)->GetGranting(), nullptr);
    const Url url = node->GetUrl(ConnectionSocket);
    auto* infos = dynamic_cast<SocketUrlInfos*>(getImpl(url));
    ASSERT_TRUE(infos);

    SocketPeer peer(infos->port);
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(peer.SendText("{\"_\":\"setPool\",\"pool\":\"asked\",\"hypervisorId\":0,\"id\":41}", 2));
    ASSERT_TRUE(peer.SendText("{\"_\":\"auth?\",\"originSetPool\":{\"_\":\"setPool\",\"pool\":\"x\"},"
                              "\"credentials\":{\"tollbayURL\":\"https://cas.invalid/cas\",\"waitingCredentials\":true}}",
                              2));
    EXPECT_TRUE(errors.WaitFor("refuses \"auth?\" from connection"));
    // The question's settings were not taken as this node's own.
    EXPECT_EQ(getImpl(*node)->GetGranting(), nullptr);
    EXPECT_FALSE(node->IsStopped());
}

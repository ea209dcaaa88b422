// A client node and a server node launched through a hypervisor: the client
// selects the server's pool and gets the answer to an echo request.
#pragma once

#include <gtest/gtest.h>

#include "foundation/header/QZMessage.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZNodePool.h"
#include "runtime/tests/NodeTestSupport.h"
#include "runtime/tests/WiredNode.h"

namespace QZTest {

struct WiredEchoPair {
  WiredNode* client = nullptr;  // owned by the launcher
  WiredNode* server = nullptr;  // owned by the launcher
  QZ::NodePool servers;
  QZ::NodeId id;  // the server, as the client selected it

  // Launches both nodes, waits until the hypervisor knows them, and has the
  // client select pool "server" and send it "echo:ping"; returns once the
  // answer arrived.  Call it under ASSERT_NO_FATAL_FAILURE.
  void Start(QZ::NodesLauncher& launcher) {
    client = new WiredNode("client", QZ::NodeSettings());
    server = new WiredNode("server", QZ::NodeSettings());
    launcher.Launch(*client);
    launcher.Launch(*server);
    ASSERT_TRUE(client->WaitFor("hypervisorConnect"));
    ASSERT_TRUE(server->WaitFor("hypervisorConnect"));
    ASSERT_EQ(client->Connect("server", servers), S_OK);
    ASSERT_EQ(servers.Select(id, QZ::Criterion::Timeout(30)), S_OK);
    ASSERT_TRUE(waitStatus(id, 1));
    EXPECT_EQ(client->SendTextAndWait(id, QZ::Message("echo:ping")), S_OK);
    ASSERT_TRUE(client->WaitFor("text"));
  }
};

}  // namespace QZTest

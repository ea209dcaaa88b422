// With QZC_AUTODISCONNECT, a node whose WebSocket selection completed leaves
// its hypervisor by itself, keeps its peers, and registers again when it
// next needs the hypervisor.  The switch is read once per process: this
// program sets it before anything reads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/QZResult.h"
#include "runtime/engine/QZFlags.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZNodePool.h"
#include "runtime/tests/WiredNode.h"

using namespace QZ;
using QZTest::eventually;
using QZTest::Grid;
using QZTest::listeningOn;
using QZTest::waitStatus;
using QZTest::WiredNode;

namespace {

// Switches are read once per process, when the first node needs them: the
// tests that need this one set it before anything starts.
bool switchSet() {
    static const bool set = setenv("QZC_AUTODISCONNECT", "1", 1) == 0;
    return set;
}

NodeId selectIn(WiredNode& node, const char* pool) {
    NodePool p;
    NodeId id;
    EXPECT_EQ(node.Connect(pool, p), S_OK);
    EXPECT_EQ(p.Select(id, Criterion()), S_OK);
    return id;
}

// The latest registration of pool at the hypervisor; 0 when none.
int latestIdOf(QZTest::FakeHypervisor& hv, const std::string& pool) {
    int latest = 0;
    for (int id = 1; id < 64; ++id)
        if (auto n = hv.Node(id); n && n->pool == pool) latest = id;
    return latest;
}

}  // namespace

TEST(NodeAutoDisconnect, NodeLeavesItsHypervisorAfterAWebSocketSelectionAndComesBackOnDemand) {
    ASSERT_TRUE(switchSet());
    ASSERT_TRUE(Flags::QZC_AUTODISCONNECT());
    Grid grid;
    grid.hv.SetKeepPeersOnLoss(true);
    int idA = 0, idB = 0, idC = 0;
    WiredNode* a = grid.Launch("alpha", NodeSettings(), &idA);
    WiredNode* b = grid.Launch("beta", listeningOn(ConnectionSocket), &idB);
    WiredNode* c = grid.Launch("gamma", listeningOn(ConnectionWebSocket), &idC);
    ASSERT_TRUE(a && b && c);
    const std::string uuidA = grid.hv.Node(idA)->uuid;

    // Over TCP the node never offers to leave: its link stays.
    NodeId overTcp = selectIn(*a, "beta");
    ASSERT_TRUE(waitStatus(overTcp, 1));
    const std::size_t pongs = grid.hv.Count("pong");
    ASSERT_TRUE(grid.hv.Ping(idA));
    ASSERT_TRUE(eventually([&] { return grid.hv.Count("pong") > pongs; }));
    EXPECT_TRUE(grid.hv.Node(idA)->connected);

    // Over WebSocket it leaves once the selection is complete.
    grid.hv.SetConnectionType(3);
    NodeId overWeb = selectIn(*a, "gamma");
    ASSERT_TRUE(waitStatus(overWeb, 1));
    ASSERT_TRUE(grid.hv.WaitForDisconnect(idA));
    EXPECT_FALSE(a->IsStopped());
    ASSERT_EQ(a->SendText(overTcp, Message("to beta")), S_OK);
    ASSERT_EQ(a->SendText(overWeb, Message("to gamma")), S_OK);
    ASSERT_TRUE(b->WaitFor("text"));
    ASSERT_TRUE(c->WaitFor("text"));

    // The next selection registers the node again under the same uid, is
    // served on the new link, and the node leaves again afterwards.
    NodeId again = selectIn(*a, "gamma");
    ASSERT_TRUE(waitStatus(again, 1));
    auto registration = grid.hv.WaitFor("createNode", 5000, -1, 4);
    ASSERT_TRUE(registration.has_value());
    EXPECT_EQ(registration->Json().ReadStringView("uuid").ToString(), uuidA);
    const int newIdA = latestIdOf(grid.hv, "alpha");
    EXPECT_NE(newIdA, idA);
    EXPECT_EQ(a->SendTextAndWait(again, Message("echo:back")), S_OK);
    ASSERT_TRUE(a->WaitFor("text"));
    EXPECT_EQ(a->Events("text")[0].body, "gamma got echo:back");
    EXPECT_TRUE(grid.hv.WaitForDisconnect(newIdA));
    EXPECT_EQ(a->Count("hypervisorConnect"), 1u);
}

// The unused time-out of a node that has a hypervisor (QZC_UNUSED_TIMEOUT,
// read once per process: this program sets it before anything reads it): a
// node stops its settings' time-out after its last peer left, unless the
// time-out is -1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/QZResult.h"
#include "runtime/engine/QZFlags.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZNodePool.h"
#include "runtime/tests/WiredNode.h"

using namespace QZ;
using QZTest::eventually;
using QZTest::Grid;
using QZTest::waitStatus;
using QZTest::WiredNode;

namespace {

// Switches are read once per process, when the first node needs them: the
// tests that need this one set it before anything starts.
bool switchSet() {
    static const bool set = setenv("QZC_UNUSED_TIMEOUT", "1", 1) == 0;
    return set;
}

NodeSettings withTimeout(int seconds) {
    NodeSettings s;
    s.SetOnlyLocal().SetTimeoutInSeconds(seconds);
    return s;
}

}  // namespace

TEST(NodeUnusedTimeout, NodeStopsAfterItsLastPeerLeftUnlessItHasNoTimeout) {
    ASSERT_TRUE(switchSet());
    ASSERT_TRUE(Flags::QZC_UNUSED_TIMEOUT());
    Grid grid;
    int idA = 0;
    WiredNode* a = grid.Launch("alpha", NodeSettings(), &idA);
    WiredNode* timed = grid.Launch("timed", withTimeout(1));
    WiredNode* endless = grid.Launch("endless", withTimeout(-1));
    ASSERT_TRUE(a && timed && endless);

    NodePool timedPool, endlessPool;
    ASSERT_EQ(a->Connect("timed", timedPool), S_OK);
    ASSERT_EQ(a->Connect("endless", endlessPool), S_OK);
    NodeId toTimed, toEndless;
    ASSERT_EQ(timedPool.Select(toTimed, Criterion()), S_OK);
    ASSERT_EQ(endlessPool.Select(toEndless, Criterion()), S_OK);
    ASSERT_TRUE(waitStatus(toTimed, 1));
    ASSERT_TRUE(waitStatus(toEndless, 1));
    ASSERT_TRUE(timed->WaitFor("connect"));
    ASSERT_TRUE(endless->WaitFor("connect"));
    EXPECT_FALSE(timed->IsStopped());  // in use: nothing is armed while a peer is there

    ASSERT_EQ(toTimed.Close(), S_OK);
    ASSERT_EQ(toEndless.Close(), S_OK);
    ASSERT_TRUE(timed->WaitFor("disconnect"));
    ASSERT_TRUE(endless->WaitFor("disconnect"));
    EXPECT_TRUE(eventually([&] { return timed->IsStopped(); }));
    EXPECT_FALSE(endless->IsStopped());
    EXPECT_FALSE(a->IsStopped());  // its time-out is -1 by default
}

// Without hypervisor the time-out needs no switch.
TEST(NodeUnusedTimeout, WithoutHypervisorTheNodeStopsAfterItsLastDirectPeerLeft) {
    Context context{Context::noHypervisor{}};
    NodesLauncher launcher(context);
    auto* a = new WiredNode("alpha", NodeSettings());
    NodeSettings settings = withTimeout(1);
    settings.SetConnectionType(ConnectionSocket).SetSocketRange("0");
    auto* timed = new WiredNode("timed", settings);
    ASSERT_TRUE(launcher.Launch(*a));
    ASSERT_TRUE(launcher.Launch(*timed));

    NodeId toTimed;
    ASSERT_EQ(a->ConnectNode(timed->GetUrl(ConnectionSocket), toTimed), S_OK);
    ASSERT_TRUE(waitStatus(toTimed, 1));
    ASSERT_TRUE(timed->WaitFor("connect"));
    EXPECT_FALSE(timed->IsStopped());
    ASSERT_EQ(toTimed.Close(), S_OK);
    ASSERT_TRUE(timed->WaitFor("disconnect"));
    EXPECT_TRUE(eventually([&] { return timed->IsStopped(); }));
    EXPECT_FALSE(a->IsStopped());
    a->Stop();
    launcher.WaitAll();
}

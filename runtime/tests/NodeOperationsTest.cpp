// What application code asks of its own node object: binding pools by name,
// handles on itself and on the sender of a message, the sender's node uid,
// and the peers it is told have gone when the node itself ends.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/header/QZMessage.h"
#include "runtime/channels/QZChannelId.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZNodePool.h"
#include "runtime/pools/QZNodePoolImpl.h"
#include "runtime/pools/QZSelectOptions.h"
#include "runtime/tests/WiredNode.h"

using namespace QZ;
using QZTest::Grid;
using QZTest::listeningOn;
using QZTest::waitStatus;
using QZTest::WiredNode;

namespace {

// Notes the node uid of whoever sends it a text and answers "who" through a
// handle on the sender: "you are <that uid>".
class IdentifyingNode : public WiredNode {
public:
    using WiredNode::WiredNode;

    int OnText(const StringView& message, Channel& channel) override {
        const std::string peer = GetPeerUid(channel.GetId()).GetStringView().ToString();
        {
            std::lock_guard<std::mutex> g(mutex_);
            senders_.push_back(peer);
        }
        if (message == StringView("who")) {
            NodeId sender;
            if (GetNodeId(channel.GetId(), sender) == S_OK) SendText(sender, Message(("you are " + peer).c_str()));
        }
        return WiredNode::OnText(message, channel);
    }
    std::vector<std::string> Senders() {
        std::lock_guard<std::mutex> g(mutex_);
        return senders_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> senders_;
};

// A connected handle of `from` on a member of `pool`.
bool selectIn(WiredNode& from, const char* pool, NodeId& id) {
    NodePool p;
    return from.Connect(pool, p) == S_OK && p.Select(id, Criterion()) == S_OK && waitStatus(id, 1);
}

}  // namespace

TEST(NodeOperations, ConnectBindsNamedPoolsButNeverEmptyOrReservedNames) {
    WiredNode node("alpha", NodeSettings());  // pools are bound before the node runs too
    NodePool bound;
    ASSERT_EQ(node.Connect("beta", bound), S_OK);
    NodePoolImpl* beta = getImpl(bound);
    ASSERT_EQ(beta->GetName(), "beta");

    struct Case {
        const char* name;
        HRESULT expected;
    };
    const Case cases[] = {
        {"", E_FAIL},     {"qz.", E_FAIL}, {"qz.store.x", E_FAIL},
        {"qz", S_OK},     {"q", S_OK},     {"my.qz.pool", S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodePool narrow(bound), wide(bound);
        EXPECT_EQ(node.Connect(c.name, narrow), c.expected);
        EXPECT_EQ(node.Connect(toString(std::string(c.name)), wide), c.expected);
        for (NodePool* p : {&narrow, &wide}) {
            if (c.expected == S_OK)
                EXPECT_EQ(getImpl(*p)->GetName(), c.name);
            else
                EXPECT_EQ(getImpl(*p), beta);  // left as it was
        }
    }
    NodePool none(bound);
    EXPECT_EQ(node.Connect(static_cast<const char*>(nullptr), none), E_FAIL);
    EXPECT_EQ(getImpl(none), beta);

    node.Stop();
    EXPECT_EQ(node.Connect("gamma", none), E_FAIL);
    EXPECT_EQ(getImpl(none), beta);
}

// The receiver of a message learns its sender's node uid and answers it
// through a handle on the channel; the hypervisor's channel names the
// hypervisor's uid.
TEST(NodeOperations, PeerUidAndHandleOfTheSender) {
    Grid grid;
    WiredNode* a = grid.Launch("alpha", listeningOn(ConnectionSocket));
    int idB = 0;
    auto* b = new IdentifyingNode("beta", listeningOn(ConnectionSocket));
    ASSERT_TRUE(a && grid.Add(b, "beta", &idB));

    NodeId toB;
    ASSERT_TRUE(selectIn(*a, "beta", toB));
    ASSERT_EQ(a->SendText(toB, Message("who")), S_OK);
    const std::string uidA = a->GetUid().GetStringView().ToString();
    ASSERT_TRUE(a->WaitFor("text"));
    EXPECT_EQ(a->Events("text")[0].body, "you are " + uidA);

    ASSERT_TRUE(grid.hv.Send(idB, std::string("{\"_\":\"status?\"}")));
    ASSERT_TRUE(b->WaitFor("text", 2));
    EXPECT_EQ(b->Senders(), (std::vector<std::string>{uidA, grid.hv.Uid()}));

    // A channel that names no connection of the node.
    EXPECT_TRUE(b->GetPeerUid(ChannelId()) == NodeUid::undefined);
    NodeId nobody;
    EXPECT_EQ(b->GetNodeId(ChannelId(), nobody), E_FAIL);
    EXPECT_EQ(nobody.GetStatus(), 2);
}

TEST(NodeOperations, SelectMyselfForItselfAndOnBehalfOfAUser) {
    Grid grid;
    int id = 0;
    WiredNode* node = grid.Launch("self", listeningOn(ConnectionSocket), &id);
    ASSERT_TRUE(node);

    NodeId me;
    ASSERT_EQ(node->SelectMyself(me, SelectOptions()), S_OK);
    ASSERT_TRUE(waitStatus(me, 1));
    ASSERT_EQ(node->SendText(me, Message("to myself")), S_OK);
    ASSERT_TRUE(node->WaitFor("text"));
    EXPECT_EQ(node->Events("text")[0].body, "to myself");

    // On behalf of a user: the question to the hypervisor names the user.
    const ChannelInfos alice(toString(std::string("acme-eu1.example")), toString(std::string("alice")),
                             toString(std::string("https://svc")), toString(std::string("U-1")));
    NodeId forAlice;
    ASSERT_EQ(node->SelectMyself(forAlice, alice), S_OK);
    auto asked = grid.hv.WaitFor("id?", 5000, id, 2);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->Json().ReadObject("onBehalf").ReadStringView("host").ToString(), "acme-eu1.example");
    EXPECT_EQ(asked->Json().ReadStringView("pool").ToString(), "self");
}

// When a node ends, by its own stop or by its hypervisor's "close", every
// peer it had been told of is announced gone, on the connection it came on.
TEST(NodeOperations, EveryAnnouncedPeerIsAnnouncedGoneWhenTheNodeEnds) {
    for (const char* ending : {"stop", "close"}) {
        SCOPED_TRACE(ending);
        Grid grid;
        int idB = 0;
        WiredNode* a1 = grid.Launch("alpha", listeningOn(ConnectionSocket));
        WiredNode* a2 = grid.Launch("gamma", listeningOn(ConnectionSocket));
        WiredNode* b = grid.Launch("beta", listeningOn(ConnectionSocket), &idB);
        ASSERT_TRUE(a1 && a2 && b);
        NodeId fromA1, fromA2;
        ASSERT_TRUE(selectIn(*a1, "beta", fromA1));
        ASSERT_TRUE(selectIn(*a2, "beta", fromA2));
        ASSERT_TRUE(b->WaitFor("connect", 2));  // the accepting side announces its peers
        EXPECT_EQ(b->Count("disconnect"), 0u);

        if (std::string(ending) == "stop")
            b->Stop();
        else
            ASSERT_TRUE(grid.hv.CloseNode(idB));
        ASSERT_TRUE(b->WaitFor("disconnect", 2));
        std::set<std::uint64_t> connected, gone;
        for (auto& e : b->Events("connect")) connected.insert(e.client);
        for (auto& e : b->Events("disconnect")) gone.insert(e.client);
        EXPECT_EQ(gone, connected);
        EXPECT_EQ(b->Count("disconnect"), 2u);
    }
}

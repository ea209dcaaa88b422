// The fake hypervisor speaks the hypervisor's side of the node protocol:
// nodes played by hand over the real node-socket framing.
#include "runtime/tests/FakeHypervisor.h"

#include <gtest/gtest.h>

#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/tests/NodeTestSupport.h"

namespace {

using QZTest::FakeHypervisor;
using QZTest::FramedPeer;

// Plays a node's side of registration by hand: connects, sends createNode and takes the id from
// the setId reply. A failed connection or a missing reply gives null and leaves id as the caller
// had it, so callers check the pointer before they use the id. The listen text is pasted unquoted
// into a JSON array and must already be valid JSON; when it is empty the key is left out
// altogether.
std::unique_ptr<FramedPeer> registerNode(FakeHypervisor& hv, const std::string& pool, const std::string& uuid,
                                         const std::string& listen, int& id) {
    auto peer = FramedPeer::ConnectTo(hv.Port());
    if (!peer) return nullptr;
    std::string text = "{\"_\":\"createNode\",\"pool\":\"" + pool + "\",\"uuid\":\"" + uuid + "\",\"uniqueName\":\"" +
                       uuid + "/1\"" + (listen.empty() ? std::string() : ",\"listen\":[" + listen + "]") + "}";
    peer->Send(text);
    auto setId = peer->ReceiveNamed("setId", 5000);
    if (!setId) return nullptr;
    id = setId->Json().ReadInteger("id");
    return peer;
}

// Fixed and distinct, so that a test can spell out strings the hypervisor builds from them, such
// as a connection's uniqueName.
const std::string uidA = "caaaaaaaaaaaaaaaaaaaaaaaa";
const std::string uidB = "cbbbbbbbbbbbbbbbbbbbbbbbb";

TEST(FakeHypervisor, RegistersNodesAndAnswersSetId) {
    FakeHypervisor hv;
    ASSERT_GT(hv.Port(), 0);
    int a = 0, b = 0;
    auto peerA = registerNode(hv, "alpha", uidA, "", a);
    auto peerB = registerNode(hv, "beta", uidB, "", b);
    ASSERT_TRUE(peerA && peerB);
    EXPECT_GT(a, 0);
    // The two nodes are in different pools, so numbering that started again in each pool would
    // fail here.
    EXPECT_NE(a, b);
    EXPECT_EQ(hv.WaitForNode("beta"), b);
    auto info = hv.Node(a);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->uuid, uidA);
    EXPECT_EQ(hv.Count("createNode"), 2u);

    // The test steers a node through the same link; a dropped link is seen.
    ASSERT_TRUE(hv.Ping(a));
    auto ping = peerA->ReceiveNamed("ping", 5000);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->Type(), 0);
    ASSERT_TRUE(hv.HypervisorStopping(b, 16, 5));
    // The stop message is told by its header type, not by a name, so it is taken with Receive and
    // has to be the next message on this link.
    auto stop = peerB->Receive(5000);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->Type(), 11);
    // The 5 passed to HypervisorStopping has to arrive in this field; the 16 is not checked.
    EXPECT_EQ(stop->Json().ReadUnsigned("delayedTimeout"), 5u);
    peerA->Close();
    EXPECT_TRUE(hv.WaitForDisconnect(a));
}

TEST(FakeHypervisor, ServesASelectionThroughListenAndConnect) {
    FakeHypervisor hv;
    int a = 0, b = 0;
    auto peerA = registerNode(hv, "alpha", uidA, "", a);
    auto peerB = registerNode(hv, "beta", uidB, "", b);
    ASSERT_TRUE(peerA && peerB);

    // The requester picks uniqueId itself. The 7 is followed through the whole exchange and comes
    // back both in uniqueName and in replyId.
    peerA->Send(std::string("{\"_\":\"id?\",\"pool\":\"beta\",\"uniqueId\":7,\"policy\":0,\"timeout\":0}"));
    // The chosen node is asked to listen for the requester's transport.
    auto listen = peerB->ReceiveNamed("listen?", 5000);
    ASSERT_TRUE(listen);
    EXPECT_EQ(listen->Json().ReadInteger("type"), 2);
    // Nothing in the test opens port 4567; the number only has to travel from this answer into the
    // requester's connect!.
    peerB->Send(std::string("{\"_\":\"listen!\",\"type\":2,\"port\":4567,\"ssl\":false}"));

    auto connect = peerA->ReceiveNamed("connect!", 5000);
    ASSERT_TRUE(connect);
    auto c = connect->Json();
    // The outer id is the chosen node's, while name.id further down is the requester's own.
    EXPECT_EQ(c.ReadInteger("id"), b);
    EXPECT_EQ(c.ReadStringView("pool").ToString(), "beta");
    EXPECT_EQ(c.ReadInteger("type"), 2);
    EXPECT_EQ(c.ReadInteger("port"), 4567);
    EXPECT_EQ(c.ReadStringView("ip").ToString(), "127.0.0.1");
    EXPECT_EQ(c.ReadObject("name").ReadInteger("id"), a);
    // Built as requester uid, uniqueId, chosen uid, which keeps apart several selections between
    // the same two nodes.
    EXPECT_EQ(c.ReadStringView("uniqueName").ToString(), uidA + "/7/" + uidB);
    auto reply = c.ReadObject("replyId");
    EXPECT_EQ(reply.ReadInteger("uniqueId"), 7);
    EXPECT_EQ(reply.ReadStringView("pool").ToString(), "beta");

    // A second selection of the same pair is answered directly; closing the
    // handle makes the hypervisor remove the connection on both sides.
    peerA->Send(std::string("{\"_\":\"id?\",\"pool\":\"beta\",\"uniqueId\":8,\"policy\":0,\"timeout\":0}"));
    auto id = peerA->ReceiveNamed("id!", 5000);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->Json().ReadInteger("id"), b);
    EXPECT_EQ(id->Json().ReadInteger("uniqueId"), 8);
    // Only the requester closes its handle, yet both peers must hear of it.
    peerA->Send(std::string("{\"_\":\"closeId\",\"hypervisorId\":0,\"id\":") + std::to_string(b) + "}");
    auto removedA = peerA->ReceiveNamed("clientRemoved", 5000);
    auto removedB = peerB->ReceiveNamed("clientRemoved", 5000);
    ASSERT_TRUE(removedA && removedB);
    // Each side is told the id of the other one: A receives b and B receives a.
    EXPECT_EQ(removedA->Json().ReadInteger("id"), b);
    EXPECT_EQ(removedB->Json().ReadInteger("id"), a);
}

TEST(FakeHypervisor, SelectionWaitsForANodeOfItsPoolOrFails) {
    FakeHypervisor hv;
    int a = 0, b = 0;
    auto peerA = registerNode(hv, "alpha", uidA, "", a);
    ASSERT_TRUE(peerA);
    peerA->Send(std::string("{\"_\":\"id?\",\"pool\":\"late\",\"uniqueId\":3,\"policy\":0,\"timeout\":0}"));
    // The request must have reached the hypervisor before the pool gets its node. Without this
    // wait the node could register first, and the test would no longer cover a selection that has
    // to wait.
    ASSERT_TRUE(hv.WaitFor("id?"));
    // A node that listens early needs no "listen?".
    auto peerB = registerNode(hv, "late", uidB, "{\"_\":\"listen!\",\"type\":2,\"port\":999,\"ssl\":false}", b);
    ASSERT_TRUE(peerB);
    auto connect = peerA->ReceiveNamed("connect!", 5000);
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->Json().ReadInteger("port"), 999);

    // Switched on only now, because the selection above relied on a request for an empty pool
    // being held until a node came.
    hv.SetFailUnknownPools(true);
    peerA->Send(std::string("{\"_\":\"id?\",\"pool\":\"nobody\",\"uniqueId\":4,\"policy\":0,\"timeout\":0}"));
    auto failed = peerA->ReceiveNamed("id!", 5000);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Json().ReadInteger("status"), 2);
    // The uniqueId lets the requester match the failure to its request, here 4 and not the earlier
    // 3.
    EXPECT_EQ(failed->Json().ReadInteger("uniqueId"), 4);
}

}  // namespace

// A real node in a process whose hypervisor is the fake one.
TEST(FakeHypervisor, ARealNodeRegistersAndObeysStop) {
    FakeHypervisor hv;
    // The context is given the fake's port, so the fake has to exist first; declared first, it is
    // also destroyed last.
    QZ::Context context(hv.Port());
    QZ::NodesLauncher launcher(context);
    auto* node = new QZTest::RecordingNode("worker", QZ::NodeSettings());
    ASSERT_TRUE(launcher.Launch(*node));
    const int id = hv.WaitForNode("worker");
    ASSERT_GT(id, 0);
    // The node has registered by now, so this fetches the createNode it sent, to compare its uuid
    // with the uid the node holds.
    auto create = hv.WaitFor("createNode");
    ASSERT_TRUE(create);
    EXPECT_EQ(create->Json().ReadStringView("uuid").ToString(), getImpl(*node)->GetUid().GetStringView().ToString());
    // WaitForNode speaks for the hypervisor's side only. The node's own id is read after its
    // hypervisorConnect has been recorded.
    EXPECT_EQ(node->WaitFor("hypervisorConnect", 1).size(), 1u);
    EXPECT_EQ(getImpl(*node)->GetId(), id);
    // Must come before WaitAll: nothing else in the test ends the node.
    ASSERT_TRUE(hv.StopNode(id));
    EXPECT_EQ(launcher.WaitAll(), 0);
    EXPECT_TRUE(hv.WaitForDisconnect(id));
}

TEST(FakeHypervisor, TellsTheSecretToTheCredentialsNodeOnly) {
    FakeHypervisor hv;
    hv.SetSecret("svc", "k3y");
    int c = 0, o = 0;
    auto credentials = registerNode(hv, "qz.local.credentials", uidA, "", c);
    auto other = registerNode(hv, "other", uidB, "", o);
    ASSERT_TRUE(credentials && other);
    other->Send(std::string("{\"_\":\"secret?\"}"), QZ::toHeader(false, 5, 3));
    // The two questions differ in the header's second argument, 5 and 9, so the id in the answer
    // shows which question it belongs to.
    credentials->Send(std::string("{\"_\":\"secret?\"}"), QZ::toHeader(false, 9, 3));
    auto answer = credentials->Receive(5000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Type(), 4);
    EXPECT_EQ(QZ::Header::id(answer->header), 9);
    EXPECT_EQ(answer->Json().ReadStringView("name").ToString(), "svc");
    EXPECT_EQ(answer->Json().ReadStringView("key").ToString(), "k3y");
    // The secret comes as one message of type 4, followed by a separate message of type 5 that
    // ends the exchange.
    auto end = credentials->Receive(5000);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->Type(), 5);
    // The other node asked first, and the credentials node has already been served in full, so
    // silence here means that its question was passed over.
    EXPECT_FALSE(other->Receive(200));
}

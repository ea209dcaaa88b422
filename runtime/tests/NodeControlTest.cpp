// A node's control messages: registration with a hypervisor, the hypervisor's
// requests (ping, listen?, setIdentifier, close, stop, soft memory limit),
// delayed callbacks, malformed and unknown messages, and the refusal of
// control messages from peers that may not steer the node.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodeControl.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/tests/FakeHypervisor.h"
#include "runtime/tests/NodeTestSupport.h"

using namespace QZ;
using QZTest::FakeHypervisor;
using QZTest::RecordingNode;
using QZTest::SocketPeer;
using QZTest::eventually;

namespace {

using Errors = QZTest::ContextErrors;

// Keeps the last soft memory notice so that the test thread can compare its values.
class MemoryNode : public RecordingNode {
public:
    using RecordingNode::RecordingNode;
    void OnSoftMemoryLimitReached(const MessageSoftMemoryLimitReached& n) override {
        pid = n.pid;
        mem = n.mem;
        limit = n.limit;
        // Stored last on purpose: pid, mem and limit are plain fields, and a test may read them
        // only after it has seen this flag set. Setting it earlier would allow a read of
        // half-written values.
        seen.store(true);
    }
    std::atomic<bool> seen{false};
    std::int32_t pid = 0;
    std::uint64_t mem = 0, limit = 0;
};

// A node registered with a fake hypervisor.
struct Registered {
    // The order of the members matters: the context needs the hypervisor's port and the launcher
    // needs the context. Destruction runs the other way round, so the launcher goes first and the
    // hypervisor last.
    FakeHypervisor hypervisor;
    Context context{hypervisor.Port()};
    Errors errors;
    std::unique_ptr<NodesLauncher> launcher;
    MemoryNode* node = nullptr;
    int id = -1;

    explicit Registered(NodeSettings settings = NodeSettings()) {
        errors.Attach(context);
        launcher = std::make_unique<NodesLauncher>(context);
        node = new MemoryNode("worker", settings);
        if (!launcher->Launch(*node)) {
            // A null node is how the constructor reports a failed launch, and the tests assert on
            // it before going on.
            node = nullptr;
            return;
        }
        // Waits for both sides: the hypervisor has seen the node, and the node has noticed the
        // connection. Without the second wait a test could send requests before the node had
        // finished registering.
        id = hypervisor.WaitForNode("worker");
        node->WaitFor("hypervisorConnect", 1);
    }
};

}  // namespace

TEST(NodeControl, RegistersWithCreateNodeAndConnectsOnceOnSetId) {
    NodeSettings settings;
    settings.SetConnectionType(ConnectionSocket).SetSocketRange("0").SetOnlyLocal().SetIdentifier("7");
    Registered r(settings);
    ASSERT_TRUE(r.node);
    ASSERT_GT(r.id, 0);
    auto all = r.hypervisor.Messages();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].name, "createNode");  // before any other message
    JSON::JIStream create = all[0].Json();
    EXPECT_EQ(create.ReadStringView("pool").ToString(), "worker");
    EXPECT_EQ(create.ReadStringView("identifier").ToString(), "7");
    EXPECT_EQ(create.ReadStringView("uuid").ToString(), r.node->GetUid().GetStringView().ToString());
    EXPECT_EQ(create.ReadInt32("revision"), 428260212);
    EXPECT_TRUE(create.Exist("pid"));
    EXPECT_TRUE(create.Exist("user"));
    auto listen = create.ReadObjects("listen");
    ASSERT_EQ(listen.size(), 1u);
    // Type 2 is the socket transport that the settings above asked for. The port must be the one
    // really opened, so it cannot be the 0 of the range.
    EXPECT_EQ(listen[0].ReadInt32("type"), 2);
    EXPECT_GT(listen[0].ReadInt32("port"), 0);
    EXPECT_EQ(getImpl(*r.node)->GetId(), r.id);
    EXPECT_EQ(getImpl(*r.node)->GetHypervisorUid(), r.hypervisor.Uid());

    // A second "setId" updates the id but connects nothing again.
    JSON::JOStream again;
    again.Add("_", "setId");
    again.Add("uuid", StringView(r.hypervisor.Uid()));
    // Any value other than the current id would do; the wait below needs a visible change to know
    // that the message was handled.
    again.Add("id", 99);
    ASSERT_TRUE(r.hypervisor.Send(r.id, again));
    ASSERT_TRUE(eventually([&] { return getImpl(*r.node)->GetId() == 99; }));
    EXPECT_EQ(r.node->Count("hypervisorConnect"), 1u);
}

TEST(NodeControl, PingSoftMemoryLimitAndIdentifier) {
    Registered r;
    ASSERT_TRUE(r.node);
    ASSERT_TRUE(r.hypervisor.Ping(r.id));
    EXPECT_TRUE(r.hypervisor.WaitFor("pong", 5000, r.id));

    // Both sizes are too large for a signed 32-bit integer, and 5000000000 is also above the
    // unsigned limit of 4294967295, so a narrower read on the way would change the values.
    ASSERT_TRUE(r.hypervisor.Send(r.id, std::string("{\"_\":\"softMemLimitReached\",\"pid\":42,\"mem\":"
                                                     "5000000000,\"limit\":4000000000}")));
    ASSERT_TRUE(eventually([&] { return r.node->seen.load(); }));
    EXPECT_EQ(r.node->pid, 42);
    EXPECT_EQ(r.node->mem, 5000000000u);
    EXPECT_EQ(r.node->limit, 4000000000u);

    ASSERT_TRUE(r.hypervisor.Send(r.id, std::string("{\"_\":\"setIdentifier\",\"identifier\":\"render-3\"}")));
    ASSERT_TRUE(eventually([&] { return getImpl(*r.node)->GetIdentifier() == "render-3"; }));
    // Malformed and unknown messages are published (and reported to the hypervisor).
    ASSERT_TRUE(r.hypervisor.Send(r.id, std::string("not json")));
    // The hypervisor's text is repeated in full here, unlike a peer's, which is only described.
    // The identifier is the one set just before, so the wait for "render-3" has to come first.
    EXPECT_TRUE(r.errors.WaitFor(
        "A node from pool 'worker' with the identifier 'render-3' received an invalid message: not json"));
    ASSERT_TRUE(r.hypervisor.Send(r.id, std::string("{\"_\":\"whatever\"}")));
    EXPECT_TRUE(r.errors.WaitFor("received an unknown message: {\"_\":\"whatever\"}"));
    // Asks for the second report, which belongs to the unknown message; the first one is about the
    // invalid text.
    auto reported = r.hypervisor.WaitFor("publishError", 5000, r.id, 2);
    ASSERT_TRUE(reported);
    EXPECT_NE(reported->Json().ReadStringView("message").ToString().find("unknown message"), std::string::npos);
}

TEST(NodeControl, ListenOpensEachTransportOnceAndAFailureStopsTheNode) {
    Registered r;
    ASSERT_TRUE(r.node);
    ASSERT_TRUE(r.hypervisor.Send(r.id, std::string("{\"_\":\"listen?\",\"type\":2,\"onlyLocal\":true}")));
    auto answer = r.hypervisor.WaitFor("listen!", 5000, r.id);
    ASSERT_TRUE(answer);
    const int port = answer->Json().ReadInt32("port");
    EXPECT_GT(port, 0);
    EXPECT_TRUE(answer->Json().ReadBoolean("onlyLocal"));
    EXPECT_FALSE(r.node->GetUrl(ConnectionSocket).IsEmpty());

    // Already listening: no answer.  Then a type that does not exist: an
    // empty answer, and the node stops.
    ASSERT_TRUE(r.hypervisor.Send(r.id, std::string("{\"_\":\"listen?\",\"type\":2}")));
    ASSERT_TRUE(r.hypervisor.Send(r.id, std::string("{\"_\":\"listen?\",\"type\":5}")));
    // The node's farewell shows that the failed "listen?" has led to its stop.
    ASSERT_TRUE(r.hypervisor.WaitFor("clientRemoved", 5000, r.id));
    r.launcher->WaitAll();
    EXPECT_TRUE(r.node->IsStopped());
    std::vector<std::string> answers;
    for (auto& m : r.hypervisor.Messages()) {
        // Skips the messages of other nodes and binary ones, which have no text to compare.
        if (m.node != r.id || m.message.IsBinary()) continue;
        // The answer to a failure is an empty object without a name, so it can be recognised only
        // by its text.
        if (m.name == "listen!" || m.message.text == "{}") answers.push_back(m.message.text);
    }
    // Three requests but two answers: the port for the first and "{}" for type 5. The repeated
    // type 2 was therefore passed over in silence.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], "{}");
}

TEST(NodeControl, StopFromTheHypervisorAndStopSendsOneClientRemoved) {
    {
        // Each half has a hypervisor and a node of its own, so the messages of one cannot be
        // counted in the other.
        Registered r;
        ASSERT_TRUE(r.node);
        ASSERT_TRUE(r.hypervisor.StopNode(r.id));
        r.launcher->WaitAll();
        EXPECT_TRUE(r.node->IsStopped());
    }
    {
        Registered r;
        ASSERT_TRUE(r.node);
        EXPECT_EQ(r.node->Stop(), S_OK);
        // The repeated call finds the node already stopping and says so with S_FALSE, which is
        // still a success code.
        EXPECT_EQ(r.node->Stop(), S_FALSE);
        r.launcher->WaitAll();
        ASSERT_TRUE(r.hypervisor.WaitFor("clientRemoved", 5000, r.id));
        // Gives a second "clientRemoved" the time to arrive; counting at once would miss a late
        // duplicate.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(r.hypervisor.Messages("clientRemoved").size(), 1u);
    }
}

TEST(NodeControl, LosingTheHypervisorStopsTheNode) {
    Registered r;
    ASSERT_TRUE(r.node);
    // No "stop" is sent here; the broken connection alone has to end the node, or WaitAll() would
    // not return.
    r.hypervisor.Disconnect(r.id);
    r.launcher->WaitAll();
    EXPECT_TRUE(r.node->IsStopped());
}

TEST(NodeControl, CloseDisconnectsOnceAndDropsLaterUserMessages) {
    NodeSettings settings;
    settings.SetConnectionType(ConnectionSocket).SetSocketRange("0").SetOnlyLocal();
    Registered r(settings);
    ASSERT_TRUE(r.node);
    auto create = r.hypervisor.Messages("createNode");
    ASSERT_EQ(create.size(), 1u);
    // Taken from the node's registration, which tells the hypervisor where the node listens.
    const int port = create[0].Json().ReadObjects("listen")[0].ReadInt32("port");
    SocketPeer peer(port);
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(peer.SendText("{\"before\":1}"));
    // The first text must have been delivered before the close, or it could be dropped with the
    // later one and the count would not be 1.
    r.node->WaitFor("text", 1);
    ASSERT_TRUE(r.hypervisor.CloseNode(r.id));
    r.node->WaitFor("hypervisorDisconnect", 1);
    // Sending still succeeds because closing leaves the peer's socket open. The message is dropped
    // inside the node, which the unchanged count shows after the pause.
    ASSERT_TRUE(peer.SendText("{\"after\":1}"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(r.node->Count("text"), 1u);
    EXPECT_EQ(r.node->Count("hypervisorDisconnect"), 1u);
}

// Messages that steer a node are obeyed only from its hypervisor or its own
// engine: a peer sending them is refused and the refusal published.
TEST(NodeControl, PeersCannotSteerTheNode) {
    Context context{Context::noHypervisor{}};
    Errors errors;
    errors.Attach(context);
    NodesLauncher launcher(context);
    NodeSettings settings;
    settings.SetConnectionType(ConnectionSocket).SetSocketRange("0").SetOnlyLocal().SetIdentifier("kept");
    auto* node = new RecordingNode("guarded", settings);
    ASSERT_TRUE(launcher.Launch(*node));
    const Url url = node->GetUrl(ConnectionSocket);
    auto* infos = dynamic_cast<SocketUrlInfos*>(getImpl(url));
    ASSERT_TRUE(infos);
    SocketPeer peer(infos->port);
    ASSERT_TRUE(peer.Connected());

    // Each entry would leave a visible trace if it were obeyed: a stopped node, a disconnect, a
    // new listener, another identifier or a called function. The checks at the end look for these
    // traces.
    const char* refused[] = {
        "{\"_\":\"stop\"}",
        "{\"_\":\"close\"}",
        "{\"_\":\"listen?\",\"type\":3}",
        "{\"_\":\"setIdentifier\",\"identifier\":\"stolen\"}",
        "{\"_\":\"setId\",\"uuid\":\"x\",\"id\":5}",
        "{\"_\":\"unusedTimeout\"}",
        "{\"_\":\"callback\",\"cbId\":1}",
    };
    bool called = false;
    // Registered under the cbId that the forged "callback" names, so the message would find a
    // target if it were let through.
    getImpl(*node)->AddDelayedCallable(1, [&called] { called = true; });
    // Claiming the hypervisor's or the engine's id changes nothing.
    ASSERT_TRUE(peer.SendText("{\"_\":\"setPool\",\"pool\":\"guarded\",\"hypervisorId\":0,\"id\":-2}", 2));
    ASSERT_TRUE(peer.SendText("{\"_\":\"setPool\",\"pool\":\"guarded\",\"hypervisorId\":0,\"id\":-3}", 2));
    // A peer's messages reach the control handlers as "the peer is
    // stopping" notices (type 12) or as handshake messages (type 2).
    for (const char* text : refused) ASSERT_TRUE(peer.SendText(text, 12)) << text;
    ASSERT_TRUE(peer.SendText("{\"_\":\"id!\",\"pool\":\"p\",\"hypervisorId\":0,\"id\":77}", 2));
    // The same text as an ordinary message is the application's.
    ASSERT_TRUE(peer.SendText("{\"_\":\"stop\"}", 0));
    // Only the message of type 0 is handed to the application. The "stop" sent with type 12 must
    // not show up here, hence exactly one text.
    auto texts = node->WaitFor("text", 1);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].body, "{\"_\":\"stop\"}");
    // Has a wording of its own because "id!" is a message that the control table allows to peers;
    // the ones below are refused by the table.
    EXPECT_TRUE(errors.WaitFor("rejects an \"id!\" from connection"));
    for (const char* name : {"stop", "close", "listen?", "setIdentifier", "setId", "unusedTimeout", "callback"})
        EXPECT_TRUE(errors.WaitFor(std::string("rejects the control message \"") + name + "\" from connection"))
            << name;
    EXPECT_FALSE(node->IsStopped());
    EXPECT_EQ(getImpl(*node)->GetIdentifier(), "kept");
    // The refused "listen?" asked for type 3, so an open WebSocket address would mean that it had
    // been carried out.
    EXPECT_TRUE(node->GetUrl(ConnectionWebSocket).IsEmpty());
    EXPECT_EQ(node->Count("hypervisorDisconnect"), 0u);
    EXPECT_FALSE(called);
    EXPECT_EQ(getImpl(*node)->GetId() > 0, true);
}

TEST(NodeControl, DelayedCallbacksRunOnceOnTheComputeThread) {
    Context context{Context::noHypervisor{}};
    NodesLauncher launcher(context);
    auto* node = new RecordingNode("timers", NodeSettings());
    ASSERT_TRUE(launcher.Launch(*node));
    NodeImpl* impl = getImpl(*node);
    std::atomic<int> calls{0};
    std::atomic<bool> onCompute{false};
    impl->AddDelayedCallable(7, [&] {
        // Set before the counter is raised, so once the test sees one call the thread check is
        // already recorded.
        onCompute.store(impl->IsComputeThread());
        calls.fetch_add(1);
    });
    // Nothing is registered under 8, so the first message has no effect. The second runs the
    // function and uses it up, and the third finds nothing left under 7.
    for (const char* text : {"{\"_\":\"callback\",\"cbId\":8}", "{\"_\":\"callback\",\"cbId\":7}",
                             "{\"_\":\"callback\",\"cbId\":7}"})
        impl->GetEngine().PushInput(Message(text));
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    // Leaves time for a wrong second call before the count is compared again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(onCompute.load());
}

TEST(NodeControl, EverySenderClassHasItsMessages) {
    std::size_t count = 0;
    const NodeControl::Entry* table = NodeControl::Table(count);
    // A fixed number makes this test fail when an entry is added or removed, so that the list of
    // names below is looked at again.
    ASSERT_EQ(count, 28u);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = table[i].name;
        // The names a peer may send. An entry that is opened to peers in the table must be added
        // here as well, and any other name must lack the peer bit.
        const bool peerMayUse = name == "id!" || name == "setPool" || name == "clientClosed" || name == "closeId" ||
                                name == "callOnNodeStopping" || name == "auth?";
        // The senders field is a set of bits, so it is masked with kFromPeer; an entry may allow
        // other senders at the same time.
        EXPECT_EQ((table[i].senders & kFromPeer) != 0, peerMayUse) << name;
    }
}

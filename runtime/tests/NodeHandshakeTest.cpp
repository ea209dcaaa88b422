// The node connection handshake: user and tenant limits, message forms, and
// (once nodes run) the handshake between two nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/header/QZMessage.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZChannelId.h"
#include "runtime/context/QZContext.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/tests/FakeHypervisor.h"
#include "runtime/tests/NodeTestSupport.h"

#include "foundation/ids/QZCuid.h"
#include "foundation/ids/QZUrl.h"
#include "foundation/platform/QZClock.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/channels/QZClient.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZNodeHandshake.h"
#include "runtime/node/QZNodeSettings.h"
#include "runtime/node/QZUniqueName.h"

namespace {

using QZ::ConnectionInfos;
using QZ::ConnectRequest;
using QZ::NodeHandshake;
using QZ::NodeSettings;
using QZ::StringView;

JSON::JIStream parse(const std::string& text) {
    JSON::JIStream json;
    EXPECT_TRUE(json.Parse(text.c_str(), true)) << text;
    return json;
}

struct Limits {
    NodeSettings settings;
    std::vector<std::string> published;
    NodeHandshake handshake{settings, [this](const std::string& m) { published.push_back(m); }};

    bool Check(const std::string& host, const std::string& user) {
        ConnectionInfos record(host, user, "https://service", "uuid");
        return handshake.CheckLimitsToFirstUserTenant(&record);
    }
};

TEST(NodeHandshakeLimits, FirstUserAndTenantBecomeTheLimits) {
    Limits l;
    l.settings.SetLimitToFirstCASUser();
    EXPECT_TRUE(l.Check("acme-eu1.example", "alice"));
    EXPECT_EQ(l.settings.GetCASUser(), "alice");
    EXPECT_EQ(l.settings.GetTenant(), "ACME");
    EXPECT_FALSE(l.settings.IsLimitedToFirstTenant());  // only the user limit was asked
    EXPECT_TRUE(l.published.empty());

    EXPECT_TRUE(l.Check("acme-us2.example", "alice"));  // same user, same tenant
    EXPECT_FALSE(l.Check("acme-eu1.example", "bob"));
    ASSERT_EQ(l.published.size(), 1u);
    EXPECT_EQ(l.published[0], "Unexpected user <bob> while expecting <alice>");
    EXPECT_FALSE(l.Check("other-eu1.example", "alice"));
    ASSERT_EQ(l.published.size(), 2u);
    EXPECT_EQ(l.published[1], "Unexpected tenant <OTHER> while expecting <ACME>");
}

TEST(NodeHandshakeLimits, TableOfSettings) {
    struct Case {
        const char* name;
        std::function<void(NodeSettings&)> setup;
        const char* host;
        const char* user;
        bool pass;
        const char* userAfter;
        const char* tenantAfter;
    };
    const Case cases[] = {
        {"no limits keep nothing", [](NodeSettings&) {}, "acme-x", "alice", true, "", ""},
        {"tenant flag fixes the tenant only", [](NodeSettings& s) { s.SetLimitToFirstTenant(); }, "acme-x", "alice",
         true, "", "ACME"},
        {"given user refuses another", [](NodeSettings& s) { s.SetLimitToCASUser("bob"); }, "acme-x", "alice", false,
         "bob", ""},
        {"given user takes the first tenant", [](NodeSettings& s) { s.SetLimitToCASUser("alice"); }, "acme-x",
         "alice", true, "alice", "ACME"},
        {"given tenant refuses another", [](NodeSettings& s) { s.SetLimitToTenant("ACME"); }, "beta-x", "alice",
         false, "", "ACME"},
        {"plain tenant setting is a limit too", [](NodeSettings& s) { s.SetTenant("acme"); }, "beta-x", "alice",
         false, "", "ACME"},
        {"empty user against a given user", [](NodeSettings& s) { s.SetLimitToCASUser("bob"); }, "acme-x", "",
         false, "bob", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Limits l;
        c.setup(l.settings);
        EXPECT_EQ(l.Check(c.host, c.user), c.pass);
        EXPECT_EQ(l.settings.GetCASUser(), c.userAfter);
        EXPECT_EQ(l.settings.GetTenant(), c.tenantAfter);
        EXPECT_EQ(l.published.empty(), c.pass);
    }
    Limits none;
    EXPECT_FALSE(none.handshake.CheckLimitsToFirstUserTenant(nullptr));
}

TEST(NodeHandshakeMessages, ConnectRequestAndWhetherItCanBeAttempted) {
    const ConnectRequest socket = ConnectRequest::Read(
        parse("{\"_\":\"connect!\",\"hypervisorId\":0,\"id\":5,\"pool\":\"beta\",\"type\":2,\"ip\":\"127.0.0.1\","
              "\"port\":4000,\"ssl\":true,\"name\":{\"hypervisorId\":0,\"id\":9},\"uniqueName\":\"u/1\","
              "\"replyId\":{\"pool\":\"beta\",\"uniqueId\":1},\"onBehalf\":{\"host\":\"h\"}}"),
        3);
    EXPECT_EQ(socket.clientId, QZ::ClientId::From(0, 5) | (std::uint64_t(3) << 56));
    EXPECT_EQ(socket.name, QZ::ClientId::From(0, 9));
    EXPECT_EQ(socket.pool, "beta");
    EXPECT_EQ(socket.port, 4000);
    EXPECT_TRUE(socket.ssl);
    ASSERT_TRUE(socket.replyId);
    EXPECT_EQ(socket.replyId->ReadInteger("uniqueId"), 1);
    ASSERT_TRUE(socket.onBehalf);
    EXPECT_FALSE(socket.hasCredentials);
    EXPECT_TRUE(socket.CanAttempt());

    struct Case {
        const char* text;
        bool attempt;
    };
    const Case cases[] = {
        {"{\"type\":2,\"port\":0}", false},
        {"{\"type\":2,\"port\":-1}", false},
        {"{\"type\":3,\"url\":\"ws://h:-1\"}", false},
        {"{\"type\":3,\"url\":\"ws://h:81\"}", true},
        {"{\"type\":0}", true},
        {"{\"type\":1,\"shm\":7}", true},
        {"{\"type\":4}", false},
        {"{}", true},  // no type: in-process
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ConnectRequest::Read(parse(c.text), 0).CanAttempt(), c.attempt);
    }
}

TEST(NodeHandshakeMessages, SetPoolIdReplyAndRejection) {
    const QZ::NodeUid a;
    const QZ::NodeUid b;
    const std::string ua = a.GetStringView().ToString();
    const std::string ub = b.GetStringView().ToString();

    JSON::JOStream setPool = NodeHandshake::MakeSetPool("alpha", ua + "/7", QZ::ClientId::From(0xFFFFFF, 0));
    setPool.Add("replyId", JSON::JOStream(parse("{\"pool\":\"beta\",\"uniqueId\":7,\"hypervisorId\":0,\"id\":2}")));
    const JSON::JIStream in(setPool);
    EXPECT_EQ(in.ReadStringView("_").ToString(), "setPool");
    EXPECT_EQ(in.ReadInteger("hypervisorId"), 0xFFFFFF);
    EXPECT_EQ(in.ReadInteger("id"), 0);

    // The reply names the connection as both sides do: completed with the
    // accepting node as peer.
    const JSON::JIStream reply(NodeHandshake::MakeIdReply(in, b));
    EXPECT_EQ(reply.ReadStringView("_").ToString(), "id!");
    EXPECT_EQ(reply.ReadStringView("uniqueName").ToString(), ua + "/7/" + ub);
    EXPECT_EQ(reply.ReadInteger("uniqueId"), 7);
    EXPECT_EQ(reply.ReadInteger("id"), 2);
    EXPECT_TRUE(QZ::UniqueName::From(reply).GetPeerUid(a) == b);

    const JSON::JIStream failed(NodeHandshake::MakeFailedReply(in.ReadObject("replyId")));
    EXPECT_EQ(failed.ReadStringView("_").ToString(), "id!");
    EXPECT_EQ(failed.ReadInteger("status"), 2);
    EXPECT_EQ(failed.ReadStringView("pool").ToString(), "beta");

    const std::string reason = "Unauthorized User/Tenant";
    const std::string empty;
    EXPECT_EQ(NodeHandshake::MakeClientRejected(QZ::ClientId::From(0, 4), &reason).ToString(),
              "{\"_\":\"clientRejected\",\"hypervisorId\":0,\"id\":4,\"reason\":\"Unauthorized User/Tenant\"}");
    EXPECT_EQ(NodeHandshake::MakeClientRejected(QZ::ClientId::From(0, 4), &empty).ToString(),
              "{\"_\":\"clientRejected\",\"hypervisorId\":0,\"id\":4}");
    EXPECT_EQ(NodeHandshake::MakeClientRejected(QZ::ClientId::From(0, 4), nullptr).ToString(),
              "{\"_\":\"clientRejected\",\"hypervisorId\":0,\"id\":4}");
}

TEST(NodeHandshakeMessages, AuthenticationRound) {
    EXPECT_EQ(NodeHandshake::MakeProxyValidate("https://svc", "ST-1", "").ToString(),
              "{\"_\":\"proxyValidate\",\"serviceTicket\":\"ST-1\",\"serviceURL\":\"https://svc\"}");
    EXPECT_EQ(NodeHandshake::MakeProxyValidate("https://svc", "ST-1", "ACME").ToString(),
              "{\"_\":\"proxyValidate\",\"serviceTicket\":\"ST-1\",\"serviceURL\":\"https://svc\",\"tenant\":\"ACME\"}");

    const JSON::JIStream setPool = parse("{\"_\":\"setPool\",\"pool\":\"alpha\",\"hypervisorId\":0,\"id\":3}");
    const JSON::JIStream auth(
        NodeHandshake::MakeAuthQuestion(setPool, JSON::JOStream(parse("{\"tollbayURL\":\"https://cas\"}"))));
    EXPECT_EQ(auth.ReadStringView("_").ToString(), "auth?");
    EXPECT_EQ(auth.ReadObject("originSetPool").ReadStringView("pool").ToString(), "alpha");
    EXPECT_EQ(auth.ReadObject("credentials").ReadStringView("tollbayURL").ToString(), "https://cas");
}

}  // namespace

// ---- Two real nodes connected through the handshake ----

namespace {

using QZTest::FakeHypervisor;

// Records connections, disconnections and texts.
class PeerNode : public QZ::Node {
public:
    PeerNode(const char* name, const QZ::NodeSettings& settings) : QZ::Node(name, settings) {}

    int OnNodeConnect(const QZ::ChannelId& channel, const QZ::ChannelInfos& infos) override {
        Add("connect", channel.GetChannelUid().ToString() + "|" + infos.StdCASUser(), channel.GetId());
        return 0;
    }
    void OnNodeDisconnect(const QZ::ChannelId& channel) override { Add("disconnect", "", channel.GetId()); }
    int OnText(const StringView& message, QZ::Channel& channel) override {
        Add("text", message.ToString(), channel.GetClient()->Get());
        return 0;
    }

    // Waits up to 10 s for n events of that kind.
    bool WaitFor(const std::string& what, std::size_t n = 1) {
        std::unique_lock<std::mutex> g(mutex_);
        return cv_.wait_for(g, std::chrono::seconds(10), [&] { return CountLocked(what) >= n; });
    }
    std::size_t Count(const std::string& what) {
        std::lock_guard<std::mutex> g(mutex_);
        return CountLocked(what);
    }
    std::pair<std::string, std::uint64_t> First(const std::string& what) {
        std::lock_guard<std::mutex> g(mutex_);
        for (auto& e : events_)
            if (e.what == what) return {e.body, e.client};
        return {};
    }

private:
    struct Event {
        std::string what;
        std::string body;
        std::uint64_t client;
    };
    void Add(const std::string& what, const std::string& body, std::uint64_t client) {
        std::lock_guard<std::mutex> g(mutex_);
        events_.push_back({what, body, client});
        cv_.notify_all();
    }
    std::size_t CountLocked(const std::string& what) const {
        std::size_t n = 0;
        for (auto& e : events_) n += e.what == what;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

using Errors = QZTest::ContextErrors;

QZ::NodeSettings listening(QZ::ConnectionType type) {
    QZ::NodeSettings s;
    s.SetConnectionType(type);
    if (type == QZ::ConnectionSocket) s.SetSocketRange("0").SetOnlyLocal();
    return s;
}

QZ::NodeSettings socketListening() { return listening(QZ::ConnectionSocket); }

// A "connect!" from the hypervisor: connect to node `target`, file it under
// `pool`, and introduce yourself as node `self`.
JSON::JOStream connectMessage(int target, const char* pool, int self) {
    JSON::JOStream connect;
    connect.Add("_", "connect!");
    connect.Add("hypervisorId", 0);
    connect.Add("id", target);
    connect.Add("pool", pool);
    JSON::JOStream name;
    name.Add("hypervisorId", 0);
    name.Add("id", self);
    connect.Add("name", name);
    return connect;
}

// Two nodes of one process with the fake as their hypervisor; `b` listens
// on TCP from its start.
struct TwoNodes {
    FakeHypervisor hv;
    QZ::Context context{hv.Port()};
    Errors errors;
    QZ::NodesLauncher launcher{context};
    PeerNode* a;
    PeerNode* b;
    int idA = -1;
    int idB = -1;

    explicit TwoNodes(QZ::NodeSettings settingsA = QZ::NodeSettings(),
                      QZ::NodeSettings settingsB = socketListening()) {
        errors.Attach(context);
        a = new PeerNode("alpha", settingsA);
        b = new PeerNode("beta", settingsB);
        launcher.Launch(*a);
        launcher.Launch(*b);
        idA = hv.WaitForNode("alpha");
        idB = hv.WaitForNode("beta");
    }
    ~TwoNodes() {
        a->Stop();
        b->Stop();
        launcher.WaitAll();
    }
    QZ::Engine& EngineOf(PeerNode* n) { return getImpl(*n)->GetEngine(); }
};

}  // namespace

TEST(NodeHandshake, ConnectionAskedByTheHypervisorOverTcp) {
    TwoNodes t;
    ASSERT_GT(t.idA, 0);
    ASSERT_GT(t.idB, 0);
    t.hv.Connect(t.idA, t.idB, "beta");
    // No selection waits on the connecting side: it announces the peer itself.
    ASSERT_TRUE(t.a->WaitFor("connect"));
    const auto [uid, connection] = t.a->First("connect");
    EXPECT_EQ(connection, QZ::ClientId::From(0, t.idB));

    // The connection carries messages both ways once "setPool" is through.
    QZ::Client c = t.EngineOf(t.a).FindClient(connection);
    ASSERT_TRUE(c->IsValid());
    ASSERT_EQ(t.EngineOf(t.a).SendText(c, QZ::Message("hello b"), QZ::SendOptions()), 0);
    ASSERT_TRUE(t.b->WaitFor("text"));
    EXPECT_EQ(t.b->First("text").first, "hello b");
    EXPECT_EQ(t.b->First("text").second, QZ::ClientId::From(0, t.idA));
    EXPECT_EQ(t.b->Count("connect"), 0u);  // announced on one side only
}

TEST(NodeHandshake, InProcessConnectionAskedByTheHypervisor) {
    TwoNodes t{QZ::NodeSettings(), QZ::NodeSettings()};
    t.hv.SetConnectionType(0);
    t.hv.Connect(t.idA, t.idB, "beta");
    ASSERT_TRUE(t.a->WaitFor("connect"));
    QZ::Client c = t.EngineOf(t.a).FindClient(QZ::ClientId::From(0, t.idB));
    ASSERT_TRUE(c->IsValid());
    EXPECT_TRUE(c->IsLocal());
    ASSERT_EQ(t.EngineOf(t.a).SendText(c, QZ::Message("in process"), QZ::SendOptions()), 0);
    ASSERT_TRUE(t.b->WaitFor("text"));
    EXPECT_EQ(t.b->First("text").first, "in process");
}

TEST(NodeHandshake, UnreachableTargetFailsTheConnectionAndTellsTheHypervisor) {
    TwoNodes t;
    // A listener that does not exist: the connection fails and the
    // hypervisor hears which one.
    FakeHypervisor& hv = t.hv;
    JSON::JOStream connect = connectMessage(77, "nowhere", t.idA);
    connect.Add("type", 2);
    connect.Add("ip", "127.0.0.1");
    connect.Add("port", 1);
    ASSERT_TRUE(hv.Send(t.idA, connect));
    auto rejected = hv.WaitFor("clientRejected", 10000, t.idA);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->Json().ReadInteger("id"), 77);
    EXPECT_TRUE(t.errors.WaitFor("can't connect to the node from pool 'nowhere' on 127.0.0.1:1"));
    EXPECT_EQ(t.a->Count("connect"), 0u);

    // Port 0 makes no attempt and publishes nothing, but still fails.
    connect.Add("id", 78);
    connect.Add("port", 0);
    ASSERT_TRUE(hv.Send(t.idA, connect));
    auto second = hv.WaitFor("clientRejected", 10000, t.idA, 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Json().ReadInteger("id"), 78);
}

TEST(NodeHandshake, OnBehalfCredentialsOfAnUnauthenticatedPeerAreRefused) {
    TwoNodes t;
    const std::string onBehalf =
        "{\"host\":\"acme-eu1.example\",\"serviceURL\":\"https://svc\",\"credentials\":{\"cas:serviceResponse\":"
        "{\"cas:authenticationSuccess\":{\"cas:user\":\"alice\"}}}}";
    t.hv.Connect(t.idA, t.idB, "beta", onBehalf);
    // The connecting side accepts the user (no limits) and passes the record
    // on; the accepting side cannot trust it from a peer that never proved
    // who it is, and refuses the connection.
    ASSERT_TRUE(t.errors.WaitFor("refuses the on-behalf credentials of the unauthenticated node from pool 'alpha'"));
    auto rejected = t.hv.WaitFor("clientRejected", 10000, t.idB);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->Json().ReadStringView("reason").ToString(), "Unauthorized User/Tenant");
    EXPECT_EQ(rejected->Json().ReadInteger("id"), t.idA);
    EXPECT_EQ(t.b->Count("connect"), 0u);
    EXPECT_EQ(t.b->Count("text"), 0u);
}

TEST(NodeHandshake, OnBehalfUserRefusedByTheLimitsIsNotConnected) {
    QZ::NodeSettings limited;
    limited.SetLimitToCASUser("bob");
    TwoNodes t(limited);
    const std::string onBehalf =
        "{\"host\":\"acme-eu1.example\",\"credentials\":{\"cas:serviceResponse\":"
        "{\"cas:authenticationSuccess\":{\"cas:user\":\"alice\"}}}}";
    t.hv.Connect(t.idA, t.idB, "beta", onBehalf);
    ASSERT_TRUE(t.errors.WaitFor("Unexpected user <alice> while expecting <bob>"));
    auto rejected = t.hv.WaitFor("clientRejected", 10000, t.idA);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->Json().ReadInteger("id"), t.idB);
    EXPECT_EQ(t.a->Count("connect"), 0u);
    // The refused connection is closed on the I/O thread, possibly just
    // after the hypervisor heard of it.
    bool closed = false;
    for (int i = 0; i < 500 && !closed; ++i) {
        closed = !t.EngineOf(t.a).FindClient(QZ::ClientId::From(0, t.idB))->IsValid();
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(closed);
    // The accepting node never heard a "setPool".
    EXPECT_EQ(t.b->Count("connect"), 0u);
}

TEST(NodeHandshake, RejectingARejectedPeerFails) {
    TwoNodes t;
    t.hv.Connect(t.idA, t.idB, "beta");
    ASSERT_TRUE(t.a->WaitFor("connect"));
    QZ::Client c = t.EngineOf(t.a).FindClient(QZ::ClientId::From(0, t.idB));
    ASSERT_TRUE(c->IsValid());
    EXPECT_EQ(QZ::NodeHandshake::RejectClient(c, t.EngineOf(t.a), nullptr), S_OK);
    EXPECT_TRUE(c->IsRejected());
    EXPECT_EQ(QZ::NodeHandshake::RejectClient(c, t.EngineOf(t.a), nullptr), E_FAIL);
    // With a hypervisor the node passes the rejection on to it.
    auto rejected = t.hv.WaitFor("clientRejected", 10000, t.idA);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->Json().ReadInteger("id"), t.idB);
}

// A peer that connects to a node's socket can only ever describe its own
// connection in "setPool": naming the hypervisor link or another peer's id
// neither rejects that connection nor files it into another pool.
TEST(NodeHandshake, APeerSetPoolActsOnlyOnItsOwnConnection) {
    TwoNodes t;
    t.hv.Connect(t.idA, t.idB, "beta");
    ASSERT_TRUE(t.a->WaitFor("connect"));
    QZ::Engine& b = t.EngineOf(t.b);
    const std::uint64_t aId = QZ::ClientId::From(0, t.idA);
    QZ::Client aOnB;
    for (int i = 0; i < 1000 && !(aOnB->IsValid() && aOnB->GetPool()); ++i) {
        aOnB = b.FindClient(aId);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(aOnB->GetPool());
    QZ::NodePoolImpl* aPool = aOnB->GetPool();
    const QZ::Client hypervisor = b.FindClient(QZ::ClientId::From(0, -2));
    ASSERT_TRUE(hypervisor->IsValid());

    const QZ::Url url = t.b->GetUrl(QZ::ConnectionSocket);
    auto* infos = dynamic_cast<QZ::SocketUrlInfos*>(getImpl(url));
    ASSERT_TRUE(infos);
    const std::string onBehalf =
        ",\"onBehalf\":{\"host\":\"acme-eu1.example\",\"credentials\":{\"cas:serviceResponse\":"
        "{\"cas:authenticationSuccess\":{\"cas:user\":\"mallory\"}}}}";
    // The plain message a peer sends after its "setPool" reaches the node's
    // application unless the peer's connection was refused.
    const struct {
        const char* what;
        std::string setPool;
        const char* published;
        bool refused;  // the peer's own connection is rejected
    } cases[] = {
        {"the hypervisor link, on behalf of a user",
         "{\"_\":\"setPool\",\"pool\":\"evil\",\"hypervisorId\":0,\"id\":-2" + onBehalf + "}",
         "refuses a \"setPool\" from connection", false},
        // The id is held by the real peer: the claim is refused before the
        // on-behalf credentials are even looked at.
        {"another peer, into another pool",
         "{\"_\":\"setPool\",\"pool\":\"evil\",\"hypervisorId\":0,\"id\":" + std::to_string(t.idA) + "}",
         "refuses a \"setPool\" from connection", false},
        {"another peer, on behalf of a user",
         "{\"_\":\"setPool\",\"pool\":\"evil\",\"hypervisorId\":0,\"id\":" + std::to_string(t.idA) + onBehalf + "}",
         "refuses a \"setPool\" from connection", false},
    };
    std::vector<std::unique_ptr<QZTest::SocketPeer>> peers;
    std::size_t texts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peers.push_back(std::make_unique<QZTest::SocketPeer>(infos->port));
        ASSERT_TRUE(peers.back()->Connected());
        ASSERT_TRUE(peers.back()->SendText(c.setPool, 2));
        ASSERT_TRUE(peers.back()->SendText(std::string("after ") + c.what));
        if (c.published) {
            EXPECT_TRUE(t.errors.WaitFor(c.published));
        }
        if (!c.refused) {
            EXPECT_TRUE(t.b->WaitFor("text", ++texts));
        }
        EXPECT_FALSE(hypervisor->IsRejected());
        EXPECT_FALSE(aOnB->IsRejected());
        EXPECT_EQ(aOnB->GetPool(), aPool);
    }
    // The real peer still reaches the node.
    QZ::Client bOnA = t.EngineOf(t.a).FindClient(QZ::ClientId::From(0, t.idB));
    ASSERT_EQ(t.EngineOf(t.a).SendText(bOnA, QZ::Message("still here"), QZ::SendOptions()), 0);
    ASSERT_TRUE(t.b->WaitFor("text", ++texts));
    EXPECT_FALSE(hypervisor->IsRejected());
    EXPECT_FALSE(aOnB->IsRejected());
    EXPECT_EQ(aOnB->GetPool(), aPool);
}

TEST(NodeHandshake, ConnectWithoutTypeIsAnInProcessConnection) {
    TwoNodes t{QZ::NodeSettings(), QZ::NodeSettings()};
    ASSERT_GT(t.idA, 0);
    ASSERT_GT(t.idB, 0);
    // The target is reached in-process by its id, known once it handled "setId".
    for (int i = 0; i < 2000 && t.b->GetUrl(QZ::ConnectionInProcess).IsEmpty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(t.b->GetUrl(QZ::ConnectionInProcess).IsEmpty());
    JSON::JOStream connect = connectMessage(t.idB, "beta", t.idA);
    ASSERT_TRUE(t.hv.Send(t.idA, connect));
    ASSERT_TRUE(t.a->WaitFor("connect"));
    QZ::Client c = t.EngineOf(t.a).FindClient(QZ::ClientId::From(0, t.idB));
    ASSERT_TRUE(c->IsValid());
    EXPECT_TRUE(c->IsLocal());
    ASSERT_EQ(t.EngineOf(t.a).SendText(c, QZ::Message("no type"), QZ::SendOptions()), 0);
    ASSERT_TRUE(t.b->WaitFor("text"));
    EXPECT_EQ(t.b->First("text").first, "no type");
}

// The hypervisor link carries a name of its own from the start, so the
// check that aborts a connection still unnamed a minute after "setPool"
// never mistakes the link for it.
TEST(NodeHandshake, TheReplyCheckOfAnUnnamedConnectionLeavesTheHypervisorLinkAlone) {
    QZ::MockTime clock;
    TwoNodes t;
    ASSERT_GT(t.idA, 0);
    ASSERT_GT(t.idB, 0);
    const QZ::Url url = t.b->GetUrl(QZ::ConnectionSocket);
    auto* listener = dynamic_cast<QZ::SocketUrlInfos*>(getImpl(url));
    ASSERT_NE(listener, nullptr);
    JSON::JOStream connect = connectMessage(t.idB, "beta", t.idA);
    connect.Add("type", 2);
    connect.Add("ip", "127.0.0.1");
    connect.Add("port", listener->port);
    JSON::JOStream reply;
    reply.Add("pool", "beta");
    reply.Add("uniqueId", 5);
    connect.Add("replyId", reply);  // no "uniqueName"
    ASSERT_TRUE(t.hv.Send(t.idA, connect));
    ASSERT_TRUE(t.a->WaitFor("connect"));

    QZ::MockTime::FastForward(61);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the check falls due on the next I/O step
    ASSERT_TRUE(t.hv.Ping(t.idA));
    EXPECT_TRUE(t.hv.WaitFor("pong", 5000, t.idA).has_value());
    EXPECT_FALSE(t.EngineOf(t.a).FindClient(QZ::ClientId::From(0, -2))->IsRejected());
    EXPECT_FALSE(t.a->IsStopped());
}

namespace {

// Answers every text through the handle that GetNodeId gives for the
// channel's id, and records whether that handle was on the connection the
// text came on.
class AnsweringNode : public PeerNode {
public:
    using PeerNode::PeerNode;
    int OnText(const StringView& message, QZ::Channel& channel) override {
        QZ::NodeId peer;
        const int rc = GetNodeId(channel.GetId(), peer);
        const bool own = rc == S_OK && getImpl(peer)->IsEqual(channel.GetClient());
        const std::optional<QZ::NodeUid> uid = channel.GetClient()->GetPeerUid();
        const bool ownUid = GetPeerUid(channel.GetId()) == (uid ? *uid : QZ::NodeUid::undefined);
        {
            std::lock_guard<std::mutex> g(mutex);
            resolved.push_back({message.ToString(), rc == S_OK ? (own ? "own" : "other") : "none", ownUid});
        }
        if (rc == S_OK) SendText(peer, QZ::Message("answer to " + message.ToString()));
        return PeerNode::OnText(message, channel);
    }
    struct Resolution {
        std::string text;
        std::string handle;  // "own", "other" (another connection) or "none"
        bool ownPeerUid;
    };
    std::vector<Resolution> Resolved() {
        std::lock_guard<std::mutex> g(mutex);
        return resolved;
    }

private:
    std::mutex mutex;
    std::vector<Resolution> resolved;
};

// The peer connections of an engine that are not this one's hypervisor link.
std::vector<QZ::Client> peersOf(QZ::Engine& engine) {
    std::vector<QZ::Client> out;
    engine.GetClients().Visit([&](QZ::Client& c) {
        if (!c->IsHypervisor() && !c->IsInternal() && c->GetTransport()) out.push_back(c);
        return false;
    });
    return out;
}

}  // namespace

// A raw peer of a node's listener claims the id of another peer, before or
// after that peer connects.  The first to claim an id keeps it; the second
// claim is refused.  A channel id resolves to the connection it was made on,
// never to the other one, and the node's own messages about a connection
// (here its authentication time-out) act only on that connection.
TEST(NodeHandshake, APeerClaimingAnothersIdCapturesNothing) {
    for (const bool impostorFirst : {true, false}) {
        SCOPED_TRACE(impostorFirst ? "impostor first" : "impostor second");
        FakeHypervisor hv;
        QZ::Context context{hv.Port()};
        Errors errors;
        errors.Attach(context);
        QZ::NodesLauncher launcher{context};
        auto* a = new PeerNode("alpha", QZ::NodeSettings());
        auto* b = new AnsweringNode("beta", socketListening());
        launcher.Launch(*a);
        launcher.Launch(*b);
        const int idA = hv.WaitForNode("alpha");
        const int idB = hv.WaitForNode("beta");
        ASSERT_GT(idA, 0);
        ASSERT_GT(idB, 0);
        QZ::Engine& engineA = getImpl(*a)->GetEngine();
        QZ::Engine& engineB = getImpl(*b)->GetEngine();
        const std::uint64_t aId = QZ::ClientId::From(0, idA);
        const QZ::Url url = b->GetUrl(QZ::ConnectionSocket);
        auto* listener = dynamic_cast<QZ::SocketUrlInfos*>(getImpl(url));
        ASSERT_TRUE(listener);

        std::unique_ptr<QZTest::SocketPeer> impostor;
        auto claim = [&] {
            impostor = std::make_unique<QZTest::SocketPeer>(listener->port);
            ASSERT_TRUE(impostor->Connected());
            ASSERT_TRUE(impostor->SendText(
                "{\"_\":\"setPool\",\"pool\":\"alpha\",\"hypervisorId\":0,\"id\":" + std::to_string(idA) + "}", 2));
        };
        auto connectA = [&] {
            hv.Connect(idA, idB, "beta");
            ASSERT_TRUE(a->WaitFor("connect"));
        };
        if (impostorFirst) {
            claim();
            for (int i = 0; i < 1000 && !engineB.FindClient(aId)->IsValid(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(engineB.FindClient(aId)->IsValid());
            connectA();
        } else {
            connectA();
            for (int i = 0; i < 1000 && !engineB.FindClient(aId)->GetPool(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(engineB.FindClient(aId)->GetPool());
            claim();
        }
        // The second claim of the id is refused.
        EXPECT_TRUE(errors.WaitFor("refuses a \"setPool\" from connection"));

        ASSERT_TRUE(impostor->SendText("from the impostor"));
        const QZ::Client bOnA = engineA.FindClient(QZ::ClientId::From(0, idB));
        ASSERT_EQ(engineA.SendText(bOnA, QZ::Message("from alpha"), QZ::SendOptions()), 0);
        ASSERT_TRUE(b->WaitFor("text", 2));
        for (const auto& r : b->Resolved()) {
            SCOPED_TRACE(r.text);
            EXPECT_NE(r.handle, "other");  // never the other connection
            EXPECT_TRUE(r.ownPeerUid);
        }
        if (!impostorFirst) {
            // The peer that holds its id is answered on its own connection.
            ASSERT_TRUE(a->WaitFor("text"));
            EXPECT_EQ(a->First("text").first, "answer to from alpha");
        }

        // The authentication time-out of one connection rejects that one
        // only; one that names just the id acts on none.
        std::vector<QZ::Client> peers = peersOf(engineB);
        ASSERT_EQ(peers.size(), 2u);
        JSON::JOStream timeout;
        timeout.Add("_", "checkAuthTimeout");
        QZ::ClientId::Serialize(timeout, aId);
        engineB.PushInput(timeout.ToMessage());
        QZ::Client target = peers[impostorFirst ? 0 : 1];  // the impostor's connection
        timeout.Add(QZ::ClientId::kConnectionKey, target->GetSerial());
        engineB.PushInput(timeout.ToMessage());
        for (int i = 0; i < 1000 && !target->IsRejected(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(target->IsRejected());
        EXPECT_FALSE(peers[impostorFirst ? 1 : 0]->IsRejected());
        a->Stop();
        b->Stop();
        launcher.WaitAll();
    }
}

namespace {

// The hypervisor's removal of the connection to peer `gone`.
JSON::JOStream clientRemovedMessage(int gone) {
    JSON::JOStream removed;
    removed.Add("_", "clientRemoved");
    removed.Add("hypervisorId", 0);
    removed.Add("id", gone);
    return removed;
}

// The open peer connection of engine named with id that is not `except`
// and is filed in a pool, waited for up to 5 s; a default client if none.
QZ::Client waitForFiledPeer(QZ::Engine& engine, std::uint64_t id, const QZ::Client& except) {
    for (int i = 0; i < 1000; ++i) {
        for (const QZ::Client& c : peersOf(engine))
            if (c != except && c->IsEqual(id) && c->IsPeerNamed() && !c->IsClosed() && c->GetPool()) return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return QZ::Client();
}

}  // namespace

// A node ends its connection to a peer and at once connects to it again.
// The hypervisor's removal of the old connection, sent before the new one
// was asked for, reaches the peer only after the new one was named there
// (it travels on another link): it ends the old connection alone, and the
// new one keeps carrying messages.
TEST(NodeHandshake, ALateRemovalOfAnEndedConnectionLeavesItsSuccessorOpen) {
    const struct {
        const char* what;
        int type;  // as the hypervisor names it in "connect!"
        QZ::ConnectionType listening;
    } cases[] = {
        {"socket", 2, QZ::ConnectionSocket},
        {"shared memory", 1, QZ::ConnectionSharedMemory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TwoNodes t{QZ::NodeSettings(), listening(c.listening)};
        ASSERT_GT(t.idA, 0);
        ASSERT_GT(t.idB, 0);
        t.hv.SetConnectionType(c.type);
        QZ::Engine& a = t.EngineOf(t.a);
        QZ::Engine& b = t.EngineOf(t.b);
        const std::uint64_t aId = QZ::ClientId::From(0, t.idA);
        const std::uint64_t bId = QZ::ClientId::From(0, t.idB);

        t.hv.Connect(t.idA, t.idB, "beta");
        ASSERT_TRUE(t.a->WaitFor("connect"));
        const QZ::Client old = waitForFiledPeer(b, aId, QZ::Client());
        ASSERT_TRUE(old->IsValid());

        // The connecting side hears of the end first and closes its side.
        ASSERT_TRUE(t.hv.Send(t.idA, clientRemovedMessage(t.idB)));
        for (int i = 0; i < 1000 && a.FindClient(bId)->IsValid(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(a.FindClient(bId)->IsValid());

        t.hv.Connect(t.idA, t.idB, "beta");
        ASSERT_TRUE(t.a->WaitFor("connect", 2));
        const QZ::Client renewed = waitForFiledPeer(b, aId, old);
        ASSERT_TRUE(renewed->IsValid()) << "the new connection is named and filed";

        // The removal sent for the old connection arrives now.
        ASSERT_TRUE(t.hv.Send(t.idB, clientRemovedMessage(t.idA)));
        const auto listed = [&](const QZ::Client& x) {
            const auto peers = peersOf(b);
            return std::find(peers.begin(), peers.end(), x) != peers.end();
        };
        for (int i = 0; i < 1000 && listed(old); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(listed(old)) << "the removal ends the old connection";
        EXPECT_TRUE(listed(renewed));
        EXPECT_FALSE(renewed->IsClosed()) << "the removal leaves the new connection open";

        const QZ::Client bOnA = a.FindClient(bId);
        ASSERT_TRUE(bOnA->IsValid());
        const int sent = a.SendText(bOnA, QZ::Message("over the new connection"), QZ::SendOptions());
        EXPECT_EQ(sent, 0);
        if (sent == 0) {
            EXPECT_TRUE(t.b->WaitFor("text"));
        }
    }
}

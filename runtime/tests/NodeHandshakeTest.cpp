// The node connection handshake: user and tenant limits, message forms, and
// (once nodes run) the handshake between two nodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ids/QZCuid.h"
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
        {"{}", false},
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

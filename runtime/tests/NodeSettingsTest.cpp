/*
 * Checks the settings object that describes a node: its defaults, its chained setters, its copies
 * and its JSON form. The setters are called with plain and with ZULUnicodeString text and must
 * store the same values, which the getters then show. Copies are followed past the end of their
 * source, because each must own its authentication settings. For JSON, Write produces the text and
 * Visit reads it back over the present values, returning false and naming the offending key when
 * it refuses one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/auth/QZAuthenticationSettings.h"
#include "runtime/node/QZNodeSettings.h"

using QZ::ConnectionType;
using QZ::NodeSettings;

namespace {

// One digit for each connection type from 0 to 3, in that order, so a whole set compares as one
// string. Shared memory (1) with WebSocket (3) gives "0101".
std::string types(const NodeSettings& s) {
    std::string out;
    for (int t = 0; t < 4; ++t) out += s.HasConnectionType(static_cast<ConnectionType>(t)) ? '1' : '0';
    return out;
}

}  // namespace

// The values a node gets when nothing is set. No transport is chosen, and the time-out is -1
// rather than 0.
TEST(NodeSettings, Defaults) {
    const NodeSettings s;
    EXPECT_EQ(types(s), "0000");
    EXPECT_EQ(s.GetSocketRange(), "");
    EXPECT_EQ(s.GetWebSocketRange(), "");
    EXPECT_EQ(s.GetCertificate(), "");
    EXPECT_EQ(s.GetPrivateKey(), "");
    EXPECT_TRUE(s.CanDisconnectFromHypervisor());
    EXPECT_EQ(s.GetTimeoutInSeconds(), -1);
    EXPECT_EQ(s.GetEstimatedMemoryInMB(), 0u);
    EXPECT_EQ(s.GetShmSeed(), 0u);
    EXPECT_FALSE(s.IsLimitedToFirstTenant());
    EXPECT_FALSE(s.GetCallback());
    EXPECT_EQ(s.GetAuthentication(), nullptr);
}

TEST(NodeSettings, SettersChainAndBothTextFormsAgree) {
    NodeSettings a;
    a.SetIdentifier("id").SetPublicAddress("wss://pub").SetHostname("host").SetPrivateIp("10.0.0.1")
        .SetSocketRange("4000-4010").SetWebSocketRange("5000").SetCertificate("c.pem").SetPrivateKey("k.pem")
        .SetProxyUrl("http://proxy").SetPodId("pod").SetShmSeed(7).SetOnlyLocal().SetContainerized()
        .SetDirectConnection().SetCanDisconnectFromHypervisor(false).SetTimeoutInSeconds(30)
        .SetEstimatedMemoryInMB(512).SetEstimatedGPUMemoryInMB(64);
    // Repeats only the setters that take text. Numbers and flags have a single form, so they are
    // checked on the first object alone.
    NodeSettings b;
    b.SetIdentifier(ZULUnicodeString("id")).SetPublicAddress(ZULUnicodeString("wss://pub"))
        .SetHostname(ZULUnicodeString("host")).SetPrivateIp(ZULUnicodeString("10.0.0.1"))
        .SetSocketRange(ZULUnicodeString("4000-4010")).SetWebSocketRange(ZULUnicodeString("5000"))
        .SetCertificate(ZULUnicodeString("c.pem")).SetPrivateKey(ZULUnicodeString("k.pem"))
        .SetProxyUrl(ZULUnicodeString("http://proxy")).SetPodId(ZULUnicodeString("pod"));
    for (const NodeSettings* s : {&a, &b}) {
        EXPECT_EQ(s->GetIdentifier(), "id");
        EXPECT_EQ(s->GetPublicAddress(), "wss://pub");
        EXPECT_EQ(s->GetHostname(), "host");
        EXPECT_EQ(s->GetPrivateIp(), "10.0.0.1");
        EXPECT_EQ(s->GetSocketRange(), "4000-4010");
        EXPECT_EQ(s->GetWebSocketRange(), "5000");
        EXPECT_EQ(s->GetCertificate(), "c.pem");
        EXPECT_EQ(s->GetPrivateKey(), "k.pem");
        EXPECT_EQ(s->GetProxy(), "http://proxy");
        EXPECT_EQ(s->GetPodId(), "pod");
    }
    EXPECT_EQ(a.GetShmSeed(), 7u);
    EXPECT_TRUE(a.IsOnlyLocal());
    EXPECT_TRUE(a.IsContainerized());
    EXPECT_TRUE(a.IsDirectConnection());
    EXPECT_FALSE(a.CanDisconnectFromHypervisor());
    EXPECT_EQ(a.GetTimeoutInSeconds(), 30);
    EXPECT_EQ(a.GetEstimatedMemoryInMB(), 512u);
    EXPECT_EQ(a.GetEstimatedGPUMemoryInMB(), 64u);

    // A single port is stored as the text of the range and replaces the one set before: 4003 turns
    // "4000-4010" into "4003". Port 0 is kept as "0", not as an empty range.
    a.SetSocketPort(4003).SetWebSocketPort(0);
    EXPECT_EQ(a.GetSocketRange(), "4003");
    EXPECT_EQ(a.GetWebSocketRange(), "0");
}

TEST(NodeSettings, TenantAndUserLimits) {
    NodeSettings s;
    s.SetTenant("acme-eu1.example");
    EXPECT_EQ(s.GetTenant(), "ACME");  // normalised
    EXPECT_FALSE(s.IsLimitedToFirstTenant());

    // Naming a limit fixes the tenant: the later SetTenant with "U" is ignored and "T" stays.
    // Without a limit, as above, SetTenant only stores a value.
    s.SetLimitToTenant("T");
    s.SetTenant(ZULUnicodeString("U"));
    EXPECT_EQ(s.GetTenant(), "T");
    EXPECT_TRUE(s.IsLimitedToFirstTenant());

    NodeSettings u;
    u.SetLimitToCASUser(ZULUnicodeString("alice"));
    // Limiting to a named user reports the same flag as limiting to the first one. The difference
    // is the name, which stays empty in the second case below.
    EXPECT_TRUE(u.IsLimitedToFirstCASUser());
    EXPECT_EQ(u.GetCASUser(), "alice");
    NodeSettings first;
    first.SetLimitToFirstCASUser().SetLimitToFirstTenant();
    EXPECT_TRUE(first.IsLimitedToFirstCASUser());
    EXPECT_TRUE(first.IsLimitedToFirstTenant());
    EXPECT_EQ(first.GetCASUser(), "");
}

TEST(NodeSettings, HeadersAndCallback) {
    NodeSettings s;
    s.SetAuthorizationHeader("Bearer x").AddWebsocketHeader("A", "b");
    s.AddWebsocketHeader(ZULUnicodeString("C"), ZULUnicodeString("d"));
    // The headers form one block in the order of the calls, each line ended by CRLF, the last one
    // too. The authorization value gets its header name from the setter.
    EXPECT_EQ(s.GetHeaders(), "Authorization: Bearer x\r\nA: b\r\nC: d\r\n");

    // Both setters write the same slot, so the later one wins: calling it with "Basic" gives "two
    // Basic" and not "one".
    s.SetCallback([](const QZ::StringView&) { return std::string("one"); });
    s.SetProxyAuthenticationCallback([](const QZ::StringView& scheme) { return "two " + scheme.ToString(); });
    ASSERT_TRUE(s.GetCallback());
    EXPECT_EQ(s.GetCallback()(QZ::StringView("Basic")), "two Basic");  // the one callback was replaced
}

TEST(NodeSettings, ConnectionTypes) {
    NodeSettings s;
    // SetConnectionType replaces the whole set, AddConnectionType extends it.
    s.SetConnectionType(QZ::ConnectionWebSocket).AddConnectionType(QZ::ConnectionSharedMemory);
    EXPECT_EQ(types(s), "0101");
    // Values just outside 0 to 3 on either side are ignored and leave the set as it was.
    s.AddConnectionType(static_cast<ConnectionType>(-1)).AddConnectionType(static_cast<ConnectionType>(4));
    EXPECT_EQ(types(s), "0101");
    EXPECT_FALSE(s.HasConnectionType(static_cast<ConnectionType>(9)));
    // Set clears before it checks the value, so an unknown type leaves no transport at all instead
    // of the former ones.
    s.SetConnectionType(static_cast<ConnectionType>(7));
    EXPECT_EQ(types(s), "0000");
    s.SetConnectionType(QZ::ConnectionSocket);
    EXPECT_EQ(types(s), "0010");
}

TEST(NodeSettings, CopiesOwnTheirAuthenticationSettings) {
    QZ::AuthenticationSettings auth(ZULUnicodeString("https://cas"));
    // Held by pointer so that the source can be destroyed before its copies are read.
    auto source = std::make_unique<NodeSettings>();
    source->SetSocketRange("4000-4010").SetCallback([](const QZ::StringView&) { return std::string("x"); });
    source->AddAuthentication(auth);
    auth.SetTollbayURL("https://changed");  // the settings hold a clone, not the caller's object
    ASSERT_NE(source->GetAuthentication(), nullptr);
    EXPECT_EQ(getImpl(*source->GetAuthentication())->tollbayURL, "https://cas");

    NodeSettings copy(*source);
    NodeSettings assigned;
    // The target already has authentication settings, so the assignment has to replace an old
    // clone and not just fill an empty place.
    assigned.AddAuthentication(QZ::AuthenticationSettings(ZULUnicodeString("https://old")));
    assigned = *source;
    // A node's copy takes the reserved port; the caller's settings keep the range.
    copy.SetSocketPort(4003);
    EXPECT_EQ(source->GetSocketRange(), "4000-4010");
    EXPECT_EQ(copy.GetSocketRange(), "4003");
    // Both the settings object and the implementation behind it must differ. Sharing either would
    // let the source and its copy change or release each other's data.
    EXPECT_NE(copy.GetAuthentication(), source->GetAuthentication());
    EXPECT_NE(getImpl(*copy.GetAuthentication()), getImpl(*source->GetAuthentication()));
    EXPECT_NE(getImpl(*assigned.GetAuthentication()), getImpl(*source->GetAuthentication()));

    // From here on the copies stand alone; a pointer still shared with the source would now
    // dangle.
    source.reset();
    EXPECT_EQ(getImpl(*copy.GetAuthentication())->tollbayURL, "https://cas");
    EXPECT_EQ(getImpl(*assigned.GetAuthentication())->tollbayURL, "https://cas");
    EXPECT_EQ(assigned.GetCallback()(QZ::StringView()), "x");

    NodeSettings& self = assigned;
    // The clone must not be released before it is copied, which matters when source and target are
    // the same object.
    assigned = self;  // self-assignment changes nothing
    EXPECT_EQ(getImpl(*assigned.GetAuthentication())->tollbayURL, "https://cas");
    EXPECT_EQ(assigned.GetSocketRange(), "4000-4010");

    NodeSettings none;
    // Assigning settings without authentication also removes what the target had.
    assigned = none;
    EXPECT_EQ(assigned.GetAuthentication(), nullptr);
}

namespace {

JSON::JIStream parse(const std::string& text) {
    JSON::JIStream json;
    // EXPECT and not ASSERT, since gtest's ASSERT macros cannot be used in a function that returns
    // a value. A parse failure is reported with the text, and the test goes on.
    EXPECT_TRUE(json.Parse(QZ::StringView(text), true)) << text;
    return json;
}

}  // namespace

// Writes, reads back and writes again: a value that Visit lost or altered shows as a difference
// between the two texts. The getters are checked as well, because a field that Write left out
// would be missing from both. The quotes in the identifier test the escaping, and 4294967295 is
// the largest 32-bit seed.
TEST(NodeSettings, JsonRoundTrip) {
    NodeSettings s;
    s.SetIdentifier("id \"quoted\"").SetPublicAddress("wss://pub").SetHostname("h").SetPrivateIp("10.0.0.1")
        .SetAuthorizationHeader("Bearer x").SetProxyUrl("http://p").SetPodId("pod").SetLimitToCASUser("alice")
        .SetLimitToTenant("ACME").SetCertificate("c.pem").SetPrivateKey("k.pem").SetShmSeed(4294967295u)
        .SetSocketRange("4000-4010").SetWebSocketRange("0").SetOnlyLocal().SetContainerized().SetDirectConnection()
        .SetCanDisconnectFromHypervisor(false).SetTimeoutInSeconds(-1).SetEstimatedMemoryInMB(512)
        .SetEstimatedGPUMemoryInMB(8).SetConnectionType(QZ::ConnectionSocket).AddConnectionType(QZ::ConnectionWebSocket);
    s.AddAuthentication(QZ::AuthenticationSettings(ZULUnicodeString("https://cas")).SetTimeoutInSeconds(5));

    JSON::JOStream first;
    s.Write(first);
    NodeSettings back;
    QZ::StringView failed;
    const JSON::JIStream json(first);
    ASSERT_TRUE(back.Visit(json, failed)) << failed;
    JSON::JOStream second;
    back.Write(second);
    EXPECT_EQ(second.ToString(), first.ToString());
    EXPECT_EQ(back.GetIdentifier(), "id \"quoted\"");
    EXPECT_EQ(back.GetHeaders(), "Authorization: Bearer x\r\n");
    EXPECT_EQ(types(back), "0011");
    EXPECT_EQ(back.GetShmSeed(), 4294967295u);
    ASSERT_NE(back.GetAuthentication(), nullptr);
    EXPECT_EQ(getImpl(*back.GetAuthentication())->timeoutInSeconds, 5.0);

    // Absent keys keep their values; an empty array names no transport.
    ASSERT_TRUE(back.Visit(parse(R"({"connectionTypes":[]})"), failed));
    // A key that is present replaces its value, so the empty array clears the two types read
    // before, while the socket range, absent from this text, is kept.
    EXPECT_EQ(types(back), "0000");
    EXPECT_EQ(back.GetSocketRange(), "4000-4010");
}

TEST(NodeSettings, JsonRefusals) {
    // Each JSON text with the key that Visit must name. Keys are matched by exact case, and values
    // are not converted from another type. Numbers must fit: 4294967296 is one more than 32 bits
    // hold, 1.5 is not whole and 3e10 exceeds a 32-bit integer. In [2,4] the valid 2 does not save
    // the list from the 4. A fault inside the authentication object is reported under the outer
    // key.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"unknown":"x"})", "unknown"},
        {R"({"SocketRange":"1"})", "SocketRange"},
        {R"({"socketRange":4000})", "socketRange"},
        {R"({"onlyLocal":"yes"})", "onlyLocal"},
        {R"({"shmSeed":-1})", "shmSeed"},
        {R"({"shmSeed":4294967296})", "shmSeed"},
        {R"({"estimatedMemoryInMB":1.5})", "estimatedMemoryInMB"},
        {R"({"timeoutInSeconds":3e10})", "timeoutInSeconds"},
        {R"({"connectionTypes":[2,4]})", "connectionTypes"},
        {R"({"connectionTypes":["socket"]})", "connectionTypes"},
        {R"({"authentication":{"tollbayURL":5}})", "authentication"},
        {R"({"authentication":"https://cas"})", "authentication"},
    };
    for (const auto& [text, key] : cases) {
        SCOPED_TRACE(text);
        // New settings for each case, so nothing accepted earlier can influence the next refusal.
        NodeSettings s;
        QZ::StringView failed;
        // Kept in a variable until the key has been compared, because failed is only a view and
        // may point into the parsed text.
        const JSON::JIStream json = parse(text);
        EXPECT_FALSE(s.Visit(json, failed));
        EXPECT_EQ(failed.ToString(), key);
    }
}

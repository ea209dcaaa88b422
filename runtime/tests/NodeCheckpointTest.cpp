// The node's authentication checkpoint over a scripted node: what passes,
// what asks for credentials, how a ticket is validated, when a peer is
// granted or rejected, and what the published errors never repeat.
#include "runtime/node/QZNodeCheckpoint.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZClient.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZGranting.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/tests/NodeTestSupport.h"

using QZ::NodeCheckpoint;

namespace {

// One recorded ProxyValidate call, held by value so that a test can still check the arguments
// after offer() has returned.
struct ValidateCall {
    std::string tollbayURL, serviceURL, ticket, tenant;
    double timeout;
};

// Plays the node behind the checkpoint's Host interface. The script fields decide what the
// overrides answer and the record fields collect what the checkpoint did. Nothing here resets
// either group, so a test that offers several messages clears the records it compares. The
// defaults describe an ungranted peer whose ticket is accepted for "alice".
class ScriptedNode : public NodeCheckpoint::Host {
public:
    // Script.
    std::optional<QZ::Granting> granting{QZ::Granting("me", "https://cas.example/cas", "", 30.0, false)};
    bool rejected = false, mustBeGranted = true, hypervisor = false, subsystem = true, async = false;
    bool streamOk = true, limitsOk = true, provisioned = false, others = false;
    std::string ip = "acme-host.example", registryAnswer;  // empty: the registry finds nothing
    std::string validUser = "alice";                        // empty: the ticket is refused
    // Handed back through the code parameter of ProxyValidate whether the ticket is accepted or
    // refused. On a refusal it ends the published error, as in "... - 28".
    int status = 0;
    // The default verdict lets the peer in: E_NOTIMPL counts as a pass, like S_OK and S_FALSE, as
    // the verdict table below checks.
    int connectRc = E_NOTIMPL;

    // Record.
    std::vector<std::string> errors, monitored, pushed;
    std::vector<ValidateCall> validations;
    std::vector<std::string> registryTenants;
    std::unique_ptr<QZ::ConnectionInfos> granted;
    int rejects = 0, stops = 0, connects = 0;
    // Zero means that no time-out was requested. A test that offers a second message sets it back
    // to zero first, or the old value would satisfy the check.
    double authTimeoutDue = 0;

    // The pointer leads into the optional itself, so a reset() or emplace() on granting ends its
    // validity. The tests replace the settings only between two offers.
    const QZ::Granting* GetGranting() override { return granting ? &*granting : nullptr; }
    bool IsRejected(const QZ::Client&) override { return rejected; }
    bool MustBeGranted(const QZ::Client&) override { return mustBeGranted; }
    std::string GetIP(const QZ::Client&) override { return ip; }
    bool HasHypervisor() override { return hypervisor; }
    bool HasAuthenticationSubSystem() override { return subsystem; }
    // The credentials are added even when streamOk is false, so the return value alone tells the
    // checkpoint that the look-up failed. Echoing the pool as "from" lets a test see that the pool
    // of the "setPool" arrived here.
    bool StreamCredentials(JSON::JOStream& message, const QZ::Client&, const std::string& pool,
                           const JSON::JIStream&) override {
        JSON::JOStream credentials;
        credentials.Add("from", QZ::StringView(pool));
        message.Add("credentials", credentials);
        return streamOk;
    }
    std::string GetRegistryURL() override { return "https://registry.example"; }
    // The line feed is deliberate input for the cleaning of published texts: it must come out as
    // "ACME?" and never break the error line.
    std::string FindTenant(const QZ::Client&, const JSON::JIStream&) override { return "ACME\n"; }
    double GetTimeoutInSeconds() override { return 45.0; }
    bool RetrieveServicesURLAsync() override { return async; }
    // The tenant is recorded before the answer is chosen, so failed look-ups are visible to the
    // tests too. On failure url is left as the caller had it.
    bool RetrieveTollbayURL(const std::string&, const std::string& tenantId, double, std::string& url) override {
        registryTenants.push_back(tenantId);
        if (registryAnswer.empty()) return false;
        url = registryAnswer;
        return true;
    }
    // Records the call first, then answers: a null result is a refusal, anything else an accepted
    // ticket. No time-out is passed to the new ConnectionInfos, which is why the grant test can
    // tell that the checkpoint filled it in.
    std::unique_ptr<QZ::ConnectionInfos> ProxyValidate(const std::string& tollbayURL, const std::string& serviceURL,
                                                       const std::string& ticket, const std::string& tenant,
                                                       int& code, double timeout) override {
        validations.push_back({tollbayURL, serviceURL, ticket, tenant, timeout});
        code = status;
        if (validUser.empty()) return nullptr;
        return std::make_unique<QZ::ConnectionInfos>(tenant, validUser, serviceURL, "U-1");
    }
    bool CheckLimits(const QZ::Client&, const QZ::ConnectionInfos&) override { return limitsOk; }
    // Takes over the infos, so a non-null granted proves that Grant was reached. A test that wants
    // to see a second grant resets it before the next offer.
    void Grant(const QZ::Client&, std::unique_ptr<QZ::ConnectionInfos> infos) override { granted = std::move(infos); }
    int OnNodeConnect(const QZ::Client&, QZ::Channel&) override {
        ++connects;
        return connectRc;
    }
    bool IsProvisioned() override { return provisioned; }
    bool AreOtherClientsConnected(const QZ::Client&) override { return others; }
    // Only counts. The checkpoint carries on after this call as it would with a real node, so the
    // rejection that follows a stop can be checked too.
    void StopNode() override { ++stops; }
    void PublishError(const std::string& text) override { errors.push_back(text); }
    void Monitor(const std::string& text, int) override { monitored.push_back(text); }
    void Reject(QZ::Channel&) override { ++rejects; }
    void AddCheckAuthTimeout(const QZ::Client&, double due) override { authTimeoutDue = due; }
    // Stored as text so that a test can compare the exact message, including the order of its
    // fields.
    void PushAuthRequest(const QZ::Client&, const JSON::JOStream& message) override {
        pushed.push_back(message.ToString());
    }
};

class NodeCheckpointTest : public ::testing::Test {
protected:
    // Returns the verdict of Stop unchanged: true means the checkpoint kept the message for
    // itself, false means it goes on to the node's normal handling.
    bool offer(const std::string& text) {
        QZ::Binary message(text.data(), text.size(), nullptr);
        return checkpoint_.Stop(client_, message, channel_);
    }
    // Builds a "setPool" that carries a "proxyValidate". The extra text is pasted raw behind the
    // ticket, inside the sub-message, so it must begin with a comma, as in ,"tenant":"t9-x". The
    // final "}}" closes the sub-message and then the "setPool".
    static std::string validation(const std::string& extra = "") {
        return R"({"_":"setPool","pool":"p","subMessage":{"_":"proxyValidate","serviceURL":"https://svc/x",)"
               R"("serviceTicket":"ST-42-secret")" +
               extra + "}}";
    }

    // Must stay declared before checkpoint_, which is constructed with a reference to it; members
    // are initialised in the order of their declaration.
    ScriptedNode node_;
    NodeCheckpoint checkpoint_{node_};
    QZ::Client client_;
    QZ::Channel channel_{nullptr};
};

// Published last whenever a peer is turned away. A more precise reason, if there is one, comes
// before it.
const std::string kRejected = "rejects a Connection and closes it";

TEST_F(NodeCheckpointTest, WhatPassesUntouched) {
    const std::string user = R"({"_":"hello"})";
    node_.granting.reset();  // no authentication settings
    EXPECT_FALSE(offer(user));
    // Without settings the content does not matter: even text that is not JSON passes and produces
    // no error.
    EXPECT_FALSE(offer("not json"));
    node_.granting.emplace("me", "https://cas", "", 30.0, false);
    node_.mustBeGranted = false;  // already granted, or a transport that needs none
    EXPECT_FALSE(offer(user));
    node_.mustBeGranted = true;
    // A peer that was rejected before is not rejected a second time, so the reject count must
    // still be zero at the end.
    node_.rejected = true;
    EXPECT_FALSE(offer(user));
    node_.rejected = false;
    // The peer is ungranted again here, with settings in place. These two messages pass because of
    // their names alone.
    EXPECT_FALSE(offer(R"({"_":"clientClosed"})"));
    EXPECT_FALSE(offer(R"({"_":"setId","id":3})"));
    // Nothing was cleared on the way, so these two checks cover each offer above.
    EXPECT_TRUE(node_.errors.empty());
    EXPECT_EQ(node_.rejects, 0);
}

TEST_F(NodeCheckpointTest, AnythingElseFromAnUngrantedPeerRejectsItWithoutRepeatingIt) {
    const struct {
        std::string message;
        std::string error;
    } cases[] = {
        {R"({"_":"hello","password":"hunter2"})",
         "doesn't receive the setPool with the proxyValidate as subMessage. It receives: a message \"hello\" of 34 "
         "bytes"},
        {"{\"_\":\"x\\n\\u0007y\",\"secret\":\"hunter2\"}",
         "doesn't receive the setPool with the proxyValidate as subMessage. It receives: a message \"x??y\" of 37 "
         "bytes"},
        {R"({"secret":"hunter2"})",
         "doesn't receive the setPool with the proxyValidate as subMessage. It receives: a message of 20 bytes"},
        {"hunter2 is not JSON", "received, before Authentication, an invalid message of 19 bytes"},
        {"\x01\x02hunter2", "received, before Authentication, an invalid message of 9 bytes"},
    };
    for (const auto& c : cases) {
        node_.errors.clear();
        node_.rejects = 0;
        EXPECT_TRUE(offer(c.message)) << c.message;
        // The whole list is compared, so the order counts as well: first the reason, then the
        // rejection.
        EXPECT_EQ(node_.errors, (std::vector<std::string>{c.error, kRejected})) << c.message;
        EXPECT_EQ(node_.rejects, 1);
    }
}

TEST_F(NodeCheckpointTest, AFirstSetPoolAsksForCredentials) {
    const std::string setPool = R"({"_":"setPool","pool":"p1","replyId":5})";
    EXPECT_TRUE(offer(setPool));
    ASSERT_EQ(node_.pushed.size(), 1u);
    // The peer's "setPool" comes back word for word as "originSetPool", with its "replyId", and
    // the pool "p1" has reached the credentials.
    EXPECT_EQ(node_.pushed[0], R"({"_":"auth?","credentials":{"from":"p1"},"originSetPool":)" + setPool + "}");
    EXPECT_GT(node_.authTimeoutDue, 0.0);
    EXPECT_EQ(node_.rejects, 0);
    EXPECT_TRUE(node_.errors.empty());

    // While the registry is asked, "auth?" waits for its answer; a look-up that
    // could not be sent is published (peer texts cleaned) and the time-out still runs.
    node_.async = true;
    // Together with async this is a look-up that was never sent. The checkpoint must publish that,
    // yet neither push "auth?" nor reject the peer.
    node_.streamOk = false;
    node_.authTimeoutDue = 0;
    EXPECT_TRUE(offer(setPool));
    // Still the one request of the first offer; a size of two would mean that "auth?" went out
    // without waiting for the registry.
    EXPECT_EQ(node_.pushed.size(), 1u);
    EXPECT_GT(node_.authTimeoutDue, 0.0);
    EXPECT_EQ(node_.errors, (std::vector<std::string>{"The node is unable to retrieve the Q9TollbayURL from the "
                                                      "R9Evodazev (https://registry.example) with the given tenant "
                                                      "(ACME?)"}));

    // With a hypervisor, or without a subsystem, the node asks nothing itself.
    for (int i = 0; i < 2; ++i) {
        // The first pass has a hypervisor and a subsystem, the second has neither, so each pass
        // holds exactly one reason for the refusal.
        node_.hypervisor = i == 0;
        node_.subsystem = i == 0;
        node_.errors.clear();
        EXPECT_TRUE(offer(setPool));
        // One reason and then the rejection. Only the number of errors and the last text are
        // checked, so the wording of the reason is free.
        ASSERT_EQ(node_.errors.size(), 2u);
        EXPECT_EQ(node_.errors[1], kRejected);
    }
    EXPECT_EQ(node_.pushed.size(), 1u);
}

TEST_F(NodeCheckpointTest, AValidTicketGrantsThePeer) {
    EXPECT_FALSE(offer(validation()));  // goes on to the node's own "setPool" handling
    ASSERT_EQ(node_.validations.size(), 1u);
    const auto& v = node_.validations[0];
    EXPECT_EQ(v.tollbayURL, "https://cas.example/cas");
    EXPECT_EQ(v.serviceURL, "https://svc/x");
    EXPECT_EQ(v.ticket, "ST-42-secret");
    // Falls back on what GetIP() returns, since the sub-message names no tenant.
    EXPECT_EQ(v.tenant, "acme-host.example");  // the peer's address without a "tenant"
    EXPECT_EQ(v.timeout, 30.0);
    ASSERT_TRUE(node_.granted);
    EXPECT_EQ(node_.granted->CASUser(), "alice");
    EXPECT_EQ(node_.granted->TimeoutInSeconds(), 30.0);  // filled from the granting
    EXPECT_EQ(node_.connects, 1);
    // The progress texts name the two URLs and the user. Comparing them exactly also shows that
    // the ticket is not among them.
    EXPECT_EQ(node_.monitored, (std::vector<std::string>{"Authentication requested for https://cas.example/cas - "
                                                         "https://svc/x",
                                                         "Authentication succeeded for alice"}));
    EXPECT_TRUE(node_.errors.empty());

    // The script keeps mustBeGranted true even after a grant, so the same peer can be validated
    // again, this time with a tenant of its own.
    node_.granted.reset();
    EXPECT_FALSE(offer(validation(R"(,"tenant":"t9-x")")));
    EXPECT_EQ(node_.validations.back().tenant, "t9-x");
}

TEST_F(NodeCheckpointTest, TheVerdictOfOnNodeConnect) {
    // Success codes and E_NOTIMPL let the peer in; other failures reject it. E_ABORT also stops
    // the node, but only if it is provisioned and no other client is connected: the last two rows
    // each break one of these conditions and expect zero stops.
    const struct {
        int rc;
        bool provisioned, others;
        bool passes;
        std::string error;
        int stops;
    } cases[] = {
        {S_OK, false, false, true, "", 0},
        {S_FALSE, true, false, true, "", 0},
        {E_NOTIMPL, true, false, true, "", 0},
        {E_FAIL, true, false, false, "returns E_FAIL from OnNodeConnect", 0},
        {E_ABORT, true, false, false, "returns E_ABORT from OnNodeConnect and is stopped", 1},
        {E_ABORT, true, true, false, "returns E_ABORT from OnNodeConnect", 0},
        {E_ABORT, false, false, false, "returns E_ABORT from OnNodeConnect", 0},
    };
    for (const auto& c : cases) {
        node_.errors.clear();
        // Both counters are reset for each row, because a row expects its own count and not a
        // running total.
        node_.stops = node_.rejects = 0;
        node_.connectRc = c.rc;
        node_.provisioned = c.provisioned;
        node_.others = c.others;
        EXPECT_EQ(offer(validation()), !c.passes) << c.error;
        if (c.passes) {
            EXPECT_TRUE(node_.errors.empty());
        } else {
            // The verdict is published before the rejection, and the "and is stopped" ending
            // appears only in the row that expects a stop.
            EXPECT_EQ(node_.errors, (std::vector<std::string>{c.error, kRejected}));
        }
        EXPECT_EQ(node_.stops, c.stops) << c.error;
        EXPECT_EQ(node_.rejects, c.passes ? 0 : 1);
    }
}

TEST_F(NodeCheckpointTest, RefusedTicketsAndBrokenLimitsRejectWithoutShowingTheTicket) {
    node_.validUser.clear();
    node_.status = 28;
    EXPECT_TRUE(offer(validation()));
    // The error names the identity service, the service URL and the status 28, in that order. The
    // ticket was part of the message but is left out.
    EXPECT_EQ(node_.errors, (std::vector<std::string>{"cannot validate the following Credentials: "
                                                      "https://cas.example/cas - https://svc/x - 28",
                                                      kRejected}));
    // A refused ticket ends the process before OnNodeConnect is asked.
    EXPECT_EQ(node_.connects, 0);

    node_.validUser = "alice";
    // The ticket is valid this time, so the limits alone cause the rejection. They are checked
    // before Grant, which is why granted must stay empty.
    node_.limitsOk = false;
    node_.errors.clear();
    EXPECT_TRUE(offer(validation()));
    EXPECT_EQ(node_.errors, (std::vector<std::string>{kRejected}));
    EXPECT_FALSE(node_.granted);

    // A sub-message of another kind: only the rejection.
    node_.errors.clear();
    EXPECT_TRUE(offer(R"({"_":"setPool","subMessage":{"_":"other","serviceTicket":"ST-1"}})"));
    EXPECT_EQ(node_.errors, (std::vector<std::string>{kRejected}));

    // The errors were compared in full above, but the progress texts were not, so they are
    // searched here. The list still holds the texts of each offer in this test.
    for (const auto& text : node_.monitored) EXPECT_EQ(text.find("ST-42"), std::string::npos) << text;
}

TEST_F(NodeCheckpointTest, WithoutAnIdentityServiceTheValidationFailsClosed) {
    // The empty identity service URL is what sends the checkpoint to the registry; with a URL set,
    // as in the tests above, it is used directly.
    node_.granting.emplace("me", "", "https://registry.example", 20.0, false);
    // The registry finds nothing: no validation is attempted at all.
    EXPECT_TRUE(offer(validation(R"(,"tenant":"acme-1")")));
    EXPECT_TRUE(node_.validations.empty());
    EXPECT_FALSE(node_.granted);
    // Exactly one look-up was made, and it asked for "ACME" although the message gave "acme-1".
    EXPECT_EQ(node_.registryTenants, (std::vector<std::string>{"ACME"}));
    // Three errors in order: the failed look-up, the failed validation, the rejection. The two
    // spaces after "Credentials:" come from the empty service URL, and the code is 0 because
    // ProxyValidate was never called to set it.
    EXPECT_EQ(node_.errors,
              (std::vector<std::string>{"unable to retrieve the Q9TollbayURL from the R9Evodazev "
                                        "(https://registry.example) with the given tenant (ACME)",
                                        "cannot validate the following Credentials:  - https://svc/x - 0", kRejected}));

    // The registry's answer is the identity service used; on-premise mode asks for "OnPremise".
    node_.granting.emplace("me", "", "https://registry.example", 20.0, true);
    node_.registryAnswer = "https://cas.acme/cas";
    node_.errors.clear();
    EXPECT_FALSE(offer(validation()));
    EXPECT_EQ(node_.registryTenants.back(), "OnPremise");
    // One entry in total, as the first offer of this test recorded none.
    ASSERT_EQ(node_.validations.size(), 1u);
    EXPECT_EQ(node_.validations[0].tollbayURL, "https://cas.acme/cas");
    EXPECT_TRUE(node_.errors.empty());
}

TEST(NodeCheckpointText, PrintableCutsAndCleans) {
    EXPECT_EQ(NodeCheckpoint::Printable("abc"), "abc");
    // Carriage return, line feed and DEL become one "?" each, so a cleaned text has the same
    // number of characters.
    EXPECT_EQ(NodeCheckpoint::Printable("a\r\nb\x7f"), "a??b?");
    // A text over the limit keeps its first 4 bytes and gains "...", so the result can be longer
    // than the limit itself.
    EXPECT_EQ(NodeCheckpoint::Printable("abcdef", 4), "abcd...");
    // Bytes above 0x7f are left alone, which keeps UTF-8 names readable.
    EXPECT_EQ(NodeCheckpoint::Printable("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(NodeCheckpointText, DescribeNamesAndMeasuresWithoutRepeating) {
    // The first text counts 44 bytes, all of it included, but only the value of "_" is repeated.
    // The last one has a raw line feed inside the name: the name is still found, and the line feed
    // is shown as "?".
    const struct {
        const char* text;
        const char* described;
    } cases[] = {
        {R"({"_":"proxyValidate","serviceTicket":"ST-9"})", "a message \"proxyValidate\" of 44 bytes"},
        {R"({"serviceTicket":"ST-9"})", "a message of 24 bytes"},
        {"not json ST-9", "a message of 13 bytes"},
        {"{\"_\":\"a\nb\"}", "a message \"a?b\" of 11 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(NodeCheckpoint::Describe(c.text), c.described) << c.text;
}

// A running node's control dispatch describes what a peer sent instead of
// publishing it: a ticket in a malformed or unknown control message never
// appears in the published errors.
TEST(NodeCheckpointText, ControlMessagesOfAPeerAreNotPublishedInClear) {
    QZ::Context context{QZ::Context::noHypervisor{}};
    QZTest::ContextErrors errors;
    // Attached before the launch so that errors from the start of the node are collected too.
    errors.Attach(context);
    QZ::NodesLauncher launcher(context);
    QZ::NodeSettings settings;
    settings.SetConnectionType(QZ::ConnectionSocket).SetSocketRange("0").SetOnlyLocal();
    auto* node = new QZTest::RecordingNode("guarded", settings);
    ASSERT_TRUE(launcher.Launch(*node));
    const QZ::Url url = node->GetUrl(QZ::ConnectionSocket);
    // The port is read from the node's URL after the launch, since the range "0" does not tell
    // which one was taken. The cast gives null when the URL is not a socket address, and the
    // assertion then ends the test.
    auto* infos = dynamic_cast<QZ::SocketUrlInfos*>(getImpl(url));
    ASSERT_TRUE(infos);
    QZTest::SocketPeer peer(infos->port);
    ASSERT_TRUE(peer.Connected());
    // Type 12 reaches the control dispatch as a peer's notice.
    ASSERT_TRUE(peer.SendText(R"({"_":"proxyValidate","serviceTicket":"ST-SECRET-1"})", 12));
    ASSERT_TRUE(peer.SendText("not json ST-SECRET-2", 12));
    // The ticket here is seven characters longer than "ST-9", which turns the 44 bytes of the
    // Describe test into 51.
    EXPECT_TRUE(errors.WaitFor("received an unknown message: a message \"proxyValidate\" of 51 bytes"));
    EXPECT_TRUE(errors.WaitFor("received an invalid message: a message of 20 bytes"));
    // Runs after both waits, so the errors for both messages are already in the list that is
    // searched.
    for (const std::string& line : errors.Get()) EXPECT_EQ(line.find("ST-SECRET"), std::string::npos) << line;
    node->Stop();
    launcher.WaitAll();
}

}  // namespace

// The client side of authentication: the requests a node's client node sends
// to the authentication node, how their answers reach the owner's engine, and
// how the tenant of a requesting peer is found.
#include "runtime/auth/QZAuthenticationProtocol.h"
#include "runtime/auth/QZAuthenticationClientNode.h"
#include "runtime/auth/QZAuthenticationSettings.h"
#include "runtime/auth/QZAuthenticationSubSystem.h"
#include "runtime/auth/QZControllerAuthenticationNode.h"
#include "foundation/header/QZMessage.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodeSettings.h"
#include "runtime/channels/QZClient.h"
#include "foundation/platform/QZClock.h"
#include "tests/fixtures/QZCasFixture.h"

#include <atomic>
#include <memory>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZGranting.h"
#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZOutputs.h"
#include "runtime/tests/FakeHypervisor.h"

using QZ::AuthenticationProtocol;
using Routed = QZ::AuthenticationProtocol::Routed;

namespace {

// An engine that is never started: what is posted to it stays in its queue.
class ParentEngine {
public:
    // Member order matters here: connectors_ and outputs_ are declared before engine_, so both are
    // built when the engine takes them. The name "owner" comes back later as the "from" member of
    // streamed credentials.
    ParentEngine() : engine_(new QZ::Engine(connectors_, outputs_, false, "owner")) {}
    ~ParentEngine() {
        // The destructor body runs before the members are destroyed, so the engine is stopped and
        // let go while connectors_ and outputs_ still exist.
        engine_->Stop();
        engine_->Release();
    }
    QZ::Engine* get() { return engine_; }
    // Waits (up to 20 s) for n posted messages.
    std::vector<std::string> WaitFor(std::size_t n) {
        // The result can hold fewer than n texts after a timeout, or more, since Drain empties the
        // whole queue at once. Callers therefore assert the exact size before they index it.
        std::vector<std::string> texts;
        for (int i = 0; i < 2000 && texts.size() < n; ++i) {
            for (auto& t : Drain()) texts.push_back(std::move(t));
            if (texts.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return texts;
    }
    std::vector<std::string> Drain() {
        std::vector<std::string> texts;
        // A null input means the queue is empty and ends the loop, so a call on an empty queue
        // returns an empty vector without waiting for anything to arrive.
        while (QZ::Input* input = engine_->Pop(false)) {
            texts.emplace_back(static_cast<const char*>(input->body.GetData()), input->body.GetSize());
            // A popped input belongs to the caller. Its body is copied by pointer and size first,
            // so the text outlives it and needs no terminating zero.
            delete input;
        }
        return texts;
    }

private:
    QZ::ConnectorComposite connectors_;
    QZ::Outputs outputs_;
    QZ::Engine* engine_;
};

// A text that does not parse is reported with its content, but the expectation is not fatal: the
// caller still gets a stream and carries on.
JSON::JIStream parse(const std::string& text) {
    JSON::JIStream r;
    EXPECT_TRUE(r.Parse(QZ::StringView(text), false)) << text;
    return r;
}

TEST(AuthenticationProtocol, RequestsCarryWhatTheAuthenticationNodeReads) {
    // One 64-bit value holds both halves of the client id. The requests below split it again:
    // 0xFFFFFF is written as "hypervisorId" 16777215 and 4 as "id".
    const std::uint64_t client = QZ::ClientId::From(0xFFFFFF, 4);
    // The comparison is on the exact text, so member order counts as well as the values. The
    // timeout is given in milliseconds here and passes through unchanged.
    EXPECT_EQ(AuthenticationProtocol::ValidationRequest(client, "https://cas", "https://svc", "ST-1", 60000).ToString(),
              R"({"hypervisorId":16777215,"id":4,"serviceTicket":"ST-1","serviceURL":"https://svc",)"
              R"("timeoutInMilliseconds":60000,"tollbayURL":"https://cas"})");
    const JSON::JIStream createNode = parse(R"({"_":"setPool","pool":"p","replyId":2})");
    // Unlike the validation request, this one takes its timeout in seconds: 2.5 becomes 2500
    // milliseconds. The createNode document is embedded whole, so that it can come back with the
    // answer.
    EXPECT_EQ(AuthenticationProtocol::RegistryRequest("https://reg", "T1", "q9tollbay", "p", 2.5, createNode, &client)
                  .ToString(),
              R"({"createNode":{"_":"setPool","pool":"p","replyId":2},"hypervisorId":16777215,"id":4,"pool":"p",)"
              R"("registry":"https://reg","service":"q9tollbay","tenant":"T1","timeoutInMilliseconds":2500})");
    // A null client leaves the id out of the request. That absence is what later marks the answer
    // as one for a blocking caller, which Route keeps instead of posting.
    EXPECT_FALSE(parse(AuthenticationProtocol::RegistryRequest("r", "t", "s", "p", 1, createNode, nullptr).ToString())
                     .Exist("id"));
}

TEST(AuthenticationProtocol, AnswersForPeersBecomeMessagesOfTheOwner) {
    ParentEngine parent;
    // A marker value: answers that are posted or dropped must leave it untouched, which is checked
    // after the three Route calls.
    std::string last = "before";
    const std::string validation =
        R"({"hypervisorId":3,"id":9,"internalReturnCode":0,"serviceTicket":"ST-1","serviceURL":"s",)"
        R"("tollbayURL":"t","xml":"<cas:serviceResponse/>"})";
    // The incoming text names no message type. Route tells the kinds apart by their content and
    // puts the type in front as "_" when it posts them.
    EXPECT_EQ(AuthenticationProtocol::Route(validation, parent.get(), last), Routed::authenticationAnswer);
    const std::string registry =
        R"({"createNode":{"_":"setPool","replyId":1},"hypervisorId":3,"id":9,"pool":"p","serviceURL":"https://cas"})";
    EXPECT_EQ(AuthenticationProtocol::Route(registry, parent.get(), last), Routed::registryAnswer);
    // Ids alone, with neither a validation result nor a createNode, match no kind of answer.
    // Nothing is posted for it, so the queue below holds two messages and not three.
    EXPECT_EQ(AuthenticationProtocol::Route(R"({"hypervisorId":3,"id":9})", parent.get(), last), Routed::dropped);
    EXPECT_EQ(last, "before");
    // No waiting is needed, because Route has posted by the time it returns. The vector also fixes
    // the order: the validation was routed first.
    EXPECT_EQ(parent.Drain(),
              (std::vector<std::string>{
                  R"({"_":"authenticationAnswer","hypervisorId":3,"id":9,"internalReturnCode":0,)"
                  R"("serviceTicket":"ST-1","serviceURL":"s","tollbayURL":"t","xml":"<cas:serviceResponse/>"})",
                  R"({"_":"registryAnswer","createNode":{"_":"setPool","replyId":1},"hypervisorId":3,"id":9,)"
                  R"("pool":"p","serviceURL":"https://cas"})"}));

    // Without client id, or without a parent engine: kept for the blocking request.
    const std::string blocking = R"({"createNode":{},"pool":"p","serviceURL":"https://cas"})";
    EXPECT_EQ(AuthenticationProtocol::Route(blocking, parent.get(), last), Routed::kept);
    EXPECT_EQ(last, blocking);
    // The same text was posted as a registryAnswer above. With no engine to post to, it is kept in
    // last even though it carries a client id.
    EXPECT_EQ(AuthenticationProtocol::Route(registry, nullptr, last), Routed::kept);
    EXPECT_EQ(last, registry);
    EXPECT_TRUE(parent.Drain().empty());
}

TEST(AuthenticationProtocol, TenantOfARequestingPeer) {
    // The record's tenant comes from its host name: the part before the dash, in upper case, so
    // "rec-host" gives "REC". It differs from the "PEER" that the peer address yields, which shows
    // which source was used.
    QZ::ConnectionInfos record("rec-host", "alice", "svc", "U-1");
    ASSERT_EQ(record.TenantId(), "REC");
    // The rows follow the order of precedence: a non-empty tenant in the request, then on-premise
    // mode, then the connection record, then the peer address. An empty tenant counts as none, so
    // the second row falls through to "OnPremise".
    const struct {
        const char* request;
        bool onPremise;
        bool withRecord;
        const char* tenant;
    } cases[] = {
        {R"({"tenant":"t1"})", true, true, "t1"},  // the request's own tenant first, even on premise
        {R"({"tenant":""})", true, true, "OnPremise"},
        {R"({})", false, true, "REC"},
        {R"({})", false, false, "PEER"},  // from the address
    };
    for (const auto& c : cases) {
        // The address is the same for each row, yet it decides just the last one, where
        // "peer-7.example" is cut at the dash and becomes "PEER".
        EXPECT_EQ(AuthenticationProtocol::FindTenant(parse(c.request), c.onPremise, c.withRecord ? &record : nullptr,
                                                     "peer-7.example"),
                  c.tenant)
            << c.request;
    }
}

class AuthenticationSubSystemTest : public ::testing::Test {
protected:
    // One server serves the whole suite, so its users, tickets and tenants are shared by the
    // tests. The pointer is set before Start is asserted, so the tear-down can delete it even if
    // starting fails.
    static void SetUpTestSuite() {
        fixture_ = new QZTest::CasFixture();
        // The tests lean on these entries: T1 is found, T2 is deliberately absent so that a
        // look-up fails, and the delay of SLOW (1.5) is longer than the 0.3 second limit used
        // against it.
        ASSERT_TRUE(fixture_->Start(R"({
          "users": {"alice": {"password": "pw", "uuid": "U-1", "userId": "17"}},
          "tickets": {"ST-7-abc": {"user": "alice", "service": "https://svc.example/app"}},
          "registry": {"tenants": {"T1": {"q9tollbay": "https://cas.t1.example/cas"},
                                   "SLOW": {"q9tollbay": "https://cas.slow.example/cas"}},
                       "delays": {"SLOW": 1.5}}
        })"));
    }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }
    static std::string url() { return fixture_->Url(); }
    // Either the registry or the identity service is set, not both, and both point to the same
    // server. The choice decides whether credentials can be written at once or need a registry
    // look-up first.
    static QZ::AuthenticationSettings settings(bool withRegistry) {
        QZ::AuthenticationSettings s;
        s.SetTimeoutInSeconds(5);
        // The identity service is named directly, or found through the registry.
        if (withRegistry) {
            s.SetRegistryURL(ZULUnicodeString(url().c_str()));
        } else {
            s.SetTollbayURL(ZULUnicodeString(url().c_str()));
        }
        return s;
    }
    // Started, with its link to the authentication node up.
    static void start(QZ::AuthenticationSubSystem& subsystem) {
        // A fatal assertion leaves just this helper, and the calling test goes on after it.
        ASSERT_GE(subsystem.Start(), 0);
        auto node = subsystem.GetAuthenticationClientNode();
        // Start returns before the link is necessarily up, so readiness is polled: 2000 turns of 5
        // ms, about 10 seconds at most.
        for (int i = 0; i < 2000 && !node->IsReady(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(node->IsReady());
    }

    static QZTest::CasFixture* fixture_;
    // A new engine for each test, so no message or timer is carried over from another one. As a
    // member it also outlives the subsystems and client nodes, which are locals of the test
    // bodies.
    ParentEngine parent_;
};

QZTest::CasFixture* AuthenticationSubSystemTest::fixture_ = nullptr;

TEST_F(AuthenticationSubSystemTest, ValidationsAndLookUpsGoThroughTheAuthenticationNode) {
    QZ::AuthenticationSubSystem subsystem(settings(true), *parent_.get());
    start(subsystem);
    auto node = subsystem.GetAuthenticationClientNode();

    // On behalf of a peer: the answer comes back as a message of the owner.
    const QZ::Client peer(QZ::ClientId::From(0xFFFFFF, 42), nullptr);
    // A true result says that the request was accepted, not that the ticket is good. The outcome
    // arrives later in the owner's queue, recognised by the peer's id 42.
    ASSERT_TRUE(node->ProxyValidate(peer, url(), "https://svc.example/app", "ST-7-abc", 5000));
    auto posted = parent_.WaitFor(1);
    ASSERT_EQ(posted.size(), 1u);
    auto answer = parse(posted[0]);
    EXPECT_EQ(answer.ReadStringView("_").ToString(), "authenticationAnswer");
    EXPECT_EQ(answer.ReadInt32("id"), 42);
    EXPECT_EQ(answer.ReadInt32("internalReturnCode"), 0);
    EXPECT_NE(answer.ReadStringView("xml").ToString().find("<cas:user>alice</cas:user>"), std::string::npos);

    // A blocking look-up waits for its own answer.
    std::string found = "unchanged";
    // An empty client makes this the blocking form: the call returns with the answer in found. The
    // timeout is in seconds, while ProxyValidate above takes milliseconds.
    EXPECT_TRUE(node->RetrieveServicesURL(url(), "T1", "q9tollbay", 5, found, QZ::Client(), "", false,
                                          JSON::JIStream()));
    EXPECT_EQ(found, "https://cas.t1.example/cas");
    found = "unchanged";
    // The registry knows no T2. A failed look-up must leave found as it was, so a caller's earlier
    // value survives.
    EXPECT_FALSE(node->RetrieveServicesURL(url(), "T2", "q9tollbay", 5, found, QZ::Client(), "", false,
                                           JSON::JIStream()));
    EXPECT_EQ(found, "unchanged");
    // Without a registry URL there is nobody to ask, and the call fails.
    EXPECT_FALSE(node->RetrieveServicesURL("", "T1", "q9tollbay", 5, found, QZ::Client(), "", false,
                                           JSON::JIStream()));
    // A look-up that gave up waiting: its late answer is not the next one's.
    EXPECT_FALSE(node->RetrieveServicesURL(url(), "SLOW", "q9tollbay", 0.3, found, QZ::Client(), "", false,
                                           JSON::JIStream()));
    EXPECT_TRUE(node->RetrieveServicesURL(url(), "T1", "q9tollbay", 10, found, QZ::Client(), "", false,
                                          JSON::JIStream()));
    EXPECT_EQ(found, "https://cas.t1.example/cas");
    // Answers to blocking look-ups, the late one included, must not turn up as messages of the
    // owner.
    EXPECT_TRUE(parent_.Drain().empty());
}

// A connection record that application code keeps (a ChannelInfos) after the
// subsystem is gone still reaches the registry through the client node it
// shares; the last record to go ends that node and what it runs with.
TEST_F(AuthenticationSubSystemTest, RecordsKeptAfterTheSubsystemEndsStillWork) {
    QZ::Context context{QZ::Context::noHypervisor{}};
    // Declared outside the block so that it outlives the subsystem, whose destructor runs at the
    // closing brace.
    std::unique_ptr<QZ::ChannelInfos> kept;
    {
        QZ::AuthenticationSubSystem subsystem(settings(true), *parent_.get());
        start(subsystem);
        std::unique_ptr<const QZ::Granting> granting;
        subsystem.UpdateGranting(granting);
        ASSERT_TRUE(granting);
        // No tenant is given, so it has to come from the host: "t1-eu.example" gives "T1". The
        // record also takes a share in the client node, which keeps the node alive after the
        // subsystem.
        auto record = std::make_unique<QZ::ConnectionInfos>(getImpl(context), "t1-eu.example",
                                                            subsystem.GetAuthenticationClientNode());
        // This hands the record the registry settings. The granting is a local of the block and
        // ends with it, yet the look-up after the block must still work.
        record->Update(granting.get());
        kept = std::make_unique<QZ::ChannelInfos>(std::move(record));
    }
    // The subsystem is gone by now, so this address can only come from the registry, asked for T1
    // through the shared client node.
    EXPECT_EQ(kept->StdTollbayURL(), "https://cas.t1.example/cas");
    // The copy must stay usable after the object it was made from is destroyed. It is declared
    // after context and so ends before it.
    QZ::ChannelInfos copy(*kept);
    kept.reset();
    EXPECT_EQ(copy.StdTenantId(), "T1");
}

TEST_F(AuthenticationSubSystemTest, CredentialsForConnectingPeers) {
    const QZ::Client peer(QZ::ClientId::From(0xFFFFFF, 5), nullptr);
    const JSON::JIStream setPool = parse(R"({"_":"setPool","pool":"p","replyId":1,"tenant":"T1"})");
    {
        // Without a registry the identity service is named at once; no timer.
        QZ::AuthenticationSubSystem subsystem(settings(false), *parent_.get());
        start(subsystem);
        // The result tells whether the identity service has to be looked up first: false when it
        // is set directly, true further down with a registry.
        EXPECT_FALSE(subsystem.RetrieveServicesURLAsync());
        JSON::JOStream message;
        ASSERT_TRUE(subsystem.StreamCredentials(message, peer, true, "p", setPool));
        EXPECT_EQ(message.ToString(), R"({"credentials":{"from":"owner","onPremiseMode":false,"timeoutInSeconds":5,)"
                                      R"("tollbayURL":")" + url() + R"(","waitingCredentials":true}})");
        // Nothing is pending when the credentials are complete, so no timeout is set for this
        // peer.
        EXPECT_EQ(parent_.get()->GetDelayedEvents().Size(), 0u);
    }
    QZ::AuthenticationSubSystem subsystem(settings(true), *parent_.get());
    start(subsystem);
    EXPECT_TRUE(subsystem.RetrieveServicesURLAsync());
    // Not waiting: the short form names the registry.
    JSON::JOStream plain;
    ASSERT_TRUE(subsystem.StreamCredentials(plain, peer, false, "p", setPool));
    EXPECT_EQ(plain.ToString(), R"({"credentials":{"onPremiseMode":false,"registryURL":")" + url() +
                                    R"(","timeoutInSeconds":5}})");

    // Waiting with a registry: only who asks, a timer, and the registry asked on the peer's behalf.
    const double before = QZ::getCurrentTime();
    JSON::JOStream waiting;
    ASSERT_TRUE(subsystem.StreamCredentials(waiting, peer, true, "p", setPool));
    EXPECT_EQ(waiting.ToString(), R"({"credentials":{"from":"owner","waitingCredentials":true}})");
    auto& timers = parent_.get()->GetDelayedEvents();
    EXPECT_EQ(timers.Size(), 1u);
    EXPECT_GE(timers.NextDue(), before + 5);
    EXPECT_LE(timers.NextDue(), QZ::getCurrentTime() + 5);
    auto posted = parent_.WaitFor(1);
    // The serial of the connection is added to the returned createNode as "connection", next to
    // the members that setPool already had. The tenant in setPool, T1, selected the address in
    // "serviceURL".
    ASSERT_EQ(posted.size(), 1u);
    // The request comes back marked with the connection it was made for.
    EXPECT_EQ(posted[0], R"({"_":"registryAnswer","createNode":{"_":"setPool","connection":)" +
                             std::to_string(peer->GetSerial()) + R"(,"pool":"p","replyId":1,"tenant":"T1"},)"
                             R"("hypervisorId":16777215,"id":5,"pool":"p","serviceURL":"https://cas.t1.example/cas"})");
    // Timers are keyed by event name and client id. The engine is not running, so nothing handles
    // the registryAnswer or clears its timer, and the test does so itself.
    timers.Remove("registryTimeout", peer->Get());

    // The owner then writes the identity service it was given.
    JSON::JOStream answer;
    // This writes the bare credentials object, without the "credentials" member that
    // StreamCredentials puts around it.
    subsystem.StreamCredentialsOnRegistryAnswer(answer, "https://cas.t1.example/cas");
    EXPECT_EQ(answer.ToString(), R"({"from":"owner","onPremiseMode":false,"timeoutInSeconds":5,)"
                                 R"("tollbayURL":"https://cas.t1.example/cas","waitingCredentials":true})");
    std::unique_ptr<const QZ::Granting> granting;
    // Starting from an empty pointer, the call creates the granting and reports the change with
    // true.
    EXPECT_TRUE(subsystem.UpdateGranting(granting));
    ASSERT_TRUE(granting);
    EXPECT_EQ(granting->RegistryURLStd(), url());
    EXPECT_EQ(granting->TimeoutInSeconds(), 5.0);
    // The tenant is read from the setPool request itself, which comes before anything derived from
    // the peer.
    EXPECT_EQ(subsystem.FindTenant(peer, setPool), "T1");
}

// Settings of an authentication node that listens on transport type.
QZ::NodeSettings listeningOn(QZ::ConnectionType type) {
    QZ::NodeSettings s;
    s.SetConnectionType(type);
    // Range and local-only limits concern sockets, so the in-process transport gets neither.
    if (type == QZ::ConnectionSocket) s.SetSocketRange("0").SetOnlyLocal();
    return s;
}

// Waits for either state, up to about 20 seconds. Passing false waits until the loss of a link has
// been noticed, and a timeout shows as a false result.
bool waitReady(const QZ::AuthenticationClientNode& node, bool ready = true) {
    for (int i = 0; i < 2000 && node.IsReady() != ready; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return node.IsReady() == ready;
}

// A validation made through the client node comes back to the owner.
void expectValidated(QZ::AuthenticationClientNode& node, ParentEngine& parent, const std::string& casURL, int peerId) {
    const QZ::Client peer(QZ::ClientId::From(0xFFFFFF, peerId), nullptr);
    ASSERT_TRUE(node.ProxyValidate(peer, casURL, "https://svc.example/app", "ST-7-abc", 5000));
    auto posted = parent.WaitFor(1);
    ASSERT_EQ(posted.size(), 1u);
    auto answer = parse(posted[0]);
    EXPECT_EQ(answer.ReadStringView("_").ToString(), "authenticationAnswer");
    EXPECT_EQ(answer.ReadInt32("id"), peerId);
    EXPECT_NE(answer.ReadStringView("xml").ToString().find("<cas:user>alice</cas:user>"), std::string::npos);
}

TEST_F(AuthenticationSubSystemTest, ClientNodeReachesTheAuthenticationNodeByAddress) {
    for (QZ::ConnectionType type : {QZ::ConnectionInProcess, QZ::ConnectionSocket}) {
        SCOPED_TRACE(type);
        // Created in the order context, authentication node, client node, and destroyed in reverse
        // at the end of each turn: the client lets go before the node it talks to, and the context
        // goes last.
        QZ::Context context{QZ::Context::noHypervisor{}};
        QZ::ControllerAuthenticationNode authentication{listeningOn(type)};
        ASSERT_GE(authentication.Start(*getImpl(context)), 0);
        // The address is asked for after Start, separately for the transport under test, and must
        // not be empty, since an empty one makes the client node select by pool instead.
        const QZ::Url address = authentication.GetUrl(type);
        ASSERT_FALSE(address.IsEmpty());
        QZ::AuthenticationClientNode node(AuthenticationProtocol::kClientNodeName, parent_.get());
        ASSERT_GE(node.Start(*getImpl(context), address), 0);
        ASSERT_TRUE(waitReady(node));
        expectValidated(node, parent_, url(), 8);
        std::string found;
        EXPECT_TRUE(node.RetrieveServicesURL(url(), "T1", "q9tollbay", 5, found, QZ::Client(), "", false,
                                             JSON::JIStream()));
        EXPECT_EQ(found, "https://cas.t1.example/cas");
    }
}

TEST_F(AuthenticationSubSystemTest, ClientNodeGivenAnAddressNobodyListensOnRefusesRequests) {
    QZ::Context context{QZ::Context::noHypervisor{}};
    QZ::AuthenticationClientNode node(AuthenticationProtocol::kClientNodeName, parent_.get());
    // Start succeeds although nothing is expected to answer at this address: it does not wait for
    // the connection, so the failure shows up later in the requests.
    ASSERT_GE(node.Start(*getImpl(context), QZ::Url(std::string_view("127.0.0.1:1"))), 0);
    const QZ::Client peer(QZ::ClientId::From(0xFFFFFF, 3), nullptr);
    bool refused = false;
    // Requests may still be accepted while the connection attempt is running, so the test repeats
    // them until one is refused. Those accepted earlier must not produce an answer either, as the
    // empty queue shows.
    for (int i = 0; i < 2000 && !refused; ++i) {
        refused = !node.ProxyValidate(peer, url(), "https://svc.example/app", "ST-7-abc", 1000);
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(node.IsReady());
    EXPECT_TRUE(parent_.Drain().empty());
}

TEST_F(AuthenticationSubSystemTest, ClientNodeFindsTheAuthenticationNodeByPoolAndFollowsItsRestarts) {
    QZTest::FakeHypervisor hv;
    QZ::Context context(hv.Port());
    QZ::AuthenticationClientNode node(AuthenticationProtocol::kClientNodeName, parent_.get());
    // With an empty address the client node asks the hypervisor for a node of the authentication
    // pool, which is the "id?" message awaited below.
    ASSERT_GE(node.Start(*getImpl(context), QZ::Url()), 0);

    // No authentication node yet: the request waits for one.
    auto selection = hv.WaitFor("id?");
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->Json().ReadStringView("pool").ToString(), AuthenticationProtocol::kAuthenticationNodeName);
    EXPECT_EQ(selection->Json().ReadInt32("policy"), 1);  // only this hypervisor's nodes
    EXPECT_FALSE(node.IsReady());
    const QZ::Client early(QZ::ClientId::From(0xFFFFFF, 11), nullptr);
    // The node is not ready, yet the request is accepted and held while the selection is open. A
    // node given a dead address refuses instead.
    ASSERT_TRUE(node.ProxyValidate(early, url(), "https://svc.example/app", "ST-7-abc", 5000));

    auto authentication = std::make_unique<QZ::ControllerAuthenticationNode>(listeningOn(QZ::ConnectionSocket));
    ASSERT_GE(authentication->Start(*getImpl(context)), 0);
    ASSERT_TRUE(waitReady(node));
    auto posted = parent_.WaitFor(1);
    ASSERT_EQ(posted.size(), 1u);
    // Id 11 shows that the request made before any authentication node existed was sent once the
    // link came up, and not lost.
    EXPECT_EQ(parse(posted[0]).ReadInt32("id"), 11);
    expectValidated(node, parent_, url(), 12);

    // The authentication node ends and another one starts: the client node
    // selects again and reaches the new one.
    authentication.reset();
    // Waiting for the loss first matters: otherwise the next waitReady could succeed on the old
    // link, before the new node was ever selected.
    ASSERT_TRUE(waitReady(node, false));
    authentication = std::make_unique<QZ::ControllerAuthenticationNode>(listeningOn(QZ::ConnectionSocket));
    ASSERT_GE(authentication->Start(*getImpl(context)), 0);
    ASSERT_TRUE(waitReady(node));
    expectValidated(node, parent_, url(), 13);
    // One selection for each of the two authentication nodes at least. The bound is open because a
    // client node may ask more than once before it finds a node.
    EXPECT_GE(hv.Count("id?"), 2u);
}

// The context hands a peer's ticket to the authentication node through the
// client node; the answer reaches the owner's engine.  Without identity
// service or ticket nothing is asked.
TEST_F(AuthenticationSubSystemTest, ContextValidatesThroughTheClientNode) {
    QZ::AuthenticationSubSystem subsystem(settings(false), *parent_.get());
    start(subsystem);
    auto node = subsystem.GetAuthenticationClientNode();
    QZ::Context context{QZ::Context::noHypervisor{}};
    QZ::ContextImpl& impl = *getImpl(context);
    const QZ::Client peer(QZ::ClientId::From(0xFFFFFF, 21), nullptr);

    // Both refusals happen before anything is sent: first the identity service is empty, then the
    // ticket. The last argument is the timeout in seconds.
    EXPECT_FALSE(impl.ProxyValidateWithSubProcess(*node, "", "https://svc.example/app", "ST-7-abc", peer, 5));
    EXPECT_FALSE(impl.ProxyValidateWithSubProcess(*node, url(), "https://svc.example/app", "", peer, 5));
    ASSERT_TRUE(impl.ProxyValidateWithSubProcess(*node, url(), "https://svc.example/app", "ST-7-abc", peer, 5));
    auto posted = parent_.WaitFor(1);
    ASSERT_EQ(posted.size(), 1u);
    auto answer = parse(posted[0]);
    EXPECT_EQ(answer.ReadStringView("_").ToString(), "authenticationAnswer");
    EXPECT_EQ(answer.ReadInt32("id"), 21);
    EXPECT_EQ(answer.ReadStringView("serviceTicket").ToString(), "ST-7-abc");
    EXPECT_NE(answer.ReadStringView("xml").ToString().find("<cas:user>alice</cas:user>"), std::string::npos);
    EXPECT_TRUE(parent_.Drain().empty());  // the refused ones asked nothing

    // A stopped client node cannot send: the validation is refused.
    node->Stop();
    EXPECT_FALSE(impl.ProxyValidateWithSubProcess(*node, url(), "https://svc.example/app", "ST-7-abc", peer, 5));
}

// Once its status handler is gone, a client node whose authentication node
// ends does not select another one.
TEST_F(AuthenticationSubSystemTest, ClientNodeUnregisteredFromItsLinkStaysDisconnected) {
    QZTest::FakeHypervisor hv;
    QZ::Context context(hv.Port());
    QZ::AuthenticationClientNode node(AuthenticationProtocol::kClientNodeName, parent_.get());
    ASSERT_GE(node.Start(*getImpl(context), QZ::Url()), 0);
    auto authentication = std::make_unique<QZ::ControllerAuthenticationNode>(listeningOn(QZ::ConnectionSocket));
    ASSERT_GE(authentication->Start(*getImpl(context)), 0);
    ASSERT_TRUE(waitReady(node));
    // The baseline is taken once the link is up, so that a selection made after the handler is
    // removed shows as a higher count.
    const std::size_t selections = hv.Count("id?");

    node.UnregisterOnStatusChange();
    authentication.reset();
    // Losing the link still makes the node not ready without its status handler. What goes away is
    // the reaction to it, the new selection.
    ASSERT_TRUE(waitReady(node, false));
    authentication = std::make_unique<QZ::ControllerAuthenticationNode>(listeningOn(QZ::ConnectionSocket));
    ASSERT_GE(authentication->Start(*getImpl(context)), 0);
    // A node that still followed its link would select again at once (and
    // once more after a second at the latest).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(node.IsReady());
    EXPECT_EQ(hv.Count("id?"), selections);
}

TEST(ControllerAuthenticationNode, TheWatchdogRunsUntilTheNodeStops) {
    QZ::Context context{QZ::Context::noHypervisor{}};
    QZ::ControllerAuthenticationNode node{QZ::NodeSettings()};
    // Default settings already give the node its pool name, before Start is called.
    EXPECT_EQ(QZ::toStd(node.GetPoolName()), "qz.local.authentication");
    ASSERT_GE(node.Start(*getImpl(context)), 0);
    // Atomic because the watchdog thread writes it and the test thread reads it.
    std::atomic<bool> returned{false};
    std::thread watchdog([&] {
        node.WatchDeadlock();
        returned = true;
    });
    EXPECT_FALSE(node.CheckDeadlock());
    // Stop must come before join, since it is what makes WatchDeadlock return. A watchdog that
    // ignored it would leave the test hanging in join instead of failing an expectation.
    node.Stop();
    watchdog.join();
    EXPECT_TRUE(returned.load());
}

}  // namespace

/*
 * Tests the record of who is at the other end of a connection, ConnectionInfos, and the value
 * types ChannelInfos and Credentials built on it. A record takes its tenant from the host, its
 * user from a CAS answer, and its registry, timeout and on-premise mode from a Granting; its
 * on-behalf JSON rebuilds an equal record elsewhere. URLs it lacks, and the service secret, are
 * asked for through ConnectionServices. FakeServices takes that role while an instance lives, and
 * the last test runs without it to reach the framework's own look-up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/auth/QZCASSession.h"
#include "runtime/auth/QZHttpClient.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZConnectionServices.h"
#include "runtime/node/QZCredentials.h"
#include "runtime/node/QZGranting.h"
#include "tests/fixtures/QZCasFixture.h"
#include "zulsys/ZULSysCookie.h"

using QZ::ChannelInfos;
using QZ::ConnectionInfos;
using QZ::Credentials;
using QZ::StringView;

namespace {

const char* const kSuccess =
    "<cas:serviceResponse xmlns:cas='http://www.yale.edu/tp/cas'><cas:authenticationSuccess>"
    "<cas:user>alice</cas:user><cas:attributes><cas:user_uuid>u-1</cas:user_uuid><cas:userId>42</cas:userId>"
    "</cas:attributes></cas:authenticationSuccess></cas:serviceResponse>";
// A valid answer that names the user but has no attributes block, so the uuid and the user id have
// nothing to come from.
const char* const kSuccessWithoutAttributes =
    "<cas:serviceResponse xmlns:cas='http://www.yale.edu/tp/cas'><cas:authenticationSuccess>"
    "<cas:user>alice</cas:user></cas:authenticationSuccess></cas:serviceResponse>";
const char* const kFailure =
    "<cas:serviceResponse xmlns:cas='http://www.yale.edu/tp/cas'>"
    "<cas:authenticationFailure code='INVALID_TICKET'>ticket ST-1 not recognized</cas:authenticationFailure>"
    "</cas:serviceResponse>";

// Records do not look into the context: tests hand them an address that only
// the fake services below compare.
QZ::ContextImpl* fakeContext() {
    // A static gives the same non-null address on every call, which the comparison in
    // RetrieveServiceURL relies on. There is no context behind it, so it must not be dereferenced.
    static int tag;
    return reinterpret_cast<QZ::ContextImpl*>(&tag);
}

// Stands in for the context and its nodes: a registry table, a secret and a
// log of what was asked.
class FakeServices : public QZ::ConnectionServices {
public:
    struct Lookup {
        std::string registry, tenant, service;
        double timeout;
    };
    // Held by both overrides while they write the log and the counter, so that calls from several
    // threads do not mix.
    std::mutex lock;
    std::vector<Lookup> lookups;
    std::string registryAnswer;  // empty: not found
    std::string name, key;
    HRESULT secretResult = S_OK;
    bool emptyAnswer = false;
    int secretRequests = 0;

    // Registration takes a bare pointer, so the destructor has to withdraw it before the object
    // goes. One instance per test keeps the tests apart.
    FakeServices() { QZ::registerConnectionServices(this); }
    ~FakeServices() override { QZ::registerConnectionServices(nullptr); }

    bool RetrieveServiceURL(QZ::ContextImpl& context, const std::shared_ptr<QZ::AuthenticationClientNode>&,
                            const std::string& registryURL, const std::string& tenant, const std::string& serviceId,
                            double timeoutInSeconds, std::string& url) override {
        EXPECT_EQ(&context, fakeContext());
        std::lock_guard<std::mutex> g(lock);
        lookups.push_back({registryURL, tenant, serviceId, timeoutInSeconds});
        url = registryAnswer;
        // An empty registryAnswer doubles as the failure case: the url is emptied and the result
        // is false.
        return !url.empty();
    }
    // The outputs are filled whatever secretResult says, so a test can pair a failing result with
    // a usable name and key.
    HRESULT RequestSecret(QZ::ContextImpl&, std::string& n, std::string& k, bool& empty) override {
        std::lock_guard<std::mutex> g(lock);
        ++secretRequests;
        n = name;
        k = key;
        empty = emptyAnswer;
        return secretResult;
    }
};

}  // namespace

// The tenant is the part of the host before the dash, or the whole host if there is none, in upper
// case. Only ASCII letters change: the two-byte letters of the last case come back as they were,
// with just the t between them raised. A host that begins with a dash gives an empty tenant.
TEST(ConnectionInfos, TenantFromHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"abc-eu1.example", "ABC"}, {"127.0.0.1", "127.0.0.1"}, {"", ""},       {"-x", ""},
        {"MiXed.host", "MIXED.HOST"}, {"\xc3\xa9t\xc3\xa9-1", "\xc3\xa9T\xc3\xa9"},
    };
    for (const auto& [host, tenant] : cases) {
        EXPECT_EQ(ConnectionInfos::TenantId(host), tenant) << host;
        ConnectionInfos infos(nullptr, std::string(host), nullptr);
        EXPECT_EQ(infos.TenantId(), tenant);
        EXPECT_EQ(infos.Host(), host);
    }
    ConnectionInfos infos(nullptr, std::string("h"), nullptr);
    // A tenant set by hand goes through the same rule as a host: acme-2 becomes ACME.
    EXPECT_EQ(infos.SetTenantId("acme-2"), S_OK);
    EXPECT_EQ(infos.TenantId(), "ACME");
}

TEST(ConnectionInfos, CASValidate) {
    ConnectionInfos ok(nullptr, std::string("abc-1.example"), nullptr);
    ASSERT_TRUE(ok.CASValidate(kSuccess, "https://cas", "https://svc"));
    EXPECT_EQ(ok.CASUser(), "alice");
    EXPECT_EQ(ok.CASUserUUID(), "u-1");
    EXPECT_EQ(ok.CASUserId(), "42");
    EXPECT_EQ(ok.TollbayURL(), "https://cas");
    EXPECT_EQ(ok.ServiceURL(), "https://svc");

    ConnectionInfos bare(nullptr, std::string("h"), nullptr);
    // The user alone is enough to validate; missing attributes read as empty texts rather than as
    // a failure.
    ASSERT_TRUE(bare.CASValidate(kSuccessWithoutAttributes, "https://cas", "https://svc"));
    EXPECT_EQ(bare.CASUser(), "alice");
    EXPECT_EQ(bare.CASUserUUID(), "");
    EXPECT_EQ(bare.CASUserId(), "");

    // Failures keep the URLs the validation was made for, and name no user.
    for (const char* answer : {kFailure, "", "not xml", "<cas:serviceResponse>"}) {
        // A well-formed refusal, an empty answer, text that is not XML and an element left open
        // must all end the same way.
        SCOPED_TRACE(answer);
        ConnectionInfos refused(nullptr, std::string("h"), nullptr);
        EXPECT_FALSE(refused.CASValidate(answer, "https://cas", "https://svc"));
        EXPECT_EQ(refused.TollbayURL(), "https://cas");
        EXPECT_EQ(refused.ServiceURL(), "https://svc");
        EXPECT_EQ(refused.CASUser(), "");
    }
}

// The answer of the loopback identity service to a ticket it issued validates.
TEST(ConnectionInfos, ValidatesTheIdentityServiceAnswer) {
    QZTest::CasFixture cas;
    ASSERT_TRUE(cas.Start(R"({"users": {"bob": {"password": "pw", "uuid": "U-7", "userId": "7"}},)"
                          R"( "tickets": {"ST-1": {"user": "bob", "service": "https://svc"}}})"));
    QZ::HttpClient http;
    ZULUnicodeString answer;
    // The service is itself a URL inside a query, so it is encoded to keep its colon and slashes
    // from being read as part of the outer URL.
    const std::string url = cas.Url() + "/proxyValidate?ticket=ST-1&service=" + QZ::HttpClient::EncodeURI("https://svc");
    ASSERT_EQ(http.Get(ZULUnicodeString(url.c_str()), answer, 10000), 0);
    ConnectionInfos infos(nullptr, std::string("acme-3.example"), nullptr);
    ASSERT_TRUE(infos.CASValidate(StringView(answer.CastToCharPtr()), cas.Url(), "https://svc"));
    EXPECT_EQ(infos.CASUser(), "bob");
    EXPECT_EQ(infos.CASUserUUID(), "U-7");
    EXPECT_EQ(infos.CASUserId(), "7");
    EXPECT_EQ(infos.TenantId(), "ACME");
}

TEST(ConnectionInfos, EqualityAndOnBehalfRoundTrip) {
    ConnectionInfos a(nullptr, std::string("acme-1.example"), nullptr);
    ASSERT_TRUE(a.CASValidate(kSuccess, "https://cas", "https://svc"));
    ConnectionInfos b(nullptr, std::string("acme-2.other"), nullptr);  // same tenant, other host
    ASSERT_TRUE(b.CASValidate(kSuccess, "https://cas2", "https://other"));
    // Host, tollbay URL and service URL all differ here, yet the records are equal: tenant ACME
    // and user alice identify the peer. Record c has the same user under tenant BETA and is
    // unequal.
    EXPECT_TRUE(a == b);
    ConnectionInfos c(nullptr, std::string("beta-1"), nullptr);
    ASSERT_TRUE(c.CASValidate(kSuccess, "https://cas", "https://svc"));
    EXPECT_TRUE(a != c);

    // On behalf of a validated peer: the object read back names the same peer.
    const JSON::JOStream onBehalf = a.OnBehalfStream();
    const JSON::JIStream message(onBehalf);
    ConnectionInfos back(nullptr, message, nullptr);
    // Equality ignores the host and the URLs, so those fields are checked one by one below.
    EXPECT_TRUE(back == a);
    EXPECT_EQ(back.Host(), "acme-1.example");
    EXPECT_EQ(back.ServiceURL(), "https://svc");
    EXPECT_EQ(back.CASUserUUID(), "u-1");
    EXPECT_EQ(back.CASUserId(), "42");
    // Writing the rebuilt record out again gives the same text, so the round trip neither drops
    // nor adds a field.
    EXPECT_EQ(back.OnBehalfStream().ToString(), onBehalf.ToString());

    // Empty fields are left out.
    EXPECT_EQ(ConnectionInfos(nullptr, std::string(), nullptr).OnBehalfStream().ToString(), "{}");

    // The four-text record reads as a validated one.
    ConnectionInfos four("acme-9", "alice", "https://svc", "u-1");
    // This record was given no user id while a holds 42, so the user id takes no part in equality.
    // The host acme-9 still yields the tenant ACME.
    EXPECT_TRUE(four == a);
    ConnectionInfos fromFour(nullptr, JSON::JIStream(four.OnBehalfStream()), nullptr);
    EXPECT_EQ(fromFour.CASUser(), "alice");
    EXPECT_EQ(fromFour.CASUserUUID(), "u-1");
}

TEST(ConnectionInfos, UpdateAndRemove) {
    ConnectionInfos infos(fakeContext(), std::string("acme-1"), nullptr);
    // The tollbay URL is deliberately empty, so that the first Update with a granting can fill it.
    ASSERT_TRUE(infos.CASValidate(kSuccess, "", "https://svc"));
    // A null granting is accepted and leaves the timeout at 60 seconds.
    infos.Update(nullptr);
    EXPECT_EQ(infos.TimeoutInSeconds(), 60.0);

    const QZ::Granting granting("pool", "https://cas", "https://reg", 5.0, true);
    infos.Update(&granting);
    EXPECT_EQ(infos.RegistryURL(), "https://reg");
    EXPECT_EQ(infos.TimeoutInSeconds(), 5.0);
    EXPECT_TRUE(infos.OnPremiseMode());
    EXPECT_EQ(infos.TollbayURL(), "https://cas");  // taken because it was empty
    const QZ::Granting other("pool", "https://other", "https://reg2", 6.0, false);
    // A later granting replaces the registry URL but not a tollbay URL that is already set.
    infos.Update(&other);
    EXPECT_EQ(infos.TollbayURL(), "https://cas");  // kept
    EXPECT_EQ(infos.RegistryURL(), "https://reg2");

    // Drops the user, both URLs, the CAS stream and the context. The registry URL and the tenant
    // stay, as they do not come from the CAS login.
    infos.RemoveTollbayInfos();
    EXPECT_EQ(infos.CASUser(), "");
    EXPECT_EQ(infos.CASUserUUID(), "");
    EXPECT_EQ(infos.TollbayURL(), "");  // no context any more: nothing asked
    EXPECT_EQ(infos.ServiceURL(), "");
    EXPECT_TRUE(infos.CASStream().Empty());
    // The registry URL is still set and the tollbay URL is empty, so with the context kept, the
    // TollbayURL() call above would have started a look-up.
    EXPECT_EQ(infos.GetContext(), nullptr);
    EXPECT_EQ(infos.RegistryURL(), "https://reg2");
    EXPECT_EQ(infos.TenantId(), "ACME");
    infos.RemoveTenant();
    EXPECT_EQ(infos.Host(), "");
    EXPECT_EQ(infos.TenantId(), "");
}

TEST(ConnectionInfos, RegistryLookups) {
    // Must exist before the first URL is asked for, since look-ups go to whichever services are
    // registered at that moment.
    FakeServices services;
    const QZ::Granting granting("pool", "", "https://reg", 7.0, false);

    // Neither identity service nor registry: nothing is asked.
    ConnectionInfos none(fakeContext(), std::string("acme-1"), nullptr);
    EXPECT_EQ(none.TollbayURL(), "");
    // A registry but no context: nothing is asked.
    ConnectionInfos noContext(nullptr, std::string("acme-1"), nullptr);
    noContext.Update(&granting);
    EXPECT_EQ(noContext.GetURL("svc"), "");
    // Covers both records above: neither the one without a registry nor the one without a context
    // reached the services.
    EXPECT_TRUE(services.lookups.empty());

    // A failed look-up gives an empty URL and is asked again next time.
    ConnectionInfos infos(fakeContext(), std::string("acme-1"), nullptr);
    infos.Update(&granting);
    EXPECT_EQ(infos.TollbayURL(), "");
    services.registryAnswer = "https://found";
    EXPECT_EQ(infos.TollbayURL(), "https://found");
    EXPECT_EQ(infos.TollbayURL(), "https://found");  // kept: not asked again
    // Three calls but two look-ups: the first failed and was not remembered, the second found the
    // URL, and the third was answered from the record.
    ASSERT_EQ(services.lookups.size(), 2u);
    EXPECT_EQ(services.lookups[1].registry, "https://reg");
    EXPECT_EQ(services.lookups[1].tenant, "ACME");
    // TollbayURL() is an ordinary registry look-up under a fixed service id, with the tenant taken
    // from the host and the timeout from the granting.
    EXPECT_EQ(services.lookups[1].service, QZ::tollbayId);
    EXPECT_EQ(services.lookups[1].timeout, 7.0);

    // On premises the tenant is OnPremise whatever the host.
    const QZ::Granting onPremise("pool", "", "https://reg", 7.0, true);
    // The ChannelInfos takes over the record, so getImpl is used to reach it and apply the
    // granting.
    ChannelInfos channel(std::make_unique<ConnectionInfos>(fakeContext(), std::string("beta-2"), nullptr));
    getImpl(channel)->Update(&onPremise);
    EXPECT_EQ(channel.GetStdURL("other"), "https://found");
    // The host would give BETA; the on-premise flag of the granting overrides it.
    EXPECT_EQ(services.lookups.back().tenant, "OnPremise");
    EXPECT_EQ(services.lookups.back().service, "other");
}

TEST(ChannelInfos, ValueSemantics) {
    // ChannelInfos::none holds no record at all. Its accessors still have to answer, with empty
    // texts, an empty JSON object or a null session, instead of reaching through a missing record.
    const ChannelInfos& none = ChannelInfos::none;
    EXPECT_TRUE(none.IsEmpty());
    ChannelInfos copy = none;
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_TRUE(copy == none);
    EXPECT_EQ(none.StdHost(), "");
    EXPECT_TRUE(none.CASStream().Empty());
    EXPECT_EQ(none.OnBehalfStream().ToString(), "{}");
    EXPECT_EQ(none.GetStdURL("svc"), "");
    EXPECT_EQ(none.RequestCASSessionBySecret(), nullptr);
    copy.RemoveTenant();  // no effect on an empty value

    ChannelInfos user(ZULUnicodeString("acme-1"), "alice", "https://svc", "u-1");
    EXPECT_FALSE(user.IsEmpty());
    EXPECT_TRUE(user != none);
    // Comparison is tried from both sides, because either operand may be the one without a record.
    EXPECT_TRUE(none != user);
    EXPECT_FALSE(ChannelInfos().IsEmpty());  // the default value holds a record

    ChannelInfos deep = user;
    deep.RemoveTenant();
    EXPECT_EQ(user.StdTenantId(), "ACME");  // the copy is independent
    EXPECT_EQ(deep.StdTenantId(), "");
    // Same user but no tenant any more, which is enough to make the two unequal.
    EXPECT_TRUE(deep != user);
    EXPECT_EQ(deep.CASUser(), ZULUnicodeString("alice"));

    deep = user;
    EXPECT_TRUE(deep == user);
    // The reference names the same object, so the next line assigns deep to itself. An assignment
    // that released its old record before copying would lose the user here.
    ChannelInfos& same = deep;
    deep = same;  // self-assignment changes nothing
    EXPECT_EQ(deep.StdCASUserUUID(), "u-1");
    ChannelInfos moved = std::move(deep);
    EXPECT_EQ(moved.StdCASUser(), "alice");

    ChannelInfos fromJson(JSON::JIStream(user.OnBehalfStream()));
    EXPECT_TRUE(fromJson == user);
    // Equality does not cover the service URL, so it is read back separately.
    EXPECT_EQ(fromJson.StdServiceURL(), "https://svc");
}

TEST(Credentials, ValueSemantics) {
    ConnectionInfos infos(nullptr, std::string("acme-1"), nullptr);
    ASSERT_TRUE(infos.CASValidate(kSuccess, "https://cas", "https://svc"));
    Credentials credentials(infos);
    EXPECT_EQ(credentials.CASUser(), ZULUnicodeString("alice"));
    EXPECT_EQ(credentials.CASUserId(), ZULUnicodeString("42"));
    EXPECT_EQ(credentials.TollbayURL(), ZULUnicodeString("https://cas"));
    EXPECT_EQ(credentials.ServiceURL(), ZULUnicodeString("https://svc"));
    EXPECT_FALSE(credentials.Stream().Empty());

    Credentials copy = credentials;
    // Each copy owns a record of its own; sharing one would let a change to one value show in the
    // other.
    EXPECT_NE(getImpl(copy), getImpl(credentials));
    ChannelInfos view = copy.GetInfos();
    // GetInfos() also hands out a separate record, so the view does not depend on the credentials
    // it came from.
    EXPECT_NE(getImpl(view), getImpl(copy));
    EXPECT_EQ(view.StdCASUser(), "alice");

    Credentials fromJson(JSON::JIStream(credentials.OnBehalfStream()));
    EXPECT_EQ(fromJson.CASUser(), ZULUnicodeString("alice"));

    Credentials moved = std::move(copy);
    EXPECT_EQ(moved.CASUser(), ZULUnicodeString("alice"));
    copy = moved;  // a moved-from value may be assigned to
    EXPECT_EQ(copy.CASUser(), ZULUnicodeString("alice"));

    EXPECT_EQ(Credentials().CASUser(), ZULUnicodeString(""));
}

// The CAS session obtained with the hypervisor's service secret.
class SecretSession : public ::testing::Test {
protected:
    // The extra text is pasted inside the JSON object just before its closing brace, so it must
    // begin with a comma, as in , "omit_tgc": true.
    void StartCas(const std::string& extra = "") {
        ZULSysClearCookies();  // no cookie of an earlier login may stand in
        ASSERT_TRUE(cas.Start(R"({"service_secrets": {"svc": "s3cr3t"})" + extra + "}"));
    }
    // Needs StartCas() first, because the record is validated against the URL of the running
    // service. It checks with EXPECT since ASSERT can only be used in functions that return void.
    std::unique_ptr<ConnectionInfos> Record() {
        auto infos = std::make_unique<ConnectionInfos>(fakeContext(), std::string("acme-1"), nullptr);
        EXPECT_TRUE(infos->CASValidate(kSuccess, cas.Url(), "https://svc"));
        return infos;
    }
    QZTest::CasFixture cas;
    FakeServices services;
};

TEST_F(SecretSession, LogsInWithTheSecret) {
    StartCas();
    services.name = "svc";
    services.key = "s3cr3t";
    // The record is a temporary that ends with this statement, so the session has to stand without
    // it.
    auto session = Record()->RequestCASSessionBySecret();
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->HasTGC());
    EXPECT_EQ(services.secretRequests, 1);
    // The service logs in under its own name, svc, but the session is requested for the record's
    // user, alice.
    EXPECT_NE(cas.RequestLog().find("identifier=alice"), std::string::npos);
}

TEST_F(SecretSession, NoSessionWithoutContextOrSecret) {
    StartCas();
    ConnectionInfos noContext(nullptr, std::string("acme-1"), nullptr);
    EXPECT_EQ(noContext.RequestCASSessionBySecret(), nullptr);
    // Without a context there is no hypervisor to ask, so the call gives up before any request.
    EXPECT_EQ(services.secretRequests, 0);

    // The hypervisor holds no secret (an empty answer): one request only.
    services.emptyAnswer = true;
    EXPECT_EQ(Record()->RequestCASSessionBySecret(), nullptr);
    EXPECT_EQ(services.secretRequests, 1);
}

TEST_F(SecretSession, RetriesOnceAndNeverHandsOutASessionWithoutCookie) {
    // The identity service accepts the secret but sets no ticket-granting
    // cookie: both attempts fail, and no half-made session comes back.
    StartCas(R"(, "omit_tgc": true)");
    services.name = "svc";
    services.key = "s3cr3t";
    EXPECT_EQ(Record()->RequestCASSessionBySecret(), nullptr);
    // The secret is requested afresh for each of the two attempts, not reused from the first.
    EXPECT_EQ(services.secretRequests, 2);

    // No answer from the hypervisor: asked twice as well.
    services.secretResult = E_ABORT;
    EXPECT_EQ(Record()->RequestCASSessionBySecret(), nullptr);
    // The counter runs on from the case above: 2 + 2 = 4.
    EXPECT_EQ(services.secretRequests, 4);
}

// Without a registered replacement, the framework asks the registry through a
// node of its own; with no hypervisor to reach the authentication node
// through, each failed look-up is published by that node, under its pool
// name as every node error is, and the URL stays empty (and is asked again
// next time).
TEST(ConnectionInfos, FrameworkRegistryLookUpWithoutAuthenticationNode) {
    // No FakeServices is alive in this test, so the framework's own look-up is the one that
    // answers.
    QZ::Context context{QZ::Context::noHypervisor()};
    std::mutex mutex;
    std::vector<std::string> errors;
    // The mutex guards the list because errors may be reported from another thread. The view is
    // turned into a string so that its text outlives the call.
    context.RegisterErrors([&](const StringView&, const StringView& message) {
        std::lock_guard<std::mutex> g(mutex);
        errors.push_back(message.ToString());
    });
    ConnectionInfos record(getImpl(context), "acme-eu1.example", nullptr);
    const QZ::Granting granting("me", "", "http://127.0.0.1:1/registry", 1.0, false);
    record.Update(&granting);
    EXPECT_EQ(record.GetURL("svc"), "");
    EXPECT_EQ(record.TollbayURL(), "");
    // Taken only after both look-ups: the error handler locks the same mutex, and holding it
    // earlier could block the reports.
    std::lock_guard<std::mutex> g(mutex);
    // Looks for an exact line anywhere in the list, so other errors and their order do not matter.
    const auto has = [&](const std::string& line) {
        return std::find(errors.begin(), errors.end(), line) != errors.end();
    };
    // GetURL() accounts for the first name and TollbayURL() for the second, so each call must have
    // published its own failure.
    for (const char* service : {"svc", "q9tollbay"})
        EXPECT_TRUE(has(std::string("A node from pool 'qz.local.authClientNode' unable to retrieve the service URL (") +
                        service + ") from the R9Evodazev (http://127.0.0.1:1/registry) with the given tenant (ACME)"));

}

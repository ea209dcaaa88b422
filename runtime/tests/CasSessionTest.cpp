/*
 * Drives CASSession against a local identity-service fixture and checks both ends of each
 * exchange: what the session returns, and what the fixture logged. The suite's tests share one
 * fixture and one cookie store, so SetUp empties the store and notes the log length, which lets
 * requests() return just the current test's traffic. Tickets are handed back to the fixture for
 * validation, which shows whose login they stand for. Tests that need unusual answers start a
 * fixture of their own, and the event tests record log events between switching the provider on
 * and off.
 */
#include "runtime/auth/QZCASSession.h"

#include "foundation/json/QZJIStream.h"
#include "foundation/logging/QZLogProvider.h"
#include "foundation/tests/QZRecordingLogContext.h"
#include "runtime/auth/QZHttpClient.h"
#include "runtime/tests/CasRequestLog.h"
#include "tests/fixtures/QZCasFixture.h"
#include "zulsys/ZULSysCookie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using QZ::CASSession;
using QZ::HttpClient;
using QZTest::LogField;

namespace {

// A user name and a password made of the characters a query would misread.
const std::string kUser = "a&l=i ce%";
const std::string kPassword = "p&s=s %w+#";
// The address has a query of its own: sent unencoded, its "&b=2" would become a separate parameter
// of the login request and the service would arrive cut short.
const std::string kService = "http://app.example/x?a=1&b=2";

// The first user repeats kUser and kPassword literally, so a change to either constant must be
// made here too. "svc" with its secret serves the secret login, and ACME is the tenant of bob.
const char* const kConfig = R"({
  "users": {"a&l=i ce%": {"password": "p&s=s %w+#", "uuid": "U-1", "userId": "17"},
            "bob": {"password": "pw", "tenant": "ACME"}},
  "service_secrets": {"svc": "s3cr3t"}
})";

ZULUnicodeString u(const std::string& s) { return ZULUnicodeString(s.data(), s.size()); }

class CasSessionTest : public ::testing::Test {
protected:
    // Runs once for the suite. The object is created before Start is tried, so the tear-down has
    // something to delete even when the start fails.
    static void SetUpTestSuite() {
        fixture_ = new QZTest::CasFixture();
        ASSERT_TRUE(fixture_->Start(kConfig));
    }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }
    void SetUp() override {
        ZULSysClearCookies();
        // The fixture's log keeps growing over the suite; its present length marks where this test
        // begins. With 7 entries already there, requests() starts at index 7.
        logged_ = fixture_->Requests().size();
    }

    // Requests the fixture received since the test began.
    std::vector<std::string> requests() const {
        // Works on a fresh copy of the log at each call, so a vector taken earlier does not grow:
        // call again after further requests. The lookups made by validatedUser are in it too.
        auto all = fixture_->Requests();
        return std::vector<std::string>(all.begin() + static_cast<long>(logged_), all.end());
    }
    // The identity service's verdict on a service ticket ("" when refused).
    static std::string validatedUser(const std::string& ticket, const std::string& service) {
        // Uses a client of its own, apart from the session under test. The texts in angle brackets
        // keep a failed transport and an unreadable answer distinct from a refusal, which gives
        // "". The lookup is a request like any other and adds one entry to the fixture's log.
        HttpClient client;
        ZULUnicodeString answer;
        const std::string url = fixture_->Url() + "/proxyValidate?ticket=" + HttpClient::EncodeURI(ticket) +
                                "&service=" + HttpClient::EncodeURI(service);
        if (client.Get(u(url), answer, 5000) != 0) return "<no answer>";
        JSON::JIStream cas;
        if (!cas.ParseXML(answer)) return "<not XML>";
        const JSON::JIStream success = cas.ReadObject("cas:serviceResponse").ReadObject("cas:authenticationSuccess");
        std::string user = success.ReadString("cas:user").CastToCharPtr();
        // The XML reader keeps entity references as they are.
        for (auto at = user.find("&amp;"); at != std::string::npos; at = user.find("&amp;", at + 1)) {
            // The search resumes one past the restored "&", so each reference is undone once:
            // "a&amp;amp;b" becomes "a&amp;b" and stays so, because the "&" at index 1 is not
            // looked at again.
            user.replace(at, 5, "&");
        }
        return user;
    }
    static std::string url() { return fixture_->Url(); }

    static QZTest::CasFixture* fixture_;
    std::size_t logged_ = 0;
};

QZTest::CasFixture* CasSessionTest::fixture_ = nullptr;

// No secret may show in the URL of any request, in clear or encoded.
void expectNotInAnyUrl(const std::vector<std::string>& requests, const std::string& secret) {
    // The secret must not be empty: an empty string is found at position 0 of any text and would
    // fail the check.
    for (const auto& r : requests) {
        const std::string target = LogField(r, "path") + "?" + LogField(r, "query");
        EXPECT_EQ(target.find(secret), std::string::npos) << r;
        // The search for the clear text alone would miss a secret with special characters, since
        // "&" travels as %26 and "=" as %3D.
        EXPECT_EQ(target.find(HttpClient::EncodeURI(secret)), std::string::npos) << r;
    }
}

}  // namespace

// Each row gives the header to look in, the key, the terminator of the value and the header text,
// then the expected pair. Header names and keys match in any case, while the returned name keeps
// the spelling of the text, as the TICKET row shows.
TEST(CasHeaderSearch, FindsStatusTicketAndCookies) {
    // Built to mislead a plain substring search: CASTGC_ACME comes before CASTGC and begins with
    // it, and the host "ticketing.example" contains "ticket" ahead of the real parameter, whose
    // value ends at "&" to give ST-9-x.
    const std::string tenantFirst =
        "HTTP/1.1 302 Found\r\n"
        "Set-Cookie: CASTGC_ACME=TGT-t-cas; Path=/; HttpOnly\r\n"
        "Set-Cookie: CASTGC=TGT-p-cas; Path=/\r\n"
        "LOCATION: https://ticketing.example/a=b?ticket=ST-9-x&next=1\r\n"
        "\r\n";
    // For the status line the key and the terminator are both a blank, so the value is the text
    // between the first and second blank, or up to the end when there is no second one. It is
    // returned as text: "200x" comes back unjudged.
    const struct {
        const char* header;
        const char* key;
        const char* terminator;
        std::string headers;
        std::string name;
        std::string value;
    } cases[] = {
        {"HTTP", " ", " ", tenantFirst, "HTTP", "302"},
        {"HTTP", " ", " ", "HTTP/2 200", "HTTP", "200"},
        {"HTTP", " ", " ", "HTTP/1.1 200x OK\r\n", "HTTP", "200x"},
        {"set-cookie:", "CASTGC", ";", tenantFirst, "CASTGC", "TGT-p-cas"},
        {"set-cookie:", "CASTGC_ACME", ";", tenantFirst, "CASTGC_ACME", "TGT-t-cas"},
        {"location:", "ticket", "&", tenantFirst, "ticket", "ST-9-x"},
        // The last line may lack its "\r\n"; a value may end with its line.
        {"location:", "ticket", "&", "HTTP/1.1 302\r\nlocation: http://a/?TICKET=ST-1", "TICKET", "ST-1"},
        {"set-cookie:", "CASTGC", ";", "Set-Cookie: CASTGC=TGT-e-cas", "CASTGC", "TGT-e-cas"},
        // Not whole parameter names.
        {"set-cookie:", "CASTGC", ";", "Set-Cookie: XCASTGC=TGT-x-cas\r\n", "", ""},
        {"location:", "ticket", "&", "Location: http://a/?ticketing=1\r\n", "", ""},
        {"location:", "ticket", "&", "", "", ""},
    };
    for (const auto& c : cases) {
        const auto found = CASSession::SearchHeader(c.header, c.key, c.terminator, c.headers);
        EXPECT_EQ(found.first, c.name) << c.headers;
        EXPECT_EQ(found.second, c.value) << c.headers;
    }
}

// Without a cookie GetServiceTicket logs in with the password, which takes two requests: one for a
// login ticket and one that posts the credentials. Once the session holds a cookie, the same call
// takes the cookie flow instead.
TEST_F(CasSessionTest, PasswordLoginThenCookieAndTransientTickets) {
    CASSession session(u(url()), u(kUser), u(kPassword));
    EXPECT_FALSE(session.HasTGC());
    std::string ticket;
    ASSERT_EQ(session.GetServiceTicket(kService, ticket), S_OK);
    // rfind with position 0 tests for a prefix: it gives 0 when the text starts with "ST-" and
    // npos otherwise.
    EXPECT_EQ(ticket.rfind("ST-", 0), 0u) << ticket;
    // Name, password and service reached the identity service intact.
    EXPECT_EQ(validatedUser(ticket, kService), kUser);
    ZULUnicodeString tgc;
    ASSERT_TRUE(session.HasTGC(tgc));
    EXPECT_EQ(std::string(tgc.CastToCharPtr()).rfind("TGT-", 0), 0u);
    EXPECT_FALSE(session.HasTGCWithTenant());

    auto log = requests();
    ASSERT_EQ(log.size(), 3u);  // login ticket, login, validation
    EXPECT_EQ(LogField(log[0], "query"), "action=get_auth_params");
    EXPECT_EQ(LogField(log[1], "method"), "POST");
    EXPECT_EQ(LogField(log[1], "query"), "");
    EXPECT_EQ(LogField(log[1], "content_type"), "application/x-www-form-urlencoded");
    // The leading "&" requires another parameter in front of the user name, whose content is left
    // open here. The three that follow must be encoded one by one and come in this order.
    EXPECT_NE(LogField(log[1], "body").find("&username=" + HttpClient::EncodeURI(kUser) +
                                           "&password=" + HttpClient::EncodeURI(kPassword) +
                                           "&service=" + HttpClient::EncodeURI(kService)),
              std::string::npos)
        << log[1];

    // With the cookie, the next ticket comes from the cookie flow (Unicode form).
    ZULUnicodeString second("stale");
    // The string starts out non-empty, so its validation as a ticket below shows that a successful
    // call replaces the old content.
    ASSERT_EQ(session.GetServiceTicket(u("svc b"), second), S_OK);
    EXPECT_EQ(validatedUser(second.CastToCharPtr(), "svc b"), kUser);
    log = requests();
    // Indices 0 to 2 are the three requests checked above, so 3 is the cookie login and 4 its
    // validation. The blank in the service must travel as %20.
    EXPECT_EQ(LogField(log[3], "query"), "service=svc%20b&xrequestedwith=xmlhttprequest");
    EXPECT_NE(LogField(log[3], "cookie").find("CASTGC=" + std::string(tgc.CastToCharPtr())), std::string::npos);

    std::string transient;
    ASSERT_EQ(session.GetTransientTicket("svc/c", transient), S_OK);
    EXPECT_EQ(transient.rfind("TT-", 0), 0u);
    EXPECT_EQ(LogField(requests().back(), "query"), "service=svc%2Fc");
    // Covers the whole test, from the first login ticket to the transient ticket, so a password in
    // the URL of a later flow would show as well.
    expectNotInAnyUrl(requests(), kPassword);

    // After a logout the identity service no longer honours the cookie; the
    // session keeps its own copy.
    EXPECT_EQ(session.Logout(), S_OK);
    EXPECT_EQ(LogField(requests().back(), "path"), "/logout");
    // HasTGC tells that the session holds a cookie, not that the service still accepts it. The
    // login with that cookie fails right after, so the result of a request is what counts.
    EXPECT_TRUE(session.HasTGC());
    EXPECT_EQ(session.LoginWithCookie("svc", ticket), E_FAIL);
}

TEST_F(CasSessionTest, RefusedLoginIsAFailureEvenWithAnotherSessionsCookieInTheStore) {
    CASSession good(u(url()), u("bob"), u("pw"));
    std::string ticket;
    ASSERT_EQ(good.Login("", ticket), S_OK);  // a login without a service
    EXPECT_TRUE(ticket.empty());
    ASSERT_TRUE(good.HasTGC());

    // Same address and user as the session above, whose cookie is still in the shared store. If a
    // refused login fell back on the store, this session would end up working under a login it did
    // not earn.
    CASSession bad(u(url()), u("bob"), u("wrong"));
    EXPECT_EQ(bad.Login("", ticket), E_FAIL);
    EXPECT_FALSE(bad.HasTGC());
    EXPECT_EQ(bad.GetServiceTicket(kService, ticket), E_FAIL);
    EXPECT_EQ(bad.GetTransientTicket(kService, ticket), E_FAIL);
    // Checked again because GetServiceTicket tries a login by itself when there is no cookie, and
    // that attempt must not pick up the stored cookie either.
    EXPECT_FALSE(bad.HasTGC());
}

TEST_F(CasSessionTest, NothingToLogInWithMakesNoRequest) {
    // Built from the address alone, with neither a password nor a token, so each flow has to stop
    // before the network.
    CASSession session(u(url()));
    std::string ticket = "kept";
    ZULUnicodeString uticket("kept");
    EXPECT_EQ(session.GetServiceTicket("svc", ticket), E_FAIL);
    EXPECT_EQ(session.GetServiceTicket(u("svc"), uticket), E_FAIL);
    EXPECT_EQ(session.Login("svc", ticket), E_FAIL);
    EXPECT_EQ(session.GetTransientTicket("svc", ticket), E_FAIL);
    // A failure before any request leaves the caller's text alone. That does not hold for failures
    // in general: a login that gets a ticket but no cookie fails and still writes the ticket.
    EXPECT_EQ(ticket, "kept");
    EXPECT_TRUE(requests().empty());
}

TEST_F(CasSessionTest, TransientTokenLogsInOnceWithTheTokenInTheBody) {
    CASSession issuer(u(url()), u("bob"), u("pw"));
    std::string token;
    // No Login call comes first; the session has to log in with its password on its own before it
    // can ask for the token.
    ASSERT_EQ(issuer.GetTransientTicket("", token), S_OK);
    ZULSysClearCookies();  // the new session must not lean on the issuer's cookie

    // The constructor with two arguments takes a token in place of a name and password;
    // GetServiceTicket then logs in with that token.
    CASSession session(u(url()), u(token));
    std::string ticket;
    ASSERT_EQ(session.GetServiceTicket(kService, ticket), S_OK);
    EXPECT_EQ(validatedUser(ticket, kService), "bob");
    EXPECT_TRUE(session.HasTGC());
    const auto log = requests();
    // The last entry is the validation made by validatedUser, so the login is the one before it:
    // with 5 entries, index 3.
    const std::string& login = log[log.size() - 2];
    EXPECT_EQ(LogField(login, "path"), "/api/login/cas/transient");
    EXPECT_EQ(LogField(login, "method"), "POST");
    // Compared as a whole, unlike the password body: the token comes first, then the encoded
    // service, and nothing else.
    EXPECT_EQ(LogField(login, "body"), "tgt=" + token + "&service=" + HttpClient::EncodeURI(kService));
    expectNotInAnyUrl(log, token);

    // A token is good for one login only.
    CASSession again(u(url()), u(token));
    EXPECT_EQ(again.Login("", ticket), E_FAIL);
    // The store was filled by the successful login above and not cleared since, so this also shows
    // that a refused token does not borrow a stored cookie.
    EXPECT_FALSE(again.HasTGC());
}

TEST_F(CasSessionTest, SecretLoginSendsTheSecretOnceInHeaders) {
    const std::string identifier = "car&ol=1";
    // This constructor logs in during construction. It trades the service name and secret for a
    // transient token, then logs in with that token, which accounts for the two requests below.
    CASSession session(url(), "svc", "s3cr3t", identifier, "");
    ASSERT_TRUE(session.HasTGC());
    auto log = requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(LogField(log[0], "path"), "/api/v2/batch/ticket");
    // Left unencoded, the identifier would be read as "car" followed by a separate parameter "ol"
    // with the value 1.
    EXPECT_EQ(LogField(log[0], "query"), "identifier=car%26ol%3D1");
    EXPECT_EQ(LogField(log[0], "service_name"), "svc");
    EXPECT_EQ(LogField(log[1], "path"), "/api/login/cas/transient");
    EXPECT_EQ(LogField(log[1], "service_name"), "");  // the secret headers went with one request only
    expectNotInAnyUrl(log, "s3cr3t");
    for (const auto& r : log) EXPECT_EQ(LogField(r, "body").find("s3cr3t"), std::string::npos);

    std::string ticket;
    ASSERT_EQ(session.GetServiceTicket(kService, ticket), S_OK);
    // The ticket stands for the identifier, not for the service "svc" whose secret opened the way.
    EXPECT_EQ(validatedUser(ticket, kService), identifier);

    const struct {
        const char* name;
        const char* key;
        // How many requests the fixture sees before the login fails. A refused secret costs 1,
        // because no token login follows it. A name or key with a line break costs 0: inside a
        // header value the break would end that header and start another one.
        std::size_t requests;
    } refused[] = {
        {"svc", "wrong", 1},
        {"nobody", "s3cr3t", 1},
        {"svc\r\nX-Injected: 1", "s3cr3t", 0},  // never sent
        {"svc", "s3cr3t\r\nX-Injected: 1", 0},
    };
    for (const auto& r : refused) {
        // Counted per row, since the log already holds the successful login and the rows before;
        // the difference belongs to this one constructor call.
        const std::size_t before = fixture_->Requests().size();
        CASSession failed(url(), r.name, r.key, identifier, "");
        EXPECT_FALSE(failed.HasTGC()) << r.name;
        EXPECT_EQ(fixture_->Requests().size() - before, r.requests) << r.name;
    }
}

TEST_F(CasSessionTest, TenantCookiesAreKeptApart) {
    CASSession session(u(url()), u("bob"), u("pw"));
    // An empty name is refused, the first real one is taken and a different one after it is
    // refused, so the session stays with ACME for the rest of the test.
    EXPECT_FALSE(session.AddTenant(""));
    EXPECT_TRUE(session.AddTenant("ACME"));
    EXPECT_FALSE(session.AddTenant("OTHER"));
    std::string ticket;
    ASSERT_EQ(session.GetServiceTicket(kService, ticket), S_OK);
    ZULUnicodeString plain;
    ZULUnicodeString tenant;
    ASSERT_TRUE(session.HasTGC(plain));
    ASSERT_TRUE(session.HasTGCWithTenant(tenant));
    EXPECT_NE(plain, tenant);
    // The fixture sends the tenant's cookie first: each landed in its place.
    std::string stored;
    // The session's own copies and the store must agree name by name. A match on the mere prefix
    // "CASTGC" would put the tenant's value in the plain place.
    ASSERT_TRUE(HttpClient::GetCookie(url(), "CASTGC", stored));
    EXPECT_EQ(stored, plain.CastToCharPtr());
    ASSERT_TRUE(HttpClient::GetCookie(url(), "CASTGC_ACME", stored));
    EXPECT_EQ(stored, tenant.CastToCharPtr());

    // Without a tenant the tenant's cookie is not mistaken for the plain one.
    CASSession noTenant(u(url()), u("bob"), u("pw"));
    ASSERT_EQ(noTenant.Login("", ticket), S_OK);
    ASSERT_TRUE(noTenant.HasTGC(plain));
    ASSERT_TRUE(HttpClient::GetCookie(url(), "CASTGC", stored));
    EXPECT_EQ(stored, plain.CastToCharPtr());
    // The earlier login put CASTGC_ACME into the store and nothing cleared it, yet a session
    // without a tenant must not claim it.
    EXPECT_FALSE(noTenant.HasTGCWithTenant());

    // The secret flow takes its tenant from the constructor.
    CASSession bySecret(url(), "svc", "s3cr3t", "bob", "ACME");
    // The login happens inside the constructor, so the tenant has to be passed there; AddTenant
    // afterwards would come too late for it.
    EXPECT_TRUE(bySecret.HasTGC());
    EXPECT_TRUE(bySecret.HasTGCWithTenant());
}

TEST(CasSessionCookies, LoginWithoutTicketGrantingCookieFails) {
    // The service grants tickets but sets no ticket-granting cookie.
    QZTest::CasFixture cas;
    ASSERT_TRUE(cas.Start(R"({"users": {"bob": {"password": "pw"}}, "omit_tgc": true})"));
    // A plain TEST has no SetUp to empty the store, and a cookie left by an earlier test could
    // stand in for the one this service withholds.
    ZULSysClearCookies();
    CASSession session(u(cas.Url()), u("bob"), u("pw"));
    std::string ticket;
    EXPECT_EQ(session.Login(kService, ticket), E_FAIL);
    EXPECT_EQ(ticket.rfind("ST-", 0), 0u);  // the ticket was read all the same
    EXPECT_FALSE(session.HasTGC());
    // With no service there is no ticket to read either, and the missing cookie alone makes the
    // login fail.
    EXPECT_EQ(session.Login("", ticket), E_FAIL);
}

TEST(CasSessionCookies, MalformedCookieInTheAnswerGivesWayToTheStoredOne) {
    QZTest::CasFixture cas;
    ASSERT_TRUE(cas.Start(R"({"users": {"bob": {"password": "pw"}}, "tgt_suffix": "-other"})"));
    ZULSysClearCookies();
    CASSession session(u(cas.Url()), u("bob"), u("pw"));
    std::string ticket;
    ASSERT_EQ(session.Login("", ticket), S_OK);
    ZULUnicodeString tgc;
    ASSERT_TRUE(session.HasTGC(tgc));
    // The value in the answer, with its "-other" ending, is passed over and the login still
    // succeeds through the store. The session's copy must therefore equal what GetStaticCASTGC
    // finds under that name.
    EXPECT_EQ(std::string(tgc.CastToCharPtr()), session.GetStaticCASTGC("CASTGC"));
    // An unknown cookie name gives an empty text, not an error.
    EXPECT_EQ(session.GetStaticCASTGC("nothing"), "");
}

TEST(CasSessionRaw, TokensAndStatusFromAnswersAsTheyCome) {
    QZTest::CasFixture cas;
    // The "raw" answers are sent as written, so each Content-Length must count the bytes after the
    // blank line once the JSON escapes are undone: the body with two access_token members has 39.
    // Change a body and its length together.
    ASSERT_TRUE(cas.Start(R"({"raw": {
      "/created": "HTTP/1.1 201 Created\r\nContent-Length: 39\r\n\r\n{\"access_token\":\"a\",\"access_token\":\"b\"}",
      "/html": "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n<html>",
      "/empty": "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
      "/login": "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"}})"));
    CASSession session(u(cas.Url()), u("bob"), u("pw"));
    std::string value = "old";
    int code = -1;
    int status = -1;
    EXPECT_EQ(session.GetToken(cas.Url() + "/created", "access_token", value, code, status), S_OK);
    EXPECT_EQ(value, "b");  // a repeated key keeps its last value
    EXPECT_EQ(code, 0);
    EXPECT_EQ(status, 201);
    EXPECT_EQ(session.ExtractHttpCode(), 201);

    // An answer that is not JSON leaves the value, but is no success.
    status = -1;
    EXPECT_EQ(session.GetToken(cas.Url() + "/html", "access_token", value, code, status), E_FAIL);
    EXPECT_EQ(value, "b");
    // The service did answer 200, but the caller's status is not written for an answer that cannot
    // be parsed, so the preset -1 remains.
    EXPECT_EQ(status, -1);
    // Readable JSON without the key is a failure of another kind: here the status is reported and
    // the value is emptied, where the unreadable answer left both alone.
    EXPECT_EQ(session.GetToken(cas.Url() + "/empty", "access_token", value, code, status), E_FAIL);
    EXPECT_EQ(value, "");
    EXPECT_EQ(status, 200);

    // No login ticket: the password is never posted.
    std::string ticket;
    EXPECT_EQ(session.LoginByPassword(kService, ticket), E_FAIL);
    ZULUnicodeString lt("old");
    // Starts non-empty to show that a failed GetLoginTicket clears its output, so no earlier login
    // ticket can be used by mistake.
    EXPECT_EQ(session.GetLoginTicket(lt), E_FAIL);
    EXPECT_TRUE(lt.IsEmpty());
    for (const auto& r : cas.Requests()) EXPECT_NE(LogField(r, "method"), "POST") << r;
}

// Two ways of getting no answer: a service that accepts requests and stays silent, where the
// timeout ends the wait, and an address where nobody listens. Each flow must fail on both and
// leave the session without a cookie.
TEST(CasSessionTimeouts, SilentOrAbsentServiceFailsEveryFlow) {
    QZTest::CasFixture silent;
    ASSERT_TRUE(silent.Start(R"({"hang": ["*"]})"));
    // Port 1 of the loopback address: nothing listens.
    for (const std::string& base : {silent.Url(), std::string("http://127.0.0.1:1")}) {
        ZULSysClearCookies();
        CASSession password(u(base), u("bob"), u("pw"));
        // Must come before the first call, or the silent service would hold the test for the
        // default timeout.
        password.SetRequestTimeout(300);
        std::string ticket;
        EXPECT_EQ(password.GetServiceTicket(kService, ticket), E_FAIL) << base;
        EXPECT_EQ(password.GetTransientTicket(kService, ticket), E_FAIL);
        EXPECT_EQ(password.LoginWithCookie(kService, ticket), E_FAIL);
        EXPECT_EQ(password.Logout(), E_FAIL);
        EXPECT_FALSE(password.HasTGC());

        CASSession transient(u(base), u("TT-1"));
        transient.SetRequestTimeout(300);
        EXPECT_EQ(transient.Login(kService, ticket), E_FAIL);
        // The explicit secret login can be called on a session built from a token; it takes its
        // credentials from its arguments.
        EXPECT_EQ(transient.LoginBySecret("svc", "s3cr3t"), E_FAIL);
        EXPECT_FALSE(transient.HasTGC());
    }
}

TEST_F(CasSessionTest, LoginEventsShowNoSecret) {
    QZ::testing::RecordingScope recording;
    // Switched on after the recording is opened and off again before the events are read, so the
    // table holds the events of the calls in between.
    QZ::SetLogProvider(QZ::LogProvider::EventLibrary);

    CASSession password(u(url()), u(kUser), u(kPassword));
    std::string ticket;
    ASSERT_EQ(password.GetServiceTicket(kService, ticket), S_OK);  // password flow
    ASSERT_EQ(password.GetServiceTicket("svc", ticket), S_OK);     // cookie flow
    // The cookie is itself a secret; its value is kept for the search through the event texts
    // below.
    ZULUnicodeString tgc;
    password.HasTGC(tgc);
    std::string token;
    ASSERT_EQ(password.GetTransientTicket("", token), S_OK);  // no login: no event
    CASSession transient(u(url()), u(token));
    ASSERT_EQ(transient.Login("", ticket), S_OK);
    CASSession secret(url(), "svc", "s3cr3t", "carol", "");
    ASSERT_TRUE(secret.HasTGC());
    CASSession absent(u("http://127.0.0.1:1"), u(kUser), u(kPassword));
    absent.SetRequestTimeout(2000);
    EXPECT_EQ(absent.LoginByPassword(kService, ticket), E_FAIL);
    QZ::SetLogProvider(QZ::LogProvider::Off);

    using Values = std::vector<std::string>;
    // A response slot is its request slot plus 4: 14 and 18 for the password, 13 and 17 for the
    // cookie, 11 and 15 for the token, 12 and 16 for the secret. The secret login encloses its
    // token login, hence the order 12, 11, 15, 16. Where the key would be a secret, "**" takes its
    // place.
    const struct {
        int slot;
        Values values;
    } expected[] = {
        {14, {url(), kUser, kService}},      // password request: the key is the user name
        {18, {"0", "302"}},                  // password response: transport code, HTTP status
        {13, {url(), "**", "svc"}},          // cookie request
        {17, {"0", "200"}},
        {11, {url(), "**", ""}},             // transient request
        {15, {"0", "200"}},
        {12, {url(), "**", "svc/carol"}},    // secret request, then its own transient login
        {11, {url(), "**", ""}},
        {15, {"0", "200"}},
        {16, {"0", "200"}},
        {14, {"http://127.0.0.1:1", kUser, kService}},
        {18, {"-1", "-1"}},                  // no login ticket: no request was made
    };
    const auto events = recording.table->Take();
    // A fatal check, because the loop indexes the expected table with the number of recorded
    // events.
    ASSERT_EQ(events.size(), std::size(expected));
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].slot, expected[i].slot) << i;
        EXPECT_EQ(events[i].values, expected[i].values) << i;
        for (const auto& v : events[i].values) {
            // The password is looked for in clear and encoded. The token and the cookie were
            // filled by the successful calls above; an empty text would be found in any value.
            for (const std::string& secretText : {kPassword, HttpClient::EncodeURI(kPassword), token,
                                                  std::string("s3cr3t"), std::string(tgc.CastToCharPtr())}) {
                EXPECT_EQ(v.find(secretText), std::string::npos) << i << ": " << v;
            }
        }
    }
}

// A request that got no answer has no HTTP status: the session reports -1,
// never 0 and never the status of an earlier answer, to its caller and in
// its login events.
TEST(CasSessionTimeouts, NoAnswerMeansNoStatus) {
    QZTest::CasFixture cas;
    ASSERT_TRUE(cas.Start(R"({"raw": {
      "/created": "HTTP/1.1 201 Created\r\nContent-Length: 20\r\n\r\n{\"access_token\":\"a\"}"}})"));
    const std::string absent = "http://127.0.0.1:1";  // nothing listens on port 1 of the loopback address
    CASSession session(u(cas.Url()), u("TT-1"));
    session.SetRequestTimeout(2000);
    std::string value;
    int code = -1;
    int status = -1;
    // Leaves a real 201 behind in the session and in the caller's variable, so a stale status
    // would be noticed after the failed request.
    ASSERT_EQ(session.GetToken(cas.Url() + "/created", "access_token", value, code, status), S_OK);
    EXPECT_EQ(session.ExtractHttpCode(), 201);
    EXPECT_EQ(session.GetToken(absent + "/created", "access_token", value, code, status), E_FAIL);
    EXPECT_NE(code, 0);
    EXPECT_EQ(status, 201);  // left as it was
    // The two differ on purpose: the caller's variable still holds 201, while the session reports
    // on its latest request, which had no answer.
    EXPECT_EQ(session.ExtractHttpCode(), -1);

    QZ::testing::RecordingScope recording;
    QZ::SetLogProvider(QZ::LogProvider::EventLibrary);
    CASSession transient(u(absent), u("TT-1"));
    transient.SetRequestTimeout(2000);
    std::string ticket;
    EXPECT_EQ(transient.Login("", ticket), E_FAIL);
    QZ::SetLogProvider(QZ::LogProvider::Off);
    const auto events = recording.table->Take();
    // One request event and one response event. The size is checked fatally before index 1 is
    // read.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].slot, 15);  // the transient login's response
    ASSERT_EQ(events[1].values.size(), 2u);
    EXPECT_NE(events[1].values[0], "0");
    EXPECT_EQ(events[1].values[1], "-1");
}

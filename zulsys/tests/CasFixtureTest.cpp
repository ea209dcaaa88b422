// The loopback identity service / registry that later tests rely on: its
// ticket, validation and registry answers, through the system HTTP client.
#include "zulsys/ZULHttpClient.h"
#include "zulsys/ZULSysCookie.h"

#include "tests/fixtures/QZCasFixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Holds copies of one answer, so the checks can run after the client and its buffers are gone.
struct Reply {
    long status = 0;
    std::string body;
    std::string headers;
};

// Each call makes a new client, so a login reaches a later request through the process-wide cookie
// store and not through the client. Any method other than "POST" is sent as a GET, and the body is
// then ignored.
Reply request(const std::string& method, const std::string& url, const std::string& body = "") {
    ZULHttpClient client;
    char* answer = nullptr;
    std::uint32_t length = 0;
    int rc;
    if (method == "POST") {
        rc = client.Post(url.c_str(), body.data(), static_cast<std::uint32_t>(body.size()),
                         ZULHttpClient::kContentForm, &answer, &length);
    } else {
        rc = client.Get(url.c_str(), &answer, &length);
    }
    // The client hands over an array that the caller must release; the guard does so on return,
    // after the bytes have been copied into the reply.
    std::unique_ptr<char[]> guard(answer);
    // A function that returns a value cannot use ASSERT, so a transport failure is recorded with
    // its URL and the caller receives whatever status and text there is.
    EXPECT_EQ(rc, 0) << url;
    Reply r;
    r.status = client.GetStatusCode();
    if (answer) r.body.assign(answer, length);
    char* headers = nullptr;
    // This call overwrites `length`, so the body has to be copied before it.
    client.QueryInfo(ZULHttpClient::kInfoRawResponseHeaders, &headers, &length);
    std::unique_ptr<char[]> headerGuard(headers);
    if (headers) r.headers = headers;
    return r;
}

// Gives the text after the first `from` up to the next `to`. A missing `from` gives the empty
// string and a missing `to` gives the rest: between("a=1;b", "a=", ";") is "1", and without the
// semicolon it would be all that follows "a=".
std::string between(const std::string& text, const std::string& from, const std::string& to) {
    const auto a = text.find(from);
    if (a == std::string::npos) return {};
    const auto b = text.find(to, a + from.size());
    return text.substr(a + from.size(), b == std::string::npos ? std::string::npos : b - a - from.size());
}

constexpr const char* kConfig = R"({
  "users": {"alice": {"password": "pw", "uuid": "U-1", "userId": "17", "tenant": "acme"}},
  "tickets": {"ST-preset": {"user": "alice", "service": "http://svc/a"}},
  "registry": {"tenants": {"acme": {"store": "http://store.acme:9000"}}}
})";

}  // namespace

TEST(CasFixture, IssuesAndValidatesServiceTickets) {
    // The store outlives a single test, so cookies left by an earlier one must go before the login
    // is tried.
    ZULSysClearCookies();
    QZTest::CasFixture cas;
    ASSERT_TRUE(cas.Start(kConfig));
    const std::string lt = between(request("GET", cas.Url() + "/login?action=get_auth_params").body, "\"lt\": \"", "\"");
    // Password login in the query with an empty body, as a CAS session does it.
    const Reply login = request("POST", cas.Url() + "/login?lt=" + lt +
                                            "&username=alice&password=pw&service=http%3A%2F%2Fsvc%2Fa", "");
    ASSERT_EQ(login.status, 302);
    // The tenant's cookie comes first, then the plain one of the "TGT-...-cas" form.
    const auto tenantAt = login.headers.find("Set-Cookie: CASTGC_acme=TGT-");
    const auto plainAt = login.headers.find("Set-Cookie: CASTGC=TGT-");
    // A missing header has position npos, the largest value, so a missing tenant cookie fails
    // here. A missing plain cookie fails in the next check, where the text searched for "-cas" is
    // then empty.
    EXPECT_LT(tenantAt, plainAt);
    EXPECT_NE(between(login.headers, "Set-Cookie: CASTGC=", ";").find("-cas"), std::string::npos);
    const std::string ticket = between(login.headers, "Location: http://svc/a?ticket=", "\r\n");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(ticket.rfind("ST-", 0), 0u) << login.headers;

    const std::string validate = cas.Url() + "/proxyValidate?ticket=";
    // Wrong service: failure (and the ticket is spent).
    EXPECT_NE(request("GET", validate + ticket + "&service=http%3A%2F%2Fother").body.find("authenticationFailure"),
              std::string::npos);
    // The service is now the right one, so this failure shows that the attempt above used up the
    // ticket.
    EXPECT_NE(request("GET", validate + ticket + "&service=http%3A%2F%2Fsvc%2Fa").body.find("authenticationFailure"),
              std::string::npos);
    // A preset ticket validates again and again, with the user's attributes.
    for (int i = 0; i < 2; ++i) {
        const Reply ok = request("GET", validate + "ST-preset&service=http%3A%2F%2Fsvc%2Fa");
        EXPECT_EQ(between(ok.body, "<cas:user>", "<"), "alice") << ok.body;
        EXPECT_EQ(between(ok.body, "<cas:user_uuid>", "<"), "U-1");
        EXPECT_EQ(between(ok.body, "<cas:userId>", "<"), "17");
    }
    // Cookie login of a logged-in client gives a service ticket.
    const Reply cookieLogin = request("GET", cas.Url() + "/login?service=http%3A%2F%2Fsvc%2Fa&xrequestedwith=xmlhttprequest");
    // No password is sent here; the cookie kept from the login above identifies the user. With
    // xrequestedwith the ticket comes in a JSON body with status 200 instead of in a redirect.
    EXPECT_EQ(cookieLogin.status, 200);
    EXPECT_NE(cookieLogin.body.find("\"access_token\": \"ST-"), std::string::npos);
}

TEST(CasFixture, AnswersRegistryRequestsAndRejectsTheRest) {
    QZTest::CasFixture cas;
    ASSERT_TRUE(cas.Start(kConfig));
    const Reply tollbay = request("GET", cas.Url() + "/api/v1/platform/instance?id=q9tollbaynta");
    // The whole body is compared, so spacing and member order count as well as the values. The
    // address of the fixture itself is expected as the url.
    EXPECT_EQ(tollbay.body, R"({"q9tollbaynta": {"Q9TOLLBAY": {"url": ")" + cas.Url() + R"("}}})");
    const Reply service = request("GET", cas.Url() + "/api/v1/platform/service/instance?platformId=acme&serviceId=store");
    EXPECT_EQ(service.body, R"([{"services": [{"url": "http://store.acme:9000"}]}])");
    struct Case {
        const char* method;
        const char* path;
        long status;
    } cases[] = {
        {"GET", "/api/v1/platform/service/instance?platformId=acme&serviceId=none", 404},
        {"GET", "/api/v1/platform/instance?id=other", 404},
        {"GET", "/anything/else", 404},
        {"POST", "/proxyValidate?ticket=x&service=y", 405},
        {"GET", "/login", 400},
        {"GET", "/api/authenticated/cas/transient", 401},
    };
    // Unknown names and paths give 404, a known path with the wrong method 405, a login without
    // parameters 400, and a transient ticket asked for without a valid login 401.
    for (const auto& c : cases) EXPECT_EQ(request(c.method, cas.Url() + c.path).status, c.status) << c.path;
}

/*
 * Exercises the HTTP client and the process-wide cookie store together against a loopback service.
 * Requests go through small helpers that take over the returned buffers and collect result code,
 * status, body and headers in one record. Cookies that an answer sets land in the store, where
 * other clients and the store's own calls find them, so each fixture test starts by clearing it.
 * The service is shared by the suite and its request log keeps growing, so the checks look at the
 * last entry right after the request they concern.
 */
#include "zulsys/ZULHttpClient.h"
#include "zulsys/ZULSysCookie.h"

#include "tests/fixtures/QZCasFixture.h"
#include "tests/fixtures/QZTestCertificate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Requests for "/slow" are accepted but not answered, which gives the time-out test its case; the
// service secret is what the batch ticket request must present in a header.
constexpr const char* kConfig = R"({
  "users": {"alice": {"password": "secret", "uuid": "U-1", "userId": "17"}},
  "service_secrets": {"svc": "s3cr3t"},
  "hang": ["/slow"]
})";

// `rc` tells whether the exchange itself worked and `status` what the server said; a 404 comes
// with rc 0.
struct Answer {
    int rc = -1;
    long status = 0;
    std::string body;
    std::string headers;
};

// Takes ownership of `body` and must run right after the request on the same client, as status and
// headers are read from that client's latest exchange. It also runs after failed requests, so
// QueryInfo is expected to succeed even when there was no answer.
Answer finish(ZULHttpClient& client, int rc, char* body, std::uint32_t length) {
    std::unique_ptr<char[]> guard(body);
    Answer a;
    a.rc = rc;
    a.status = client.GetStatusCode();
    // The length is used instead of a terminator, so NUL bytes in a body would be kept.
    if (body) a.body.assign(body, length);
    char* headers = nullptr;
    std::uint32_t n = 0;
    EXPECT_EQ(client.QueryInfo(ZULHttpClient::kInfoRawResponseHeaders, &headers, &n), 0);
    std::unique_ptr<char[]> headerGuard(headers);
    if (headers) a.headers.assign(headers, n);
    return a;
}

Answer get(ZULHttpClient& client, const std::string& url) {
    char* body = nullptr;
    std::uint32_t length = 0;
    const int rc = client.Get(url.c_str(), &body, &length);
    return finish(client, rc, body, length);
}

Answer post(ZULHttpClient& client, const std::string& url, const std::string& body, int contentCode) {
    char* answer = nullptr;
    std::uint32_t length = 0;
    const int rc = client.Post(url.c_str(), body.data(), static_cast<std::uint32_t>(body.size()), contentCode,
                               &answer, &length);
    return finish(client, rc, answer, length);
}

// Value of the JSON string member `key` of a flat answer (tests only).
std::string member(const std::string& json, const std::string& key) {
    // The quotes are part of the search, so "lt" does not match inside a longer name.
    const auto k = json.find("\"" + key + "\"");
    if (k == std::string::npos) return {};
    // Going to the colon first skips the closing quote of the key: in {"lt": "LT-5"} the next
    // quote after the colon opens the value, and the result is LT-5. The value must be a string
    // without escaped quotes.
    const auto open = json.find('"', json.find(':', k) + 1);
    const auto close = json.find('"', open + 1);
    return json.substr(open + 1, close - open - 1);
}

// Returns the stored value, or the error code in angle brackets, so one string comparison covers
// both: "<2>" means no matching cookie and "<1>" a refused argument.
std::string cookie(const std::string& url, const char* name) {
    char* value = nullptr;
    const int rc = ZULSysGetCookie(url.c_str(), name, &value, 0);
    std::unique_ptr<char[]> guard(value);
    if (rc != ZULSYS_COOKIE_OK) return "<" + std::to_string(rc) + ">";
    // The returned string is built from the buffer before the guard releases it.
    return value;
}

class ZULHttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One service is started for the whole suite instead of one per test; it lives on the heap
        // so that the suite hooks decide when it starts and ends.
        fixture_ = new QZTest::CasFixture();
        ASSERT_TRUE(fixture_->Start(kConfig));
    }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }
    void SetUp() override { ZULSysClearCookies(); }

    // Logs alice in with a fresh login ticket; the answer of the POST.
    Answer login(ZULHttpClient& client, const std::string& password, const std::string& extraQuery = "") {
        // Takes two requests, so the POST is the last one in the log. `extraQuery` is appended to
        // the path as it is and must bring its own question mark.
        const std::string lt = member(get(client, url("/login?action=get_auth_params")).body, "lt");
        return post(client, url("/login" + extraQuery), "lt=" + lt + "&username=alice&password=" + password,
                    ZULHttpClient::kContentForm);
    }

    static std::string url(const std::string& path) { return fixture_->Url() + path; }
    static QZTest::CasFixture* fixture_;
};

QZTest::CasFixture* ZULHttpClientTest::fixture_ = nullptr;

}  // namespace

TEST_F(ZULHttpClientTest, GetHandsOverBodyAndRawHeaders) {
    ZULHttpClient client;
    const Answer a = get(client, url("/login?action=get_auth_params"));
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.status, 200);
    // The raw headers begin with the status line and, as the check below shows, include the empty
    // line that ends them.
    EXPECT_EQ(a.headers.rfind("HTTP/1.1 200", 0), 0u) << a.headers;
    EXPECT_NE(a.headers.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(a.headers.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(member(a.body, "lt").rfind("LT-", 0), 0u) << a.body;

    // An HTTP error status is still a complete answer: result 0.
    const Answer missing = get(client, url("/no/such/path"));
    EXPECT_EQ(missing.rc, 0);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.headers.rfind("HTTP/1.1 404", 0), 0u);
}

TEST_F(ZULHttpClientTest, TransportFailuresGiveNonZeroCodesAndNoBody) {
    ZULHttpClient client;
    client.SetTimeout(300);
    // A request the server accepts but never answers.
    char* body = reinterpret_cast<char*>(1);
    // Neither output starts as null or zero, so the checks below show that a failed request
    // overwrites both. Code that released the pointer without looking at the result would
    // otherwise act on a made-up address.
    std::uint32_t length = 7;
    // The number is libcurl's time-out code; 48 and 60 further down are from the same list.
    EXPECT_EQ(client.Get(url("/slow").c_str(), &body, &length), 28);  // time-out
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(length, 0u);

    // The same client works again afterwards.
    client.SetTimeout(ZULHttpClient::kDefaultTimeoutMs);
    // A time-out must not leave the client stuck, and the limit set before applies until it is
    // changed.
    EXPECT_EQ(get(client, url("/login?action=get_auth_params")).status, 200);

    // Schemes other than http and https must be refused: a "file:" address would otherwise hand
    // over a local file as if it were an answer.
    for (const char* bad : {"", "file:///etc/hostname", "ftp://127.0.0.1/", "not a url"}) {
        EXPECT_NE(get(client, bad).rc, 0) << bad;
    }
    // Nothing listens on port 1 of the loopback address.
    EXPECT_NE(get(client, "http://127.0.0.1:1/").rc, 0);
    EXPECT_EQ(client.QueryInfo(99, &body, &length), 48);  // unknown information kind
    // A failed query has to clear its output just as a failed request does.
    EXPECT_EQ(body, nullptr);
}

TEST_F(ZULHttpClientTest, RedirectsAreNotFollowedAndServerCookiesAreShared) {
    ZULHttpClient first;
    const Answer a = login(first, "secret", "?service=http%3A%2F%2Fapp.example%2Fx");
    ASSERT_EQ(a.rc, 0);
    // The target host is never meant to be contacted; had the redirect been followed, this status
    // would not be the 302 of the login itself.
    EXPECT_EQ(a.status, 302);
    EXPECT_NE(a.headers.find("Location: http://app.example/x?ticket=ST-"), std::string::npos) << a.headers;

    // The cookie of the answer is in the process-wide store...
    const std::string tgc = cookie(fixture_->Url(), "CASTGC");
    EXPECT_EQ(tgc.rfind("TGT-", 0), 0u) << tgc;
    // The cookie holds for the whole service, so a deeper path finds the same value.
    EXPECT_EQ(cookie(fixture_->Url() + "/some/deeper/path", "CASTGC"), tgc);

    // ...and another client presents it to the same service.
    ZULHttpClient second;
    const Answer transient = get(second, url("/api/authenticated/cas/transient"));
    EXPECT_EQ(transient.status, 200);
    EXPECT_EQ(member(transient.body, "access_token").rfind("TT-", 0), 0u) << transient.body;
    // The second client never logged in, so the cookie in its request can come only from the
    // shared store.
    EXPECT_NE(fixture_->Requests().back().find("CASTGC=" + tgc), std::string::npos);

    // A refused login sets no cookie.
    ZULSysClearCookies();
    EXPECT_EQ(login(first, "wrong").status, 401);
    // The store was cleared just before, so any value here would have come from the refused login.
    EXPECT_EQ(cookie(fixture_->Url(), "CASTGC"), "<2>");
}

TEST_F(ZULHttpClientTest, CookiesSetThroughTheStoreAreSent) {
    ASSERT_EQ(ZULSysSetCookie(fixture_->Url().c_str(), "CASTGC=TGT-from-store-cas", 0), 0);
    ZULHttpClient client;
    get(client, url("/api/authenticated/cas/transient"));
    // The service never issued this ticket and need not accept it; what counts is that the cookie
    // was sent.
    EXPECT_NE(fixture_->Requests().back().find("CASTGC=TGT-from-store-cas"), std::string::npos);

    // Scoped to a path: sent below it only.
    ASSERT_EQ(ZULSysSetCookie((fixture_->Url() + "/cas").c_str(), "scoped=1", 0), 0);
    get(client, url("/cas/login"));
    // The cookie text names no path, so the path of the URL it was set with, "/cas", becomes its
    // scope, and "/cas/login" lies below that.
    EXPECT_NE(fixture_->Requests().back().find("scoped=1"), std::string::npos);
    get(client, url("/login"));
    EXPECT_EQ(fixture_->Requests().back().find("scoped=1"), std::string::npos);
}

// A request with cookies of its own presents only those, and the answer's
// cookies stay out of the shared jar; the client's next plain request is
// back on the jar.
TEST_F(ZULHttpClientTest, OwnCookiesBypassTheSharedJar) {
    ASSERT_EQ(ZULSysSetCookie(fixture_->Url().c_str(), "CASTGC=TGT-from-store-cas", 0), 0);
    ZULHttpClient client;
    char* body = nullptr;
    std::uint32_t length = 0;
    const int rc = client.GetWithCookies(url("/logout").c_str(), "CASTGC=TGT-own-cas; other=1", &body, &length);
    // Called to release the body and check the headers; the record it returns is not needed.
    finish(client, rc, body, length);
    ASSERT_EQ(rc, 0);
    const std::string sent = fixture_->Requests().back();
    EXPECT_NE(sent.find("CASTGC=TGT-own-cas; other=1"), std::string::npos) << sent;
    // Both cookies have the same name, so this shows that the store's value is left out and not
    // sent beside the request's own.
    EXPECT_EQ(sent.find("TGT-from-store-cas"), std::string::npos) << sent;
    // The logout answer clears "CASTGC", but not in the jar.
    EXPECT_EQ(cookie(fixture_->Url(), "CASTGC"), "TGT-from-store-cas");

    get(client, url("/api/authenticated/cas/transient"));
    // The request's own cookies were good for one request and must not stay with the client.
    EXPECT_NE(fixture_->Requests().back().find("CASTGC=TGT-from-store-cas"), std::string::npos);

    // A line break in the cookie text would start a further header line, so the call must fail
    // before anything is sent. `body` still holds the address released above, and the call has to
    // set it to null.
    EXPECT_NE(client.GetWithCookies(url("/login").c_str(), "a=1\r\nX-Injected: 1", &body, &length), 0);
    EXPECT_EQ(body, nullptr);
}

TEST_F(ZULHttpClientTest, CookieStoreMatchingAndArguments) {
    const std::string root = "http://svc.example:8080/cas";
    // Sets up two cookies named A on one host, one for "/cas" and one for "/". The last line of
    // the group replaces the "/cas" one, as name, host and path are the same; the one for "/"
    // stays.
    ASSERT_EQ(ZULSysSetCookie(root.c_str(), "A=1", 0), ZULSYS_COOKIE_OK);
    ASSERT_EQ(ZULSysSetCookie("http://svc.example/", "A=0", 0), ZULSYS_COOKIE_OK);
    ASSERT_EQ(ZULSysSetCookie("https://svc.example/cas", "S=2; secure", 0), ZULSYS_COOKIE_OK);
    ASSERT_EQ(ZULSysSetCookie("http://svc.example/x", "P=3; Path=/", 0), ZULSYS_COOKIE_OK);
    ASSERT_EQ(ZULSysSetCookie(root.c_str(), "A=4", 0), ZULSYS_COOKIE_OK);  // replaces A=1

    struct Case {
        const char* url;
        const char* name;
        const char* expected;
    } cases[] = {
        {"http://svc.example:8080/cas", "A", "4"},         // longest path wins
        {"http://svc.example/cas/login?x=1", "A", "4"},
        {"http://svc.example/cassette", "A", "0"},         // "/cas" does not match "/cassette"
        {"http://SVC.example/", "A", "0"},                 // host without case
        {"http://other.example/cas", "A", "<2>"},
        {"http://svc.example/cas", "S", "<2>"},            // secure cookie, plain request
        {"https://svc.example/cas", "S", "2"},
        {"http://svc.example/anything", "P", "3"},
        {"http://svc.example/cas", "missing", "<2>"},
        {"mailto:someone", "A", "<1>"},
        {"http://svc.example/cas", "", "<1>"},
    };
    // For "/cas/login?x=1" the query is dropped and both A cookies match, so the longer path gives
    // 4. For "/cassette" only "/" matches and gives 0. Ports play no part, as the cookie set on
    // 8080 is found without it, and Path=/ overrides the "/x" it was set from.
    for (const auto& c : cases) EXPECT_EQ(cookie(c.url, c.name), c.expected) << c.url << " " << c.name;

    // In turn: no equals sign, an empty name, a space in the name, a line break and a tab in the
    // value.
    for (const char* bad : {"noequals", "=v", "a b=v", "n=v\r\nX: y", "n=a\tb"}) {
        EXPECT_EQ(ZULSysSetCookie(root.c_str(), bad, 0), ZULSYS_COOKIE_BADARG) << bad;
    }
    EXPECT_EQ(ZULSysSetCookie("", "a=b", 0), ZULSYS_COOKIE_BADARG);
    // The last argument must be 0; URL and text are good here.
    EXPECT_EQ(ZULSysSetCookie(root.c_str(), "a=b", 1), ZULSYS_COOKIE_BADARG);
    EXPECT_EQ(ZULSysGetCookie(root.c_str(), "A", nullptr, 0), ZULSYS_COOKIE_BADARG);
}

TEST_F(ZULHttpClientTest, RequestHeadersStayForLaterRequests) {
    ZULHttpClient client;
    // One call may bring several header lines, separated by CR LF.
    EXPECT_EQ(client.AddRequestHeaders("XW-Service-Name: svc\r\nXW-Service-Secret: wrong\r\n"), 0);
    EXPECT_EQ(get(client, url("/api/v2/batch/ticket?identifier=alice")).status, 401);
    // The same header again replaces the first value.
    EXPECT_EQ(client.AddRequestHeaders("xw-service-secret: s3cr3t\r\n"), 0);
    const Answer a = get(client, url("/api/v2/batch/ticket?identifier=alice"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(member(a.body, "access_token").rfind("TT-", 0), 0u);
    // No header was added in between, so the same two are sent again.
    EXPECT_EQ(get(client, url("/api/v2/batch/ticket?identifier=alice")).status, 200);

    // Each text breaks one rule: a line needs a colon, a name must not be empty, and a lone line
    // feed must not slip a second header into a value.
    for (const char* bad : {"no colon\r\n", ": no name\r\n", "A: b\nInjected: c\r\n"}) {
        EXPECT_NE(client.AddRequestHeaders(bad), 0) << bad;
    }
    EXPECT_NE(client.AddRequestHeaders(nullptr), 0);
}

TEST_F(ZULHttpClientTest, PostBodiesContentTypesAndDelete) {
    ZULHttpClient client;
    struct Case {
        int code;
        const char* contentType;
    } cases[] = {
        {ZULHttpClient::kContentJson, "application/json; charset=utf-8"},
        {ZULHttpClient::kContentForm, "application/x-www-form-urlencoded"},
        {ZULHttpClient::kContentText, "text/plain; charset=utf-8"},
    };
    // Longer than curl's "Expect: 100-continue" threshold, with multi-byte text.
    const std::string body = std::string(3000, 'x') + "\xc3\xa9";
    for (const auto& c : cases) {
        // The body has no login ticket, so the login fails, but the service logs the request all
        // the same, and the log is what this test reads.
        EXPECT_EQ(post(client, url("/login"), body, c.code).status, 401);  // no login ticket
        const std::string logged = fixture_->Requests().back();
        EXPECT_NE(logged.find(std::string("\"content_type\": \"") + c.contentType + "\""), std::string::npos)
            << logged;
        EXPECT_NE(logged.find(std::string(3000, 'x') + "\\u00e9"), std::string::npos);
    }
    // An empty POST (null body) and a DELETE.
    char* answer = nullptr;
    std::uint32_t length = 0;
    EXPECT_EQ(client.Post(url("/login").c_str(), nullptr, 0, 2, &answer, &length), 0);
    // The next call stores a new buffer in the same pointer, so this one must be released first.
    delete[] answer;
    EXPECT_EQ(client.Delete(url("/login").c_str(), &answer, &length), 0);
    std::unique_ptr<char[]> guard(answer);
    // The service refuses the method, yet the exchange was complete, so the result above is 0.
    EXPECT_EQ(client.GetStatusCode(), 405);
    EXPECT_NE(fixture_->Requests().back().find("\"method\": \"DELETE\""), std::string::npos);
    // The next GET is a GET again.
    EXPECT_EQ(get(client, url("/login?action=get_auth_params")).status, 200);
}

TEST_F(ZULHttpClientTest, ConcurrentClientsShareTheJarSafely) {
    // Each thread has its own client, and the store is the part they share. Each also uses its own
    // host name, so the value it reads back must be the one it just wrote, whatever the others do.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The counter is captured by value; a reference would see it change, or outlive it, while
        // the threads run.
        threads.emplace_back([t] {
            ZULHttpClient client;
            const std::string own = "http://thread" + std::to_string(t) + ".example/";
            for (int i = 0; i < 10; ++i) {
                const std::string v = "v" + std::to_string(i);
                EXPECT_EQ(ZULSysSetCookie(own.c_str(), ("k=" + v).c_str(), 0), 0);
                EXPECT_EQ(cookie(own, "k"), v);
                // Makes the client use the store while other threads write to it.
                EXPECT_EQ(get(client, url("/login?action=get_auth_params")).status, 200);
            }
        });
    }
    // Destroying a thread that has not been joined would end the program.
    for (auto& th : threads) th.join();
}

TEST(ZULHttpClientTls, CertificatesAreVerified) {
    // Declared before the service that uses its files, so it is destroyed after it.
    QZTest::SelfSignedCertificate cert;
    if (!cert.Made()) GTEST_SKIP() << "openssl cannot make a test certificate";
    QZTest::CasFixture tls;
    // No users are needed: the client must give up during the TLS handshake, before it sends a
    // request.
    ASSERT_TRUE(tls.Start("{}", cert.CertPath(), cert.KeyPath()));
    ZULHttpClient client;
    char* body = nullptr;
    std::uint32_t length = 0;
    // A self-signed certificate is refused (60: peer certificate not trusted).
    EXPECT_EQ(client.Get((tls.Url() + "/login?action=get_auth_params").c_str(), &body, &length), 60);
    EXPECT_EQ(body, nullptr);
    tls.Stop();
}

/*
 * Runs HttpClient against a local CAS fixture and checks both ends: what the client returns, and
 * what the server's request log says arrived. Most tests share one server, started once for the
 * suite, and find their latest request at the end of its log. Cookies live in a store of the
 * process, not in a client, so they are cleared before each of these tests. The encoding test
 * needs no server, and the TLS test starts its own with a self-signed certificate.
 */
#include "runtime/auth/QZHttpClient.h"

#include "runtime/tests/CasRequestLog.h"
#include "tests/fixtures/QZCasFixture.h"
#include "tests/fixtures/QZTestCertificate.h"
#include "zulsys/ZULSysCookie.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using QZ::HttpClient;
using QZTest::LogField;

namespace {

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixture_ = new QZTest::CasFixture();
        // The secret configured here is the one the request header test sends, and /slow is the
        // path the time-out test relies on.
        ASSERT_TRUE(fixture_->Start(R"({"service_secrets": {"svc": "s3cr3t"}, "hang": ["/slow"]})"));
    }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }
    // A new client alone would not give a clean start, since a cookie set by an earlier test would
    // go out with its requests.
    void SetUp() override { ZULSysClearCookies(); }

    static std::string url(const std::string& path) { return fixture_->Url() + path; }
    static ZULUnicodeString uurl(const std::string& path) { return ZULUnicodeString(url(path).c_str()); }
    // Valid only after a request has reached the server, because back() needs a non-empty log.
    static std::string last() { return fixture_->Requests().back(); }

    static QZTest::CasFixture* fixture_;
};

QZTest::CasFixture* HttpClientTest::fixture_ = nullptr;

}  // namespace

// Encoding works on bytes, not characters: the two bytes of an e with acute accent become %C3%A9,
// with upper-case hex digits.
TEST(HttpClientEncode, EncodeURIKeepsOnlyUnreservedBytes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"a b/c~", "a%20b%2Fc~"},
        {"\xc3\xa9", "%C3%A9"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"&=%+?#:@", "%26%3D%25%2B%3F%23%3A%40"},
        {std::string("a\0b", 3), "a%00b"},
        {"\xff\x7f", "%FF%7F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpClient::EncodeURI(c.in), c.out) << c.in;
        // Built with an explicit size so that the NUL inside "a\0b" survives. The result can be
        // read as a C string because that NUL has become %00.
        EXPECT_EQ(std::string(HttpClient::EncodeURI(ZULUnicodeString(c.in.data(), c.in.size())).CastToCharPtr()),
                  c.out);
    }
    EXPECT_EQ(HttpClient::EncodeURI("x y"), "x%20y");
    // The cast selects the char pointer overload, where null counts as empty text.
    EXPECT_EQ(HttpClient::EncodeURI(static_cast<const char*>(nullptr)), "");
}

TEST_F(HttpClientTest, GetFormsHandOverBodyAndHeaders) {
    HttpClient client;
    ZULUnicodeString answer;
    // The forms with a time-out return a code, with 0 for success; the forms without one are
    // checked as bool, with true for success.
    ASSERT_EQ(client.Get(uurl("/login?action=get_auth_params"), answer, 5000), 0);
    EXPECT_NE(std::string(answer.CastToCharPtr()).find("\"lt\": \"LT-"), std::string::npos) << answer.CastToCharPtr();

    std::string headers = "old";
    ASSERT_TRUE(client.GetResponseHeader(headers));
    // Searching backwards from position 0 can match only at the start, so the old text must have
    // been replaced, not appended to.
    EXPECT_EQ(headers.rfind("HTTP/1.1 200", 0), 0u) << headers;
    ZULUnicodeString uheaders;
    ASSERT_TRUE(client.GetResponseHeader(uheaders));
    EXPECT_EQ(std::string(uheaders.CastToCharPtr()), headers);

    char* body = nullptr;
    std::size_t length = 0;
    ASSERT_EQ(client.Get(url("/login?action=get_auth_params").c_str(), &body, &length, 5000), 0);
    // The caller owns the body as an array; the guard frees it even when an assertion below leaves
    // the test early.
    std::unique_ptr<char[]> guard(body);
    ASSERT_NE(body, nullptr);
    // The body begins with {"lt": " which is 8 characters, so the ticket starts at index 8.
    EXPECT_EQ(std::string(body, length).find("LT-"), 8u);
    // The body is also NUL-terminated, and length does not count the terminator.
    EXPECT_EQ(length, std::strlen(body));

    // An HTTP error status is a complete answer: code 0, the body handed over.
    EXPECT_TRUE(client.Get(uurl("/no/such/path"), answer));
    EXPECT_EQ(std::string(answer.CastToCharPtr()), R"({"error": "not found"})");
}

TEST_F(HttpClientTest, PostSendsWholeBodyWithContentTypeOfItsEncoding) {
    HttpClient client;
    ZULUnicodeString answer;
    // The last row is a value outside the named encodings, which falls back to the form type.
    const struct {
        QZ::HttpEncodingType encoding;
        const char* contentType;
    } cases[] = {
        {QZ::HttpEncodingForm, "application/x-www-form-urlencoded"},
        {QZ::HttpEncodingJson, "application/json; charset=utf-8"},
        {QZ::HttpEncodingText, "text/plain; charset=utf-8"},
        {static_cast<QZ::HttpEncodingType>(99), "application/x-www-form-urlencoded"},
    };
    for (const auto& c : cases) {
        // Multi-byte text: the byte length is sent, not the character count.
        EXPECT_EQ(client.Post(uurl("/login"), "\xc3\xa9=1&x=\xe2\x82\xac", c.encoding, answer, 5000), 0);
        const std::string line = last();
        EXPECT_EQ(LogField(line, "content_type"), c.contentType);
        EXPECT_EQ(LogField(line, "body"), "\\u00e9=1&x=\\u20ac") << line;
    }
    EXPECT_TRUE(client.Post(uurl("/login"), "lt=none", QZ::HttpEncodingForm, answer));
    EXPECT_EQ(std::string(answer.CastToCharPtr()), R"({"error": "invalid login ticket"})");

    // The body-less forms.
    EXPECT_EQ(client.Post(uurl("/login?lt=x"), answer, 5000), 0);
    EXPECT_EQ(LogField(last(), "method"), "POST");
    EXPECT_EQ(LogField(last(), "body"), "");
    // Even without a body the form content type is sent.
    EXPECT_EQ(LogField(last(), "content_type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(client.Post(uurl("/login"), answer));

    // The server rejects the method, but that is still a complete HTTP answer, so the code is 0
    // and the error text is handed over.
    EXPECT_EQ(client.Delete(uurl("/login"), answer, 5000), 0);
    EXPECT_EQ(LogField(last(), "method"), "DELETE");
    EXPECT_EQ(std::string(answer.CastToCharPtr()), R"({"error": "method not allowed"})");
    EXPECT_TRUE(client.Delete(uurl("/login"), answer));
}

TEST_F(HttpClientTest, TransportFailuresKeepTheAnswerAndReturnTheClientCode) {
    HttpClient client;
    // A marker text: it must still be there after every failed call below.
    ZULUnicodeString answer("kept");
    // Accepted but never answered: the time-out given to the call applies.
    EXPECT_EQ(client.Get(uurl("/slow"), answer, 300), 28);
    EXPECT_EQ(client.Post(uurl("/slow"), "a=1", QZ::HttpEncodingForm, answer, 300), 28);
    EXPECT_EQ(client.Delete(uurl("/slow"), answer, 300), 28);
    EXPECT_EQ(answer, "kept");

    // Nothing listens on port 1: every form fails, the bool forms say false.
    const ZULUnicodeString closed("http://127.0.0.1:1/login");
    EXPECT_NE(client.Get(closed, answer, 2000), 0);
    EXPECT_FALSE(client.Get(closed, answer));
    EXPECT_FALSE(client.Post(closed, answer));
    EXPECT_FALSE(client.Post(closed, "a", QZ::HttpEncodingText, answer));
    EXPECT_FALSE(client.Delete(closed, answer));
    EXPECT_EQ(answer, "kept");
    // Both outputs start with values that a failed call has to overwrite. Unlike the string
    // answer, this form resets them, to null and 0.
    char* body = reinterpret_cast<char*>(1);
    std::size_t length = 9;
    EXPECT_NE(client.Get("http://127.0.0.1:1/", &body, &length, 2000), 0);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(length, 0u);

    // The client works again after its failures.
    EXPECT_EQ(client.Get(uurl("/login?action=get_auth_params"), answer, 5000), 0);
}

TEST_F(HttpClientTest, RequestHeadersAreSentWithLaterRequests) {
    HttpClient client;
    ZULUnicodeString answer;
    // One string may carry several headers, each ended by CRLF.
    EXPECT_TRUE(client.AddRequestHeaders(std::string("XW-Service-Name: svc\r\nXW-Service-Secret: s3cr3t\r\n")));
    ASSERT_EQ(client.Get(uurl("/api/v2/batch/ticket?identifier=bob"), answer, 5000), 0);
    EXPECT_NE(std::string(answer.CastToCharPtr()).find("access_token"), std::string::npos);
    EXPECT_EQ(client.Get(uurl("/login?action=get_auth_params"), answer, 5000), 0);
    // Nothing was added since the previous request, so the headers stay with the client and are
    // not used up by one call.
    EXPECT_EQ(LogField(last(), "service_name"), "svc");

    EXPECT_TRUE(client.AddRequestHeaders(ZULUnicodeString("XW-Service-Name: other\r\n")));
    EXPECT_EQ(client.Get(uurl("/login?action=get_auth_params"), answer, 5000), 0);
    // Adding a name again replaces its value; the server sees only the new one.
    EXPECT_EQ(LogField(last(), "service_name"), "other");

    EXPECT_FALSE(client.AddRequestHeaders(std::string("no colon\r\n")));
    // A bare line feed inside a value would start a further header line, so the whole string is
    // refused.
    EXPECT_FALSE(client.AddRequestHeaders(std::string("A: b\nInjected: c\r\n")));
    static const char withNul[] = "A: b\0Hidden: c\r\n";
    // The explicit length keeps the inner NUL and drops only the literal's terminator. Built from
    // the pointer alone, the string would end at "A: b" and not test this case.
    EXPECT_FALSE(client.AddRequestHeaders(std::string(withNul, sizeof withNul - 1)));
}

TEST_F(HttpClientTest, CookiesOfTheProcessStore) {
    const std::string root = fixture_->Url();
    // An empty value or an empty name is refused, and the lookup below confirms that nothing was
    // stored.
    EXPECT_FALSE(HttpClient::SetCookie(root, "CASTGC", ""));
    EXPECT_FALSE(HttpClient::SetCookie(root, "", "v"));
    std::string value = "untouched";
    EXPECT_FALSE(HttpClient::GetCookie(root, "CASTGC", value));
    EXPECT_EQ(value, "untouched");  // the text form keeps its value when nothing came back
    ZULUnicodeString uvalue("untouched");
    EXPECT_FALSE(HttpClient::GetCookie(ZULUnicodeString(root.c_str()), "CASTGC", uvalue));
    EXPECT_TRUE(uvalue.IsEmpty());  // the Unicode form is replaced
    EXPECT_FALSE(HttpClient::GetCookie(root, "", value));

    ASSERT_TRUE(HttpClient::SetCookie(root, "CASTGC", "TGT-1-cas"));
    // A cookie set for the root is also found for a path beneath it.
    EXPECT_TRUE(HttpClient::GetCookie(root + "/login", "CASTGC", value));
    EXPECT_EQ(value, "TGT-1-cas");
    ASSERT_TRUE(HttpClient::SetCookie(ZULUnicodeString(root.c_str()), "CASTGC", "TGT-2-cas"));
    EXPECT_TRUE(HttpClient::GetCookie(ZULUnicodeString(root.c_str()), "CASTGC", uvalue));
    EXPECT_EQ(uvalue, "TGT-2-cas");

    // The store's cookie goes with the requests of every client.
    HttpClient client;
    ZULUnicodeString answer;
    EXPECT_EQ(client.Get(uurl("/api/authenticated/cas/transient"), answer, 5000), 0);
    // Exactly one pair is sent, so the second SetCookie replaced the first value.
    EXPECT_EQ(LogField(last(), "cookie"), "CASTGC=TGT-2-cas");
}

TEST(HttpClientTls, UntrustedCertificatesAreRefused) {
    QZTest::SelfSignedCertificate cert;
    // Without a certificate there is nothing to check, so the test is skipped, not failed.
    if (!cert.Made()) GTEST_SKIP() << "openssl cannot make a test certificate";
    QZTest::CasFixture tls;
    ASSERT_TRUE(tls.Start("{}", cert.CertPath(), cert.KeyPath()));
    HttpClient client;
    ZULUnicodeString answer("kept");
    EXPECT_EQ(client.Get(ZULUnicodeString((tls.Url() + "/login?action=get_auth_params").c_str()), answer, 30000), 60);
    EXPECT_EQ(answer, "kept");
    // The refusal comes during the handshake, before any request is sent, so the server has logged
    // nothing.
    EXPECT_TRUE(tls.Requests().empty());
    tls.Stop();
}

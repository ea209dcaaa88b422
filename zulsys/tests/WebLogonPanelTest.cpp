/*
 * Runs password logins and transient login URLs against a loopback identity service and checks
 * both the result codes and the requests that were sent. The panel, the authentication query and
 * the HTTP client share the login through the process-wide cookie store, so the tests empty it
 * before they start. A transient URL can be had only after LoginCas has put a cookie there. The
 * request log of the fixture shows what each step sent, in order.
 */
#include "zulsys/WebLogonPanel.h"
#include "zulsys/ZULSysCookie.h"

#include "tests/fixtures/QZCasFixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// A password that needs every kind of encoding on its way.
const std::string kHardPassword = "p&ss=w%rd +x\xc3\xa9";

std::string config(bool refuseTransient) {
    return std::string(R"({"users": {"alice": {"password": "secret"}, "bob": {"password": "p&ss=w%rd +x\u00e9"}})") +
           (refuseTransient ? R"(, "refuse_transient": true})" : "}");
}

class WebLogonPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZULSysClearCookies();
        // A fatal failure in SetUp keeps the test body from running, so no test talks to a service
        // that did not start.
        ASSERT_TRUE(cas_.Start(config(false)));
    }
    QZTest::CasFixture cas_;
};

}  // namespace

TEST_F(WebLogonPanelTest, LoginPostsCredentialsInTheBodyAndHoldsTheCookie) {
    EXPECT_FALSE(XWYSysIsTollbayAuthenticated(cas_.Url().c_str(), nullptr));
    WebLogonPanel panel(true, nullptr);
    ASSERT_EQ(panel.LoginCas(cas_.Url().c_str(), "bob", kHardPassword.c_str(), nullptr), WEBLOGON_OK);
    EXPECT_TRUE(XWYSysIsTollbayAuthenticated(cas_.Url().c_str(), nullptr));
    // A trailing slash on the service address must not hide the login.
    EXPECT_TRUE(XWYSysIsTollbayAuthenticated((cas_.Url() + "/").c_str(), nullptr));

    const auto requests = cas_.Requests();
    // One request fetches the login ticket and one posts the credentials. Three authentication
    // queries were made as well, so the count also shows that they are answered without asking the
    // service.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find(R"("query": "action=get_auth_params")"), std::string::npos);
    const std::string& login = requests[1];
    EXPECT_NE(login.find(R"("method": "POST", "path": "/login", "query": "")"), std::string::npos) << login;
    // Each reserved byte is escaped: & is %26, = is %3D, % is %25, the space is %20, + is %2B and
    // the two bytes of the accented letter are %C3%A9. Unescaped, the & would end the password
    // after "p".
    EXPECT_NE(login.find("&username=bob&password=p%26ss%3Dw%25rd%20%2Bx%C3%A9"), std::string::npos) << login;
    EXPECT_NE(login.find("application/x-www-form-urlencoded"), std::string::npos);
}

TEST_F(WebLogonPanelTest, RefusedOrUnreachableLoginsHoldNothing) {
    WebLogonPanel panel;
    EXPECT_EQ(panel.LoginCas(cas_.Url().c_str(), "alice", "wrong", nullptr), WEBLOGON_E_REFUSED);
    // An unknown user gives the same code as a wrong password.
    EXPECT_EQ(panel.LoginCas(cas_.Url().c_str(), "nobody", "secret", nullptr), WEBLOGON_E_REFUSED);
    EXPECT_FALSE(XWYSysIsTollbayAuthenticated(cas_.Url().c_str(), nullptr));
    // No connection can be made here, which must be told apart from a service that answers and
    // refuses.
    EXPECT_EQ(panel.LoginCas("http://127.0.0.1:1", "alice", "secret", nullptr), WEBLOGON_E_TRANSPORT);
    EXPECT_EQ(panel.LoginCas("", "alice", "secret", nullptr), WEBLOGON_E_ARG);
    EXPECT_EQ(panel.LoginCas(cas_.Url().c_str(), nullptr, "secret", nullptr), WEBLOGON_E_ARG);
    // A server that is not an identity service: no login ticket.
    EXPECT_EQ(panel.LoginCas((cas_.Url() + "/elsewhere").c_str(), "alice", "secret", nullptr), WEBLOGON_E_REFUSED);
    // No request ever carried the password in its URL.
    for (const auto& r : cas_.Requests()) EXPECT_EQ(r.find("\"query\": \"lt"), std::string::npos) << r;
}

TEST_F(WebLogonPanelTest, TransientUrlLogsInOnceWithItsToken) {
    WebLogonPanel panel;
    // Starts with text in it, so the check for an empty URL shows that a refusal clears the
    // output.
    ZULUnicodeString url("stale");
    EXPECT_EQ(panel.GetTransientCASTGC("", url, cas_.Url().c_str(), 0), WEBLOGON_E_REFUSED);  // not logged in
    EXPECT_TRUE(url.IsEmpty());

    ASSERT_EQ(panel.LoginCas((cas_.Url() + "/").c_str(), "alice", "secret", nullptr), WEBLOGON_OK);
    ASSERT_EQ(panel.GetTransientCASTGC("", url, (cas_.Url() + "/").c_str(), 0), WEBLOGON_OK);
    // The service address was passed with a trailing slash, yet the expected URL has just one
    // slash before "api".
    const std::string prefix = cas_.Url() + "/api/login/cas/transient?tgt=TT-";
    ASSERT_EQ(std::string(url.CastToCharPtr()).rfind(prefix, 0), 0u) << url.CastToCharPtr();

    // Opening the URL without any cookie logs in as the same user.
    ZULSysClearCookies();
    ZULHttpClient client;
    char* body = nullptr;
    std::uint32_t length = 0;
    ASSERT_EQ(client.Get(url.CastToCharPtr(), &body, &length), 0);
    delete[] body;
    EXPECT_EQ(client.GetStatusCode(), 200);
    // The store was emptied above, so this login can come only from the answer to the transient
    // URL.
    EXPECT_TRUE(XWYSysIsTollbayAuthenticated(cas_.Url().c_str(), nullptr));
    // A service is passed on, encoded.
    ASSERT_EQ(panel.GetTransientCASTGC("http://app/x y", url, cas_.Url().c_str(), 0), WEBLOGON_OK);
    // The log's last entry is the request just made; the space must arrive as %20 and the
    // service's colon and slashes escaped too.
    EXPECT_NE(cas_.Requests().back().find(R"("query": "service=http%3A%2F%2Fapp%2Fx%20y")"), std::string::npos);
}

TEST(WebLogonPanelRefusal, TransientRefusedOrSilentServiceGivesEmptyUrl) {
    ZULSysClearCookies();
    QZTest::CasFixture cas;
    ASSERT_TRUE(cas.Start(config(true)));
    WebLogonPanel panel;
    ASSERT_EQ(panel.LoginCas(cas.Url().c_str(), "alice", "secret", nullptr), WEBLOGON_OK);
    ZULUnicodeString url;
    // The login succeeded, so the refusal comes from the fixture's refuse_transient setting and
    // not from a missing cookie.
    EXPECT_EQ(panel.GetTransientCASTGC("", url, cas.Url().c_str(), 0), WEBLOGON_E_REFUSED);
    EXPECT_TRUE(url.IsEmpty());

    QZTest::CasFixture silent;
    ASSERT_TRUE(silent.Start(R"({"hang": ["*"]})"));
    // The setting stays with the panel, so it bounds both calls to the silent service below.
    panel.SetTimeout(300);
    EXPECT_EQ(panel.GetTransientCASTGC("", url, silent.Url().c_str(), 0), WEBLOGON_E_TRANSPORT);
    EXPECT_TRUE(url.IsEmpty());
    EXPECT_EQ(panel.LoginCas(silent.Url().c_str(), "alice", "secret", nullptr), WEBLOGON_E_TRANSPORT);
}

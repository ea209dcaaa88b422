// The authentication node's work: registry look-ups with their cache, ticket
// validations, the deadline of a hung request and the watchdog, against the
// loopback identity-service and registry fixture.
#include "runtime/auth/QZAuthenticationService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLogProvider.h"
#include "foundation/platform/QZClock.h"
#include "foundation/tests/QZRecordingLogContext.h"
#include "runtime/auth/QZHttpClient.h"
#include "runtime/auth/QZLRUStringCache.h"
#include "runtime/tests/CasRequestLog.h"
#include "runtime/channels/QZClient.h"
#include "runtime/transport/QZIPC.h"
#include "runtime/transport/QZLocalIPC.h"
#include "tests/fixtures/QZCasFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using QZ::AuthenticationService;
using QZ::LRUStringCache;
using QZTest::LogField;

namespace {

// The cache takes its time to live in minutes but reads its clock in microseconds; this converts
// between the two.
constexpr std::int64_t kMinuteUs = 60LL * 1000 * 1000;

TEST(LRUStringCache, EvictsTheLeastRecentlyUsedAndRefreshesOnReadAndReAdd) {
    // Room for three entries. The clock below stands still, so the time to live of 1440 minutes
    // plays no part and entries leave by eviction alone.
    LRUStringCache cache(3, 1440);
    std::int64_t now = 1000 * kMinuteUs;
    cache.SetClock([&] { return now; });
    cache.Add({"t", "a"}, "A");
    cache.Add({"t", "b"}, "B");
    cache.Add({"t", "c"}, "C");
    std::string value;
    ASSERT_TRUE(cache.Get({"t", "a"}, value));  // a becomes the most recent: b is now the oldest
    EXPECT_EQ(value, "A");
    cache.Add({"t", "d"}, "D");
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_FALSE(cache.Get({"t", "b"}, value));
    // This read counts as a use as well. From the oldest on, the order is now c, d, a; the re-add
    // of c makes it d, a, c, which is why d goes next.
    EXPECT_TRUE(cache.Get({"t", "a"}, value));

    cache.Add({"t", "c"}, "C2");  // a re-add replaces the value and makes c the most recent
    ASSERT_TRUE(cache.Get({"t", "c"}, value));
    EXPECT_EQ(value, "C2");
    cache.Add({"t", "e"}, "E");  // evicts d, the least recently used now
    EXPECT_FALSE(cache.Get({"t", "d"}, value));
    for (const char* k : {"a", "c", "e"}) EXPECT_TRUE(cache.Get({"t", k}, value)) << k;

    // Keys are pairs: the same texts split differently are other keys.
    cache.Add({"ta", ""}, "X");
    // If the two texts were simply joined, "ta" with "" would be the same key as "t" with "a" and
    // this would find "X". As the keys differ, the add evicted a, the oldest of the three, and the
    // look-up misses. The condition accepts a miss and fails just on that wrong hit.
    EXPECT_FALSE(cache.Get({"t", "a"}, value) && value == "X");
}

TEST(LRUStringCache, EntriesLiveForTheirTimeToLiveFromTheirLastAdd) {
    // Far more room than the test needs, so an entry can disappear only through its age of two
    // minutes.
    LRUStringCache cache(10, 2);
    std::int64_t now = 5000 * kMinuteUs;
    cache.SetClock([&] { return now; });
    cache.Add({"t", "s"}, "url");
    std::string value;
    // That is 119,999,999 microseconds, one short of two minutes. Age counts in whole minutes, so
    // it is still 1.
    now += 2 * kMinuteUs - 1;  // 1 whole minute elapsed
    EXPECT_TRUE(cache.Get({"t", "s"}, value));
    cache.Add({"t", "s"}, "url2");  // a re-add starts the time to live again
    // Almost four minutes after the first add: the hit proves that the age is counted from the
    // second one.
    now += 2 * kMinuteUs - 1;
    ASSERT_TRUE(cache.Get({"t", "s"}, value));
    EXPECT_EQ(value, "url2");
    // The read one microsecond earlier did not renew the entry; otherwise it would be far from
    // stale now.
    now += 1;  // 2 whole minutes: stale, and removed
    EXPECT_FALSE(cache.Get({"t", "s"}, value));
    EXPECT_EQ(cache.Size(), 0u);
}

// A transport that claims an address and may hold a real socket.
class ClaimingIPC : public QZ::IPC {
public:
    ClaimingIPC(std::string ip, int fd) : ip_(std::move(ip)), fd_(fd) {}
    // The object owns the descriptor it was given and closes it; a negative one means that there
    // is no socket.
    ~ClaimingIPC() override {
        if (fd_ >= 0) close(fd_);
    }
    bool Send(QZ::Output&) override { return true; }
    std::string GetIP() const override { return ip_; }
    int GetSocketHandle() const override { return fd_; }

private:
    std::string ip_;
    int fd_;
};

TEST(AuthenticationLocalPeers, OnlyPeersOfThisMachineByTheirActualAddress) {
    const struct {
        int family;
        const char* text;
        bool loopback;
    } addresses[] = {
        {AF_INET, "127.0.0.1", true},    {AF_INET, "127.8.9.10", true},       {AF_INET, "10.0.0.1", false},
        {AF_INET, "128.0.0.1", false},   {AF_INET6, "::1", true},             {AF_INET6, "::ffff:127.0.0.1", true},
        {AF_INET6, "::ffff:10.0.0.1", false}, {AF_INET6, "2001:db8::1", false}, {AF_INET6, "::", false},
    };
    for (const auto& a : addresses) {
        sockaddr_storage storage{};
        storage.ss_family = static_cast<sa_family_t>(a.family);
        // The address bytes lie at different offsets for the two families, so inet_pton must be
        // given the member that belongs to the family.
        void* where = a.family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&storage)->sin_addr)
                                          : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr);
        ASSERT_EQ(inet_pton(a.family, a.text, where), 1) << a.text;
        EXPECT_EQ(QZ::isLoopbackAddress(reinterpret_cast<sockaddr*>(&storage)), a.loopback) << a.text;
    }

    // A real loopback connection is local whatever address the transport claims.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and bind picks a free one. getsockname then writes the
    // chosen port back into the structure for connect to use.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
    const int outgoing = socket(AF_INET, SOCK_STREAM, 0);
    // Completes before accept is called, because the kernel queues the connection for the
    // listener; one thread can therefore play both ends.
    ASSERT_EQ(connect(outgoing, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    close(listener);
    EXPECT_TRUE(QZ::isLocalPeer(QZ::Client(7, new ClaimingIPC("203.0.113.9", accepted))));
    // Kept open until here so that the accepted end still has its peer during the check.
    close(outgoing);

    // A claimed loopback address without a socket is not trusted; a relay is not local.
    EXPECT_FALSE(QZ::isLocalPeer(QZ::Client(8, new ClaimingIPC("127.0.0.1", -1))));
    EXPECT_FALSE(QZ::isLocalPeer(QZ::Client(9, new QZ::DistantIPC(QZ::Client()))));
    EXPECT_TRUE(QZ::isLocalPeer(QZ::Client(10, new QZ::LocalIPC())));
    EXPECT_FALSE(QZ::isLocalPeer(QZ::Client()));
}

TEST(AuthenticationDeadline, AThirdMoreThanTheTimeOutAndNeverWithinIt) {
    // Deadlines are whole seconds. Starting at 100.0, 60000 ms become 80 s, hence 180; starting at
    // 100.9, 6000 ms become 8 s and the fraction of the start is dropped, hence 108. For short
    // time-outs a third is too little: 1500 ms from 100.5 would give 102, the very moment the
    // time-out ends, so 103 is expected. Even a time-out of 0 leaves two seconds.
    const struct {
        double now;
        int timeoutMs;
        int deadline;
    } cases[] = {
        {100.0, 60000, 180},  // the default time-out: 80 s
        {100.9, 6000, 108},
        {100.5, 1500, 103},   // a request that starts late in its second cannot be caught early
        {100.999, 500, 102},
        {100.0, 0, 102},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AuthenticationService::DeadlineFor(c.now, c.timeoutMs), c.deadline) << c.timeoutMs;
    }
}

// One fixture for the suite; each test reads only the requests it caused.
class AuthenticationServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Allocated by hand because a static member outlives the tests; TearDownTestSuite deletes
        // it and so ends the fixture at a known point.
        fixture_ = new QZTest::CasFixture();
        // The data the tests rely on: a ticket valid for one exact service URL, a tenant and a
        // service whose names need encoding, and a path that is left without an answer.
        ASSERT_TRUE(fixture_->Start(R"({
          "users": {"alice": {"password": "pw", "uuid": "U-1", "userId": "17"}},
          "tickets": {"ST-1-abc": {"user": "alice", "service": "http://app.example:8/x?y=1&z"}},
          "registry": {"tollbay_url": "https://cas.example/cas",
                       "tenants": {"T1": {"svc": "https://svc.example/t1"},
                                   "a&b": {"s/1": "https://svc.example/odd"}}},
          "hang": ["/hang/proxyValidate"]
        })"));
    }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }
    // Remembers how many requests earlier tests have caused. requests() skips that many, so its
    // indexes start at 0 in each test although the fixture is shared.
    void SetUp() override { seen_ = fixture_->Requests().size(); }

    std::vector<std::string> requests() const {
        auto all = fixture_->Requests();
        return std::vector<std::string>(all.begin() + static_cast<long>(seen_), all.end());
    }
    std::string root() const { return fixture_->Url(); }

    static JSON::JIStream parse(const std::string& text) {
        JSON::JIStream r;
        EXPECT_TRUE(r.Parse(QZ::StringView(text), false)) << text;
        return r;
    }

    std::vector<std::string> published_;
    // Declared after published_, so it is destroyed first and its callback cannot meet a vector
    // that is already gone.
    AuthenticationService service_{[this](const std::string& e) { published_.push_back(e); }};
    static QZTest::CasFixture* fixture_;
    std::size_t seen_ = 0;
};

QZTest::CasFixture* AuthenticationServiceTest::fixture_ = nullptr;

// Builds a look-up with a nested createNode object that has to come back unchanged. Without
// withClient the two client keys are missing, and the answer must then lack them as well.
std::string registryRequest(const std::string& registry, const std::string& tenant, const std::string& service,
                            bool withClient = true) {
    JSON::JOStream r;
    r.Add("registry", QZ::StringView(registry));
    r.Add("tenant", QZ::StringView(tenant));
    r.Add("service", QZ::StringView(service));
    r.Add("pool", "p1");
    r.Add("timeoutInMilliseconds", 5000);
    JSON::JOStream createNode;
    createNode.Add("_", "setPool");
    createNode.Add("replyId", 3);
    r.Add("createNode", createNode);
    if (withClient) {
        r.Add("hypervisorId", 0xFFFFFF);
        r.Add("id", 7);
    }
    return r.ToString();
}

TEST_F(AuthenticationServiceTest, RegistryLookUpsAskOnceAndAnswerFromTheCache) {
    // Registry root below a path (the registry's own base, here unknown to the fixture) is used as given.
    const std::string first = service_.Handle(registryRequest(root(), "T1", "svc"));
    // Leaves out the client keys on purpose. The answer comes from the cache yet has no id, so
    // what is cached is the URL and not the whole earlier answer.
    const std::string second = service_.Handle(registryRequest(root(), "T1", "svc", false));
    // The number 16777215 is the 0xFFFFFF of the request in decimal. The keys are in alphabetical
    // order, not in the order they were added.
    EXPECT_EQ(first,
              R"({"createNode":{"_":"setPool","replyId":3},"hypervisorId":16777215,"id":7,"pool":"p1",)"
              R"("serviceURL":"https://svc.example/t1"})");
    EXPECT_EQ(second, R"({"createNode":{"_":"setPool","replyId":3},"pool":"p1","serviceURL":"https://svc.example/t1"})");
    auto seen = requests();
    // One request for two look-ups: the second did not reach the registry.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(LogField(seen[0], "path"), "/api/v1/platform/service/instance");
    EXPECT_EQ(LogField(seen[0], "query"), "platformId=T1&serviceId=svc");

    // Tenant and service are percent-encoded in the query.
    const auto odd = parse(service_.Handle(registryRequest(root(), "a&b", "s/1")));
    // The fixture finds this entry only if it decodes the query back to "a&b" and "s/1"; a bare &
    // would have ended the tenant's value early.
    EXPECT_EQ(odd.ReadStringView("serviceURL").ToString(), "https://svc.example/odd");
    seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(LogField(seen[1], "query"), "platformId=a%26b&serviceId=s%2F1");

    // The identity service of the empty tenant: asked every time, never read from the cache.
    for (int i = 0; i < 2; ++i) {
        const auto tollbay = parse(service_.Handle(registryRequest(root(), "", "q9tollbay")));
        EXPECT_EQ(tollbay.ReadStringView("serviceURL").ToString(), "https://cas.example/cas");
    }
    seen = requests();
    // Two requests came before the loop and both of its rounds added one, although they asked for
    // the same thing.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(LogField(seen[3], "path"), "/api/v1/platform/instance");
    EXPECT_EQ(LogField(seen[3], "query"), "id=q9tollbaynta");
    EXPECT_TRUE(published_.empty());
}

TEST_F(AuthenticationServiceTest, RegistryFailuresAnswerAnEmptyURLAndArePublished) {
    QZ::testing::RecordingScope recording;
    // Turned on for the two failing look-ups and off again right after them, so that the events
    // taken below are theirs.
    QZ::SetLogProvider(QZ::LogProvider::EventLibrary);
    // Unknown tenant: the registry's 404 body is not the expected array.
    auto answer = parse(service_.Handle(registryRequest(root(), "T9", "svc")));
    // The key is there even though its value is empty, so whoever waits for the answer can tell a
    // failed look-up from a malformed reply.
    EXPECT_TRUE(answer.Exist("serviceURL"));
    EXPECT_EQ(answer.ReadStringView("serviceURL").ToString(), "");
    // Nothing listens: no body.
    answer = parse(service_.Handle(registryRequest("http://127.0.0.1:1", "T1", "other")));
    EXPECT_EQ(answer.ReadStringView("serviceURL").ToString(), "");
    EXPECT_EQ(answer.ReadStringView("pool").ToString(), "p1");
    QZ::SetLogProvider(QZ::LogProvider::Off);

    ASSERT_EQ(published_.size(), 2u);
    EXPECT_EQ(published_[0], R"(unexpected answer received from R9Evodazev: {"error": "unknown service"})");
    // Only the beginning and the end of the text are compared, because what the HTTP client adds
    // in between is not fixed here.
    EXPECT_EQ(published_[1].rfind("no response has been received from R9Evodazev (internal return code from "
                                  "ZULHTTPClient: ",
                                  0),
              0u);
    EXPECT_EQ(published_[1].back(), ')');
    EXPECT_NE(published_[1].find(": 7)"), std::string::npos);  // could not connect

    const auto events = recording.table->Take();
    std::vector<int> slots;
    for (const auto& e : events) slots.push_back(e.slot);
    // Each look-up leaves a pair of events that begins with 19. The second one follows the kind of
    // failure: 21 for the unexpected answer, 22 for the missing one.
    EXPECT_EQ(slots, (std::vector<int>{19, 21, 19, 22}));
    // A failed look-up is not cached: the next one asks again.
    seen_ = fixture_->Requests().size();
    service_.Handle(registryRequest(root(), "T9", "svc"));
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(AuthenticationServiceTest, ARegistryAnswerWithTwoPlatformsIsUnexpected) {
    // A fixture of its own, because this response replaces the regular answers of the path and
    // would disturb the other tests.
    QZTest::CasFixture raw;
    // The response is given as raw text, so its Content-Length must match the body: the array is
    // 45 characters long. The first platform does carry the URL "u1", yet with a second element in
    // the array it is not taken.
    ASSERT_TRUE(raw.Start(R"({"raw": {"/api/v1/platform/service/instance":
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 45\r\n\r\n[{\"services\":[{\"url\":\"u1\"}]},{\"services\":[]}]"}})"));
    const auto answer = parse(service_.Handle(registryRequest(raw.Url(), "T1", "svc")));
    EXPECT_EQ(answer.ReadStringView("serviceURL").ToString(), "");
    ASSERT_EQ(published_.size(), 1u);
    EXPECT_EQ(published_[0],
              R"(unexpected answer received from R9Evodazev: [{"services":[{"url":"u1"}]},{"services":[]}])");
}

// The numbers 3 and 12 have no meaning beyond coming back in the answer, by which the sender can
// match it to its request.
std::string validationRequest(const std::string& tollbay, const std::string& service, const std::string& ticket,
                              int timeoutMs = 5000) {
    JSON::JOStream r;
    r.Add("tollbayURL", QZ::StringView(tollbay));
    r.Add("serviceURL", QZ::StringView(service));
    r.Add("serviceTicket", QZ::StringView(ticket));
    r.Add("timeoutInMilliseconds", timeoutMs);
    r.Add("hypervisorId", 3);
    r.Add("id", 12);
    return r.ToString();
}

TEST_F(AuthenticationServiceTest, ValidationsSendTicketAndServiceEncodedAndReturnTheAnswer) {
    const std::string service = "http://app.example:8/x?y=1&z";
    auto answer = parse(service_.Handle(validationRequest(root(), service, "ST-1-abc")));
    EXPECT_EQ(answer.ReadInt32("hypervisorId"), 3);
    EXPECT_EQ(answer.ReadInt32("id"), 12);
    EXPECT_EQ(answer.ReadInt32("internalReturnCode"), 0);
    // The URL comes back as it was sent, without the /proxyValidate that was added for the
    // request.
    EXPECT_EQ(answer.ReadStringView("tollbayURL").ToString(), root());
    EXPECT_EQ(answer.ReadStringView("serviceURL").ToString(), service);
    EXPECT_EQ(answer.ReadStringView("serviceTicket").ToString(), "ST-1-abc");
    EXPECT_NE(answer.ReadStringView("xml").ToString().find("<cas:user>alice</cas:user>"), std::string::npos);

    // A ticket that tries to add a parameter stays one value.
    answer = parse(service_.Handle(validationRequest(root(), service, "ST-1-abc&service=" + service)));
    EXPECT_NE(answer.ReadStringView("xml").ToString().find("authenticationFailure"), std::string::npos);

    const auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(LogField(seen[0], "path"), "/proxyValidate");
    // The service URL contains & and = itself, so it must be encoded to remain a single value; the
    // hyphens of the ticket stay as they are.
    EXPECT_EQ(LogField(seen[0], "query"), "ticket=ST-1-abc&service=http%3A%2F%2Fapp.example%3A8%2Fx%3Fy%3D1%26z");
    EXPECT_EQ(LogField(seen[1], "query"),
              "ticket=ST-1-abc%26service%3Dhttp%3A%2F%2Fapp.example%3A8%2Fx%3Fy%3D1%26z"
              "&service=http%3A%2F%2Fapp.example%3A8%2Fx%3Fy%3D1%26z");
}

TEST_F(AuthenticationServiceTest, EveryRequestIsAnsweredEvenWithoutAnyService) {
    // Neither registry nor validation keys: a validation of empty texts, which fails in the HTTP client.
    auto answer = parse(service_.Handle(R"({"x":1})"));
    EXPECT_EQ(answer.ReadStringView("xml").ToString(), "");
    EXPECT_NE(answer.ReadInt32("internalReturnCode"), 0);
    // The request had no id, so none is made up for the answer.
    EXPECT_FALSE(answer.Exist("id"));
    // Not JSON at all: answered the same way.
    answer = parse(service_.Handle("not json"));
    EXPECT_NE(answer.ReadInt32("internalReturnCode"), 0);
    // A silent identity service: the answer comes when the request's time-out has passed, the deadline cleared.
    answer = parse(service_.Handle(validationRequest(root() + "/hang", "s", "ST-2", 300)));
    EXPECT_EQ(answer.ReadStringView("xml").ToString(), "");
    EXPECT_EQ(answer.ReadInt32("internalReturnCode"), 28);  // time-out
    // Zero stands for no request in progress. Were the deadline left in place, the watchdog would
    // later take the finished request for a hung one.
    EXPECT_EQ(service_.Deadline(), 0);
    EXPECT_FALSE(service_.CheckDeadlock());
}

TEST_F(AuthenticationServiceTest, WatchdogEndsAProcessWhoseRequestRunsPastItsDeadline) {
    // This style runs the test program anew for the child instead of going on from a fork, which
    // matters because a forked child would lack the other threads of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string url = root();
    // The child waits for a deadline other than 0 before it moves the clock; otherwise the request
    // could start at the advanced time and not be late. A time-out of 60 s gives 80 s, and 100 s
    // pass. The stop function stays false, so the watch can end only with exit code 99, and join
    // is not reached. The callback prints to stderr because that is where the expected text is
    // looked for.
    EXPECT_EXIT(
        {
            AuthenticationService service(
                [](const std::string& e) { fprintf(stderr, "published: %s\n", e.c_str()); });
            std::thread request([&] { service.Handle(validationRequest(url + "/hang", "s", "ST-3", 60000)); });
            while (service.Deadline() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            QZ::MockTime::FastForward(100);  // the request now runs 100 s, past its 80 s
            service.WatchDeadlock([] { return false; });
            request.join();
        },
        ::testing::ExitedWithCode(99), "published: an HTTP request of the authentication node has not ended by its deadline");

    // While no request runs, the watchdog only waits for the stop.
    AuthenticationService idle(nullptr);
    QZ::MockTime mock;
    // Without a request the deadline is 0, and the clock, now far beyond it, must not be taken for
    // an overrun.
    QZ::MockTime::FastForward(1e6);
    std::atomic<int> polls{0};
    // The first poll compares 1 > 1 and goes on, the second 2 > 1 and stops. The count of 2 shows
    // that the watch really went round once and then obeyed the stop.
    idle.WatchDeadlock([&] { return ++polls > 1; });
    EXPECT_EQ(polls.load(), 2);
}

}  // namespace

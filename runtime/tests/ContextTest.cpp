// The process context: where the hypervisor is, the error line, the service
// ticket callback, ticket validation requests, the environment of launched
// children and the registry of running nodes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZCpu.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/auth/QZAuthenticationProtocol.h"
#include "runtime/context/QZContext.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZGranting.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/tests/NodeTestSupport.h"

using namespace QZ;

namespace {

// Sets (or unsets, for null) QZ_HYPERVISOR_PORT for one scope.
class HypervisorVariable {
public:
    // The old value is copied into saved_ before the variable changes, because the pointer from
    // getenv need not survive a later setenv or unsetenv. had_ tells "was unset" from "was set to
    // an empty string", which the destructor has to restore differently.
    explicit HypervisorVariable(const char* value) {
        if (const char* old = std::getenv("QZ_HYPERVISOR_PORT")) saved_ = old, had_ = true;
        if (value)
            ::setenv("QZ_HYPERVISOR_PORT", value, 1);
        else
            ::unsetenv("QZ_HYPERVISOR_PORT");
    }
    // Also runs when an ASSERT leaves the test early, so the next test in the process finds the
    // environment as it was.
    ~HypervisorVariable() {
        if (had_)
            ::setenv("QZ_HYPERVISOR_PORT", saved_.c_str(), 1);
        else
            ::unsetenv("QZ_HYPERVISOR_PORT");
    }

private:
    std::string saved_;
    bool had_ = false;
};

// Collects published errors, with the header and message of one error at the same index. The sink
// captures this, so the object must stay alive and in place for as long as a context can still
// publish to it.
struct Lines {
    std::vector<std::string> headers, messages;
    ContextImpl::ErrorSink Sink() {
        return [this](const StringView& h, const StringView& m) {
            headers.push_back(h.ToString());
            messages.push_back(m.ToString());
        };
    }
};

}  // namespace

TEST(Context, HypervisorAddressFromTheEnvironment) {
    struct Case {
        const char* value;  // null: unset
        const char* url;
        int port;
        bool refused;  // published as unusable
    } cases[] = {
        {nullptr, "127.0.0.1:-1", -1, false},
        {"", "127.0.0.1:-1", -1, false},
        {"4000", "127.0.0.1:4000", 4000, false},
        {"http://hv.example:8080", "http://hv.example:8080", 8080, false},
        {"https://hv.example", "https://hv.example", 443, false},
        {"https://", "https://", 443, false},
        // Neither a port nor an http(s) URL: no hypervisor, never port 0.
        {"abc", "127.0.0.1:-1", -1, true},
        {"http:/", "127.0.0.1:-1", -1, true},
        {"HTTP://hv:80", "127.0.0.1:-1", -1, true},
        {"0", "127.0.0.1:-1", -1, true},
        {"70000", "127.0.0.1:-1", -1, true},
        {"4000; rm -rf /", "127.0.0.1:-1", -1, true},
    };
    for (const auto& c : cases) {
        // Has to exist before the calls below, which read the environment. It is destroyed at the
        // end of each round, so no row sees the value of the row before.
        HypervisorVariable v(c.value);
        std::string error;
        EXPECT_EQ(ContextImpl::UrlFromEnvironment(&error), c.url) << (c.value ? c.value : "(unset)");
        // Unset, empty and refused values all give the same address; only the error text tells a
        // refused value from the other two.
        EXPECT_EQ(!error.empty(), c.refused) << (c.value ? c.value : "(unset)");
        // Starts at 0, a value no row expects, so the check for -1 proves that the port is written
        // even when HasHypervisor returns false.
        int port = 0;
        EXPECT_EQ(Context::HasHypervisor(port), c.port != -1);
        EXPECT_EQ(port, c.port);
        Context context;
        EXPECT_EQ(getImpl(context)->GetHypervisorUrl(), c.url);
        EXPECT_EQ(getImpl(context)->GetHypervisorPort(), c.port);
    }
}

// The variable is read while no sink is registered, so the context has to keep the complaint and
// hand it over inside the first RegisterErrors call. Nothing is published here in between.
TEST(Context, AnUnusableHypervisorVariableReachesTheFirstSink) {
    HypervisorVariable v("abc");
    Context context;
    std::vector<std::string> lines;
    context.RegisterErrors([&lines](const ZULUnicodeString& line) { lines.push_back(toStd(line)); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] ERROR: QZ_HYPERVISOR_PORT holds \"abc\", which is neither a port"), std::string::npos);
    // Once only.
    context.RegisterErrors([&lines](const ZULUnicodeString& line) { lines.push_back(toStd(line)); });
    EXPECT_EQ(lines.size(), 1u);
}

// The variable names port 4000 throughout, so each explicit address has to win over it. Only the
// default-constructed Context below falls back on it.
TEST(Context, ConstructorsBuildTheirAddress) {
    HypervisorVariable v("4000");
    EXPECT_EQ(getImpl(Context(4100))->GetHypervisorUrl(), "127.0.0.1:4100");
    EXPECT_TRUE(getImpl(Context(4100))->UseSocket());
    // A secured address gets the https scheme and keeps its port even when that is 443; an
    // unsecured one is written as plain host:port.
    EXPECT_EQ(getImpl(Context("hv.example", 443, SecuredTLS))->GetHypervisorUrl(), "https://hv.example:443");
    EXPECT_EQ(getImpl(Context("hv.example", 80, NotSecured))->GetHypervisorUrl(), "hv.example:80");
    EXPECT_EQ(getImpl(Context("wss://a/b", false))->GetHypervisorUrl(), "wss://a/b");
    EXPECT_EQ(getImpl(Context("ws://a", true))->GetHypervisorUrl(), "ws://a");
    EXPECT_EQ(getImpl(Context("a:9", true))->GetHypervisorUrl(), "wss://a:9");
    EXPECT_EQ(getImpl(Context("a:9", false))->GetHypervisorUrl(), "ws://a:9");
    EXPECT_FALSE(getImpl(Context("a:9", false))->UseSocket());
    Context none{Context::noHypervisor{}};
    EXPECT_TRUE(none.NoHypervisor());
    EXPECT_FALSE(Context().NoHypervisor());
    // A copy shares the implementation instead of cloning it, so a sink or client set through one
    // copy also acts on the other.
    Context copy = none;
    EXPECT_EQ(getImpl(copy), getImpl(none));
    ContextImpl impl("127.0.0.1:5");
    impl.SetHypervisor("ignored", 6000, false);
    EXPECT_EQ(impl.GetHypervisorUrl(), "127.0.0.1:6000");
    impl.SetHypervisor("hv", 6001, true);
    EXPECT_EQ(impl.GetHypervisorUrl(), "https://hv:6001");
}

TEST(Context, ErrorLinesCarryDateSourceAndPid) {
    const std::string pid = std::to_string(::getpid());
    std::string h = ContextImpl::FormatErrorHeader(0, 0, "Runweave");
    // Only the length is compared here, and the next check starts at the seconds, so the test does
    // not depend on the time zone in which the date and hour are printed.
    EXPECT_EQ(h.size(), std::string("1970-01-01 00:00:00.0 [Runweave] [pid: ] ERROR: ").size() + pid.size());
    EXPECT_NE(h.find(":00.0 [Runweave] [pid: " + pid + "] ERROR: "), std::string::npos);
    h = ContextImpl::FormatErrorHeader(59, 999999, "Src");
    EXPECT_NE(h.find(":59.999999 [Src] [pid: "), std::string::npos);
    // Seconds are padded to two digits but the number after the dot is not padded at all, so 5 and
    // 5 print as ":05.5".
    h = ContextImpl::FormatErrorHeader(5, 5, "S");
    EXPECT_NE(h.find(":05.5 [S]"), std::string::npos);

    Context context{Context::noHypervisor{}};
    // Unlike the complaint about the environment variable, an ordinary error published without a
    // sink is not kept: the sink registered next receives only "first" and "second".
    getImpl(context)->PublishError("lost: no sink yet");
    Lines lines;
    getImpl(context)->RegisterErrors(lines.Sink());
    getImpl(context)->PublishError("first");
    getImpl(context)->PublishError("second", "Other");
    ASSERT_EQ(lines.messages, (std::vector<std::string>{"first", "second"}));
    EXPECT_NE(lines.headers[0].find(" [Runweave] [pid: " + pid + "] ERROR: "), std::string::npos);
    EXPECT_NE(lines.headers[1].find(" [Other] "), std::string::npos);
    std::vector<std::string> joined;
    // The public registration delivers header and message joined into one line, where the sink on
    // the implementation gets them apart.
    context.RegisterErrors([&joined](const ZULUnicodeString& line) { joined.push_back(toStd(line)); });
    getImpl(context)->PublishError("third");
    ASSERT_EQ(joined.size(), 1u);
    // "] ERROR: " has 9 characters and "third" has 5, hence the last 14.
    EXPECT_EQ(joined[0].substr(joined[0].size() - 14), "] ERROR: third");
    // An empty function switches reporting off. Publishing must then check for it, since calling
    // an empty std::function throws.
    context.RegisterErrors(std::function<void(const ZULUnicodeString&)>());
    getImpl(context)->PublishError("dropped");
    EXPECT_EQ(joined.size(), 1u);
}

// A callback passed with the call goes before the one given to the constructor, and with neither
// the call fails with E_FAIL. The callback's own return code is handed back unchanged, as the 7
// below shows.
TEST(Context, ServiceTicketCallbackAndTicketValidation) {
    Granting granting("user", "https://cas", "https://registry", 5, false);
    ZULUnicodeString url, ticket;
    Context plain{Context::noHypervisor{}};
    EXPECT_EQ(getImpl(plain)->CallGetServiceUrlAndTicket(granting, url, ticket, nullptr), E_FAIL);
    ContextImpl::ServiceTicketCallback own = [](const Granting&, ZULUnicodeString& u, ZULUnicodeString& t) {
        u = "svc";
        t = "ST-1";
        return 0;
    };
    Context web("ws://hv", false, own);
    EXPECT_EQ(getImpl(web)->CallGetServiceUrlAndTicket(granting, url, ticket, nullptr), 0);
    EXPECT_EQ(toStd(ticket), "ST-1");
    auto given = [](const Granting&, ZULUnicodeString&, ZULUnicodeString&) { return 7; };
    EXPECT_EQ(getImpl(web)->CallGetServiceUrlAndTicket(granting, url, ticket, given), 7);

    // The ticket and the service travel percent-encoded: no character of
    // theirs can add a query parameter.
    std::vector<std::string> requested;
    ContextImpl& impl = *getImpl(plain);
    // Stands in for the network: it records address and time limit, then reports transport success
    // with an answer that cannot be read as a CAS reply. ProxyValidate therefore returns null even
    // when the request itself went through.
    impl.SetHttpClient([&requested](const std::string& u, std::string& answer, std::int32_t timeoutMs) {
        requested.push_back(u + " " + std::to_string(timeoutMs));
        answer = "not a CAS answer";
        return 0;
    });
    // A marker value: an empty ticket is refused before any request is made, so transport must
    // still be -5 afterwards.
    int transport = -5;
    EXPECT_EQ(impl.ProxyValidate("https://cas", "svc", "", "peer", transport, 2.5, nullptr), nullptr);
    EXPECT_EQ(transport, -5);
    EXPECT_TRUE(requested.empty());
    EXPECT_EQ(impl.ProxyValidate("https://cas", "http://s/?a=1&b", "ST-1&renew=true", "peer", transport, 2.5,
                                 nullptr),
              nullptr);
    // Zero with a null result means that the exchange worked but the answer did not validate.
    // Callers need both values to tell this from a failed connection.
    EXPECT_EQ(transport, 0);
    ASSERT_EQ(requested.size(), 1u);
    // The "&" and "=" inside the ticket arrive as %26 and %3D, so "renew=true" stays part of the
    // ticket. The trailing 2500 is the 2.5 seconds in milliseconds.
    EXPECT_EQ(requested[0],
              "https://cas/proxyValidate?ticket=ST-1%26renew%3Dtrue&service=http%3A%2F%2Fs%2F%3Fa%3D1%26b 2500");
    // Detaches the lambda, which refers to the local vector; that vector is declared after the
    // context and so is destroyed before it. The unchanged count below proves that the lambda is
    // no longer called.
    impl.SetHttpClient(nullptr);
    EXPECT_EQ(impl.ProxyValidate("https://cas", "svc", "ST-2", "peer", transport, 1, nullptr), nullptr);
    EXPECT_EQ(requested.size(), 1u);
}

// A validation time-out of 0 or below means the default, never "no limit";
// huge ones stop at the largest the millisecond count can hold.  The same on
// the registry path, whose request carries the limit to the authentication
// node.
TEST(Context, ValidationTimeOutsAreBounded) {
    Context context{Context::noHypervisor{}};
    ContextImpl& impl = *getImpl(context);
    std::vector<std::int32_t> given;
    impl.SetHttpClient([&given](const std::string&, std::string& answer, std::int32_t timeoutMs) {
        given.push_back(timeoutMs);
        answer.clear();
        return 0;
    });
    // NaN needs its own row because it compares false with everything, so a plain "zero or below"
    // test would miss it. 1e12 seconds would be 1e15 milliseconds, far beyond the 2147483647 that
    // fits an int32.
    const struct {
        double seconds;
        std::int32_t ms;
    } cases[] = {
        {2.5, 2500},
        {0, 60000},
        {-1, 60000},
        {std::numeric_limits<double>::quiet_NaN(), 60000},
        {1e12, std::numeric_limits<std::int32_t>::max()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        int transport = -1;
        // Emptied for each row, so that comparing with a one-element vector also proves that
        // exactly one request was sent.
        given.clear();
        EXPECT_EQ(impl.ProxyValidate("https://cas", "svc", "ST-1", "peer", transport, c.seconds, nullptr), nullptr);
        EXPECT_EQ(given, std::vector<std::int32_t>{c.ms});
        JSON::JIStream request;
        // The registry request is built and parsed back without being sent, so that its limit can
        // be compared with the one the HTTP client received for the same seconds.
        ASSERT_TRUE(request.Parse(StringView(AuthenticationProtocol::RegistryRequest("https://reg", "T", "s", "p",
                                                                                      c.seconds, JSON::JIStream(),
                                                                                      nullptr)
                                                   .ToString()),
                                  true));
        EXPECT_EQ(request.ReadInteger("timeoutInMilliseconds"), c.ms);
    }
    // The lambda refers to the vector above, which is destroyed before the context.
    impl.SetHttpClient(nullptr);
}

// A local address is passed on as its bare port and any other as the full URL, both forms that
// UrlFromEnvironment accepts. A value already in the caller's environment wins, as 999 does over
// 4321.
TEST(Context, LaunchedChildrenLearnTheHypervisorUnlessTold) {
    char dir[] = "/tmp/qzctxXXXXXX";
    // mkdtemp replaces the X characters in place, which is why dir is a writable array and not a
    // pointer to a literal.
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out.txt";
    struct Case {
        const char* url;
        const char* given;  // null: not in the caller's environment
        const char* seen;
    } cases[] = {{"127.0.0.1:4321", nullptr, "4321"},
                 {"https://hv.example:8443", nullptr, "https://hv.example:8443"},
                 {"127.0.0.1:4321", "999", "999"}};
    for (const auto& c : cases) {
        ContextImpl context(c.url);
        std::map<std::string, std::string> environment;
        if (c.given) environment["QZ_HYPERVISOR_PORT"] = c.given;
        ::unlink(out.c_str());
        // The single quotes leave the variable to the child's shell, so the file shows what the
        // child really received. kWaitFlag matters: without it the file could be read before the
        // shell has written it.
        LaunchResult r = context.Launch("/bin/sh -c 'echo $QZ_HYPERVISOR_PORT'", out, environment,
                                        ExecuteOptions::kWaitFlag, ExecutePriority::normal, nullptr, nullptr, nullptr,
                                        TraceContext::none);
        EXPECT_EQ(r.GetStatus(), 0) << r.GetError();
        std::ifstream in(out);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, c.seen) << c.url;
    }
    ::unlink(out.c_str());
    ::rmdir(dir);
}

TEST(Context, RamAndLoadHooks) {
    ContextImpl context("127.0.0.1:-1");
    EXPECT_TRUE(context.AllowLocalConnection());
    EXPECT_FALSE(context.ForceSocketConnection());
    std::uint32_t freeMB = 0, totalMB = 0;
    // Without options the figures come from the machine. The total stays in totalMB, and the
    // percentage check below is computed from it.
    context.GetRam(freeMB, totalMB);
    EXPECT_GT(totalMB, 0u);
    auto* options = new ContextOptions();
    options->getMemoryUsage = [] { return 25.0; };
    options->getLoad = [] { return 0.75; };
    options->allowLocalConnection = false;
    context.SetOptions(options);
    context.GetRam(freeMB, totalMB);
    // The hook reports the share in use, so 25 percent leaves 75 percent free: 12000 of 16000 MB,
    // for example. The cast cuts off any fraction.
    EXPECT_EQ(freeMB, static_cast<std::uint32_t>(75.0 * totalMB / 100.0));
    Cpu cpu;
    EXPECT_EQ(context.GetLoad(cpu), 0.75);
    EXPECT_FALSE(context.AllowLocalConnection());
    auto* fixed = new ContextOptions();
    // This hook supplies both numbers itself, so the total changes too and not just the free part.
    fixed->getRam = [](std::uint32_t& f, std::uint32_t& t) {
        f = 3;
        t = 4;
    };
    context.SetOptions(fixed);
    context.GetRam(freeMB, totalMB);
    EXPECT_EQ(freeMB, 3u);
    EXPECT_EQ(totalMB, 4u);
}

// Owners are told apart by address alone; the values of the two ints play no part. Nodes come back
// in the order they were added, passing over those of other owners.
TEST(Context, RegistryWaitsAndDeletesByOwner) {
    Context context{Context::noHypervisor{}};
    ContextImpl& impl = *getImpl(context);
    int ownerA = 0, ownerB = 0;
    // Not started: Join only hands back the public node.
    auto* a1 = new NodeImpl("a1");
    auto* b1 = new NodeImpl("b1");
    auto* a2 = new NodeImpl("a2");
    impl.AddNode(a1, &ownerA);
    impl.AddNode(b1, &ownerB);
    impl.AddNode(a2, &ownerA);
    EXPECT_EQ(impl.GetNode(&ownerA), a1);
    EXPECT_EQ(impl.GetNode(&ownerA), a2);
    EXPECT_EQ(impl.GetNode(&ownerA), nullptr);  // each entry is taken once
    impl.WaitAll(&ownerA);                     // all taken: returns at once
    impl.DeleteNodes(&ownerA);                 // deletes the implementations without node object
    // Only b1 is left. a1 and a2 have been deleted and must not be used from here on.
    EXPECT_EQ(impl.GetNodesCount(), 1u);
    // Removing only unregisters the node and does not delete it. That is why b1 may be passed a
    // second time and why the test deletes it itself.
    impl.RemoveNode(b1);
    impl.RemoveNode(b1);  // absent: no error
    EXPECT_EQ(impl.GetNodesCount(), 0u);
    delete b1;
}

/*
 * Answers one JSON request with one JSON text, making at most one HTTP GET for it. Handle chooses
 * between a registry lookup, which tries the cache first, and a ticket validation, which goes to
 * the network each time. Both send through get(), which keeps the deadline non-zero just while the
 * HTTP client is at work. The watchdog loop shares that atomic value with the requesting thread,
 * so it can end the process even when that thread is stuck. The address functions stand apart and
 * decide whether a peer runs on this machine.
 */
#include "runtime/auth/QZAuthenticationService.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/platform/QZClock.h"
#include "runtime/auth/QZHttpClient.h"
#include "runtime/channels/QZClient.h"
#include "runtime/node/QZGranting.h"
#include "runtime/transport/QZIPC.h"
#include "runtime/transport/QZLocalIPC.h"
#include "runtime/transport/QZShm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace QZ {

namespace {

// A request without a usable time-out gets the HTTP client's default: a time-out
// of 0 would let the request wait forever.
int requestTimeoutMs(const JSON::JIStream& request) {
    const int timeout = request.ReadInteger("timeoutInMilliseconds");
    return timeout > 0 ? timeout : static_cast<int>(HttpClient::kDefaultTimeoutMs);
}

// Rounds down as DeadlineFor does, so a deadline and the present time compare in the same whole
// seconds.
int wholeSecondsNow() { return static_cast<int>(std::floor(getCurrentTime())); }

// The one service URL of a tenant's registry answer: an array of exactly one
// object whose "services" array holds exactly one object.
std::string tenantServiceUrl(const std::string& body) {
    const std::vector<JSON::JIStream> platforms = JSON::JIStream::ParseJSONArray(StringView(body));
    // Zero or several platforms are as unusable as a broken answer: the empty URL makes the caller
    // report an error and cache nothing.
    if (platforms.size() != 1) return {};
    const std::vector<JSON::JIStream> services = platforms[0].ReadObjects("services");
    if (services.size() != 1) return {};
    return services[0].ReadStringView("url").ToString();
}

// Reads the url two levels down, as in {"q9tollbaynta":{"Q9TOLLBAY":{"url":"..."}}}. Text that
// does not parse gives an empty URL.
std::string identityServiceUrl(const std::string& body) {
    JSON::JIStream answer;
    if (!answer.Parse(StringView(body), true)) return {};
    return answer.ReadObject(tollbayNTA).ReadObject(tollbayNTAAnswerKey).ReadStringView("url").ToString();
}

}  // namespace

bool isLoopbackAddress(const sockaddr* address) {
    if (address == nullptr) return false;
    switch (address->sa_family) {
    case AF_UNIX:
        return true;
    case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    default:
        return false;
    }
}

// Tries what needs no socket first, then asks the kernel for the peer address. Each failure on the
// way answers false, so a peer that cannot be identified counts as remote.
bool isLocalPeer(const Client& client) {
    ClientImpl* impl = getImpl(client);
    if (impl == nullptr) return false;
    if (impl->IsInternal()) return true;
    IPC* transport = impl->GetTransport();
    if (transport == nullptr) return false;
    if (dynamic_cast<LocalIPC*>(transport) != nullptr || dynamic_cast<Shm*>(transport) != nullptr) return true;
    const int fd = transport->GetSocketHandle();
    if (fd < 0) return false;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    return isLoopbackAddress(reinterpret_cast<const sockaddr*>(&peer));
}

AuthenticationService::AuthenticationService(Publisher publish)
    : publish_(std::move(publish)), cache_(kCacheCapacity, kCacheTtlMinutes) {}

int AuthenticationService::DeadlineFor(double nowSeconds, int timeoutMs) {
    // Integer divisions, in seconds. 3000 ms gives max(4, 5) = 5, and 60000 ms gives max(80, 62) =
    // 80; the one-third margin takes over above 6000 ms, where both terms are 8. A 60000 ms
    // request starting at 100.9 thus gets deadline 180.
    const int margin = std::max(timeoutMs / 750, timeoutMs / 1000 + 2);
    return static_cast<int>(std::floor(nowSeconds)) + margin;
}

bool AuthenticationService::CheckDeadlock() const {
    // Loaded once, so both tests below see the same value even if get() clears the deadline in
    // between. The comparison is strict: deadline 180 has passed only from second 181.
    const int deadline = deadline_.load();
    return deadline != 0 && deadline < wholeSecondsNow();
}

void AuthenticationService::WatchDeadlock(const std::function<bool()>& stopped) {
    while (!stopped()) {
        if (CheckDeadlock()) {
            if (publish_) {
                publish_("an HTTP request of the authentication node has not ended by its deadline; the process "
                         "ends with exit code " +
                         std::to_string(kDeadlockExitCode));
            }
            Log::Flush();
            // _Exit runs no destructors and no exit handlers, which might wait for the hung
            // thread. Nothing is flushed on the way out either, so the log has to be flushed
            // before it.
            std::_Exit(kDeadlockExitCode);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kWatchPeriodMs));
    }
}

int AuthenticationService::get(const std::string& url, int timeoutMs, std::string& body, bool& hasBody) {
    // Armed before the client exists and cleared after the inner block has destroyed it, so a hang
    // while connecting or closing is caught too. timeoutMs must be positive, since it is cast to
    // unsigned below; requestTimeoutMs ensures that.
    deadline_.store(DeadlineFor(getCurrentTime(), timeoutMs));
    char* raw = nullptr;
    std::size_t length = 0;
    int rc = 0;
    {
        HttpClient client;
        rc = client.Get(url.c_str(), &raw, &length, static_cast<std::uint32_t>(timeoutMs));
    }
    deadline_.store(0);
    // A null buffer means that no body came back, which callers must tell apart from an empty one,
    // and the string alone cannot show it.
    hasBody = raw != nullptr;
    body = raw ? std::string(raw, length) : std::string();
    // The buffer belongs to this method once Get has filled it in, and it is released after the
    // copy; deleting null does nothing.
    delete[] raw;
    return rc;
}

std::string AuthenticationService::Handle(const StringView& text) {
    JSON::JIStream request;
    request.Parse(text, true);
    JSON::JOStream answer;
    if (ClientId::Exist(request)) {
        answer.Add("hypervisorId", request.ReadInt32("hypervisorId"));
        answer.Add("id", request.ReadInt32("id"));
    }
    if (request.Exist("registry")) {
        OnRetrieveServiceURL(request, answer);
    } else {
        OnProxyValidate(request, answer);
    }
    return answer.ToString();
}

void AuthenticationService::OnRetrieveServiceURL(const JSON::JIStream& request, JSON::JOStream& answer) {
    const std::string tenant = request.ReadStringView("tenant").ToString();
    const std::string service = request.ReadStringView("service").ToString();
    std::string url;
    const bool cacheable = !tenant.empty() && !service.empty();
    // A cached value counts only when it is not empty. Without a tenant or a service the cache is
    // not consulted, so a lookup of the identity service itself asks the registry each time.
    if (!(cacheable && cache_.Get({tenant, service}, url) && !url.empty())) {
        url.clear();
        const std::string registry = request.ReadStringView("registry").ToString();
        std::string requestUrl;
        if (tenant.empty() && service == tollbayId) {
            requestUrl = registry + "/api/v1/platform/instance?id=" + tollbayNTA;
        } else {
            requestUrl = registry + "/api/v1/platform/service/instance?platformId=" + HttpClient::EncodeURI(tenant) +
                         "&serviceId=" + HttpClient::EncodeURI(service);
        }
        Log::AuthRequestUrlFromRegistry(tenant, service);
        std::string body;
        bool hasBody = false;
        const int rc = get(requestUrl, requestTimeoutMs(request), body, hasBody);
        if (hasBody) url = tenant.empty() ? identityServiceUrl(body) : tenantServiceUrl(body);
        // Only a usable URL enters the cache, so a failed lookup is tried again by the next
        // request instead of being remembered for the cache's lifetime.
        if (!url.empty()) {
            Log::AuthUrlRetrievedFromRegistry(tenant, service, url);
            cache_.Add({tenant, service}, url);
        } else if (hasBody) {
            Log::AuthErrorFromRegistry(tenant, service, rc, body);
            if (publish_) publish_("unexpected answer received from R9Evodazev: " + body);
        } else {
            Log::AuthNoResponseFromRegistry(tenant, service, rc);
            if (publish_) {
                publish_("no response has been received from R9Evodazev (internal return code from ZULHTTPClient: " +
                         std::to_string(rc) + ")");
            }
        }
    }
    // Reached on success and failure alike: an empty serviceURL is how the requester learns of a
    // failure. The pool and createNode come back unchanged.
    answer.Add("pool", request.ReadStringView("pool"));
    answer.Add("serviceURL", StringView(url));
    answer.Add("createNode", request.ReadObject("createNode"));
}

void AuthenticationService::OnProxyValidate(const JSON::JIStream& request, JSON::JOStream& answer) {
    const StringView tollbayURL = request.ReadStringView("tollbayURL");
    const StringView serviceURL = request.ReadStringView("serviceURL");
    const StringView serviceTicket = request.ReadStringView("serviceTicket");
    const std::string url = tollbayURL.ToString() + "/proxyValidate?ticket=" +
                            HttpClient::EncodeURI(serviceTicket.ToString()) +
                            "&service=" + HttpClient::EncodeURI(serviceURL.ToString());
    std::string body;
    bool hasBody = false;
    // Nothing is cached here, so each validation reaches the identity service.
    const int rc = get(url, requestTimeoutMs(request), body, hasBody);
    answer.Add("tollbayURL", tollbayURL);
    answer.Add("serviceURL", serviceURL);
    answer.Add("serviceTicket", serviceTicket);
    // Empty both when no body came and when the body was empty; the return code goes along with
    // it, and the XML is left to the requester to interpret.
    answer.Add("xml", StringView(body));
    answer.Add("internalReturnCode", rc);
}

}  // namespace QZ

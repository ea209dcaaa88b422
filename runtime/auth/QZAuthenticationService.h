// The work of the authentication node: validates CAS service tickets against
// the identity service and asks the service registry for the URL of a service
// of a tenant, one JSON request and one JSON answer at a time, keeping the
// registry's answers in a cache and a deadline for the HTTP request under way
// that a watchdog can act on when a request hangs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/binary/QZStringView.h"
#include "runtime/auth/QZLRUStringCache.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

struct sockaddr;

namespace QZ {

class Client;

// True when a peer runs on this machine: an in-process or shared-memory
// connection, or a socket whose actual peer address is a loopback (or
// Unix-domain) address.  Addresses that a peer can claim for itself (such as a
// WebSocket's forwarded host) are not trusted.
bool isLocalPeer(const Client& client);
bool isLoopbackAddress(const sockaddr* address);

// Key of the identity service's own platform in the registry, and the key of
// its entry in the registry's answer.
inline constexpr const char* tollbayNTA = "q9tollbaynta";
inline constexpr const char* tollbayNTAAnswerKey = "Q9TOLLBAY";

class AuthenticationService {
public:
    static constexpr std::size_t kCacheCapacity = 10;
    static constexpr int kCacheTtlMinutes = 1440;
    // Exit code of a process ended by the watchdog.
    static constexpr int kDeadlockExitCode = 99;
    static constexpr int kWatchPeriodMs = 1000;

    // Receives the errors to publish (no further event is raised for them).
    using Publisher = std::function<void(const std::string&)>;

    explicit AuthenticationService(Publisher publish);
    AuthenticationService(const AuthenticationService&) = delete;
    AuthenticationService& operator=(const AuthenticationService&) = delete;

    // One request, parsed with repeated keys accepted (the last wins), and
    // its answer's text.  A request with "registry" is a registry lookup;
    // anything else is taken as a ticket validation.  Every request is
    // answered; the requester's client id fields come back in the answer.
    std::string Handle(const StringView& request);
    void OnRetrieveServiceURL(const JSON::JIStream& request, JSON::JOStream& answer);
    void OnProxyValidate(const JSON::JIStream& request, JSON::JOStream& answer);

    // Whole seconds of the framework clock after which the HTTP request under
    // way counts as hung; 0 while none is under way.
    int Deadline() const { return deadline_.load(); }
    // The deadline of a request of timeoutMs that starts at `nowSeconds`: a
    // third more than its time-out, and never less than its time-out plus
    // two seconds, so that the whole-second clock cannot catch a request
    // still within its own time-out.
    static int DeadlineFor(double nowSeconds, int timeoutMs);
    // True when a request is under way and its deadline has passed.
    bool CheckDeadlock() const;
    // Tests every kWatchPeriodMs until `stopped` answers true.  When the
    // deadline has passed it publishes why and ends the process at once with
    // kDeadlockExitCode.
    void WatchDeadlock(const std::function<bool()>& stopped);

    LRUStringCache& Cache() { return cache_; }

private:
    // GET with the deadline armed; the body (possibly empty) and whether one came back.
    int get(const std::string& url, int timeoutMs, std::string& body, bool& hasBody);

    Publisher publish_;
    // Written by the compute thread, read by the watchdog's thread.
    std::atomic<int> deadline_{0};
    LRUStringCache cache_;  // compute thread only
};

}  // namespace QZ

/*
 * Holds the cookies of the whole process in a libcurl share object. Attach joins an easy handle to
 * that share, so cookies received by one attached handle are seen by the others. Set, Get and
 * Clear reach the same store through a helper handle, guarded by its own mutex because an easy
 * handle must not be used by two threads at once. Set turns a cookie text into a Netscape
 * cookie-file line, and Get reads such lines back and applies the host, path, secure and expiry
 * rules itself.
 */
#include "zulsys/ZULCookieJar.h"

#include "zulsys/ZULSysCookie.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

// One mutex per kind of shared data, as libcurl asks of a share handle's lock
// callbacks.
std::mutex gShareLocks[CURL_LOCK_DATA_LAST];

// The kind of access is ignored, so readers shut each other out as well; that lets unlockShare
// work from the kind of data alone.
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) {
    gShareLocks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void*) { gShareLocks[data].unlock(); }

struct UrlParts {
    std::string host;
    std::string path;
    bool secure = false;
};

// Scheme, host and path of an http or https URL.
bool splitUrl(const char* url, UrlParts& parts) {
    if (!url || !*url) return false;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    // With no flags set, libcurl refuses a URL without a scheme instead of guessing one.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    char* path = nullptr;
    // Stops at the first part that fails; the pointers after it stay null, which curl_free
    // accepts.
    bool ok = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
              curl_url_get(u.get(), CURLUPART_PATH, &path, 0) == CURLUE_OK;
    if (ok) {
        ok = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
        parts.secure = std::strcmp(scheme, "https") == 0;
        parts.host = host;
        // Cookie hosts compare without case.
        for (char& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        parts.path = (path && *path) ? path : "/";
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(path);
    return ok && !parts.host.empty();
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool hasForbiddenChar(const std::string& s, bool isName) {
    for (const unsigned char c : s) {
        // Control characters include the tab and the newline, which would break up the
        // tab-separated line that Set builds. Bytes from 0x80 up pass.
        if (c < 0x20 || c == 0x7F || c == ';') return true;
        if (isName && (c == '=' || c == ' ' || c == ',')) return true;
    }
    return false;
}

// RFC 6265 path-match.
bool pathMatches(const std::string& requestPath, const std::string& cookiePath) {
    // Cookie path "/cas" matches "/cas" and "/cas/login" but not "/casino". cookiePath must not be
    // empty, because back() reads its last character.
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
    if (requestPath.size() == cookiePath.size()) return true;
    return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

bool ieq(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

}  // namespace

ZULCookieJar& ZULCookieJar::Instance() {
    // Never destroyed: clients may still run while static objects go away.
    static ZULCookieJar* jar = new ZULCookieJar();
    return *jar;
}

ZULCookieJar::ZULCookieJar() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    // The callbacks and the shared data are set before a handle is attached, since libcurl refuses
    // to change a share that is in use.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    helper_ = curl_easy_init();
    Attach(helper_);
}

void ZULCookieJar::Attach(CURL* easy) {
    if (!easy) return;
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    // An empty file name switches the cookie engine on without reading a file.
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
}

int ZULCookieJar::Set(const char* url, const char* cookie) {
    UrlParts parts;
    if (!splitUrl(url, parts) || !cookie) return ZULSYS_COOKIE_BADARG;

    std::string text(cookie);
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Adds at least one field even for an empty text, so fields[0] exists below.
    for (;;) {
        const auto semi = text.find(';', start);
        fields.push_back(text.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    const std::string pair = trim(fields[0]);
    // Only the first '=' separates, so "n=a=b" gives the name "n" and the value "a=b".
    const auto eq = pair.find('=');
    if (eq == std::string::npos) return ZULSYS_COOKIE_BADARG;
    const std::string name = trim(pair.substr(0, eq));
    const std::string value = trim(pair.substr(eq + 1));
    if (name.empty() || hasForbiddenChar(name, true) || hasForbiddenChar(value, false)) {
        return ZULSYS_COOKIE_BADARG;
    }

    // The URL supplies the defaults. An https URL makes the cookie secure, and no attribute can
    // undo that.
    std::string path = parts.path;
    bool secure = parts.secure;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const std::string attr = trim(fields[i]);
        const auto aeq = attr.find('=');
        const std::string key = trim(attr.substr(0, aeq));
        if (ieq(key, "secure")) secure = true;
        if (ieq(key, "path") && aeq != std::string::npos) {
            const std::string p = trim(attr.substr(aeq + 1));
            // An unusable path is passed over and the earlier one stays; of several usable ones
            // the last wins.
            if (!p.empty() && p[0] == '/' && !hasForbiddenChar(p, false)) path = p;
        }
    }
    // A service root given as ".../cas/" scopes to ".../cas".
    if (path.size() > 1 && path.back() == '/') path.pop_back();

    // Netscape cookie-file line: host-only cookie, session lifetime.
    const std::string line = parts.host + "\tFALSE\t" + path + "\t" + (secure ? "TRUE" : "FALSE") +
                             "\t0\t" + name + "\t" + value;
    std::lock_guard<std::mutex> lock(helperLock_);
    return curl_easy_setopt(helper_, CURLOPT_COOKIELIST, line.c_str()) == CURLE_OK ? ZULSYS_COOKIE_OK
                                                                                  : ZULSYS_COOKIE_FAILED;
}

int ZULCookieJar::Get(const char* url, const char* name, std::string& value) {
    UrlParts parts;
    if (!splitUrl(url, parts) || !name || !*name) return ZULSYS_COOKIE_BADARG;

    curl_slist* list = nullptr;
    {
        // The list is a copy that belongs to the caller, so the lock is needed only while it is
        // fetched.
        std::lock_guard<std::mutex> lock(helperLock_);
        if (curl_easy_getinfo(helper_, CURLINFO_COOKIELIST, &list) != CURLE_OK) return ZULSYS_COOKIE_FAILED;
    }
    const long long now = static_cast<long long>(std::time(nullptr));
    std::size_t bestPathLength = 0;
    bool found = false;
    for (curl_slist* item = list; item; item = item->next) {
        // domain \t tailmatch \t path \t secure \t expires \t name \t value
        std::string line(item->data);
        std::vector<std::string> f;
        std::size_t s = 0;
        for (;;) {
            const auto tab = line.find('\t', s);
            f.push_back(line.substr(s, tab == std::string::npos ? std::string::npos : tab - s));
            if (tab == std::string::npos) break;
            s = tab + 1;
        }
        if (f.size() < 7 || f[5] != name) continue;
        std::string domain = f[0];
        // libcurl marks HttpOnly cookies with this prefix of 10 characters; without removing it
        // their host would not match.
        if (domain.rfind("#HttpOnly_", 0) == 0) domain.erase(0, 10);
        for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool hostOk;
        if (f[1] == "TRUE") {
            if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
            // Domain "h.test" takes in "h.test" and "a.h.test"; the test for the dot keeps
            // "ah.test" out.
            hostOk = parts.host == domain ||
                     (parts.host.size() > domain.size() &&
                      parts.host.compare(parts.host.size() - domain.size(), domain.size(), domain) == 0 &&
                      parts.host[parts.host.size() - domain.size() - 1] == '.');
        } else {
            hostOk = parts.host == domain;
        }
        if (!hostOk || !pathMatches(parts.path, f[2])) continue;
        if (f[3] == "TRUE" && !parts.secure) continue;
        const long long expires = std::atoll(f[4].c_str());
        // An expiry of 0 marks a session cookie, which has no end date.
        if (expires != 0 && expires < now) continue;
        // The longest path wins, so "/cas" beats "/"; among equal lengths the first one listed
        // stays. `value` is left as it was when nothing matches.
        if (!found || f[2].size() > bestPathLength) {
            found = true;
            bestPathLength = f[2].size();
            value = f[6];
        }
    }
    curl_slist_free_all(list);
    return found ? ZULSYS_COOKIE_OK : ZULSYS_COOKIE_NOTFOUND;
}

void ZULCookieJar::Clear() {
    std::lock_guard<std::mutex> lock(helperLock_);
    // "ALL" is libcurl's command to erase every cookie. The store is shared, so this logs out all
    // attached handles at once.
    curl_easy_setopt(helper_, CURLOPT_COOKIELIST, "ALL");
}

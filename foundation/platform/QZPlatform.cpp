/*
 * Gathers facts about the host and its processes from POSIX calls and Linux's /proc, and reads and
 * writes whole files. The process functions first ask isProcessAlive, then open the /proc entry of
 * that pid, so a process may still end between the two steps. Both text readers go through
 * readText, which settles the encoding, and the writers go through writeBytes or writeSlices,
 * which count a failing close as a failed write. Failure is told by the return value (false, -1 or
 * an empty string). The state kept between calls is the cached pid with its fork handler, and the
 * once flag for SIGPIPE.
 */
#include "foundation/platform/QZPlatform.h"

#include <pthread.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fnmatch.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <functional>
#include <memory>
#include <new>
#include <thread>

#include "foundation/binary/QZBinary.h"
#include "foundation/platform/QZPeerUser.h"
#include "zulsys/ZULUnicodeString.h"

namespace QZ {

// ---------------------------------------------------------------------------
// Environment

ZULUnicodeString getEnv(const char* name) {
    // The null test comes first because std::getenv may not be given a null name. An unset
    // variable and one set to nothing both come out empty; isEnvSet tells them apart.
    const char* v = name ? std::getenv(name) : nullptr;
    return v ? ZULUnicodeString(v) : ZULUnicodeString();
}

std::string getEnvAsString(const char* name) {
    const char* v = name ? std::getenv(name) : nullptr;
    return v ? std::string(v) : std::string();
}

bool isEnvSet(const char* name) { return name && std::getenv(name) != nullptr; }

// Expands %NAME% references in place, including those that an inserted value brings along. With
// X=hello, "a%X%b" becomes "ahello" followed by "b". A reference to an unset variable is replaced
// by nothing. A lone '%' stays, as does a reference that would break the depth or size limit.
void replaceAllEnvironmentVariables(std::string& text) {
    // depth[i]: how many expansions produced the byte at i (0 for the original text).
    std::vector<uint8_t> depth;
    // Measured once from the original text, so the growth of all expansions together is bounded,
    // not that of each one. Along with the depth limit this stops variables that refer to
    // themselves or to each other.
    const size_t sizeLimit = text.size() + kMaxEnvironmentExpansionGrowth;
    size_t cursor = 0;
    for (;;) {
        size_t p = text.find('%', cursor);
        if (p == std::string::npos) return;
        // Moves past this '%' before any of the tests below, so each "continue" leaves the sign as
        // plain text and the loop still advances.
        cursor = p + 1;
        if (p + 1 == text.size()) continue;
        size_t q = text.find('%', p + 1);
        if (q == std::string::npos) continue;
        if (q == p + 1) continue;  // "%%": the second one may open a reference
        // The depth of the opening '%' decides: a reference that starts inside an inserted value
        // is one level deeper than the reference that produced it.
        uint8_t d = depth.empty() ? 0 : depth[p];
        if (d >= kMaxEnvironmentExpansionDepth) continue;
        std::string value = getEnvAsString(text.substr(p + 1, q - p - 1).c_str());
        // The reference counts with both its signs: for "a%X%b" and a value of 5 bytes, 5 - 3 + 5
        // = 7.
        size_t newSize = text.size() - (q - p + 1) + value.size();
        if (newSize > sizeLimit) continue;
        // The table is made at the first expansion, so text without references costs no
        // allocation. From here on it must keep exactly one entry per byte of the text.
        if (depth.empty()) depth.assign(text.size(), 0);
        text.replace(p, q - p + 1, value);
        // Repeats on the table the replacement just made in the text; without it depth[p] would
        // describe another byte in later rounds.
        depth.erase(depth.begin() + static_cast<ptrdiff_t>(p), depth.begin() + static_cast<ptrdiff_t>(q + 1));
        depth.insert(depth.begin() + static_cast<ptrdiff_t>(p), value.size(), static_cast<uint8_t>(d + 1));
        // The scan goes on one byte after the start of the inserted value.
    }
}

// ---------------------------------------------------------------------------
// Host and process facts

std::string getHostname(bool canonical) {
    char name[1024] = {};
    // One byte less than the array is offered, so the zeroed last byte ends the name even if the
    // system cuts it without a terminator.
    if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
    if (!canonical) return name;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* info = nullptr;
    std::string result = name;
    // This lookup may ask a name server and so can block. If it fails or yields no canonical name,
    // the plain host name set above is returned.
    if (getaddrinfo(name, nullptr, &hints, &info) == 0) {
        if (info && info->ai_canonname) result = info->ai_canonname;
        freeaddrinfo(info);
    }
    return result;
}

std::string getSysname() {
    utsname u{};
    return uname(&u) == 0 ? std::string(u.sysname) : std::string();
}

std::string getUsername() {
    passwd pw{};
    passwd* found = nullptr;
    char buffer[1024];
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
    // name points into the local buffer and is copied into the returned string.
    if (getpwuid_r(getuid(), &pw, buffer, sizeof(buffer), &found) != 0 || !found || !found->pw_name) {
        return std::string();
    }
    return found->pw_name;
}

int getPid() noexcept { return static_cast<int>(::getpid()); }

namespace {
// 0 means not read yet. The value stands alone and guards no other data, so relaxed order is
// enough.
std::atomic<int> gCachedPid{0};
void renewCachedPid() noexcept { gCachedPid.store(static_cast<int>(::getpid()), std::memory_order_relaxed); }
}  // namespace

int getCachedPid() noexcept {
    int pid = gCachedPid.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    // The fork handler is registered before the first pid is stored. In the other order, a fork in
    // between would leave the child with its parent's pid. The static makes the registration
    // happen once, even with several threads arriving together.
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, renewCachedPid);
        return true;
    }();
    (void)registered;
    renewCachedPid();
    return gCachedPid.load(std::memory_order_relaxed);
}

int getTid() noexcept { return static_cast<int>(::syscall(SYS_gettid)); }

// Gives the calling thread's id, the same value as getTid, and not a processor number.
int getCPUid() noexcept { return getTid(); }

int getProcessPriority() noexcept {
    // -1 is a valid priority as well as the error result, so errno is cleared to let a caller tell
    // the two apart.
    errno = 0;
    return ::getpriority(PRIO_PROCESS, 0);
}

void getSystemTimes(uint64_t& idle, uint64_t& total) noexcept {
    // First line of /proc/stat: "cpu  user nice system idle iowait ...".
    idle = 0;
    total = 0;
    FILE* f = std::fopen("/proc/stat", "re");
    if (!f) return;
    unsigned long long user = 0, nice = 0, system = 0, idleTicks = 0;
    if (std::fscanf(f, "cpu %llu %llu %llu %llu", &user, &nice, &system, &idleTicks) == 4) {
        idle = idleTicks;
        // Only the first four columns are summed: "cpu 100 0 50 850" gives idle 850 and total
        // 1000. The ticks are cumulative since boot, so a load figure needs the difference of two
        // readings.
        total = user + nice + system + idleTicks;
    }
    std::fclose(f);
}

struct tm localtime(time_t t) noexcept {
    // localtime_r fills this local struct, where std::localtime would use a buffer shared by all
    // threads.
    struct tm result {};
    ::localtime_r(&t, &result);
    return result;
}

void sleep(int ms) noexcept {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

// The value in kB of a "Name:  N kB" line of a procfs file.
bool procKilobytes(const char* file, const char* key, uint64_t& bytes) {
    FILE* f = std::fopen(file, "re");
    if (!f) return false;
    char line[256];
    size_t keyLength = std::strlen(key);
    bool found = false;
    while (std::fgets(line, sizeof(line), f)) {
        // The ':' must follow at once, so a longer name that merely begins with the key does not
        // match. On a false return `bytes` is left as it was.
        if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
            unsigned long long kb = 0;
            if (std::sscanf(line + keyLength + 1, "%llu", &kb) == 1) {
                // For example "VmRSS:  2048 kB" gives 2048 * 1024 = 2097152 bytes.
                bytes = kb * 1024;
                found = true;
            }
            break;
        }
    }
    std::fclose(f);
    return found;
}

}  // namespace

bool hostPhysicalMemory(uint64_t& total) noexcept {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return false;
    total = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    return true;
}

bool hostAvailableMemory(uint64_t& available) noexcept {
    // MemAvailable counts reclaimable caches, which is what new work can use;
    // kernels without it give the free pages.
    if (procKilobytes("/proc/meminfo", "MemAvailable", available)) return true;
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    // No free page at all is a valid answer here, so only a negative count is refused, while
    // hostPhysicalMemory refuses 0 too.
    if (pages < 0 || pageSize <= 0) return false;
    available = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    return true;
}

bool processResidentMemory(uint64_t& resident) noexcept {
    // Cleared first because procKilobytes does not touch its result when the line is missing.
    resident = 0;
    return procKilobytes("/proc/self/status", "VmRSS", resident);
}

bool processResidentMemory(int pid, uint64_t& resident) noexcept {
    resident = 0;
    if (pid < 1) return false;
    char file[64];
    std::snprintf(file, sizeof(file), "/proc/%d/status", pid);
    // A zombie or kernel thread has no VmRSS line: not readable.
    return procKilobytes(file, "VmRSS", resident);
}

// ---------------------------------------------------------------------------
// Processes

bool isProcessAlive(int pid) noexcept { return pid > 0 && ::kill(pid, 0) == 0; }

// Stricter than isProcessAlive: a process that has ended but was not yet waited for still accepts
// signal 0, so its state letter is read as well. Whenever the state cannot be read or recognised,
// the answer stays true.
bool isProcessRunning(int pid) noexcept {
    if (!isProcessAlive(pid)) return false;
#ifdef __linux__
    char file[64];
    std::snprintf(file, sizeof(file), "/proc/%d/stat", pid);
    FILE* f = std::fopen(file, "r");
    if (!f) return true;  // no process table to read: as alive
    char line[512];
    const std::size_t n = std::fread(line, 1, sizeof(line) - 1, f);
    std::fclose(f);
    line[n] = 0;
    // "pid (name) S ...": the state follows the last ')' (a name may hold one).
    const char* close = std::strrchr(line, ')');
    if (!close || close[1] != ' ') return true;
    // For "42 (a) b) Z 1" the last ')' is the one before " Z", so close[2] is 'Z' and the process
    // counts as ended. 'X' and 'x' mark a dead one.
    return close[2] != 'Z' && close[2] != 'X' && close[2] != 'x';
#else
    return true;
#endif
}

bool killProcess(int pid) noexcept {
    if (!isProcessAlive(pid)) return false;
    ::kill(pid, SIGKILL);
    // True says that the process existed and could be signalled when asked; it does not wait for
    // the process to end.
    return true;
}

bool getProcessName(int pid, std::string& path) {
    if (!isProcessAlive(pid)) return false;
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/%d/exe", pid);
    char buffer[4096];
    ssize_t n = ::readlink(link, buffer, sizeof(buffer));
    // readlink adds no terminator, so the length is passed on. A result that fills the buffer may
    // be cut short and is dropped: `path` then keeps its old value, while the return value still
    // reports a live process.
    if (n > 0 && static_cast<size_t>(n) < sizeof(buffer)) path.assign(buffer, static_cast<size_t>(n));
    return true;
}

std::string getOwnExecutablePath() {
#ifdef __linux__
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
    if (n > 0 && static_cast<size_t>(n) < sizeof(buffer)) return std::string(buffer, static_cast<size_t>(n));
#endif
    return std::string();
}

// Accepts a numeric IPv4 or IPv6 address, or else dot-separated labels of 1 to 63 letters, digits
// and hyphens. A hyphen may not begin or end a label, so "-a", "a-.b" and "a..b" fail, and so does
// a final dot as in "a.".
bool isValidHostName(const std::string& text) noexcept {
    if (text.empty() || text.size() > 253) return false;
    unsigned char address[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1)
        return true;
    size_t label = 0;
    char previous = '.';
    for (const char c : text) {
        if (c == '.') {
            // A dot closes a label: this refuses an empty one and one ending in a hyphen. The last
            // label has no dot after it, so the return statement checks it.
            if (label == 0 || previous == '-') return false;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   (c == '-' && label != 0)) {
            if (++label > 63) return false;
        } else {
            return false;
        }
        previous = c;
    }
    return previous != '-' && previous != '.';
}

bool checkProcess(int pid, std::string* path, bool kill) {
    if (!isProcessAlive(pid)) return false;
    // The path is read before the signal is sent, because the link under /proc goes away with the
    // process.
    if (path) getProcessName(pid, *path);
    if (kill) ::kill(pid, SIGKILL);
    return true;
}

#ifdef __linux__
namespace {

// The clock ticks after boot at which the process started (the 22nd field
// of /proc/<pid>/stat); false when it cannot be read.
bool readStartTicks(int pid, unsigned long long& ticks) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    std::FILE* stat = std::fopen(path, "r");
    if (!stat) return false;
    char line[4096];
    const bool read = std::fgets(line, sizeof(line), stat) != nullptr;
    std::fclose(stat);
    if (!read) return false;
    // "pid (name) state ...": the name may hold blanks and parentheses; the
    // start time is the 22nd field, the 20th after the name.
    const char* rest = std::strrchr(line, ')');
    if (!rest) return false;
    // Counting starts at the name, field 2. The first blank after ')' opens field 3, the state,
    // and the blank that brings the count to 22 stands right before the start time.
    int field = 2;
    for (const char* c = rest + 1; *c; ++c) {
        if (*c != ' ') continue;
        if (++field == 22) {
            ticks = std::strtoull(c + 1, nullptr, 10);
            return true;
        }
    }
    return false;
}

}  // namespace
#endif

// Builds a text that tells a process from a later one given the same pid: boot id, '/', start
// ticks. The stamp is empty whenever false is returned.
bool getProcessStartStamp(int pid, std::string& stamp) {
    stamp.clear();
    if (!isProcessAlive(pid)) return false;
#ifdef __linux__
    unsigned long long ticks = 0;
    if (!readStartTicks(pid, ticks)) return false;
    // Ticks count from the boot: the boot's id makes them one process's alone.
    std::FILE* file = std::fopen("/proc/sys/kernel/random/boot_id", "r");
    if (!file) return false;
    char boot[64] = {};
    const bool read = std::fgets(boot, sizeof(boot), file) != nullptr;
    std::fclose(file);
    if (!read) return false;
    // fgets keeps the line's newline, which would otherwise end up in the middle of the stamp.
    std::string id(boot);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (id.empty()) return false;
    stamp = id + "/" + std::to_string(ticks);
    return true;
#else
    return false;
#endif
}

bool getProcessStartTime(int pid, double& seconds) {
    seconds = 0.0;
    if (!isProcessAlive(pid)) return false;
#ifdef __linux__
    unsigned long long ticks = 0;
    if (!readStartTicks(pid, ticks)) return false;
    char line[4096];
    std::FILE* system = std::fopen("/proc/stat", "r");
    if (!system) return false;
    unsigned long long boot = 0;
    while (std::fgets(line, sizeof(line), system))
        if (std::sscanf(line, "btime %llu", &boot) == 1) break;
    std::fclose(system);
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (boot == 0 || hz <= 0) return false;
    // The boot time is in seconds since the epoch. With a boot time of 1000, 250 ticks and 100
    // ticks per second the result is 1002.5.
    seconds = static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(hz);
    return true;
#else
    return false;
#endif
}

// Works in two steps: the kernel's TCP table gives the inode of the peer's socket, then the open
// descriptors under /proc are searched for a link to that inode. Gives -1 when the peer is not on
// a loop-back address or no process that can be inspected holds the socket. If several processes
// share it, the first one met is returned.
int getLoopbackPeerPid(int socket, const std::function<bool(int pid)>& candidate) {
#ifdef __linux__
    sockaddr_storage own{}, peer{};
    socklen_t ownSize = sizeof(own), peerSize = sizeof(peer);
    if (socket < 0 || ::getsockname(socket, reinterpret_cast<sockaddr*>(&own), &ownSize) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 || own.ss_family != peer.ss_family)
        return -1;
    if (peer.ss_family == AF_INET) {
        const std::uint32_t address = ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr);
        if ((address >> 24) != 127) return -1;
    } else if (peer.ss_family == AF_INET6) {
        const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        // An IPv4-mapped address keeps its four IPv4 octets in bytes 12 to 15, so byte 12 is the
        // one to compare with 127.
        const bool mapped = IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
        if (!IN6_IS_ADDR_LOOPBACK(&address) && !mapped) return -1;
    } else {
        return -1;
    }
    // The peer's socket has the two ends the other way round.
    TcpSocketEntry entry;
    if (!findTcpSocket(peer, own, entry) || entry.inode == 0) return -1;
    const unsigned long long inode = entry.inode;
    char wanted[64];
    // The exact form in which /proc shows a socket descriptor's link target.
    std::snprintf(wanted, sizeof(wanted), "socket:[%llu]", inode);
    const int self = static_cast<int>(::getpid());
    DIR* processes = ::opendir("/proc");
    if (!processes) return -1;
    int found = -1;
    while (found < 0) {
        const dirent* entry = ::readdir(processes);
        if (!entry) break;
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Entries that are not wholly numeric are no processes. This process is skipped, so a
        // connection to itself yields -1. The candidate filter runs before the descriptors are
        // opened, which spares the costly scan for pids it refuses.
        if (*end != '\0' || pid <= 0 || pid == self || (candidate && !candidate(static_cast<int>(pid)))) continue;
        char folder[64];
        std::snprintf(folder, sizeof(folder), "/proc/%ld/fd", pid);
        DIR* fds = ::opendir(folder);
        if (!fds) continue;  // another user's process
        while (const dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            char link[384], target[128];
            std::snprintf(link, sizeof(link), "%s/%s", folder, fd->d_name);
            // Leaves one byte for the terminator that readlink does not write. A descriptor closed
            // meanwhile gives an error and is passed over.
            const ssize_t n = ::readlink(link, target, sizeof(target) - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (std::strcmp(target, wanted) == 0) {
                found = static_cast<int>(pid);
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(processes);
    return found;
#else
    (void)socket;
    (void)candidate;
    return -1;
#endif
}

// ---------------------------------------------------------------------------
// Interface addresses

namespace {

// Addresses of one family, loop-back excluded; false when the list cannot be read.
bool listAddresses(int family, bool all, std::vector<std::string>& out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // An interface can be listed without an address, hence the null test before the family is
        // read.
        if (!it->ifa_addr || it->ifa_addr->sa_family != family) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* addr = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr)
                                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr);
        if (!inet_ntop(family, addr, text, family == AF_INET ? INET_ADDRSTRLEN : INET6_ADDRSTRLEN)) continue;
        if (std::strcmp(text, family == AF_INET ? "127.0.0.1" : "::1") == 0) continue;
        out.emplace_back(text);
        if (!all) break;
    }
    freeifaddrs(list);
    return true;
}

}  // namespace

std::vector<std::string> listPrivateIPv6(bool all) {
    std::vector<std::string> out;
    // The result has at least one entry: either addresses or the single marker text. Callers must
    // compare with the marker before using an entry as an address.
    if (!listAddresses(AF_INET6, all, out) || out.empty()) return {"ADDRESS_ERROR"};
    return out;
}

std::vector<std::string> listPrivateIP(bool all) {
    std::vector<std::string> out;
    if (!listAddresses(AF_INET, all, out)) return {"ADDRESS_ERROR"};
    // IPv6 is tried only when the list was read and held no suitable IPv4 address; a list that
    // could not be read gives the marker at once.
    if (out.empty()) return listPrivateIPv6(all);
    return out;
}

// front() is valid because listPrivateIP does not return an empty list. The text may be the error
// marker or an IPv6 address.
std::string getPrivateIP() { return listPrivateIP(false).front(); }

namespace {

std::string addressText(const sockaddr_storage& addr) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof(text)))
            return text;
    } else if (addr.ss_family == AF_INET6) {
        if (inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text, sizeof(text)))
            return text;
    }
    // Other families, such as Unix sockets, have no IP address and give empty text.
    return std::string();
}

}  // namespace

std::string getIP(int socket) {
    sockaddr_storage addr{};
    socklen_t length = sizeof(addr);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return std::string();
    return addressText(addr);
}

std::string getPeerIP(int socket) {
    sockaddr_storage addr{};
    socklen_t length = sizeof(addr);
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return std::string();
    return addressText(addr);
}

void ignoreSigPipe() {
    static std::once_flag once;
    // With the signal ignored, writing to a closed connection fails with EPIPE instead of ending
    // the process. As it runs once, a handler installed later is not replaced by further calls.
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// ---------------------------------------------------------------------------
// Text and errors

bool match(const char* pattern, const char* text) noexcept {
    if (!pattern || !text) return false;
    // Case is ignored, and without FNM_PATHNAME a '*' also spans '/': "*.TXT" matches "dir/a.txt".
    return fnmatch(pattern, text, FNM_CASEFOLD) == 0;
}

namespace {

// strerror_r comes in two forms depending on the C library's feature macros.
[[maybe_unused]] const char* errorText(int rc, const char* buffer) { return rc == 0 ? buffer : "Unknown error"; }
// Overloading on the type of strerror_r's result picks the right form: an int status means that
// the buffer was filled, while a returned pointer is the text itself and need not point into the
// buffer.
[[maybe_unused]] const char* errorText(const char* text, const char*) { return text; }

}  // namespace

std::string getLastErrorMessage(const char* what, int err) {
    // 0 stands for the current errno, which is read before the calls below can change it. For
    // "open" and 2 the message begins "open failed with error 2: ".
    if (err == 0) err = errno;
    char buffer[256] = {};
    const char* text = errorText(strerror_r(err, buffer, sizeof(buffer)), buffer);
    std::string out = what ? what : "";
    out += " failed with error ";
    out += std::to_string(err);
    out += ": ";
    out += text;
    return out;
}

// ---------------------------------------------------------------------------
// Files

bool dirExist(const char* path) noexcept {
    struct stat st {};
    return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool fileExist(const char* path) noexcept {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts, while devices, pipes and
    // directories do not.
    return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A directory opens for reading but is no file: it is refused like a
// missing one (its "size" would be LONG_MAX).
File openFile(const char* path, const char* mode) {
    File f(path ? std::fopen(path, mode) : nullptr);
    struct stat st {};
    if (f && ::fstat(::fileno(f.get()), &st) == 0 && S_ISDIR(st.st_mode)) f.reset();
    return f;
}

// Every lead byte followed by the right number of continuation bytes.
bool looksLikeUtf8(const unsigned char* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        unsigned char b = p[i++];
        if (b < 0x80) continue;
        // The lead byte sets how many bytes must follow. In Latin-1 text 0xE9 followed by a blank
        // asks for two continuation bytes, finds 0x20 and fails, which sends the file to the
        // conversion in readText.
        size_t follow = b <= 0xdf ? 1 : b <= 0xef ? 2 : 3;
        if (follow > n - i) return false;
        for (size_t k = 0; k < follow; ++k, ++i) {
            if (p[i] < 0x80 || p[i] > 0xbf) return false;
        }
    }
    return true;
}

// Reads a whole file as UTF-8 text into a new NUL-terminated array.
bool readText(const char* path, char*& data, size_t& size) {
    // On success the caller owns the array and frees it with delete[]. An empty file, or one whose
    // length cannot be found, returns true with null data and size 0, so `data` must not be used
    // without looking at the size.
    data = nullptr;
    size = 0;
    File f = openFile(path, "rb");
    if (!f) return false;
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return true;
    long length = std::ftell(f.get());
    std::rewind(f.get());
    if (length <= 0) return true;
    auto* bytes = new (std::nothrow) char[static_cast<size_t>(length) + 1];
    if (!bytes) return false;
    // Fewer bytes than measured may arrive, for instance when the file shrinks meanwhile, so
    // everything after this goes by `got`.
    size_t got = std::fread(bytes, 1, static_cast<size_t>(length), f.get());
    bytes[got] = '\0';
    const auto* u = reinterpret_cast<const unsigned char*>(bytes);
    if (looksLikeUtf8(u, got)) {
        data = bytes;
        size = got;
        return true;
    }
    // Latin-1: every byte from 0x80 on becomes two bytes.
    size_t high = 0;
    for (size_t i = 0; i < got; ++i) high += u[i] >= 0x80;
    // The exact size: one byte for each input byte, one more for each high byte, and the
    // terminator.
    auto* converted = new (std::nothrow) char[got + high + 1];
    if (!converted) {
        delete[] bytes;
        return false;
    }
    size_t o = 0;
    for (size_t i = 0; i < got; ++i) {
        if (u[i] < 0x80) {
            converted[o++] = static_cast<char>(u[i]);
        } else {
            // The top two bits go into the lead byte and the lower six into the next: 0xE9 becomes
            // 0xC3 0xA9.
            converted[o++] = static_cast<char>(0xc0 | (u[i] >> 6));
            converted[o++] = static_cast<char>(0x80 | (u[i] & 0x3f));
        }
    }
    converted[o] = '\0';
    delete[] bytes;
    data = converted;
    size = o;
    return true;
}

std::string utf8Of(const ZULUnicodeString& text) {
    size_t n = 0;
    // The first call, without a buffer, asks for the length; the second fills the string, which is
    // then cut to the length reported back.
    text.ConvertToUTF8(nullptr, &n);
    std::string out(n, '\0');
    if (n) text.ConvertToUTF8(out.data(), &n);
    out.resize(n);
    return out;
}

bool writeBytes(const char* path, const char* mode, const void* p, size_t n) {
    File f = openFile(path, mode);
    if (!f) return false;
    // With nothing to write the file is still created, and emptied in "wb" mode, and `p` is not
    // read.
    bool ok = n == 0 || std::fwrite(p, 1, n, f.get()) == n;
    // Closing flushes: a failure there is a failed write as well.
    return std::fclose(f.release()) == 0 && ok;
}

bool writeSlices(const char* path, const char* mode, const Binary& bytes) {
    File f = openFile(path, mode);
    if (!f) return false;
    bool ok = true;
    for (const BinarySlice& slice : bytes) {
        // Stops at the first short write. Slices already written stay in the file, so a false
        // return can leave a partial one.
        if (std::fwrite(slice.GetData(), 1, slice.GetSize(), f.get()) != slice.GetSize()) {
            ok = false;
            break;
        }
    }
    return std::fclose(f.release()) == 0 && ok;
}

}  // namespace

bool readFile(const char* path, char*& data, size_t& size) { return readText(path, data, size); }

bool readFile(const char* path, ZULUnicodeString& text) {
    char* data = nullptr;
    size_t size = 0;
    if (!readText(path, data, size)) return false;
    // Done only after a successful read: a failure leaves the caller's text alone, while an empty
    // file clears it.
    text.Reset();
    if (size) text.BuildFromUTF8(data, size);
    delete[] data;
    return true;
}

// Takes the bytes as they are, without the encoding check of the text versions. False means that
// the file could not be opened.
bool readFile(const char* path, Binary& bytes) {
    File f = openFile(path, "rb");
    if (!f) return false;
    long length = -1;
    if (std::fseek(f.get(), 0, SEEK_END) == 0) length = std::ftell(f.get());
    std::rewind(f.get());
    if (length <= 0) {
        bytes = Binary();
        return true;
    }
    char* data = allocateArrayChar(static_cast<size_t>(length));
    if (!data) {
        bytes = Binary();
        return true;
    }
    size_t got = std::fread(data, 1, static_cast<size_t>(length), f.get());
    if (got == 0) {
        deallocateArrayChar(data);
        bytes = Binary();
        return true;
    }
    // The array came from allocateArrayChar, so its matching release function is handed over with
    // it. The size is what was really read, not the measured length.
    bytes = Binary(data, got, deallocateArrayChar);
    return true;
}

bool writeFile(const char* path, const ZULUnicodeString& text) {
    std::string utf8 = utf8Of(text);
    return writeBytes(path, "wb", utf8.data(), utf8.size());
}

bool writeFile(const char* path, const Binary& bytes) { return writeSlices(path, "wb", bytes); }

bool appendToFile(const char* path, const ZULUnicodeString& text) {
    std::string utf8 = utf8Of(text);
    return writeBytes(path, "ab", utf8.data(), utf8.size());
}

bool appendToFile(const char* path, const Binary& bytes) { return writeSlices(path, "ab", bytes); }

bool getStorageSpace(uint64_t& available, uint64_t& total) noexcept { return getStorageSpace("/", available, total); }

bool getStorageSpace(const char* path, uint64_t& available, uint64_t& total) noexcept {
    struct statvfs st {};
    if (!path || statvfs(path, &st) != 0) return false;
    // f_bavail leaves out the blocks reserved for the superuser, so this can be less than the free
    // space. Both counts are in units of f_frsize and are widened before the multiplication: 1000
    // blocks of 4096 give 4096000 bytes.
    available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    return true;
}

}  // namespace QZ

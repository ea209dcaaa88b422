// Operating-system facts and services used by every layer: environment,
// host and process facts, interface addresses, process probes, wildcard
// matching, error texts, whole-file reading and writing, storage space.
// Linux stands in for the Darwin calls (procfs, gettid, sysinfo).
// Nothing here keeps state between calls or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ctime>
#include <string>
#include <vector>

class ZULUnicodeString;

namespace QZ {

class Binary;

// Environment.
ZULUnicodeString getEnv(const char* name);
std::string getEnvAsString(const char* name);
bool isEnvSet(const char* name);
// Expands %NAME% references in place.  An inserted value is scanned again;
// references nested deeper than kMaxEnvironmentExpansionDepth, or a growth of
// the text by more than kMaxEnvironmentExpansionGrowth bytes, are left as they stand so that
// a self-referencing variable cannot make the text grow without end.
void replaceAllEnvironmentVariables(std::string& text);
inline constexpr int kMaxEnvironmentExpansionDepth = 8;
inline constexpr size_t kMaxEnvironmentExpansionGrowth = 1 << 16;

// Host and process facts.
std::string getHostname(bool canonical = false);
std::string getSysname();
std::string getUsername();
int getPid() noexcept;
// The same, read from a copy kept per process (renewed in a forked child):
// no system call on the way.
int getCachedPid() noexcept;
int getTid() noexcept;
int getCPUid() noexcept;
int getProcessPriority() noexcept;
// Cumulative host CPU ticks: idle, and user + nice + system + idle.
void getSystemTimes(uint64_t& idle, uint64_t& total) noexcept;
struct tm localtime(time_t t) noexcept;
// Suspends the calling thread; a negative duration does not sleep.
void sleep(int ms) noexcept;

// Machine memory (bytes): physical size, memory available for new work, and
// the resident size of the calling process.  False when the system cannot tell.
bool hostPhysicalMemory(uint64_t& total) noexcept;
bool hostAvailableMemory(uint64_t& available) noexcept;
bool processResidentMemory(uint64_t& resident) noexcept;
// Resident size of another process of this machine; false (0) when the
// process does not exist or its figures cannot be read.
bool processResidentMemory(int pid, uint64_t& resident) noexcept;

// Processes; a pid below 1 is never alive.
bool isProcessAlive(int pid) noexcept;
// Alive and still running: a process that has ended but is not yet reaped
// (a zombie) does not count.
bool isProcessRunning(int pid) noexcept;
bool killProcess(int pid) noexcept;
bool getProcessName(int pid, std::string& path);
// The file the calling process runs from (absolute, links resolved);
// empty when the system cannot tell.
std::string getOwnExecutablePath();
bool checkProcess(int pid, std::string* path, bool kill);
// When the process started, in seconds since the epoch (to within the
// system clock's tick); false when it does not exist or cannot be read.
bool getProcessStartTime(int pid, double& seconds);
// Names the start of a process, the same text every time it is asked for
// the same process and never for another one (this boot's id and the clock
// tick of the start): what tells a process from a later one given its pid.
// False when it does not exist or the system cannot tell.
bool getProcessStartStamp(int pid, std::string& stamp);
// The process of this machine that holds the other end of a connected
// loopback TCP socket, found among the processes this user may inspect for
// which candidate (when given) is true; -1 when it is not such a socket or
// no such process holds it.
int getLoopbackPeerPid(int socket, const std::function<bool(int pid)>& candidate = nullptr);

// Interface addresses.
std::vector<std::string> listPrivateIP(bool all);
std::vector<std::string> listPrivateIPv6(bool all);
std::string getPrivateIP();
std::string getIP(int socket);
// Whether text names a host as a resolver reads it, and nothing else: a
// numeric IPv4 or IPv6 address, or a name of dot-separated labels of
// letters, digits and inner hyphens (at most 63 bytes each, 253 in all).
bool isValidHostName(const std::string& text) noexcept;
// The address of the other end of a connected socket, empty when unknown.
std::string getPeerIP(int socket);
// A write to a socket whose peer has gone fails with EPIPE instead of
// killing the process (once per process, any thread).
void ignoreSigPipe();

// Shell wildcard match, case ignored.
bool match(const char* pattern, const char* text) noexcept;
// what + " failed with error " + err + ": " + the system text; err 0 means errno.
std::string getLastErrorMessage(const char* what, int err = 0);

// Files.  Text reads return UTF-8: a file that is not UTF-8 is read as Latin-1.
bool dirExist(const char* path) noexcept;
bool fileExist(const char* path) noexcept;
bool readFile(const char* path, char*& data, size_t& size);
bool readFile(const char* path, ZULUnicodeString& text);
bool readFile(const char* path, Binary& bytes);
// The writers answer false when the file cannot be opened or a write fails.
bool writeFile(const char* path, const ZULUnicodeString& text);
bool writeFile(const char* path, const Binary& bytes);
bool appendToFile(const char* path, const ZULUnicodeString& text);
bool appendToFile(const char* path, const Binary& bytes);

// Storage space of the file system holding path ("/" by default).
bool getStorageSpace(uint64_t& available, uint64_t& total) noexcept;
bool getStorageSpace(const char* path, uint64_t& available, uint64_t& total) noexcept;

}  // namespace QZ

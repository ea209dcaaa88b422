/*
 * Checks the platform layer against the live Linux system, from environment and host facts to
 * processes, addresses and files. Expected values often come from a second source, such as a
 * direct system call or a plain stream on the same path, so the code under test doesn't vouch for
 * itself. Variables set here stay set for the rest of the process, so a test first sets or unsets
 * those its results depend on. Tests that write to disk build a path, use it and unlink it
 * themselves.
 */
#include "foundation/platform/QZCpu.h"
#include "foundation/platform/QZLaunchResult.h"
#include "foundation/platform/QZPlatform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/binary/QZBinary.h"
#include "zulsys/ZULUnicodeString.h"

namespace {

// The process id keeps two runs at the same time from sharing a file: process 812 and "text" give
// platform_test_812_text. Nothing is created here, and the caller unlinks what it writes.
std::string tempPath(const std::string& name) {
    return std::string(QZ_BINARY_DIR) + "/platform_test_" + std::to_string(getpid()) + "_" + name;
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the next read
// sees all the bytes. Old content is dropped, and zero bytes survive because the length comes from
// the string.
void writeRaw(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that can't be opened also gives an empty string, so an empty result alone doesn't prove
// that the file exists.
std::string readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every read form answers false: the text forms with no data, the others
// leaving their output as it was.
void expectUnreadable(const std::string& path) {
    // Both outputs start with values that no failed read should leave, so the checks for null and
    // 0 show that they were really reset.
    char* data = reinterpret_cast<char*>(1);
    size_t size = 5;
    EXPECT_FALSE(QZ::readFile(path.c_str(), data, size)) << path;
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    ZULUnicodeString kept("kept");
    EXPECT_FALSE(QZ::readFile(path.c_str(), kept)) << path;
    EXPECT_EQ(kept, "kept");
    QZ::Binary keptBytes(reinterpret_cast<const void*>("k"), 1, nullptr);
    EXPECT_FALSE(QZ::readFile(path.c_str(), keptBytes)) << path;
    EXPECT_EQ(keptBytes.GetSize(), 1u);
}

}  // namespace

TEST(Environment, ReadsVariables) {
    // Set but empty is the case that only isEnvSet can tell apart, as the getters give empty text
    // for an unset variable too.
    setenv("QZ_TEST_EMPTY", "", 1);
    setenv("QZ_TEST_VALUE", "v\xc3\xa9", 1);
    unsetenv("QZ_TEST_UNSET");
    EXPECT_TRUE(QZ::isEnvSet("QZ_TEST_EMPTY"));
    EXPECT_FALSE(QZ::isEnvSet("QZ_TEST_UNSET"));
    EXPECT_EQ(QZ::getEnvAsString("QZ_TEST_VALUE"), "v\xc3\xa9");
    EXPECT_EQ(QZ::getEnvAsString("QZ_TEST_UNSET"), "");
    EXPECT_EQ(QZ::getEnv("QZ_TEST_VALUE"), ZULUnicodeString("v\xc3\xa9"));
    EXPECT_TRUE(QZ::getEnv("QZ_TEST_UNSET").IsEmpty());
}

TEST(Environment, ExpandsReferences) {
    setenv("HOME", "/u", 1);
    unsetenv("UNSET");
    unsetenv("A");
    setenv("B", "b", 1);
    setenv("PCT", "%", 1);
    // In "%A%%B%" the unset A is removed, which leaves "%B%" with the scan at index 1. The opening
    // percent sign is already behind it and the last one has no partner, so B is never looked up.
    // In "%%HOME%" the empty name is no reference, so the second sign opens one.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"%HOME%/x", "/u/x"},
        {"%UNSET%/x", "/x"},
        {"50%", "50%"},
        {"a%b", "a%b"},
        {"%%", "%%"},
        {"%%HOME%", "%/u"},
        {"%A%%B%", "%B%"},  // the scan resumes one byte after the removed reference
        {"x%HOME%y%HOME%", "x/uy/u"},
        {"%", "%"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The expansion edits its argument in place; the copy keeps the input for the failure
        // message.
        std::string text = c.in;
        QZ::replaceAllEnvironmentVariables(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

// A variable whose value refers to itself must not make the text grow without end.
TEST(Environment, SelfReferenceExpansionIsBounded) {
    for (const char* value : {"x%LOOP%", "%LOOP%%LOOP%", "ab%LOOP%%LOOP%%LOOP%%LOOP%"}) {
        setenv("LOOP", value, 1);
        std::string text = "start %LOOP% end";
        QZ::replaceAllEnvironmentVariables(text);
        // 16 is the length of "start %LOOP% end" (6 + 6 + 4), so the limit is on what expansion
        // adds. The two checks below show that the text around the reference survives when
        // expansion stops.
        EXPECT_LE(text.size(), 16 + QZ::kMaxEnvironmentExpansionGrowth) << value;
        EXPECT_EQ(text.rfind(" end"), text.size() - 4) << value;
        EXPECT_EQ(text.rfind("start ", 0), 0u) << value;
    }
    // Each replacement puts an x where the reference began and a new reference one byte later,
    // just where the scan resumes. With a depth of 3 the result would be "xxx%LOOP%".
    setenv("LOOP", "x%LOOP%", 1);
    std::string text = "%LOOP%";
    QZ::replaceAllEnvironmentVariables(text);
    // Each level adds one x and ends with the reference left as it stands.
    EXPECT_EQ(text, std::string(QZ::kMaxEnvironmentExpansionDepth, 'x') + "%LOOP%");
}

TEST(HostFacts, DescribeTheRunningProcess) {
    EXPECT_FALSE(QZ::getHostname(false).empty());
    EXPECT_FALSE(QZ::getHostname(true).empty());
    EXPECT_EQ(QZ::getSysname(), "Linux");
    EXPECT_EQ(QZ::getPid(), getpid());
    EXPECT_EQ(QZ::getTid(), QZ::getPid());  // the main thread
    int other = 0;
    // The join comes before other is read, so the write in the thread has finished. Thread ids
    // differ within one process, while the main thread's id equals the process id on Linux.
    std::thread([&other] { other = QZ::getTid(); }).join();
    EXPECT_NE(other, QZ::getTid());
    EXPECT_EQ(QZ::getCPUid(), QZ::getTid());
    QZ::getProcessPriority();
    uint64_t idle = 0, total = 0;
    QZ::getSystemTimes(idle, total);
    EXPECT_GT(total, 0u);
    EXPECT_LE(idle, total);
    struct tm t = QZ::localtime(0);
    // tm_year counts from 1900. Time 0 is 1970 in UTC, but a zone west of it is still in 1969,
    // hence 69 and not 70.
    EXPECT_GE(t.tm_year, 69);
    uint64_t physical = 0, available = 0, resident = 0;
    EXPECT_TRUE(QZ::hostPhysicalMemory(physical));
    EXPECT_TRUE(QZ::hostAvailableMemory(available));
    EXPECT_TRUE(QZ::processResidentMemory(resident));
    EXPECT_GT(physical, available);
    EXPECT_GT(resident, 0u);
    EXPECT_GE(QZ::Cpu::GetNbCores(), 1);
    uint64_t free = 0, size = 0;
    EXPECT_TRUE(QZ::getStorageSpace(free, size));
    EXPECT_GT(size, 0u);
    EXPECT_FALSE(QZ::getStorageSpace("/no/such/dir", free, size));
    QZ::LaunchResult launched("", 42, 0);
    EXPECT_EQ(launched.GetPid(), 42);
    EXPECT_TRUE(launched.GetError().empty());
}

TEST(Cpu, RepeatsTheLastValueWithinTenTicks) {
    QZ::Cpu cpu;
    // The two readings must follow each other directly: they are equal because the second falls
    // within the ten ticks, and slow code between them would break that.
    double first = cpu.GetValue();
    double second = cpu.GetValue();
    EXPECT_EQ(first, second);
    EXPECT_GE(first, 0.0);
    EXPECT_LE(first, 100.0);
    (void)QZ::Cpu::GetLoadAverage();
}

TEST(Processes, ProbesNamesAndKills) {
    // These values are no single process to kill(2): 0 means the caller's own group, -1 every
    // process it may signal and -42 the group 42. They must be refused before any signal is sent,
    // or the test run itself could die.
    for (int pid : {0, -1, -42}) {
        EXPECT_FALSE(QZ::isProcessAlive(pid));
        EXPECT_FALSE(QZ::killProcess(pid));
        std::string path = "kept";
        EXPECT_FALSE(QZ::getProcessName(pid, path));
        EXPECT_EQ(path, "kept");
        EXPECT_FALSE(QZ::checkProcess(pid, &path, true));
    }
    std::string self;
    ASSERT_TRUE(QZ::getProcessName(getpid(), self));
    // Only the file name is searched for, so a directory in front of it doesn't matter.
    const std::string program = std::filesystem::path(QZ_TEST_PROGRAM).filename().string();
    EXPECT_NE(self.find(program), std::string::npos) << self;

    // The child just sleeps until it is killed. Should pause return, _exit ends it without running
    // the test program's exit handlers or flushing its copied buffers.
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    // A failed fork gives -1, which must not reach the calls below.
    ASSERT_GT(child, 0);
    EXPECT_TRUE(QZ::isProcessAlive(child));
    std::string childPath;
    EXPECT_TRUE(QZ::checkProcess(child, &childPath, false));
    EXPECT_TRUE(QZ::killProcess(child));
    int status = 0;
    // Reaping has to come before the last check: until then the killed child is a zombie and its
    // pid still exists.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_FALSE(QZ::isProcessAlive(child));
}

TEST(Network, InterfaceAndSocketAddresses) {
    std::vector<std::string> first = QZ::listPrivateIP(false);
    // Stops the test before first[0] is read from an empty list. The machine needs an address
    // other than loopback for this to pass.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0], "127.0.0.1");
    EXPECT_EQ(QZ::getPrivateIP(), first[0]);
    for (const auto& a : QZ::listPrivateIP(true)) EXPECT_NE(a, "127.0.0.1");
    for (const auto& a : QZ::listPrivateIPv6(true)) EXPECT_NE(a, "::1");

    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port stays 0, so the kernel picks a free one. A bound socket is enough for getIP here,
    // without listening or connecting.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(QZ::getIP(s), "127.0.0.1");
    close(s);
    EXPECT_EQ(QZ::getIP(-1), "");
}

TEST(Text, WildcardsAndErrorMessages) {
    EXPECT_TRUE(QZ::match("*.JSON", "settings.json"));
    EXPECT_TRUE(QZ::match("node?", "NODE1"));
    // The question mark stands for exactly one character, so "12" is one too many. Case is ignored
    // in literals and in ranges alike.
    EXPECT_FALSE(QZ::match("node?", "node12"));
    EXPECT_TRUE(QZ::match("[a-c]x", "Bx"));
    EXPECT_FALSE(QZ::match(nullptr, "x"));

    std::string two = QZ::getLastErrorMessage("open", 2);
    EXPECT_EQ(two, std::string("open failed with error 2: ") + std::strerror(2));
    // Error number 0 makes the message use errno, so errno is set directly before the call; 13 is
    // EACCES on Linux.
    errno = EACCES;
    EXPECT_EQ(QZ::getLastErrorMessage("", 0), std::string(" failed with error 13: ") + std::strerror(EACCES));
}

TEST(Files, TextReadingFallsBackToLatin1) {
    // Each row holds the file's bytes and the UTF-8 text expected from them. One bad byte changes
    // the reading of the whole file: c3 a9 ff becomes three Latin-1 characters of two bytes each,
    // six in all. The first literal is split because B would otherwise count as a hex digit of the
    // escape.
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"A\xe9" "B", "A\xc3\xa9" "B"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"\xc3\xa9\xff", "\xc3\x83\xc2\xa9\xc3\xbf"},  // valid UTF-8 before a bad byte: all Latin-1
        {"\xe2\x82", "\xc3\xa2\xc2\x82"},              // group cut by the end
        {"plain", "plain"},
    };
    std::string path = tempPath("text");
    for (const auto& c : cases) {
        writeRaw(path, c.bytes);
        char* data = nullptr;
        size_t size = 0;
        ASSERT_TRUE(QZ::readFile(path.c_str(), data, size));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::string(data, size), c.text);
        // The terminator lies beyond size and isn't counted in it. The array belongs to the
        // caller, who frees it with delete[].
        EXPECT_EQ(data[size], '\0');
        delete[] data;
        ZULUnicodeString u;
        ASSERT_TRUE(QZ::readFile(path.c_str(), u));
        size_t n = 0;
        // With a null buffer the call only reports the length needed, in UTF-8 bytes and without a
        // terminator.
        u.ConvertToUTF8(nullptr, &n);
        EXPECT_EQ(n, c.text.size());
    }
    writeRaw(path, "");
    // An empty file gives the same null and 0 as an unreadable one, so only the return value tells
    // them apart.
    char* data = reinterpret_cast<char*>(1);
    size_t size = 5;
    EXPECT_TRUE(QZ::readFile(path.c_str(), data, size));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    QZ::Binary bytes(reinterpret_cast<const void*>("x"), 1, nullptr);
    EXPECT_TRUE(QZ::readFile(path.c_str(), bytes));
    EXPECT_EQ(bytes.GetSize(), 0u);
    unlink(path.c_str());
    expectUnreadable(path);
}

// A directory opens for reading on this system but is no file (its seek
// gives a size of LONG_MAX): it is unreadable like a missing file.
TEST(Files, ReadingADirectoryFails) {
    expectUnreadable(QZ_BINARY_DIR);
    EXPECT_FALSE(QZ::writeFile(QZ_BINARY_DIR, ZULUnicodeString("x")));
}

TEST(Files, WriteAppendAndReadBack) {
    std::string path = tempPath("bytes");
    std::vector<QZ::Binary> parts;
    // The lengths are given because the second part starts with a zero byte. Written in order, the
    // two slices must form one run of four bytes.
    parts.emplace_back(reinterpret_cast<const void*>("ab"), 2, nullptr);
    parts.emplace_back(reinterpret_cast<const void*>("\0c"), 2, nullptr);
    QZ::Binary sliced(std::move(parts));
    ASSERT_TRUE(QZ::writeFile(path.c_str(), sliced));
    EXPECT_EQ(readRaw(path), std::string("ab\0c", 4));
    ASSERT_TRUE(QZ::appendToFile(path.c_str(), ZULUnicodeString("\xc3\xa9")));
    ASSERT_TRUE(QZ::appendToFile(path.c_str(), QZ::Binary(reinterpret_cast<const void*>("!"), 1, nullptr)));
    QZ::Binary back;
    ASSERT_TRUE(QZ::readFile(path.c_str(), back));
    // Seven bytes: four from the slices, two for the accented letter in UTF-8 and one for the
    // exclamation mark.
    EXPECT_TRUE(back.IsEqual("ab\0c\xc3\xa9!", 7));
    EXPECT_FALSE(back.IsSliced());
    // Writing replaces the seven bytes with three, and empty text still cuts the file to nothing.
    ASSERT_TRUE(QZ::writeFile(path.c_str(), ZULUnicodeString("new")));
    EXPECT_EQ(readRaw(path), "new");
    ASSERT_TRUE(QZ::writeFile(path.c_str(), ZULUnicodeString()));
    EXPECT_EQ(readRaw(path), "");

    EXPECT_TRUE(QZ::fileExist(path.c_str()));
    EXPECT_FALSE(QZ::dirExist(path.c_str()));
    EXPECT_TRUE(QZ::dirExist(QZ_BINARY_DIR));
    EXPECT_FALSE(QZ::fileExist(QZ_BINARY_DIR));
    unlink(path.c_str());
    EXPECT_FALSE(QZ::fileExist(path.c_str()));
    EXPECT_FALSE(QZ::writeFile("/no/such/dir/file", ZULUnicodeString("x")));
}

// A write that fails after the file opened must not be reported as done.
TEST(Files, WriteErrorsAreReported) {
    // This device opens normally and then fails writes as if the disk were full. It isn't a
    // regular file, so write access is accepted in place of fileExist.
    ASSERT_TRUE(QZ::fileExist("/dev/full") || access("/dev/full", W_OK) == 0);
    std::string big(1 << 16, 'x');
    ZULUnicodeString text(big.c_str());
    QZ::Binary bytes(big.data(), big.size(), nullptr);
    EXPECT_FALSE(QZ::writeFile("/dev/full", text));
    EXPECT_FALSE(QZ::writeFile("/dev/full", bytes));
    // A single byte can sit in a stream buffer, where the error appears only on flush or close;
    // the large texts can fail earlier.
    EXPECT_FALSE(QZ::appendToFile("/dev/full", ZULUnicodeString("x")));
    EXPECT_FALSE(QZ::appendToFile("/dev/full", bytes));
}

/*
 * Checks how launch options reach a launcher, and how memory, disk and network figures are read.
 * ExecuteOptions holds the addresses of the caller's status and pid cells and passes them on to
 * fakes: FakeNode starts real children through Process and records its arguments, FakeHypervisor
 * just records the flags. Memory readings are compared with each other and with the host's, with a
 * margin where the value can move between two calls. The usage classes get their times and
 * counters from the caller, so rates are tested without waiting. On Linux, real loopback traffic
 * is measured between two readings of the host's counters.
 */
#include "foundation/QZResult.h"
#include "foundation/platform/QZPlatform.h"
#include "runtime/process/QZBoxing.h"
#include "runtime/process/QZExecuteOptions.h"
#include "runtime/process/QZMachineFacts.h"
#include "runtime/process/QZDiskUsage.h"
#include "runtime/process/QZNetworkUsage.h"
#include "foundation/platform/QZHostCounters.h"
#include "runtime/process/QZProcess.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/process/QZRunSync.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <vector>

using namespace QZ;

// The launch flags are a sum of bits: showWindow gives 1 and waiting adds 8, so a shown window
// that is waited for is 1 + 8 = 9. Cells that were not given stay null.
TEST(ExecuteOptionsTest, ConstructorsKeepWhatTheyAreGiven) {
    int rc = -5;
    std::atomic<int> pid{0};

    const ExecuteOptions plain;
    EXPECT_EQ(plain.ReturnCode(), nullptr);
    EXPECT_EQ(plain.ChildPid(), nullptr);
    EXPECT_EQ(plain.LaunchFlags(false), 0);
    EXPECT_EQ(plain.LaunchFlags(true), 8);

    const ExecuteOptions withPid(rc, pid);
    // The options keep the address and not the value, so rc and pid must live as long as the
    // options are used.
    EXPECT_EQ(withPid.ReturnCode(), &rc);
    EXPECT_EQ(withPid.ChildPid(), &pid);

    const ExecuteOptions shown(ExecutePolicy::showWindow);
    EXPECT_EQ(shown.LaunchFlags(false), 1);
    EXPECT_EQ(shown.LaunchFlags(true), 9);

    const ExecuteOptions output(ZULUnicodeString("/tmp/\xc3\xa9.log"));
    EXPECT_EQ(output.Output(), "/tmp/\xc3\xa9.log");
    EXPECT_EQ(output.ReturnCode(), nullptr);

    std::map<ZULUnicodeString, ZULUnicodeString> env{{"B", "2"}, {"A", "\xe2\x82\xac"}};
    const ExecuteOptions full(ZULUnicodeString("out"), rc, env, ExecutePolicy::hideWindow, ExecutePriority::idle);
    EXPECT_EQ(full.Output(), "out");
    EXPECT_EQ(full.ReturnCode(), &rc);
    EXPECT_EQ(full.Priority(), ExecutePriority::idle);
    // The environment is held as UTF-8 std::string pairs, so the euro sign must come out as the
    // same three bytes that went in.
    EXPECT_EQ(full.Environment(), (std::map<std::string, std::string>{{"A", "\xe2\x82\xac"}, {"B", "2"}}));

    // A comparator that folds case makes keys repeat after conversion: the
    // first in the source map's order wins.
    struct NoCase {
        bool operator()(const ZULUnicodeString& a, const ZULUnicodeString& b) const {
            // ToUpper works on temporary copies, which leaves the map's keys in their own case.
            return ZULUnicodeString(a).ToUpper() < ZULUnicodeString(b).ToUpper();
        }
    };
    std::map<ZULUnicodeString, ZULUnicodeString, NoCase> folded{{"path", "1"}};
    const ExecuteOptions fromFolded(ZULUnicodeString(""), rc, folded, ExecutePolicy::hideWindow,
                                    ExecutePriority::below);
    EXPECT_EQ(fromFolded.Environment().at("path"), "1");
    EXPECT_EQ(static_cast<int>(ExecutePriority::below), 10);
}

namespace {

// Launches as a node implementation does: through a child-process launcher,
// without an engine, the status (127 when nothing could be started) into the
// status cell.  Records what it was given.
struct FakeNode {
    int Execute(const std::string& command, int flags, ExecutePriority priority, const std::string& output,
                const std::map<std::string, std::string>& environment, int* status, std::atomic<int>* pid) {
        calls.push_back(flags);
        lastPriority = priority;
        lastOutput = output;
        lastEnvironment = environment;
        const LaunchResult r = process.Launch(command, output, nullptr, flags, priority, environment, nullptr, pid,
                                              TraceContext::none);
        // The status is stored before success is decided, so a caller that gets E_FAIL can still
        // read 127 from its cell.
        if (status) *status = r.GetStatus();
        // Success means that the program was started, not that it ended well: an exit code of 3
        // still returns 0, and just an error text or kLaunchFailed gives E_FAIL.
        return r.GetError().empty() && r.GetStatus() != Process::kLaunchFailed ? 0 : E_FAIL;
    }
    Process process;
    std::vector<int> calls;
    ExecutePriority lastPriority = ExecutePriority::normal;
    std::string lastOutput;
    std::map<std::string, std::string> lastEnvironment;
};

// A hypervisor's form takes no pid cell.
struct FakeHypervisor {
    // The missing last parameter is the point of this fake: the same Execute and ExecuteAndWait
    // calls must compile and work against both signatures.
    int Execute(const std::string&, int flags, ExecutePriority, const std::string&,
                const std::map<std::string, std::string>&, int* status) {
        calls.push_back(flags);
        if (status) *status = 0;
        return 0;
    }
    std::vector<int> calls;
};

}  // namespace

TEST(ExecuteOptionsTest, ExecuteHandsTheOptionsToTheLauncher) {
    FakeNode node;
    int rc = -1;
    std::atomic<int> pid{0};
    // One options object serves three launches, and rc is overwritten by each: 0, then 3, then
    // 127.
    const ExecuteOptions options(rc, pid);
    EXPECT_EQ(options.ExecuteAndWait(node, "true"), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_GT(pid.load(), 0);
    EXPECT_EQ(options.ExecuteAndWait(node, "sh -c 'exit 3'"), 0);
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(options.ExecuteAndWait(node, "qz-no-such-program-here"), E_FAIL);
    EXPECT_EQ(rc, 127);
    // ExecuteAndWait adds the wait bit 8, and the failed launch was handed to the node as well,
    // hence three entries.
    EXPECT_EQ(node.calls, (std::vector<int>{8, 8, 8}));

    // Output file, environment and priority travel unchanged.
    char dir[] = "/tmp/qzexecXXXXXX";
    // mkdtemp replaces the X characters inside the array, so dir must be a writable array and not
    // a pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out.txt";
    std::map<ZULUnicodeString, ZULUnicodeString> env{{"QZ_EXEC_TEST", "v\xc3\xa9"}};
    const ExecuteOptions full(ZULUnicodeString(out.c_str()), rc, env, ExecutePolicy::showWindow,
                              ExecutePriority::below);
    // The single quotes keep the launcher from expanding the variable itself. The child shell
    // expands it, so the text in the file shows that the environment entry reached the child.
    EXPECT_EQ(full.ExecuteAndWait(node, "sh -c 'printf %s \"$QZ_EXEC_TEST\"'"), 0);
    EXPECT_EQ(node.calls.back(), 9);
    EXPECT_EQ(node.lastPriority, ExecutePriority::below);
    std::FILE* f = std::fopen(out.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // The buffer is zeroed and one byte is left out of the read, so the text is terminated however
    // much fread returns.
    char text[32] = {};
    std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    EXPECT_STREQ(text, "v\xc3\xa9");
    std::remove(out.c_str());
    rmdir(dir);

    // Without the wait bit the launch does not wait; the pid cell is filled at once.
    std::atomic<int> detachedPid{0};
    const ExecuteOptions detached(rc, detachedPid);
    EXPECT_EQ(detached.Execute(node, "true"), 0);
    EXPECT_EQ(node.calls.back(), 0);
    EXPECT_NE(detachedPid.load(), 0);

    FakeHypervisor hypervisor;
    const ExecuteOptions shown(ExecutePolicy::showWindow);
    EXPECT_EQ(shown.Execute(hypervisor, "true"), 0);
    EXPECT_EQ(shown.ExecuteAndWait(hypervisor, "true"), 0);
    // The two calls differ by the wait bit alone: 1 for the shown window, then 1 + 8 = 9.
    EXPECT_EQ(hypervisor.calls, (std::vector<int>{1, 9}));
}

TEST(ProcessFactsTest, MemoryFiguresAgreeWithTheHost) {
    std::uint64_t available = 1;
    std::uint64_t total = 1;
    // Both variables start at 1, so a call that returned true without writing them would fail the
    // comparison with the host's total.
    ASSERT_TRUE(getPhysicalMemory(available, total));
    std::uint64_t hostTotal = 0;
    ASSERT_TRUE(hostPhysicalMemory(hostTotal));
    EXPECT_EQ(total, hostTotal);
    EXPECT_GT(available, 0u);
    EXPECT_LE(available, total);

    unsigned availableMB = 0;
    unsigned totalMB = 0;
    ASSERT_TRUE(getPhysicalMemoryInMB(availableMB, totalMB));
    // A shift by 20 divides by 1048576 and drops the remainder, so megabytes are rounded down.
    EXPECT_EQ(totalMB, total >> 20);
    int totalInt = 0;
    int availableInt = 0;
    ASSERT_TRUE(getPhysicalMemoryInMB(availableInt, totalInt));
    // The total is fixed and can be compared exactly. The available memory may change between two
    // calls, so its values are not compared.
    EXPECT_EQ(static_cast<unsigned>(totalInt), totalMB);

    const double load = getPhysicalMemoryLoadInPercent();
    EXPECT_GE(load, 0.0);
    EXPECT_LE(load, 100.0);
    EXPECT_EQ(toMB(16ull << 30), 16384u);
    // One byte short of a megabyte counts as 0, which again shows the rounding down.
    EXPECT_EQ(toMB((1ull << 20) - 1), 0u);

    // Load is the used share: 25 of 100 available gives 75. A total of 0 gives 0 instead of a
    // division by zero, and more available than total, 200 of 100, gives 0 instead of -100.
    const struct {
        std::uint64_t available;
        std::uint64_t total;
        double load;
    } loads[] = {{0, 0, 0.0}, {5, 0, 0.0}, {25, 100, 75.0}, {100, 100, 0.0}, {0, 100, 100.0}, {200, 100, 0.0}};
    for (const auto& c : loads) {
        const double l = memoryLoadInPercent(c.available, c.total);
        // A total of 0 with 0 available would be 0/0 in floating point, which is NaN and would
        // spread through later arithmetic.
        EXPECT_FALSE(std::isnan(l));
        EXPECT_DOUBLE_EQ(l, c.load) << c.available << "/" << c.total;
    }
}

TEST(ProcessFactsTest, ProcessMemoryOfSelfAndOfOtherProcesses) {
    std::uint64_t resident = 0;
    ASSERT_TRUE(getProcessMemory(resident));
    EXPECT_GT(resident, 0u);
    unsigned mb = 99999;
    ASSERT_TRUE(getProcessMemoryInMB(mb));
    // The two readings are taken one after the other and the process may grow in between, so they
    // may differ by up to 2 MB. Reading by pid below is allowed 8 MB.
    EXPECT_NEAR(static_cast<double>(mb), static_cast<double>(toMB(resident)), 2.0);

    // Another process is read by its pid (here this one, through the same path).
    std::uint64_t byPid = 0;
    ASSERT_TRUE(getProcessMemory(byPid, getPid()));
    EXPECT_NEAR(static_cast<double>(toMB(byPid)), static_cast<double>(toMB(resident)), 8.0);
    unsigned byPidMB = 0;
    ASSERT_TRUE(getProcessMemoryInMB(byPidMB, getPid()));
    EXPECT_GT(byPidMB, 0u);

    // No such process, or no pid at all: 0 and false.
    int x = 7;
    unsigned y = 7;
    std::uint64_t z = 7;
    EXPECT_FALSE(getProcessMemoryInMB(x, 0));
    EXPECT_FALSE(getProcessMemoryInMB(y, -1));
    // This pid lies far above the largest that Linux hands out, so no running process can have it.
    EXPECT_FALSE(getProcessMemory(z, 0x3FFFFFFF));
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0u);
    EXPECT_EQ(z, 0u);
}

// The first call reads the variable and later calls return that text, even after the variable is
// changed or removed. The test therefore needs to make the first call in its process; an earlier
// one would have fixed another value.
TEST(ProcessFactsTest, DetachSeedIsReadOnce) {
    ASSERT_EQ(setenv("QZRUN_DETACH_SEED", "4242", 1), 0);
    EXPECT_EQ(RunSync::GetEnvDetachSeed(), "4242");
    ASSERT_EQ(setenv("QZRUN_DETACH_SEED", "7", 1), 0);
    EXPECT_EQ(RunSync::GetEnvDetachSeed(), "4242");
    ASSERT_EQ(unsetenv("QZRUN_DETACH_SEED"), 0);
    EXPECT_EQ(RunSync::GetEnvDetachSeed(), "4242");
}

TEST(ProcessFactsTest, BoxingDoesNothing) {
    auto parent = std::make_shared<Boxing>("parent", nullptr, 0, 0, 0, nullptr);
    // The address points at no object. It is compared and never dereferenced here, so it works as
    // a recognisable value.
    auto* data = reinterpret_cast<BoxingData*>(0x10);
    Boxing box("pool", parent, 1, 2, 3, data);
    EXPECT_EQ(box.GetName(), "pool");
    EXPECT_EQ(box.GetData(), data);
    EXPECT_EQ(box.GetVersion(), 1);
    EXPECT_EQ(box.GetMountPoint(), "");
    EXPECT_EQ(box.GetControllerPath("cpu"), "");

    // The text and the error code hold odd starting values, so a method that wrote to either would
    // show up in the last two checks.
    std::string text = "untouched";
    int error = -3;
    box.DefaultInit(1, 2, 3, text);
    box.Init(text);
    box.UpdateData(1, parent, text);
    box.InitNotify(text);
    box.Unregister();
    box.HandleEvents();
    box.RemoveFolders();
    box.Clean();
    EXPECT_EQ(box.RegisterController("cpu", 1, text), 0);
    EXPECT_EQ(box.ActivateController("cpu", "x", 1, text), 0);
    EXPECT_EQ(box.RegisterNotification(text), 0);
    EXPECT_EQ(box.AssignProcess(1, 2, error), 0);
    EXPECT_EQ(box.DoAssignProcessToCgroup("g", 2, error), 0);
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(error, -3);
}

// Rates are the counters' growth over the time between two samples; a
// sample too soon after the last gives its rates again, a counter that went
// back or an interface not seen before gives 0.
TEST(HostUsageTest, RatesAreMadeFromTwoSamples) {
    NetworkUsage network;
    using Counters = std::map<std::string, NetworkUsage::Data>;
    // Keying the rates by interface name makes the comparison independent of the order in which
    // Sample lists them.
    const auto rates = [](const std::vector<NetworkStat>& stats) {
        std::map<std::string, std::pair<double, double>> out;
        for (const NetworkStat& s : stats) out[s.name] = {s.download, s.upload};
        return out;
    };
    using Rates = std::map<std::string, std::pair<double, double>>;
    EXPECT_EQ(rates(network.Sample(100.0, Counters{{"eth0", {1000, 500}}})), (Rates{{"eth0", {0, 0}}}));
    // Two seconds after the first sample, eth0 has grown by 4000 and 1000 bytes, which is 2000 and
    // 500 per second. eth1 has no earlier sample to measure from.
    EXPECT_EQ(rates(network.Sample(102.0, Counters{{"eth0", {5000, 1500}}, {"eth1", {9, 9}}})),
              (Rates{{"eth0", {2000, 500}}, {"eth1", {0, 0}}}));
    // Half a second is too soon: the huge counters are ignored and the old rates come back, eth1
    // included although this sample lacks it.
    EXPECT_EQ(rates(network.Sample(102.5, Counters{{"eth0", {9000000, 9000000}}})),
              (Rates{{"eth0", {2000, 500}}, {"eth1", {0, 0}}}));
    // The ignored sample did not become the new base, so growth is measured over the 4 s since
    // 102.0: (2500 - 1500) / 4 = 250 and (409 - 9) / 4 = 100. The download counter fell from 5000
    // to 10 and gives 0.
    EXPECT_EQ(rates(network.Sample(106.0, Counters{{"eth0", {10, 2500}}, {"eth1", {409, 9}}})),
              (Rates{{"eth0", {0, 250}}, {"eth1", {100, 0}}}));

    DiskUsage disk;
    std::uint64_t read = 7, written = 7;
    // The first sample has nothing to compare with, so it overwrites the 7s with 0.
    disk.Sample(10.0, 4096, 0, read, written);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(written, 0u);
    // Four seconds later the growth is 4000 and 8000 bytes, which makes 1000 and 2000 per second.
    disk.Sample(14.0, 4096 + 4000, 8000, read, written);
    EXPECT_EQ(read, 1000u);
    EXPECT_EQ(written, 2000u);
    // Only 0.2 s have passed, so the previous rates are repeated whatever the counters say.
    disk.Sample(14.2, 1u << 30, 1u << 30, read, written);
    EXPECT_EQ(read, 1000u);
    EXPECT_EQ(written, 2000u);
    // The read counter went back to 0 and the written one stands at 8000 as at 14.0; both give a
    // rate of 0.
    disk.Sample(16.0, 0, 8000, read, written);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(written, 0u);
}

#ifdef __linux__
// Bytes sent through the loopback interface show in its rates, from the
// host's own counters.
TEST(HostUsageTest, LoopbackTrafficShowsInItsRates) {
    std::map<std::string, NetworkUsage::Data> before, after;
    ASSERT_TRUE(hostNetworkCounters(before));
    NetworkUsage network;
    // This sample sets the base for the later one. Its rates are all 0 and are not looked at.
    network.Sample(0.0, before);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks a free one. getsockname then puts it into
    // address, which the writer needs for its connect.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    ::listen(listener, 1);
    constexpr std::size_t kBytes = 4 << 20;
    // The data has to be drained while it is being sent. With no reader the socket buffers would
    // fill and the blocking send would wait forever.
    std::thread reader([listener] {
        const int peer = ::accept(listener, nullptr, nullptr);
        std::vector<char> buffer(1 << 16);
        std::size_t got = 0;
        while (got < kBytes) {
            const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
            // A closed or failed connection ends the loop, so the thread can be joined even when
            // not all bytes arrived.
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(peer);
    });
    const int writer = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::vector<char> data(kBytes, 'x');
    std::size_t sent = 0;
    while (sent < kBytes) {
        // One send may take just part of the data, so the next starts at the offset reached.
        // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that
        // would end the test program.
        const ssize_t n = ::send(writer, data.data() + sent, kBytes - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
    // After the join the reader has finished receiving, so the second counter reading comes after
    // the transfer.
    reader.join();
    ::close(writer);
    ::close(listener);

    ASSERT_TRUE(hostNetworkCounters(after));
    // As if two seconds went by: at least half the bytes per second, each way.
    double download = -1, upload = -1;
    for (const NetworkStat& stat : network.Sample(2.0, after))
        if (stat.name == "lo") {
            download = stat.download;
            upload = stat.upload;
        }
    // 4 MiB over the supposed 2 s is 2097152 bytes per second. Packet headers and other loopback
    // traffic can only add to that, so the check is a lower bound.
    EXPECT_GE(download, kBytes / 2.0);
    EXPECT_GE(upload, kBytes / 2.0);
}
#endif

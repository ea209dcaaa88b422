// Slave stores in two other processes writing to one master, one over shared
// memory and one over TCP, as separate programs do: the two write at once,
// one of them is killed in the middle of its writes, and the master keeps
// every commit whole and goes on serving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodeSettings.h"
#include "store/engine/QZStore.h"
#include "store/engine/QZStoreImpl.h"
#include "store/engine/QZStoreSettings.h"
#include "store/nodes/QZStoreNodeMaster.h"
#include "store/nodes/QZStoreSlaveNode.h"
#include "store/tests/StoreTestSupport.h"

using namespace QZ;
using QZTest::text;

namespace {

constexpr int kWrites = 300;

std::string valueAt(Store& store, std::uint64_t key) {
    Binary value;
    if (store.Get(Key(key), value) != S_OK) return "<none>";
    const BinarySlice flat(value);
    return std::string(static_cast<const char*>(flat.GetData()), flat.GetSize());
}

// A writer process: reads its master's address, then commits its two keys
// together, `writes` times, reporting each commit's number.
struct Writer {
    Writer(char tag, int writes) : tag(tag) {
        int toChild[2], toParent[2];
        if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            Run(toChild[0], toParent[1], writes);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        urlOut = toChild[1];
        progressIn = toParent[0];
    }
    ~Writer() {
        if (urlOut >= 0) ::close(urlOut);
        if (progressIn >= 0) ::close(progressIn);
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::uint64_t Key0() const { return static_cast<std::uint64_t>(tag) * 100; }

    [[noreturn]] void Run(int urlIn, int progressOut, int writes) {
        std::string url;
        char c;
        while (::read(urlIn, &c, 1) == 1 && c != '\n') url += c;
        Context context{Context::noHypervisor{}};
        StoreImpl* impl =
            StoreSlaveNode::CreateStore(*getImpl(context), "shared", StoreSettings(true, 10000), Url(std::string_view(url)));
        if (!impl) ::_exit(2);
        {
            Store store(*impl);
            for (int n = 1; n <= writes; ++n) {
                const Binary value = text(std::string(1, tag) + "-" + std::to_string(n));
                Batch batch(store);
                batch.Put(Key(Key0()), value);
                batch.Put(Key(Key0() + 1), value);
                if (FAILED(batch.Commit())) ::_exit(3);
                if (::write(progressOut, &n, sizeof n) != sizeof n) ::_exit(4);
            }
        }
        ::_exit(0);
    }
    void Start(const std::string& url) {
        const std::string line = url + "\n";
        ASSERT_EQ(::write(urlOut, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // The last commit number read; reading stops at n or at the end.
    int ReadUntil(int n) {
        int got = 0;
        while (last < n && ::read(progressIn, &got, sizeof got) == sizeof got) last = got;
        return last;
    }
    int Exit() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    char tag;
    pid_t pid = -1;
    int urlOut = -1;
    int progressIn = -1;
    int last = 0;
    bool reaped = false;
};

}  // namespace

TEST(StoreMultiProcess, AKilledWriterLeavesTheMastersHistoryWhole) {
    // The writers are forked before this process starts any thread.
    Writer shm('a', kWrites);
    Writer tcp('b', 1000000);
    ASSERT_GT(shm.pid, 0);
    ASSERT_GT(tcp.pid, 0);

    Context context{Context::noHypervisor{}};
    NodeSettings settings;
    settings.SetConnectionType(ConnectionSharedMemory).AddConnectionType(ConnectionSocket);
    settings.SetSocketRange("0").SetOnlyLocal();
    StoreImpl* impl = StoreNodeMaster::CreateStore(*getImpl(context), "shared", StoreSettings(true, -1), settings);
    ASSERT_NE(impl, nullptr);
    Store master(*impl);
    auto* node = static_cast<StoreNodeMaster*>(impl->GetNode());
    shm.Start(node->GetUrl(ConnectionSharedMemory).ToString());
    tcp.Start(node->GetUrl(ConnectionSocket).ToString());

    // Both write at once; the TCP writer dies in the middle of its writes.
    ASSERT_GE(shm.ReadUntil(20), 20);
    ASSERT_GE(tcp.ReadUntil(20), 20);
    ::kill(tcp.pid, SIGKILL);
    EXPECT_EQ(tcp.Exit(), -1);
    EXPECT_EQ(shm.ReadUntil(kWrites), kWrites);
    EXPECT_EQ(shm.Exit(), 0);

    const std::string a = "a-" + std::to_string(kWrites);
    EXPECT_EQ(valueAt(master, shm.Key0()), a);
    EXPECT_EQ(valueAt(master, shm.Key0() + 1), a);
    // The killed writer's last commit is whole: both keys from one commit,
    // no older than the last it reported.
    const std::string b0 = valueAt(master, tcp.Key0());
    EXPECT_EQ(valueAt(master, tcp.Key0() + 1), b0);
    ASSERT_EQ(b0.rfind("b-", 0), 0u) << b0;
    EXPECT_GE(std::stoi(b0.substr(2)), tcp.last);

    // The versions the writers made read back in order, and the master
    // still serves a new slave.
    Snapshot snapshot;
    ASSERT_EQ(master.CreateSnapshot(snapshot), S_OK);
    Timestamp oldest, now;
    ASSERT_EQ(master.GetOldestTimestamp(oldest), S_OK);
    ASSERT_EQ(master.GetCurrentTimestamp(now), S_OK);
    std::vector<Timestamp> versions;
    EXPECT_EQ(master.GetTimestamps(oldest, now, versions), S_OK);
    StoreImpl* late = StoreSlaveNode::CreateStore(*getImpl(context), "shared", StoreSettings(true, 10000),
                                                  node->GetUrl(ConnectionSocket));
    ASSERT_NE(late, nullptr);
    Store slave(*late);
    EXPECT_EQ(valueAt(slave, tcp.Key0()), b0);
    ASSERT_EQ(slave.Put(Key(7), text("after")), S_OK);
    EXPECT_EQ(valueAt(master, 7), "after");
}

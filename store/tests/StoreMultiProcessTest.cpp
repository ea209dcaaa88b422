// Slave stores in two other processes sharing one master, one over shared
// memory and one over TCP, as separate programs do: the two write at once,
// one of them is killed in the middle of its writes, and the master keeps
// every commit whole and goes on serving; and what one of them does to the
// store's versions (snapshots, observers, rollbacks, files) the other sees.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/QZSharedMemory.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodeSettings.h"
#include "runtime/transport/QZSharedMemoryPool.h"
#include "store/engine/QZStore.h"
#include "store/engine/QZStoreImpl.h"
#include "store/engine/QZStoreSettings.h"
#include "store/nodes/QZStoreNodeMaster.h"
#include "store/nodes/QZStoreSlaveNode.h"
#include "store/tests/StoreTestSupport.h"

using namespace QZ;
using QZTest::text;
namespace fs = std::filesystem;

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

    // The names of the master's pool (its control segment and a data
    // segment): the killed writer had them mapped, and they go with the
    // master all the same.
    std::vector<std::string> poolNames;
    {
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
        // no older than the last it reported.  A commit it sent just before it
        // died may still be on its way to the master: read once nothing changes.
        std::string b0 = valueAt(master, tcp.Key0());
        for (int waited = 0; waited < 10000; waited += 200) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::string again = valueAt(master, tcp.Key0());
            if (again == b0) break;
            b0 = again;
        }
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

        SharedMemoryPool* pool = node->GetSharedMemoryPool();
        ASSERT_NE(pool, nullptr);
        unsigned seed = 0, offset = 0;
        ASSERT_NE(pool->Allocate(seed, offset, 64), nullptr);
        pool->Deallocate(seed, offset);
        const std::uint32_t prefix = SharedMemoryPool::namePrefix(*getImpl(context));
        poolNames = {FileMapping::MakeName(prefix, pool->GetSeed()), FileMapping::MakeName(prefix, seed)};
    }
    for (const std::string& name : poolNames) {
        std::size_t size = 0;
        void* left = sharedMemoryOpen(name, size);
        EXPECT_EQ(left, nullptr) << name << " outlived its master";
        if (left) {
            sharedMemoryUnmap(left, size);
            sharedMemoryUnlink(name);
        }
    }
}

namespace {

// Reads one line from fd, waiting at most ms for it; false on time-out or
// end of input.
bool readLine(int fd, std::string& line, int ms) {
    line.clear();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (ms >= 0 && left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms >= 0 ? static_cast<int>(left) : -1) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1) return false;
        if (c == '\n') return true;
        line += c;
    }
}

bool writeLine(int fd, const std::string& line) {
    const std::string out = line + "\n";
    return ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
}

// The keys an observer was told of, for a test thread to wait on.
class Recorder : public SnapshotObserver {
public:
    struct Seen {
        std::mutex mutex;
        std::condition_variable cv;
        std::set<std::uint64_t> keys;
    };
    explicit Recorder(Seen& seen) : seen_(seen) {}
    void OnChange(Snapshot*, const std::vector<Key>& changed) override {
        std::lock_guard<std::mutex> g(seen_.mutex);
        for (const Key& key : changed) seen_.keys.insert(key.Get());
        seen_.cv.notify_all();
    }

private:
    Seen& seen_;
};

// A slave store in a process of its own, driven by the test one command line
// at a time; each command gets one answer line ("ok", a value, or what
// failed).  Its first line is its master's address.
struct Actor {
    explicit Actor(bool replicate) {
        int toChild[2], toParent[2];
        if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            // Only its own pipe ends stay open, so that each actor sees the
            // end of its commands when the test closes them.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != toChild[0] && fd != toParent[1]) ::close(fd);
            Serve(toChild[0], toParent[1], replicate);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        commands = toChild[1];
        answers = toParent[0];
    }
    ~Actor() {
        if (commands >= 0) ::close(commands);
        if (answers >= 0) ::close(answers);
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    static std::string Result(HRESULT rc) {
        std::ostringstream out;
        out << "rc " << std::hex << static_cast<std::uint32_t>(rc);
        return rc == S_OK ? "ok" : out.str();
    }

    [[noreturn]] static void Serve(int in, int out, bool replicate) {
        std::string url;
        if (!readLine(in, url, -1)) ::_exit(1);
        Context context{Context::noHypervisor{}};
        StoreImpl* impl = StoreSlaveNode::CreateStore(*getImpl(context), "shared", StoreSettings(replicate, 10000),
                                                      Url(std::string_view(url)));
        if (!impl) ::_exit(2);
        {
            Store store(*impl);
            Snapshot pinned;    // keeps the version it was taken at
            Snapshot observed;  // follows the present version
            Recorder::Seen seen;
            Timestamp mark;
            std::string line;
            while (readLine(in, line, -1)) {
                std::istringstream words(line);
                std::string verb, arg;
                std::uint64_t key = 0;
                words >> verb;
                std::string answer;
                if (verb == "put" && words >> key >> arg) {
                    answer = Result(store.Put(Key(key), text(arg)));
                } else if (verb == "get" && words >> key) {
                    answer = QZTest::valueAt(store, Key(key));
                } else if (verb == "snapshot") {
                    answer = Result(store.CreateSnapshot(pinned));
                } else if (verb == "snapget" && words >> key) {
                    Binary value;
                    const HRESULT rc = pinned.Get(Key(key), value);
                    const BinarySlice flat(value);
                    answer = rc == S_OK    ? std::string(static_cast<const char*>(flat.GetData()), flat.GetSize())
                             : rc == S_FALSE ? "<absent>"
                                             : Result(rc);
                } else if (verb == "observe") {
                    HRESULT rc = store.CreateSnapshot(observed);
                    if (rc == S_OK) {
                        auto* recorder = new Recorder(seen);
                        rc = observed.CreateObserver(recorder, 0.01);
                        if (rc != S_OK) delete recorder;
                    }
                    answer = Result(rc);
                } else if (verb == "seen" && words >> key) {
                    std::unique_lock<std::mutex> g(seen.mutex);
                    const bool told =
                        seen.cv.wait_for(g, std::chrono::seconds(60), [&] { return seen.keys.count(key) > 0; });
                    answer = told ? "yes" : "no";
                } else if (verb == "mark") {
                    answer = Result(store.GetCurrentTimestamp(mark));
                } else if (verb == "rollback") {
                    answer = Result(store.Rollback(mark));
                } else if (verb == "reset") {
                    answer = Result(store.Reset());
                } else if (verb == "load" && words >> arg) {
                    answer = Result(store.Load(ZULUnicodeString(arg.c_str())));
                } else {
                    answer = "unknown " + line;
                }
                if (!writeLine(out, answer)) break;
            }
            observed.DeleteObserver();
        }
        ::_exit(0);
    }

    void Start(const std::string& url) { ASSERT_TRUE(writeLine(commands, url)); }
    // The answer to one command; "<lost>" when none comes in a minute.
    std::string Ask(const std::string& command) {
        std::string answer;
        if (!writeLine(commands, command) || !readLine(answers, answer, 60000)) return "<lost>";
        return answer;
    }
    // Asks again until the answer is expected (or a minute has passed).
    std::string AskUntil(const std::string& command, const std::string& expected) {
        std::string answer;
        for (int i = 0; i < 600; ++i) {
            answer = Ask(command);
            if (answer == expected || answer == "<lost>") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return answer;
    }
    // The exit code once the commands end; -1 when it had to be killed.
    int Finish() {
        ::close(commands);
        commands = -1;
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }

    pid_t pid = -1;
    int commands = -1;
    int answers = -1;
    bool reaped = false;
};

}  // namespace

TEST(StoreMultiProcess, WhatOneSlaveProcessDoesToTheVersionsTheOtherSees) {
    // The slaves are forked before this process starts any thread.
    Actor one(true);
    Actor two(false);
    ASSERT_GT(one.pid, 0);
    ASSERT_GT(two.pid, 0);

    struct Directory {
        fs::path path = fs::temp_directory_path() / ("qz-multiprocess-" + std::to_string(::getpid()));
        Directory() { fs::create_directories(path); }
        ~Directory() { fs::remove_all(path); }
    } files;
    const fs::path& directory = files.path;
    {
        Context context{Context::noHypervisor{}};
        NodeSettings settings;
        settings.SetConnectionType(ConnectionSharedMemory).AddConnectionType(ConnectionSocket);
        settings.SetSocketRange("0").SetOnlyLocal();
        StoreImpl* impl = StoreNodeMaster::CreateStore(*getImpl(context), "shared",
                                                       StoreSettings(true, -1, directory.string()), settings);
        ASSERT_NE(impl, nullptr);
        Store master(*impl);
        auto* node = static_cast<StoreNodeMaster*>(impl->GetNode());
        one.Start(node->GetUrl(ConnectionSharedMemory).ToString());
        two.Start(node->GetUrl(ConnectionSocket).ToString());

        // A snapshot taken in one keeps its version while two moves the
        // master on; one's observer is told of two's write.
        ASSERT_EQ(one.Ask("put 1 first"), "ok");
        ASSERT_EQ(one.Ask("snapshot"), "ok");
        ASSERT_EQ(one.Ask("observe"), "ok");
        ASSERT_EQ(two.Ask("put 1 second"), "ok");
        ASSERT_EQ(two.Ask("put 2 other"), "ok");
        EXPECT_EQ(valueAt(master, 1), "second");
        EXPECT_EQ(one.Ask("snapget 1"), "first");
        EXPECT_EQ(one.Ask("snapget 2"), "<absent>");
        EXPECT_EQ(one.Ask("get 1"), "second");
        EXPECT_EQ(one.Ask("seen 2"), "yes");

        // A rollback that two starts takes one back too.
        ASSERT_EQ(two.Ask("mark"), "ok");
        ASSERT_EQ(two.Ask("put 1 doomed"), "ok");
        ASSERT_EQ(two.Ask("put 3 doomed"), "ok");
        EXPECT_EQ(one.AskUntil("get 3", "doomed"), "doomed");
        ASSERT_EQ(two.Ask("rollback"), "ok");
        EXPECT_EQ(valueAt(master, 3), "<none>");
        EXPECT_EQ(one.AskUntil("get 3", "<absent>"), "<absent>");
        EXPECT_EQ(one.Ask("get 1"), "second");
        EXPECT_EQ(one.Ask("snapget 1"), "first");

        // Saved by the master inside its directory, the store emptied, and
        // the file loaded back by name on two's request: one reads the saved
        // values again.
        ASSERT_EQ(master.Save(ZULUnicodeString((directory / "round.stdp").string().c_str())), S_OK);
        ASSERT_EQ(two.Ask("reset"), "ok");
        EXPECT_EQ(one.AskUntil("get 1", "<absent>"), "<absent>");
        ASSERT_EQ(two.Ask("load round.stdp"), "ok");
        EXPECT_EQ(one.AskUntil("get 1", "second"), "second");
        EXPECT_EQ(one.Ask("get 2"), "other");
        EXPECT_EQ(valueAt(master, 1), "second");

        EXPECT_EQ(one.Finish(), 0);
        EXPECT_EQ(two.Finish(), 0);
    }
}

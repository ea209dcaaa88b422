// A slave store talking to its master through the public Store classes: the
// master and the slave each run their own node of one process, linked over
// in-process, shared-memory and TCP connections; and a slave facing a
// stand-in master whose answers are cut short or carry counts they cannot
// hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/binary/QZBinaryWriter.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodesLauncher.h"
#include "store/engine/QZStore.h"
#include "store/engine/QZStoreImpl.h"
#include "store/engine/QZStoreSettings.h"
#include "store/nodes/QZStoreNodeMaster.h"
#include "store/nodes/QZStoreSlaveNode.h"
#include "store/nodes/QZStoreSlaveResults.h"
#include "store/protocol/QZStoreProtocol.h"
#include "store/tests/StoreTestSupport.h"

using namespace QZ;
using QZTest::text;
using QZTest::valueAt;
namespace fs = std::filesystem;

namespace {

template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

NodeSettings listening(ConnectionType type) {
    NodeSettings settings;
    settings.SetConnectionType(type);
    if (type == ConnectionSocket) settings.SetSocketRange("0").SetOnlyLocal();
    return settings;
}

// A master store with its node listening on one transport, and a slave store
// of the same name connected to it.
struct Pair {
    Pair(ConnectionType type, bool replicate, const std::string& directory = std::string()) {
        ContextImpl& ctx = *getImpl(context);
        StoreImpl* m = StoreNodeMaster::CreateStore(ctx, "accounts", StoreSettings(true, -1, directory), listening(type));
        if (!m) return;
        master = std::make_unique<Store>(*m);
        const Url url = static_cast<StoreNodeMaster*>(m->GetNode())->GetUrl(type);
        StoreImpl* s = StoreSlaveNode::CreateStore(ctx, "accounts", StoreSettings(replicate, 10000), url);
        if (s) slave = std::make_unique<Store>(*s);
    }
    ~Pair() {
        slave.reset();
        master.reset();
    }
    bool Ready() const { return master && slave; }

    Context context{Context::noHypervisor{}};
    std::unique_ptr<Store> master;
    std::unique_ptr<Store> slave;
};

struct Link {
    ConnectionType type;
    bool replicate;
};

std::string linkName(const ::testing::TestParamInfo<Link>& info) {
    const char* names[] = {"InProcess", "SharedMemory", "Tcp"};
    return std::string(names[info.param.type]) + (info.param.replicate ? "Replicated" : "Forwarded");
}

class StoreSlave : public ::testing::TestWithParam<Link> {};

}  // namespace

TEST_P(StoreSlave, ReadsAndWritesThroughItsMaster) {
    Pair p(GetParam().type, GetParam().replicate);
    ASSERT_TRUE(p.Ready());
    Store& slave = *p.slave;
    Store& master = *p.master;

    Timestamp first;
    ASSERT_EQ(slave.Put(1, text("one"), first), S_OK);
    EXPECT_TRUE(first.IsValid());
    EXPECT_EQ(valueAt(slave, Key(1)), "one");
    EXPECT_EQ(valueAt(master, Key(1)), "one");

    ASSERT_EQ(slave.Put(1, text("uno")), S_OK);
    EXPECT_EQ(valueAt(slave, Key(1)), "uno");
    EXPECT_EQ(valueAt(master, Key(1)), "uno");
    EXPECT_EQ(valueAt(slave, Key(1), &first), "one");  // the pinned version

    ASSERT_EQ(master.Put(2, text("from master")), S_OK);
    EXPECT_EQ(valueAt(slave, Key(2)), "from master");
    ASSERT_EQ(slave.Delete(2), S_OK);
    EXPECT_EQ(valueAt(slave, Key(2)), "<absent>");
    EXPECT_EQ(valueAt(master, Key(2)), "<absent>");
    EXPECT_EQ(valueAt(slave, Key(99)), "<absent>");

    Batch batch(slave);
    ASSERT_EQ(batch.Put(Key(3), text("three")), S_OK);
    ASSERT_EQ(batch.Put(Key(4), text("four")), S_OK);
    Timestamp committed;
    ASSERT_EQ(batch.Commit(committed), S_OK);
    EXPECT_TRUE(committed.IsValid());
    EXPECT_EQ(valueAt(master, Key(3)), "three");
    EXPECT_EQ(valueAt(slave, Key(4)), "four");

    std::vector<Timestamp> versions;
    ASSERT_EQ(slave.GetTimestamps(first, committed, versions), S_OK);
    EXPECT_FALSE(versions.empty());
    Timestamp oldest;
    EXPECT_EQ(slave.GetOldestTimestamp(oldest), S_OK);

    const std::vector<Key> keys = slave.CreateKeys(3, "acct");
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_NE(keys[0].Get(), 0u);
    EXPECT_EQ(keys[1].Get(), keys[0].Get() + 1);
    EXPECT_NE(slave.CreateKey().Get(), keys[2].Get());
}

TEST_P(StoreSlave, SnapshotsMoveAlongTheMastersVersions) {
    Pair p(GetParam().type, GetParam().replicate);
    ASSERT_TRUE(p.Ready());
    Store& slave = *p.slave;
    ASSERT_EQ(slave.Put(1, text("a1")), S_OK);
    ASSERT_EQ(slave.Put(2, text("b1")), S_OK);

    Snapshot full;
    ASSERT_EQ(slave.CreateSnapshot(full), S_OK);
    Snapshot partial;
    partial.AddKey(Key(2));
    ASSERT_EQ(slave.CreateSnapshot(partial), S_OK);
    Binary value;
    ASSERT_EQ(full.Get(Key(1), value), S_OK);
    EXPECT_EQ(partial.Get(Key(1), value), S_FALSE);

    // The slave's pin keeps the snapshot's version in the master's history.
    Timestamp pinned;
    ASSERT_EQ(slave.GetCurrentTimestamp(pinned), S_OK);
    ASSERT_EQ(p.master->Put(2, text("b2")), S_OK);
    std::vector<Key> changed;
    ASSERT_EQ(full.Last(changed), S_OK);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].Get(), 2u);
    ASSERT_EQ(full.Get(Key(2), value), S_OK);
    EXPECT_EQ(std::string(BinarySlice(value).GetData() ? static_cast<const char*>(BinarySlice(value).GetData()) : "", 2),
              "b2");
    std::vector<int> changedInts;
    ASSERT_EQ(partial.Last(changedInts), S_OK);
    EXPECT_EQ(changedInts, std::vector<int>{2});

    ASSERT_EQ(full.Previous(), S_OK);
    ASSERT_EQ(full.Get(Key(2), value), S_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(BinarySlice(value).GetData()), 2), "b1");
    ASSERT_EQ(full.Next(), S_OK);
    ASSERT_EQ(full.Get(Key(2), value), S_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(BinarySlice(value).GetData()), 2), "b2");
}

TEST_P(StoreSlave, RollbackReturnsBothCopiesToAnOlderVersion) {
    Pair p(GetParam().type, GetParam().replicate);
    ASSERT_TRUE(p.Ready());
    Store& slave = *p.slave;
    Timestamp before;
    ASSERT_EQ(slave.Put(1, text("before"), before), S_OK);
    ASSERT_EQ(slave.Put(1, text("after")), S_OK);
    ASSERT_EQ(slave.Put(2, text("new")), S_OK);
    ASSERT_EQ(slave.Rollback(before), S_OK);
    EXPECT_EQ(valueAt(*p.master, Key(1)), "before");
    EXPECT_EQ(valueAt(*p.master, Key(2)), "<absent>");
    EXPECT_EQ(valueAt(slave, Key(1)), "before");
    EXPECT_EQ(valueAt(slave, Key(2)), "<absent>");
}

// Threads sharing one slave write at once (the slave lets its lock go while
// the master answers): every commit keeps the version the master gave it,
// at which both of its keys read as that commit wrote them, while a reader
// only ever sees whole values.
TEST_P(StoreSlave, WritersSharingOneSlaveKeepEachTheirVersion) {
    Pair p(GetParam().type, GetParam().replicate);
    ASSERT_TRUE(p.Ready());
    Store& slave = *p.slave;
    constexpr int kWriters = 4, kRounds = 30;
    // Every fourth write asks for no version: it is the one that does not
    // take the store's lock back after the master's answer.
    struct Written {
        Timestamp version;
        std::string value;
        bool batch;
        bool versioned;
    };
    std::vector<std::vector<Written>> written(kWriters);
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string value = "w" + std::to_string(w) + "r" + std::to_string(r);
                Written record{Timestamp(), value, r % 3 != 0, r % 4 != 1};
                HRESULT rc;
                if (record.batch) {
                    Batch batch(slave);
                    batch.Put(Key(10 + w), text(value));
                    batch.Put(Key(1), text(value));
                    rc = record.versioned ? batch.Commit(record.version) : batch.Commit();
                } else {
                    rc = record.versioned ? slave.Put(Key(10 + w), text(value), record.version)
                                          : slave.Put(Key(10 + w), text(value));
                }
                if (rc != S_OK || record.version.IsValid() != record.versioned) ++failures;
                written[w].push_back(std::move(record));
            }
        });
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string v = valueAt(slave, Key(1));
            if (v != "<absent>" && v[0] != 'w') ++torn;
        }
    });
    for (auto& t : threads) t.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    for (int w = 0; w < kWriters; ++w) {
        for (const Written& record : written[w]) {
            if (!record.versioned) continue;
            EXPECT_EQ(valueAt(slave, Key(10 + w), &record.version), record.value);
            if (record.batch) {
                EXPECT_EQ(valueAt(slave, Key(1), &record.version), record.value);
            }
        }
    }
    EXPECT_EQ(valueAt(slave, Key(1)), valueAt(*p.master, Key(1)));
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(valueAt(slave, Key(10 + w)), written[w].back().value);
}

// Threads sharing one slave read a key while the master overwrites it and a
// second key of the same size: each value handed to a reader stays the one
// the master sent until that reader holds it, so every read succeeds and
// gives a whole value of the key it asked for, never one of the other key
// written into a block the master let go of meanwhile.
TEST_P(StoreSlave, ReadersSharingOneSlaveGetWholeValuesOfTheirKey) {
#if defined(__SANITIZE_THREAD__)
    // Here the master and the slave share one process, and each maps the
    // store's shared segments at an address of its own.  ThreadSanitizer
    // sees the pool's lock and the blocks' counts at two addresses, cannot
    // tell that they are one, and reports the master's frees as races with
    // the readers'.  The copied values of TCP are still checked.
    if (GetParam().type != ConnectionSocket) GTEST_SKIP() << "one process maps the shared segments twice";
#endif
    Pair p(GetParam().type, GetParam().replicate);
    ASSERT_TRUE(p.Ready());
    Store& slave = *p.slave;
    Store& master = *p.master;
    auto valueOf = [](char key, int n) {
        std::string v = std::to_string(n);
        return std::string(1, key) + std::string(12 - v.size(), '0') + v;
    };
    ASSERT_EQ(master.Put(Key(1), text(valueOf('a', 0))), S_OK);
    constexpr int kReaders = 4;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    std::atomic<bool> done{false};
    std::atomic<int> failed{0}, wrong{0}, reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            for (int n = 1; !done.load(); ++n)
                if (master.Put(Key(1 + w), text(valueOf(w == 0 ? 'a' : 'b', n))) != S_OK) ++failed;
        });
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&] {
            while (std::chrono::steady_clock::now() < until) {
                Binary value;
                if (slave.Get(Key(1), value) != S_OK) {
                    ++failed;
                    continue;
                }
                ++reads;
                const BinarySlice flat(value);
                const std::string v(static_cast<const char*>(flat.GetData()), flat.GetSize());
                if (v.size() != 13 || v[0] != 'a' || v.find_first_not_of("0123456789", 1) != std::string::npos)
                    ++wrong;
            }
        });
    for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();
    done.store(true);
    threads[0].join();
    threads[1].join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, StoreSlave,
                         ::testing::Values(Link{ConnectionInProcess, true}, Link{ConnectionInProcess, false},
                                           Link{ConnectionSharedMemory, true}, Link{ConnectionSharedMemory, false},
                                           Link{ConnectionSocket, true}, Link{ConnectionSocket, false}),
                         linkName);

namespace {

class Counting : public SnapshotObserver {
public:
    explicit Counting(std::atomic<int>& calls) : calls_(calls) {}
    void OnChange(Snapshot*, const std::vector<Key>& changed) override {
        for (const Key& key : changed)
            if (key.Get() == 5) ++calls_;
    }

private:
    std::atomic<int>& calls_;
};

}  // namespace

TEST(StoreSlaveObservers, AnObserverOfASlaveSnapshotSeesTheMastersWrites) {
    Pair p(ConnectionSharedMemory, true);
    ASSERT_TRUE(p.Ready());
    ASSERT_EQ(p.slave->Put(5, text("v1")), S_OK);
    Snapshot snapshot;
    ASSERT_EQ(p.slave->CreateSnapshot(snapshot), S_OK);
    std::atomic<int> calls{0};
    ASSERT_EQ(snapshot.CreateObserver(new Counting(calls), 0.01), S_OK);
    ASSERT_EQ(p.master->Put(5, text("v2")), S_OK);
    EXPECT_TRUE(eventually([&] { return calls.load() >= 1; }));
    EXPECT_EQ(snapshot.DeleteObserver(), S_OK);
}

TEST(StoreSlaveFiles, SaveResetAndLoadGoThroughTheMaster) {
    const fs::path directory = fs::temp_directory_path() / ("qz-slave-save-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    {
        Pair p(ConnectionSocket, true, directory.string());
        ASSERT_TRUE(p.Ready());
        Store& slave = *p.slave;
        ASSERT_EQ(slave.Put(1, text("kept")), S_OK);
        ASSERT_EQ(slave.Put(2, text("also kept")), S_OK);
        ASSERT_EQ(slave.Save(ZULUnicodeString("accounts.stdp")), S_OK);
        EXPECT_TRUE(fs::exists(directory / "accounts.stdp"));
        // A path out of the master's directory is refused there.
        EXPECT_LT(slave.Save(ZULUnicodeString("../outside.stdp")), 0);
        EXPECT_FALSE(fs::exists(directory.parent_path() / "outside.stdp"));

        ASSERT_EQ(slave.Reset(), S_OK);
        EXPECT_TRUE(eventually([&] { return valueAt(*p.master, Key(1)) == "<absent>"; }));
        EXPECT_EQ(valueAt(slave, Key(1)), "<absent>");
        ASSERT_EQ(slave.Load(ZULUnicodeString("accounts.stdp")), S_OK);
        EXPECT_TRUE(eventually([&] { return valueAt(slave, Key(1)) == "kept"; }));
        EXPECT_EQ(valueAt(slave, Key(2)), "also kept");
    }
    fs::remove_all(directory);
}

TEST(StoreSlaveConnect, NoStoreWithoutAMasterThatAnswers) {
    Context context{Context::noHypervisor{}};
    NodesLauncher launcher(context);
    // A node that never answers the connect request.
    auto* mute = new Node("mutemaster", listening(ConnectionInProcess));
    ASSERT_TRUE(launcher.Launch(*mute));
    EXPECT_EQ(StoreSlaveNode::CreateStore(*getImpl(context), "accounts", StoreSettings(false, 300),
                                          mute->GetUrl(ConnectionInProcess)),
              nullptr);
    // Reserved names and contexts without a hypervisor give null handles.
    Store reserved(context, ZULUnicodeString("qz.accounts"));
    EXPECT_EQ(reserved.Put(1, text("x")), E_FAIL);
    mute->Stop();
    launcher.WaitAll();
}

// ----------------------------------------------------------- answers

namespace {

Binary bytesOf(std::initializer_list<std::uint8_t> head, const std::string& tail = std::string()) {
    std::string s(head.begin(), head.end());
    return text(s + tail);
}

std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string shortTime(std::uint64_t t) { return le64(t) + le32(0); }

// Plays a master whose answers the test sets per operation code: the connect
// answer of a master on another machine (its clock cannot be opened), a
// clock at version 5, eldest reports echoed; the rest as set.
class StandInMaster : public Node {
public:
    StandInMaster() : Node("standinmaster", listening(ConnectionInProcess)) {}
    void Set(std::uint8_t code, const Binary& answer) {
        std::lock_guard<std::mutex> g(mutex_);
        answers_[code] = answer;
    }
    // Requests of that code are kept open and never answered: their answer
    // is lost on the way, as far as the slave can tell.
    void Hold(std::uint8_t code) {
        std::lock_guard<std::mutex> g(mutex_);
        held_[code];
    }
    // Requests of that code held so far.
    std::size_t HeldCount(std::uint8_t code) {
        std::lock_guard<std::mutex> g(mutex_);
        auto held = held_.find(code);
        return held == held_.end() ? 0 : held->second.size();
    }
    void OnNodeDisconnect(const ChannelId&) override {
        std::lock_guard<std::mutex> g(mutex_);
        held_.clear();
    }
    int OnBinary(const Binary& message, Channel& channel) override {
        const BinarySlice flat(message);
        if (flat.GetSize() == 0) return 0;
        const auto* bytes = static_cast<const std::uint8_t*>(flat.GetData());
        const std::uint8_t code = bytes[0];
        {
            std::lock_guard<std::mutex> g(mutex_);
            auto held = held_.find(code);
            if (held != held_.end()) {
                held->second.push_back(channel);
                return 0;
            }
        }
        if (code == StoreOp::SetEldestTimestamp && flat.GetSize() >= 20)
            return channel.AnswerBinary(
                bytesOf({StoreOp::Reply}, std::string(reinterpret_cast<const char*>(bytes) + 8, 12)));
        Binary answer;
        {
            std::lock_guard<std::mutex> g(mutex_);
            auto it = answers_.find(code);
            if (it == answers_.end()) return 0;
            answer = it->second;
        }
        return channel.AnswerBinary(answer);
    }

private:
    std::mutex mutex_;
    std::map<std::uint8_t, Binary> answers_;
    std::map<std::uint8_t, std::vector<Channel>> held_;
};

struct StandInPair {
    explicit StandInPair(int forwardTimeoutMs = 60000) : launcher(context) {
        fake = new StandInMaster();
        fake->Set(StoreOp::SlaveConnect, bytesOf({StoreOp::SlaveConnect}, le32(0) + le32(0xFFFFFFF0u) +
                                                                              std::string(16, '\xff') + le32(0) +
                                                                              le32(0)));
        fake->Set(StoreOp::UpdateGlobalData, bytesOf({StoreOp::UpdateGlobalData}, shortTime(5) + shortTime(5)));
        fake->Set(StoreOp::TreatSnapshot, bytesOf({StoreOp::Reply}, le32(0) + le64(0)));
        if (!launcher.Launch(*fake)) return;
        StoreSettings settings(false, 5000);
        settings.forwardTimeout = forwardTimeoutMs;
        StoreImpl* s =
            StoreSlaveNode::CreateStore(*getImpl(context), "accounts", settings, fake->GetUrl(ConnectionInProcess));
        if (s) slave = std::make_unique<Store>(*s);
    }
    ~StandInPair() {
        slave.reset();
        fake->Stop();
        launcher.WaitAll();
    }

    Context context{Context::noHypervisor{}};
    NodesLauncher launcher;
    StandInMaster* fake = nullptr;
    std::unique_ptr<Store> slave;
};

}  // namespace

TEST(StoreSlaveAnswers, ShortAnswersAndImpossibleCountsAreRefused) {
    StandInPair p;
    ASSERT_TRUE(p.slave);
    Store& slave = *p.slave;
    StoreImpl& impl = *getImpl(slave);
    EXPECT_TRUE(impl.GetSlave()->IsMasterDistant());

    struct Case {
        const char* what;
        std::uint8_t code;
        Binary answer;
    };
    // Each answer ends before a field it must hold, or carries a count the
    // bytes that follow cannot hold.
    const Case gets[] = {
        {"code only", StoreOp::Get, bytesOf({StoreOp::Reply})},
        {"rc without form", StoreOp::Get, bytesOf({StoreOp::Reply}, le32(0))},
        {"value longer than the answer", StoreOp::Get, bytesOf({StoreOp::Reply}, le32(0) + "\x01" + le64(1000) + "abc")},
        {"length past the end of memory", StoreOp::Get, bytesOf({StoreOp::Reply}, le32(0) + "\x01" + le64(~1ull))},
    };
    for (const Case& c : gets) {
        p.fake->Set(c.code, c.answer);
        Binary value;
        EXPECT_EQ(slave.Get(Key(1), value), E_FAIL) << c.what;
    }
    p.fake->Set(StoreOp::Get, bytesOf({StoreOp::Reply}, le32(0) + "\x01" + le64(3) + "abc"));
    EXPECT_EQ(valueAt(slave, Key(1)), "abc");

    Timestamp now;
    ASSERT_EQ(slave.GetCurrentTimestamp(now), S_OK);
    std::vector<Timestamp> versions;
    for (const Binary& answer : {bytesOf({StoreOp::Reply}, le32(0) + le32(0xFFFFFFFFu)),
                                 bytesOf({StoreOp::Reply}, le32(0) + le32(2) + shortTime(3)),
                                 bytesOf({StoreOp::Reply}, le32(0))}) {
        p.fake->Set(StoreOp::GetTimestamps, answer);
        EXPECT_EQ(slave.GetTimestamps(now, now, versions), E_FAIL);
        EXPECT_TRUE(versions.empty());
    }

    Snapshot snapshot;
    ASSERT_EQ(slave.CreateSnapshot(snapshot), S_OK);
    for (const std::string& count : {le32(0x7FFFFFFF), le32(0x80000000u), le32(2) + le64(1)}) {
        p.fake->Set(StoreOp::TreatSnapshot, bytesOf({StoreOp::Reply}, le32(0) + shortTime(5) + count));
        std::vector<Key> changed;
        EXPECT_EQ(snapshot.Last(changed), E_FAIL);
        EXPECT_LE(changed.size(), 1u);
    }
    // A key index whose count promises more entries than follow.
    p.fake->Set(StoreOp::TreatSnapshot, bytesOf({StoreOp::Reply}, le32(0) + shortTime(5) + le64(~0ull)));
    EXPECT_EQ(snapshot.Next(), E_FAIL);

    // The master's clock moves on, so that a rollback to now has work to do.
    p.fake->Set(StoreOp::UpdateGlobalData, bytesOf({StoreOp::UpdateGlobalData}, shortTime(9) + shortTime(9)));
    Timestamp later;
    ASSERT_EQ(slave.GetCurrentTimestamp(later), S_OK);
    p.fake->Set(StoreOp::Rollback, bytesOf({StoreOp::Reply}, le32(0) + le64(3)));
    EXPECT_EQ(slave.Rollback(now), E_FAIL);
    p.fake->Set(StoreOp::Save, bytesOf({StoreOp::Reply}, "\x01"));
    EXPECT_EQ(slave.Save(ZULUnicodeString("x")), E_FAIL);
    p.fake->Set(StoreOp::Save, bytesOf({StoreOp::Reply}, le32(static_cast<std::uint32_t>(E_INVALIDARG))));
    EXPECT_EQ(slave.Save(ZULUnicodeString("x")), E_INVALIDARG);

    // A last key that cannot hold the keys asked for, and a short one.
    for (const Binary& answer :
         {bytesOf({StoreOp::CreateKeysReply}, le64(1)), bytesOf({StoreOp::CreateKeysReply}, "\x01\x02")}) {
        p.fake->Set(StoreOp::CreateKeys, answer);
        const std::vector<Key> keys = slave.CreateKeys(3);
        ASSERT_EQ(keys.size(), 3u);
        for (const Key& key : keys) EXPECT_EQ(key.Get(), Key().Get());
    }
}

// A forwarded request whose answer never comes fails once the forward
// time-out has passed, instead of blocking its caller for good.
TEST(StoreSlaveNode, ALostAnswerFailsTheForwardedCallWithinItsBound) {
    StandInPair t(300);
    ASSERT_TRUE(t.slave);
    t.fake->Hold(StoreOp::Get);
    t.fake->Hold(StoreOp::Put);
    const auto start = std::chrono::steady_clock::now();
    auto got = std::async(std::launch::async, [&] {
        Binary value;
        return t.slave->Get(Key(1), value);
    });
    ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(FAILED(got.get()));
    auto put = std::async(std::launch::async, [&] { return t.slave->Put(Key(1), text("v")); });
    ASSERT_EQ(put.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(FAILED(put.get()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
}

// A write waiting for its master's answer holds up neither another thread's
// read nor its write: both reach the master long before the first write's
// bound has passed.
TEST(StoreSlaveNode, AWriteWaitingForItsAnswerHoldsUpNoOtherThread) {
    StandInPair t(3000);
    ASSERT_TRUE(t.slave);
    t.fake->Hold(StoreOp::Put);
    t.fake->Set(StoreOp::Get, bytesOf({StoreOp::Reply}, le32(0) + "\x01" + le64(3) + "abc"));
    auto first = std::async(std::launch::async, [&] { return t.slave->Put(Key(1), text("one")); });
    ASSERT_TRUE(eventually([&] { return t.fake->HeldCount(StoreOp::Put) == 1; }));
    const auto start = std::chrono::steady_clock::now();
    auto read = std::async(std::launch::async, [&] { return valueAt(*t.slave, Key(2)); });
    ASSERT_EQ(read.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready);
    EXPECT_EQ(read.get(), "abc");
    auto second = std::async(std::launch::async, [&] { return t.slave->Put(Key(3), text("three")); });
    while (t.fake->HeldCount(StoreOp::Put) < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    // Neither write is ever answered: both fail at their bound.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(FAILED(first.get()));
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(FAILED(second.get()));
}

// The wait of a forwarded request for its end: the end is seen whether it
// came before the wait, during the waiter's look or once it blocked, and a
// wait with no end fails at its bound (look included) without harm from an
// end that comes later.
TEST(StoreAnswerWait, SeesEveryEndAndFailsAtItsBoundWithout) {
    using namespace std::chrono;
    struct Case {
        const char* name;
        int endAfterUs;  // -1: before the wait; never ended when larger than the bound
        int timeoutMs;
        HRESULT expected;
    };
    const Case cases[] = {
        {"ended before the wait", -1, 5000, S_OK},
        {"ended while the waiter looks", StoreAnswerWait::kLookMicroseconds / 6, 5000, S_OK},
        {"ended once the waiter blocked", 20000, 5000, S_OK},
        {"never ended", 1000000, 30, E_ABORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto wait = std::make_shared<StoreAnswerWait>();
        if (c.endAfterUs < 0) wait->End();
        std::thread ender;
        if (c.endAfterUs >= 0)
            ender = std::thread([wait, c] {
                std::this_thread::sleep_for(microseconds(c.endAfterUs));
                wait->End();
            });
        const auto start = steady_clock::now();
        EXPECT_EQ(wait->Wait(c.timeoutMs), c.expected);
        const auto took = steady_clock::now() - start;
        if (c.expected == E_ABORT) {
            EXPECT_GE(took, milliseconds(c.timeoutMs));
            EXPECT_LT(took, milliseconds(c.timeoutMs + 1000));
        } else {
            EXPECT_LT(took, milliseconds(c.timeoutMs));
        }
        if (ender.joinable()) ender.join();
    }
}

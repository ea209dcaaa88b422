/*
 * Drives the public Store and Batch handles in three states: null, backed by a node, and without a
 * node. Constructing a named store runs the registered starter, which notes what it was given in
 * gLog and attaches a StandInNode; later Save, Load, Reset and finalize calls are noted there too.
 * The starter must be registered before such a store is made, and the tests that use it clear gLog
 * first because it is shared by the whole program.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/context/QZContext.h"
#include "store/engine/QZSnapshotImpl.h"
#include "store/engine/QZStore.h"
#include "store/engine/QZStoreImpl.h"
#include "store/nodes/QZStoreNode.h"
#include "store/tests/StoreTestSupport.h"
#include "tests/fixtures/QZFreePort.h"

using namespace QZ;
using QZTest::text;

namespace {

// What the node starter saw and what the stand-in node was asked.
struct NodeLog {
    std::vector<std::string> names;
    std::vector<int> timeouts;
    std::vector<unsigned> modes;
    std::vector<std::string> calls;
    bool refuse = false;
};
// The starter is a plain function with no object of its own, so it reports, and learns whether to
// refuse, through this global.
NodeLog gLog;

// Stands in for the master or slave node (values on the heap, save files
// written here): the public calls that go to the node reach it.
class StandInNode : public StoreNode {
public:
    explicit StandInNode(StoreImpl& store) : store_(store) {}
    SharedMemoryPool* GetSharedMemoryPool() const override { return nullptr; }
    void Finalize() override { gLog.calls.push_back("finalize"); }
    HRESULT Reset() override {
        gLog.calls.push_back("reset");
        // S_FALSE is still a success code, but differs from the S_OK a store without a node gives,
        // so the caller can tell whose answer came back.
        return S_FALSE;
    }
    HRESULT Save(const std::string& path) override {
        gLog.calls.push_back("save " + path);
        // The work goes back to the store's internal routine, so a real file is written and the
        // later Load has something to read.
        return store_.SaveInternal(path);
    }
    HRESULT Load(const std::string& path) override {
        gLog.calls.push_back("load " + path);
        return store_.LoadInternal(path);
    }

private:
    StoreImpl& store_;
};

bool startStandIn(StoreImpl& store, ContextImpl&, const StoreSettings& settings) {
    gLog.names.push_back(store.GetName());
    gLog.timeouts.push_back(settings.timeout);
    gLog.modes.push_back(store.GetReplicationMode());
    // Refusal comes after the logging, so a start that fails still shows up in gLog.names.
    if (gLog.refuse) return false;
    return store.AttachNode(new StandInNode(store), nullptr);
}

}  // namespace

TEST(StorePublic, NullHandlesAnswerFailureToEverything) {
    StoreImpl::RegisterNodeStarter(startStandIn);
    gLog = NodeLog();
    Context withHypervisor(QZTest::freeLoopbackPort());
    Context without{Context::noHypervisor()};
    struct Case {
        const Context* context;
        const char* name;
        bool refuse;
    } cases[] = {
        {&without, "orders", false},       // no hypervisor
        {&withHypervisor, "qz.orders", false},  // reserved prefix
        {&withHypervisor, "orders", true},  // the node could not start
    };
    for (const Case& c : cases) {
        // Must be set before the Store is constructed, since the starter reads it during
        // construction.
        gLog.refuse = c.refuse;
        Store store(*c.context, c.name);
        ASSERT_EQ(getImpl(store), nullptr) << c.name;
        Binary value;
        Timestamp ts, other;
        Snapshot snapshot;
        std::vector<Timestamp> list;
        EXPECT_EQ(store.CreateKey("k"), Key());
        EXPECT_TRUE(store.CreateKeys(3).empty());
        // Elements of a braced list are evaluated left to right, so the number in a failure
        // message counts the calls row by row from 0: #9 is GetCurrentTimestamp.
        const std::vector<HRESULT> results = {
            store.Put(1, text("v")),          store.Put(Key(1ull), text("v"), ts),
            store.Delete(1),                  store.Delete(Key(1ull), ts),
            store.Get(1, value),              store.Get(Key(1ull), value, ts),
            store.CreateSnapshot(snapshot),   store.CreateSnapshot(snapshot, ts),
            store.Rollback(ts),               store.GetCurrentTimestamp(ts),
            store.GetOldestTimestamp(ts),     store.GetTimestamps(ts, other, list),
            store.SetPersistent(ts),          store.Save("f"),
            store.Load("f"),                  store.Reset(),
            store.Stop(),
        };
        for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], E_FAIL) << c.name << " #" << i;
        ZULUnicodeString host("unchanged");
        int port = 42;
        // On failure the host is emptied while the port keeps its old value, so a caller has to go
        // by the return code and not by the port.
        EXPECT_EQ(store.GetLocalMasterIdentifier(host, port), E_FAIL);
        EXPECT_TRUE(host.IsEmpty());
        EXPECT_EQ(port, 42);
        // Making a batch on a null store is allowed; the failure shows only when Put and Commit
        // are called.
        Batch batch(store);
        EXPECT_EQ(batch.Put(Key(1ull), text("v")), E_FAIL);
        EXPECT_EQ(batch.Commit(), E_FAIL);
    }
    EXPECT_EQ(gLog.names, std::vector<std::string>{"orders"});  // only the third reached a node
}

TEST(StorePublic, NamedStoresStartTheirNodeAndHandItSaveLoadResetAndStop) {
    StoreImpl::RegisterNodeStarter(startStandIn);
    gLog = NodeLog();
    Context context(QZTest::freeLoopbackPort());
    const std::string file = ::testing::TempDir() + "qz-store-public-" + std::to_string(getpid());
    {
        Store store(context, "stock.qz.eu");  // "qz." only at the start is reserved
        ASSERT_NE(getImpl(store), nullptr);
        ASSERT_EQ(store.Put(1, text("v")), S_OK);
        EXPECT_EQ(store.Save(file.c_str()), S_OK);
        EXPECT_EQ(store.Reset(), S_FALSE);  // the node's answer
        EXPECT_EQ(store.Load(file.c_str()), S_OK);
    }
    // Made after the first store has gone out of scope, so the finalize of that store is already
    // in the log.
    Store distant(context, "prices", StoreSettings::NoReplication(250));
    ASSERT_NE(getImpl(distant), nullptr);
    EXPECT_EQ(gLog.names, (std::vector<std::string>{"stock.qz.eu", "prices"}));
    // The first entry comes from the store with default settings, the second from
    // NoReplication(250); the time-outs below pair up the same way, -1 being the default.
    EXPECT_EQ(gLog.modes, (std::vector<unsigned>{1, 2}));
    EXPECT_EQ(gLog.timeouts, (std::vector<int>{-1, 250}));
    // There is one finalize only: the first store ended with the block above, while distant is
    // still alive here.
    EXPECT_EQ(gLog.calls,
              (std::vector<std::string>{"save " + file, "reset", "load " + file, "finalize"}));
    std::remove(file.c_str());
}

TEST(StorePublic, StoreWithoutANode) {
    Store store;
    ZULUnicodeString host("unchanged");
    int port = 42;
    EXPECT_EQ(store.GetLocalMasterIdentifier(host, port), E_FAIL);
    EXPECT_TRUE(host.IsEmpty());
    EXPECT_EQ(port, 42);

    // Reset keeps the clock: a later write gets a later version.
    Timestamp before, after;
    ASSERT_EQ(store.Put(1, text("a"), before), S_OK);
    EXPECT_EQ(store.Reset(), S_OK);
    Binary value;
    EXPECT_EQ(store.Get(1, value), S_FALSE);
    ASSERT_EQ(store.Put(1, text("b"), after), S_OK);
    // Strictly greater: had Reset set the clock back, the second write could repeat the version of
    // the first, and a timestamp taken before the reset would name new data.
    EXPECT_GT(getImpl(after)->GetValue().Time(), getImpl(before)->GetValue().Time());

    // A cleared batch commits nothing.
    Batch batch(store);
    ASSERT_EQ(batch.Put(Key(2ull), text("x")), S_OK);
    ASSERT_EQ(batch.Delete(Key(1ull)), S_OK);
    batch.Clear();
    EXPECT_EQ(batch.Commit(), S_OK);
    // Had the batch kept its entries, key 1 would now be deleted and key 2 present; both reads
    // show the opposite.
    EXPECT_EQ(store.Get(1, value), S_OK);
    EXPECT_EQ(store.Get(2, value), S_FALSE);

    // After Stop the handle still answers from what it holds.
    EXPECT_EQ(store.Stop(), S_OK);
    EXPECT_EQ(store.Get(1, value), S_OK);
}

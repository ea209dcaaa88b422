// A master store node driven as its peers drive it: a slave's requests, an
// outside client's, and another master's, sent over a real in-process
// connection by a node of the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/ids/QZUrl.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZClient.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContext.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZNodesLauncher.h"
#include "tests/fixtures/QZFreePort.h"
#include "runtime/node/QZSendOptions.h"
#include "store/engine/QZStore.h"
#include "runtime/transport/QZSharedMemPtr.h"
#include "runtime/transport/QZSharedMemoryPool.h"
#include "store/engine/QZStoreImpl.h"
#include "store/engine/QZStoreSettings.h"
#include "store/nodes/QZStoreNodeMaster.h"
#include "store/protocol/QZStoreMessages.h"
#include "store/protocol/QZStoreProtocol.h"

using namespace QZ;
namespace fs = std::filesystem;

namespace {

std::string bytes(const Binary& b) {
    const BinarySlice flat(b);
    return std::string(static_cast<const char*>(flat.GetData()), flat.GetSize());
}

Binary binary(const std::string& s) {
    if (s.empty()) return Binary();
    char* p = allocateArrayChar(s.size());
    std::memcpy(p, s.data(), s.size());
    return Binary(p, s.size(), deallocateArrayChar);
}

Binary cut(const Binary& b, std::size_t n) { return binary(bytes(b).substr(0, n)); }

std::string valueAt(Store& store, std::uint64_t key) {
    Binary value;
    const HRESULT rc = store.Get(Key(key), value);
    return rc == S_OK ? bytes(value) : rc == S_FALSE ? "<absent>" : "<fail>";
}

// Waits, within a bound generous for a loaded machine, for condition.
template <class Condition>
bool eventually(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// The test's side of the connection: sends requests and collects answers.
class Peer : public Node {
public:
    Peer() : Node("storeclient", NodeSettings()) {}
    // A master greets every link of its pool (code 3).
    int OnBinary(const Binary& message, Channel&) override {
        if (message.GetSize() > 0 && static_cast<const char*>(BinarySlice(message).GetData())[0] == StoreOp::MasterConnect)
            greeted.store(true);
        return 0;
    }
    std::atomic<bool> greeted{false};
};

// Answers of one request, gathered by a non-waiting call.
struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> answers;
    bool Wait(std::size_t n) {
        std::unique_lock<std::mutex> g(mutex);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return answers.size() >= n; });
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> g(mutex);
        return answers.size();
    }
};

// Every answer of one request that peer sends on id, after its end.
std::vector<std::string> callAndCollect(Peer& peer, const NodeId& id, const Binary& message) {
    std::vector<std::string> answers;
    std::mutex guard;
    peer.CallAndWait(id, message, [&](const Message& answer, Channel&) {
        std::lock_guard<std::mutex> g(guard);
        answers.push_back(bytes(answer));
        return 0;
    });
    return answers;
}

struct Master {
    // With a hypervisor port, the master is told apart from the masters of
    // other contexts as a master of another hypervisor is, and also listens
    // on TCP so that they can reach it.
    // overTcp: the test's peer reaches the master over loopback TCP, as a
    // program on this or another machine does.
    explicit Master(const std::string& directory = std::string(), int hypervisorPort = 0, bool overTcp = false)
        : launcher(context) {
        NodeSettings settings;
        settings.SetConnectionType(ConnectionInProcess);
        if (hypervisorPort > 0) getImpl(context)->SetHypervisor("127.0.0.1", hypervisorPort, false);
        if (hypervisorPort > 0 || overTcp) settings.AddConnectionType(ConnectionSocket).SetSocketRange("0").SetOnlyLocal();
        impl = StoreNodeMaster::CreateStore(*getImpl(context), "accounts", StoreSettings(true, -1, directory),
                                            settings);
        if (!impl) return;
        store = std::make_unique<Store>(*impl);
        node = static_cast<StoreNodeMaster*>(impl->GetNode());
        peer = new Peer();
        if (!launcher.Launch(*peer)) return;
        ready = Attach(*peer, id, overTcp);
    }
    // Connects another node of the test to the master.
    bool Attach(Peer& other, NodeId& to, bool overTcp = false) {
        other.ConnectNode(node->GetUrl(overTcp ? ConnectionSocket : ConnectionInProcess), to);
        for (int i = 0; i < 1000 && to.GetStatus() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return to.GetStatus() == 1;
    }
    // The peer's connection joins the store's pool, as another master's
    // connection does when the hypervisors link them.
    static void JoinPool(Peer& other, NodeId& to) {
        JSON::JOStream setPool;
        setPool.Add("_", "setPool");
        setPool.Add("pool", "qz.store.accounts");
        setPool.Add("uniqueName", "qz.store.accounts/other");
        setPool.Add("hypervisorId", 0xFFFFFF);
        setPool.Add("id", 0);
        // A node's own control message (type 2), as the connecting side of
        // a pool link sends it.
        NodeIdImpl* link = getImpl(to);
        if (!link) return;
        getImpl(other)->GetEngine().PushOutput(link->GetClient(), toHeader(false, 2), setPool.ToMessage().AsBinary());
        eventually([&other] { return other.greeted.load(); });
    }
    void JoinPool() { JoinPool(*peer, id); }
    ~Master() {
        if (peer) peer->Stop();
        launcher.WaitAll();
        store.reset();
    }

    // Every answer of one request, after its end.
    std::vector<std::string> Call(const Binary& message) { return callAndCollect(*peer, id, message); }
    // Sends without waiting; answers gather in out.
    void Send(const Binary& message, Pending& out) {
        peer->Call(id, message, [&out](const Message& answer, Channel&) {
            std::lock_guard<std::mutex> g(out.mutex);
            out.answers.push_back(bytes(answer));
            out.cv.notify_all();
            return 0;
        });
    }
    // The present version, as a slave of this master reads it.
    TimestampValue Now() { return impl->MasterGetGlobalTimestampPtr()->GetTimeBegin(); }
    std::uint32_t ConnectSlave() {
        const auto answers = Call(StoreMessage::slaveConnect());
        std::uint32_t index = ~0u;
        if (answers.size() == 1 && answers[0].size() >= 5 && answers[0][0] == StoreOp::SlaveConnect)
            std::memcpy(&index, answers[0].data() + 1, 4);
        return index;
    }

    Context context{Context::noHypervisor{}};
    NodesLauncher launcher;
    StoreImpl* impl = nullptr;
    std::unique_ptr<Store> store;
    StoreNodeMaster* node = nullptr;
    Peer* peer = nullptr;
    NodeId id;
    bool ready = false;
};

StorePointer* cellOf(const std::string& s) { return new StorePointer(s.size(), s.data(), false, nullptr); }

Binary putByValue(std::uint32_t slave, std::uint64_t key, const std::string& value, bool wantTimestamp) {
    StorePointer* cell = cellOf(value);
    Binary message = StoreMessage::put(wantTimestamp, false, slave, key, cell);
    cell->Release();
    return message;
}

TimestampValue timestampOf(const std::string& answer) {
    TimestampValue t;
    EXPECT_EQ(StoreMessage::readTimestamp(binary(answer), t), S_OK);
    return t;
}

// The value of a get answer by value.
std::string gotValue(const std::string& answer, std::int32_t* rc = nullptr) {
    Store scratch;
    std::int32_t r = 0;
    StorePointer* cell = nullptr;
    if (FAILED(StoreMessage::readGet(binary(answer), *getImpl(scratch), r, cell))) return "<unreadable>";
    if (rc) *rc = r;
    std::string out = cell ? std::string(cell->GetData(), cell->GetLength()) : "<none>";
    if (cell) cell->Release();
    return out;
}

// Another master's side of the protocol, played by the test.
const HypervisorIdentifier kOther("other.example", 4711, NodeUid());

Binary identifiersBlock(std::uint8_t code, const HypervisorIdentifier& sender) {
    BinaryWriter w;
    w.WriteUint8(code);
    w.WriteUint32(1);
    w.WriteUint32(0);
    sender.Write(w);
    return w.CreateBinary(true);
}

Binary declaration(const HypervisorIdentifier& sender, bool readable = true) {
    BinaryWriter w;
    w.WriteUint8(StoreOp::DeclareMasters);
    w.WriteUint32(1);
    w.WriteUint32(0);
    sender.Write(w);
    w.WriteUint64(TimestampValue::kInvalidTime);  // eldest needed: none
    w.WriteUint32(0);
    if (readable) sender.Write(w);
    return w.CreateBinary(true);
}

// Code 34 with a user key list of the other master.
Binary userKeys(std::uint64_t count, const std::vector<std::uint64_t>& keys) {
    BinaryWriter w;
    w.WriteUint8(StoreOp::ReadKeysFromWeb);
    kOther.Write(w);
    w.WriteUint64(count);
    for (std::uint64_t key : keys) w.WriteUint64(key);
    return w.CreateBinary(true);
}

Binary rollbackPhase(std::uint8_t phase, const TimestampValue& target, const TimestampValue& second) {
    BinaryWriter w;
    StoreFixedHeader(StoreOp::Rollback, StoreHeaderSize::kRollback)
        .SetU8(StoreHeader::kFlag1, phase)
        .SetTimestamp(target)
        .Write(w);
    w.WriteUint64(second.Time());
    w.WriteUint32(second.GetExtendedTime());
    return w.CreateBinary(true);
}

}  // namespace

TEST(StoreMasterNode, ServesASlavesWritesReadsAndVersions) {
    Master m;
    ASSERT_TRUE(m.ready);
    const std::uint32_t slave = m.ConnectSlave();
    ASSERT_EQ(slave, 0u);
    EXPECT_EQ(m.ConnectSlave(), 1u);  // indexes are never reused

    auto put = m.Call(putByValue(slave, 7, "first", true));
    ASSERT_EQ(put.size(), 1u);
    const TimestampValue first = timestampOf(put[0]);
    EXPECT_EQ(put[0].size(), 13u);
    EXPECT_EQ(valueAt(*m.store, 7), "first");

    // Without want-timestamp a put is not answered; unchanged, not versioned.
    EXPECT_TRUE(m.Call(putByValue(slave, 7, "second", false)).empty());
    EXPECT_EQ(valueAt(*m.store, 7), "second");

    std::int32_t rc = -1;
    auto got = m.Call(StoreMessage::get(false, slave, m.Now(), 7));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(gotValue(got[0], &rc), "second");
    EXPECT_EQ(rc, S_OK);
    // The version pinned for the slave still reads the old value.
    got = m.Call(StoreMessage::get(false, slave, first, 7));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(gotValue(got[0]), "first");
    got = m.Call(StoreMessage::get(false, slave, m.Now(), 99));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(gotValue(got[0], &rc), "<none>");
    EXPECT_EQ(rc, S_FALSE);

    // A commit by value, then a rollback to the first version.
    KeyIndex batch;
    batch[8] = cellOf("eight");
    batch[9] = cellOf("nine");
    auto committed = m.Call(StoreMessage::commit(false, true, false, slave, batch));
    releaseKeyIndex(batch);
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(valueAt(*m.store, 9), "nine");

    auto rolled = m.Call(StoreMessage::rollback(first));
    ASSERT_EQ(rolled.size(), 1u);
    StoreMessage::ResultAnswer result;
    ASSERT_EQ(StoreMessage::readResult(binary(rolled[0]), true, result), S_OK);
    EXPECT_EQ(result.rc, S_OK);
    EXPECT_EQ(valueAt(*m.store, 7), "first");
    EXPECT_EQ(valueAt(*m.store, 9), "<absent>");

    auto keys = m.Call(StoreMessage::createKeys(3, nullptr));
    ASSERT_EQ(keys.size(), 1u);
    std::uint64_t last = 0;
    ASSERT_EQ(StoreMessage::readCreateKeys(binary(keys[0]), last), S_OK);
    EXPECT_EQ(last, StoreImpl::kFirstKeyCounter + 3);
    Key named;
    EXPECT_FALSE(m.impl->FindNamedKey("", named));

    auto clock = m.Call(StoreMessage::updateGlobalData());
    ASSERT_EQ(clock.size(), 1u);
    EXPECT_EQ(clock[0].size(), 25u);
}

TEST(StoreMasterNode, RefusesShortAndMalformedMessagesWithoutAnswer) {
    Master m;
    ASSERT_TRUE(m.ready);
    const std::uint32_t slave = m.ConnectSlave();
    ASSERT_EQ(m.Call(putByValue(slave, 1, "kept", true)).size(), 1u);

    const Binary full[] = {
        StoreMessage::get(false, slave, TimestampValue(), 1),
        putByValue(slave, 1, "changed", true),
        StoreMessage::release(StoreOp::ReleaseValue, slave),
        StoreMessage::waitMasters(false, TimestampValue()),
        StoreMessage::setEldest(slave, TimestampValue()),
        StoreMessage::getTimestamps(TimestampValue(0, 0), TimestampValue()),
        StoreMessage::savePath(StoreOp::Save, "x"),
        StoreMessage::putFromWeb(1, binary("changed")),
    };
    for (const Binary& message : full) {
        // Every proper prefix: refused, nothing answered, nothing changed.
        for (std::size_t n = 1; n < message.GetSize(); ++n) {
            SCOPED_TRACE(std::to_string(bytes(message)[0]) + " cut at " + std::to_string(n));
            EXPECT_TRUE(m.Call(cut(message, n)).empty());
        }
    }
    const Binary others[] = {
        StoreMessage::get(false, slave + 5, TimestampValue(), 1),  // no such slave
        putByValue(slave + 5, 1, "changed", true),
        StoreMessage::codeOnly(StoreOp::Reply),
        StoreMessage::codeOnly(46),
        StoreMessage::codeOnly(255),
        StoreMessage::codeOnly(StoreOp::DoNothing),  // the barrier is the empty message only
        StoreMessage::createKeys(~0ull, nullptr),      // no unbounded key creation
        userKeys(~0ull, {}),                            // a count the message cannot hold
        userKeys(1, {0x0001000100000001ull}),           // a created key of an unknown range
    };
    for (const Binary& message : others) EXPECT_TRUE(m.Call(message).empty()) << bytes(message).size();
    EXPECT_TRUE(m.Call(Binary()).empty());
    EXPECT_EQ(valueAt(*m.store, 1), "kept");
    // A slave gone (its disconnection message) is no longer served.
    const std::uint32_t gone = m.ConnectSlave();
    ASSERT_EQ(m.Call(StoreMessage::get(false, gone, m.Now(), 1)).size(), 1u);
    m.Call(StoreMessage::release(StoreOp::SlaveDisconnect, gone));
    EXPECT_TRUE(m.Call(StoreMessage::get(false, gone, m.Now(), 1)).empty());
    auto plain = m.Call(userKeys(2, {3, 4}));
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].size(), 1u + 8 + 2 * 8);
    // Still serving.
    EXPECT_EQ(m.Call(StoreMessage::get(false, slave, m.Now(), 1)).size(), 1u);
}

TEST(StoreMasterNode, OutsideWritersNeedAnAuthenticatedPeer) {
    Master m;
    ASSERT_TRUE(m.ready);
    const Binary writes[] = {
        StoreMessage::putFromWeb(5, binary("web")),
        StoreMessage::commitFromWeb({{6, binary("a")}, {7, binary("b")}}),
    };
    // The in-process peer carries no validated user.
    for (const Binary& message : writes) EXPECT_TRUE(m.Call(message).empty());
    EXPECT_TRUE(m.Call(StoreMessage::createKeysFromWeb(2, "k")).empty());
    EXPECT_EQ(valueAt(*m.store, 5), "<absent>");
    EXPECT_EQ(valueAt(*m.store, 6), "<absent>");
    Key named;
    EXPECT_FALSE(m.impl->FindNamedKey("k0", named));

    m.node->SetWebAuthorization([](const ChannelInfos&) { return true; });
    Timestamp before;
    ASSERT_EQ(m.store->GetCurrentTimestamp(before), S_OK);
    for (const Binary& message : writes) EXPECT_TRUE(m.Call(message).empty());
    EXPECT_EQ(valueAt(*m.store, 5), "web");
    EXPECT_EQ(valueAt(*m.store, 7), "b");
    // Each pair of a commit from outside is a version of its own.
    Timestamp after;
    ASSERT_EQ(m.store->GetCurrentTimestamp(after), S_OK);
    EXPECT_EQ(getImpl(after)->GetValue().Time(), getImpl(before)->GetValue().Time() + 3);

    auto created = m.Call(StoreMessage::createKeysFromWeb(2, "k"));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].size(), 1u + 8 + 2 * 8);
    EXPECT_TRUE(m.impl->FindNamedKey("k0", named));

    auto got = m.Call(StoreMessage::getFromWeb(5));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::string(1, char(StoreOp::GetFromWeb)) + "web");
}

TEST(StoreMasterNode, OutsideObserversAreToldOfChangesOnTheirConnection) {
    Master m;
    ASSERT_TRUE(m.ready);
    const std::uint32_t slave = m.ConnectSlave();
    auto observe = [&](std::uint32_t id, double period) {
        BinaryWriter w;
        w.WriteUint8(StoreOp::CreateObserverFromWeb);
        w.WriteUint8(0);
        w.WriteUint32(id);
        w.WriteUint64(m.Now().Time());
        w.WriteDouble(period);
        w.WriteUint64(1);
        w.WriteUint64(5);
        return w.CreateBinary(true);
    };
    // The in-process peer carries no validated user.
    EXPECT_TRUE(m.Call(observe(1, 0.02)).empty());
    EXPECT_EQ(m.impl->GetNbObservers(), 0u);

    m.node->SetWebAuthorization([](const ChannelInfos&) { return true; });
    EXPECT_TRUE(m.Call(observe(2, 0.0)).empty());  // no period: refused
    EXPECT_TRUE(m.Call(observe(2, std::nan(""))).empty());
    EXPECT_EQ(m.impl->GetNbObservers(), 0u);
    Pending notified;
    m.Send(observe(3, 0.02), notified);
    for (int i = 0; i < 500 && m.impl->GetNbObservers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(m.impl->GetNbObservers(), 1u);
    ASSERT_EQ(m.Call(putByValue(slave, 5, "seen", true)).size(), 1u);
    ASSERT_TRUE(notified.Wait(1));
    {
        std::lock_guard<std::mutex> g(notified.mutex);
        const std::string& n = notified.answers[0];
        ASSERT_GE(n.size(), 1u + 4 + 8 + 8);
        EXPECT_EQ(n[0], char(StoreOp::ObserverNotification));
        EXPECT_NE(n.find("seen"), std::string::npos);
    }
    // Removed by its id on its connection.
    EXPECT_TRUE(m.Call(StoreMessage::codeOnly(StoreOp::DeleteObserverFromWeb)).empty());
    EXPECT_EQ(m.impl->GetNbObservers(), 1u);
    BinaryWriter del;
    del.WriteUint8(StoreOp::DeleteObserverFromWeb);
    del.WriteUint32(3);
    m.Call(del.CreateBinary(true));
    EXPECT_EQ(m.impl->GetNbObservers(), 0u);
}

TEST(StoreMasterNode, ApplicationSavesLoadsAndResetsAMasterStore) {
    const fs::path file = fs::temp_directory_path() / ("store-master-app-" + std::to_string(::getpid()) + ".stdp");
    {
        Master m;
        ASSERT_TRUE(m.ready);
        const std::uint32_t slave = m.ConnectSlave();
        ASSERT_EQ(m.Call(putByValue(slave, 3, "three", true)).size(), 1u);
        EXPECT_EQ(m.store->Save(ZULUnicodeString(file.string().c_str())), S_OK);
        EXPECT_EQ(m.store->Reset(), S_OK);
        EXPECT_EQ(valueAt(*m.store, 3), "<absent>");
    }
    {
        Master m;
        ASSERT_TRUE(m.ready);
        EXPECT_EQ(m.store->Load(ZULUnicodeString(file.string().c_str())), S_OK);
        EXPECT_EQ(valueAt(*m.store, 3), "three");
        // Still serving its peers afterwards.
        const std::uint32_t slave = m.ConnectSlave();
        auto got = m.Call(StoreMessage::get(false, slave, m.Now(), 3));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(gotValue(got[0]), "three");
    }
    fs::remove(file);
}

TEST(StoreMasterNode, SaveAndLoadPathsStayInTheStoreDirectory) {
    auto saveResult = [](Master& m, const std::string& path) {
        auto answers = m.Call(StoreMessage::savePath(StoreOp::Save, path));
        StoreMessage::ResultAnswer result;
        if (answers.size() != 1 || FAILED(StoreMessage::readResult(binary(answers[0]), false, result))) return E_FAIL;
        return static_cast<HRESULT>(result.rc);
    };
    {
        // Without a store directory nothing is saved.
        Master m;
        ASSERT_TRUE(m.ready);
        EXPECT_EQ(saveResult(m, "plain.stdp"), E_ACCESSDENIED);
    }

    const fs::path root = fs::temp_directory_path() / ("store-master-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "stores" / "sub");
    fs::create_directories(root / "outside");
    fs::create_symlink(root / "outside", root / "stores" / "escape");
    const std::string directory = (root / "stores").string();
    {
        Master m(directory);
        ASSERT_TRUE(m.ready);
        const std::uint32_t slave = m.ConnectSlave();
        ASSERT_EQ(m.Call(putByValue(slave, 4, "saved", true)).size(), 1u);
        const struct {
            std::string path;
            fs::path written;  // empty: refused
        } cases[] = {
            {"plain.stdp", root / "stores" / "plain.stdp"},
            {"sub/nested.stdp", root / "stores" / "sub" / "nested.stdp"},
            {"", {}},
            {(root / "stores" / "abs.stdp").string(), {}},
            {"../outside/up.stdp", {}},
            {"sub/../../outside/up.stdp", {}},
            {"escape/through-link.stdp", {}},
            {".", {}},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(saveResult(m, c.path), c.written.empty() ? E_ACCESSDENIED : S_OK) << c.path;
            if (!c.written.empty()) {
                EXPECT_TRUE(fs::exists(c.written)) << c.path;
            }
        }
        EXPECT_TRUE(fs::is_empty(root / "outside"));
    }
    fs::copy_file(root / "stores" / "plain.stdp", root / "outside" / "copy.stdp");
    {
        Master m(directory);
        ASSERT_TRUE(m.ready);
        // A file reached through a link out of the directory is not read.
        EXPECT_TRUE(m.Call(StoreMessage::savePath(StoreOp::Load, "escape/copy.stdp")).empty());
        EXPECT_EQ(valueAt(*m.store, 4), "<absent>");
        EXPECT_TRUE(m.Call(StoreMessage::savePath(StoreOp::Load, "sub/nested.stdp")).empty());
        EXPECT_EQ(valueAt(*m.store, 4), "saved");
    }
    fs::remove_all(root);
}

TEST(StoreMasterNode, HoldsRequestsUntilAnotherMasterHasDeclaredItself) {
    for (bool readable : {true, false}) {
        SCOPED_TRACE(readable);
        Master m;
        ASSERT_TRUE(m.ready);
        const std::uint32_t slave = m.ConnectSlave();
        ASSERT_EQ(m.Call(putByValue(slave, 1, "v", true)).size(), 1u);

        // The other master connects: it gets this master's declaration.
        m.JoinPool();
        auto declared = m.Call(identifiersBlock(StoreOp::MasterConnect, kOther));
        ASSERT_EQ(declared.size(), 1u);
        EXPECT_EQ(declared[0][0], char(StoreOp::DeclareMasters));

        Pending first, second;
        m.Send(StoreMessage::get(false, slave, m.Now(), 1), first);
        m.Send(StoreMessage::getOldestTimestamp(), second);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(first.Count() + second.Count(), 0u);

        // Its declaration (even one whose end cannot be read) releases them.
        m.Call(declaration(kOther, readable));
        ASSERT_TRUE(first.Wait(1));
        ASSERT_TRUE(second.Wait(1));
        EXPECT_EQ(gotValue(first.answers[0]), "v");
    }
}

TEST(StoreMasterNode, RollbackOfAnotherMasterHoldsWritesUntilItsSecondPhase) {
    for (bool rolledBack : {true, false}) {
        SCOPED_TRACE(rolledBack);
        Master m;
        ASSERT_TRUE(m.ready);
        const std::uint32_t slave = m.ConnectSlave();
        const TimestampValue first = timestampOf(m.Call(putByValue(slave, 1, "old", true)).at(0));
        ASSERT_EQ(m.Call(putByValue(slave, 1, "new", true)).size(), 1u);
        m.JoinPool();
        ASSERT_EQ(m.Call(identifiersBlock(StoreOp::MasterConnect, kOther)).size(), 1u);
        m.Call(declaration(kOther));

        // Phase 1: answered with this master's eldest pending time alone, a
        // full timestamp with no code byte (its own identifier follows).
        auto phase1 = m.Call(rollbackPhase(1, first, TimestampValue()));
        ASSERT_EQ(phase1.size(), 1u);
        BinaryWriter expected;
        TimestampValue(TimestampValue::kInvalidTime, 0).FullWrite(m.impl, expected);
        EXPECT_EQ(phase1[0], bytes(expected.CreateBinary(true)));

        Pending write;
        m.Send(putByValue(slave, 2, "held", true), write);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(write.Count(), 0u);
        EXPECT_EQ(valueAt(*m.store, 2), "<absent>");

        // Phase 2 with the new version rolls back; without one (the
        // initiator's own rollback failed) it only releases.
        Timestamp now;
        ASSERT_EQ(m.store->GetCurrentTimestamp(now), S_OK);
        TimestampValue created = getImpl(now)->GetValue();
        now = Timestamp();
        m.Call(rollbackPhase(2, first, rolledBack ? created : TimestampValue()));
        ASSERT_TRUE(write.Wait(1));
        EXPECT_EQ(valueAt(*m.store, 2), "held");
        EXPECT_EQ(valueAt(*m.store, 1), rolledBack ? "old" : "new");
    }
}

TEST(StoreMasterNode, AnotherMastersPutFarAheadMovesTheClockPastItInOneStep) {
    Master m;
    ASSERT_TRUE(m.ready);
    const std::uint32_t slave = m.ConnectSlave();
    // A pinned version keeps a history, so every version stepped over
    // would otherwise get a record of its own.
    ASSERT_EQ(m.Call(putByValue(slave, 1, "pinned", true)).size(), 1u);
    m.JoinPool();
    ASSERT_EQ(m.Call(identifiersBlock(StoreOp::MasterConnect, kOther)).size(), 1u);
    m.Call(declaration(kOther));

    const std::uint64_t far = 1ull << 62;
    for (std::uint64_t time : {far, TimestampValue::kInvalidTime - 1}) {
        BinaryWriter w;
        StoreFixedHeader(StoreOp::MasterPut, StoreHeaderSize::kMasterPut)
            .SetU64(StoreHeader::kTime, time)
            .SetU64(StoreHeader::kMasterPutKey, 2)
            .Write(w);
        kOther.Write(w);
        StorePointer* cell = cellOf("remote");
        StorePointer::fullWrite(w, cell);
        cell->Release();
        EXPECT_TRUE(m.Call(w.CreateBinary(true)).empty());
    }
    EXPECT_EQ(valueAt(*m.store, 2), "remote");
    EXPECT_GT(m.Now().Time(), far);
    EXPECT_NE(m.Now().Time(), TimestampValue::kInvalidTime);
    {
        StoreImpl::ScopedLock lock(*m.impl, 0);
        EXPECT_LT(m.impl->GetHistory().size(), 8u);
    }
    ASSERT_EQ(m.Call(putByValue(slave, 1, "after", true)).size(), 1u);
    EXPECT_EQ(valueAt(*m.store, 1), "after");
}

namespace {

// What f gives when run on the node's compute thread, which owns the
// master's state; f() of no value when the thread does not run it in time.
template <class F>
auto onCompute(Node& node, F f) -> decltype(f()) {
    auto done = std::make_shared<std::promise<decltype(f())>>();
    auto result = done->get_future();
    node.PushDelayedCallback([done, f] { done->set_value(f()); }, 0);
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return decltype(f())();
    return result.get();
}

// Two masters of one store, as under two hypervisors, joined as their
// hypervisors join them: a is told to connect to b for the store's pool, the
// connection joins that pool on both sides, each greets the other over it and
// each declares itself in answer.
struct TwoMasters {
    TwoMasters() {
        if (!a.ready || !b.ready) return;
        JSON::JOStream connect;
        connect.Add("_", "connect!");
        connect.Add("hypervisorId", 0xFFFFFF);
        connect.Add("id", ClientId::GetAutoId());
        connect.Add("pool", "qz.store.accounts");
        connect.Add("uniqueName", "qz.store.accounts/b");
        JSON::JOStream name;
        name.Add("hypervisorId", 0xFFFFFF);
        name.Add("id", 0);
        connect.Add("name", name);
        getImpl(b.node->GetUrl(ConnectionSocket))->Serialize(connect);
        connect.Add("ip", "127.0.0.1");
        getImpl(*a.node)->GetEngine().PushInput(connect.ToMessage());
        auto masters = [](Master& m) { return onCompute(*m.node, [&m] { return m.node->GetMastersCount(); }); };
        joined = eventually([&] { return masters(a) == 1 && masters(b) == 1; });
    }

    // Hypervisor ports nothing listens on, a's below b's.
    static std::pair<int, int> orderedPorts() {
        int first = QZTest::freeLoopbackPort(), second = QZTest::freeLoopbackPort();
        while (second == first) second = QZTest::freeLoopbackPort();
        return {std::min(first, second), std::max(first, second)};
    }
    const std::pair<int, int> ports = orderedPorts();
    Master a{std::string(), ports.first};
    Master b{std::string(), ports.second};
    bool joined = false;
};

}  // namespace

TEST(StoreMasterNode, WritesFromOutsideReachTheOtherMasters) {
    TwoMasters t;
    ASSERT_TRUE(t.joined);
    // Refused (no validated user): nothing is written, nothing replicated.
    EXPECT_TRUE(t.a.Call(StoreMessage::putFromWeb(5, binary("refused"))).empty());
    EXPECT_TRUE(t.a.Call(StoreMessage::commitFromWeb({{6, binary("refused")}})).empty());

    t.a.node->SetWebAuthorization([](const ChannelInfos&) { return true; });
    EXPECT_TRUE(t.a.Call(StoreMessage::putFromWeb(1, binary("put"))).empty());
    EXPECT_TRUE(t.a.Call(StoreMessage::commitFromWeb({{2, binary("two")}, {3, binary("three")}})).empty());
    ASSERT_TRUE(eventually([&] { return valueAt(*t.b.store, 3) == "three"; }));
    EXPECT_EQ(valueAt(*t.b.store, 1), "put");
    EXPECT_EQ(valueAt(*t.b.store, 2), "two");
    // The refused writes would have come first on the same link.
    EXPECT_EQ(valueAt(*t.b.store, 5), "<absent>");
    EXPECT_EQ(valueAt(*t.b.store, 6), "<absent>");

    // A replaced value replicates too, and the other master reads the new one.
    EXPECT_TRUE(t.a.Call(StoreMessage::putFromWeb(1, binary("again"))).empty());
    EXPECT_TRUE(eventually([&] { return valueAt(*t.b.store, 1) == "again"; }));
}

TEST(StoreMasterNode, AFailedRollbackStillReleasesTheWritesTheOtherMasterHeld) {
    TwoMasters t;
    ASSERT_TRUE(t.joined);
    const std::uint32_t slaveA = t.a.ConnectSlave();
    const std::uint32_t slaveB = t.b.ConnectSlave();
    ASSERT_EQ(t.a.Call(putByValue(slaveA, 1, "before", true)).size(), 1u);
    ASSERT_TRUE(eventually([&] { return valueAt(*t.b.store, 1) == "before"; }));

    // A version the initiator never had: phase 1 holds the other master's
    // writes, then the initiator's own rollback fails.
    Pending rolled;
    t.a.Send(StoreMessage::rollback(TimestampValue(t.a.Now().Time() + 1000, 0)), rolled);
    ASSERT_TRUE(rolled.Wait(1));
    StoreMessage::ResultAnswer result;
    ASSERT_EQ(StoreMessage::readResult(binary(rolled.answers[0]), true, result), S_OK);
    EXPECT_TRUE(FAILED(result.rc));

    // The second phase, without a version, released them: the other
    // master's writes go on, and are replicated back.
    Pending write;
    t.b.Send(putByValue(slaveB, 1, "after", true), write);
    ASSERT_TRUE(write.Wait(1));
    EXPECT_EQ(valueAt(*t.b.store, 1), "after");
    EXPECT_TRUE(eventually([&] { return valueAt(*t.a.store, 1) == "after"; }));
}

// ------------------------------------------------------- hostile peers

namespace {

// A declaration (code 4) whose history block names the clock [begin, end].
Binary declarationWithClock(const HypervisorIdentifier& sender, std::uint64_t begin, std::uint64_t end) {
    BinaryWriter w;
    w.WriteUint8(StoreOp::DeclareMasters);
    w.WriteUint32(1);
    w.WriteUint32(0);
    sender.Write(w);
    w.WriteUint64(TimestampValue::kInvalidTime);  // eldest needed: none
    w.WriteUint32(0);
    sender.Write(w);
    w.WriteUint64(TimestampValue::kInvalidTime);  // persistent version: none
    w.WriteUint32(0);
    w.WriteUint64(begin);
    w.WriteUint64(end);
    return w.CreateBinary(true);
}

// A put (code 14) whose value is the 16-byte reference given.
Binary putByReference(std::uint32_t slave, std::uint64_t key, const std::string& reference) {
    BinaryWriter w;
    StoreFixedHeader(StoreOp::Put, StoreHeaderSize::kPut)
        .SetU8(StoreHeader::kFlag1, 1)
        .SetU8(StoreHeader::kFlag2, 1)
        .SetSlaveIndex(slave)
        .SetU64(StoreHeader::kPutKey, key)
        .Write(w);
    w.WriteBytes(reference.data(), reference.size());
    return w.CreateBinary(true);
}

std::string reference(std::uint64_t size, std::uint32_t seed, std::uint32_t offset) {
    BinaryWriter w;
    w.WriteUint64(size);
    w.WriteUint32(seed);
    w.WriteUint32(offset);
    return bytes(w.CreateBinary(true));
}

// A cell of value that this process fills in the master's pool, as a slave
// of the machine does before a put by reference; its 16-byte reference.
std::string fillBlock(Master& m, const std::string& value, std::unique_ptr<SharedMemPtr>& block) {
    block = std::make_unique<SharedMemPtr>(*m.node->GetSharedMemoryPool(), StorePointer::kHeaderSize + value.size());
    if (!block->GetData()) return std::string();
    char* data = static_cast<char*>(block->GetData());
    std::memset(data, 0, StorePointer::kHeaderSize);
    std::memcpy(data + StorePointer::kHeaderSize, value.data(), value.size());
    BinaryWriter w;
    SharedMemPtr::write(w, block.get());
    return bytes(w.CreateBinary(true));
}

// Another node of the test with its own connection to the master.
struct OtherPeer {
    explicit OtherPeer(Master& m) : peer(new Peer()) {
        ready = m.launcher.Launch(*peer) && m.Attach(*peer, id);
    }
    ~OtherPeer() { peer->Stop(); }
    std::vector<std::string> Call(const Binary& message) { return callAndCollect(*peer, id, message); }
    Peer* peer;  // the launcher's
    NodeId id;
    bool ready = false;
};

}  // namespace

TEST(StoreMasterNode, OnlyTheStoresPoolLinksActAsMasters) {
    Master m;
    ASSERT_TRUE(m.ready);
    const std::uint32_t slave = m.ConnectSlave();
    ASSERT_EQ(m.Call(putByValue(slave, 1, "kept", true)).size(), 1u);

    BinaryWriter put;
    StoreFixedHeader(StoreOp::MasterPut, StoreHeaderSize::kMasterPut).SetU64(StoreHeader::kTime, 9).SetU64(StoreHeader::kMasterPutKey, 1).Write(put);
    kOther.Write(put);
    StorePointer* cell = cellOf("forged");
    StorePointer::fullWrite(put, cell);
    cell->Release();
    BinaryWriter reset;
    reset.WriteUint8(StoreOp::MasterReset);
    kOther.Write(reset);
    const Binary messages[] = {
        identifiersBlock(StoreOp::MasterConnect, kOther),
        declarationWithClock(kOther, 1, TimestampValue::kInvalidTime - 1),
        put.CreateBinary(true),
        reset.CreateBinary(true),
        identifiersBlock(StoreOp::MasterDisconnect, kOther),
    };
    // A plain peer's master messages are refused unanswered: nothing is
    // held behind them, nothing changes.
    for (const Binary& message : messages) {
        SCOPED_TRACE(int(bytes(message)[0]));
        EXPECT_TRUE(m.Call(message).empty());
        Pending got;
        m.Send(StoreMessage::get(false, slave, m.Now(), 1), got);
        ASSERT_TRUE(got.Wait(1));
        EXPECT_EQ(gotValue(got.answers[0]), "kept");
    }
    EXPECT_EQ(onCompute(*m.node, [&m] { return m.node->GetMastersCount(); }), 0);
}

TEST(StoreMasterNode, RequestsHeldForAMasterGoOnWhenItsLinkEnds) {
    Master m;
    ASSERT_TRUE(m.ready);
    const std::uint32_t slave = m.ConnectSlave();
    ASSERT_EQ(m.Call(putByValue(slave, 1, "v", true)).size(), 1u);
    OtherPeer other(m);
    ASSERT_TRUE(other.ready);
    Master::JoinPool(*other.peer, other.id);
    ASSERT_EQ(other.Call(identifiersBlock(StoreOp::MasterConnect, kOther)).size(), 1u);

    Pending held;
    m.Send(StoreMessage::get(false, slave, m.Now(), 1), held);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(held.Count(), 0u);
    // It greeted but never declares itself, and goes.
    other.peer->Stop();
    ASSERT_TRUE(held.Wait(1));
    EXPECT_EQ(gotValue(held.answers[0]), "v");
}

TEST(StoreMasterNode, ADeclarationWhoseClockCannotStepIsRefused) {
    Master m;
    ASSERT_TRUE(m.ready);
    const std::uint32_t slave = m.ConnectSlave();
    m.JoinPool();
    ASSERT_EQ(m.Call(identifiersBlock(StoreOp::MasterConnect, kOther)).size(), 1u);
    for (std::uint64_t end : {TimestampValue::kInvalidTime - 1, TimestampValue::kInvalidTime})
        m.Call(declarationWithClock(kOther, 1, end));
    // Writes and reads go on with a clock that still steps.
    const auto put = m.Call(putByValue(slave, 5, "after", true));
    ASSERT_EQ(put.size(), 1u);
    EXPECT_LT(timestampOf(put[0]).Time(), TimestampValue::kInvalidTime - 1);
    EXPECT_EQ(valueAt(*m.store, 5), "after");
    auto got = m.Call(StoreMessage::get(false, slave, m.Now(), 5));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(gotValue(got[0]), "after");
}

TEST(StoreMasterNode, ASlaveIndexActsOnlyOnTheConnectionItWasGivenTo) {
    Master m;
    ASSERT_TRUE(m.ready);
    const std::uint32_t slave = m.ConnectSlave();
    ASSERT_EQ(m.Call(putByValue(slave, 1, "mine", true)).size(), 1u);
    OtherPeer other(m);
    ASSERT_TRUE(other.ready);
    // Another peer names the slave's index: ignored, unanswered.
    const Binary foreign[] = {
        StoreMessage::release(StoreOp::SlaveDisconnect, slave),
        StoreMessage::release(StoreOp::ReleaseValue, slave),
        StoreMessage::get(false, slave, m.Now(), 1),
        putByValue(slave, 1, "theirs", true),
        StoreMessage::setEldest(slave, TimestampValue()),
    };
    for (const Binary& message : foreign) EXPECT_TRUE(other.Call(message).empty()) << int(bytes(message)[0]);
    EXPECT_EQ(valueAt(*m.store, 1), "mine");
    // The slave's own registration goes on.
    ASSERT_EQ(m.Call(putByValue(slave, 2, "later", true)).size(), 1u);
    auto got = m.Call(StoreMessage::get(false, slave, m.Now(), 2));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(gotValue(got[0]), "later");
}

TEST(StoreMasterNode, KeyCreationNeedsASlaveOrAnAuthorisedPeerAndNamedKeysAreBounded) {
    Master m;
    ASSERT_TRUE(m.ready);
    Key named;
    // Neither slave nor master nor authorised: refused.
    EXPECT_TRUE(m.Call(StoreMessage::createKeys(3, "plain")).empty());
    EXPECT_FALSE(m.impl->FindNamedKey("plain0", named));

    m.ConnectSlave();
    ASSERT_EQ(m.Call(StoreMessage::createKeys(3, "mine")).size(), 1u);
    EXPECT_TRUE(m.impl->FindNamedKey("mine0", named));
    // Up to the bound, then refused.
    ASSERT_EQ(m.Call(StoreMessage::createKeys(StoreNodeMaster::kMaxNamedKeysPerPeer - 3, "bulk")).size(), 1u);
    EXPECT_TRUE(m.Call(StoreMessage::createKeys(1, "over")).empty());
    EXPECT_FALSE(m.impl->FindNamedKey("over", named));
    // Keys without a name cost nothing that stays.
    EXPECT_EQ(m.Call(StoreMessage::createKeys(2, nullptr)).size(), 1u);
}

TEST(StoreMasterNode, ValuesByReferenceOnlyFromBlocksAPeerFilledOverSharedMemory) {
    Master m(std::string(), 0, true);  // the test's peer over TCP
    ASSERT_TRUE(m.ready);
    ASSERT_NE(m.node->GetSharedMemoryPool(), nullptr);
    OtherPeer local(m);  // in-process: shares the master's memory
    ASSERT_TRUE(local.ready);
    const std::uint32_t remote = m.ConnectSlave();
    const auto connected = local.Call(StoreMessage::slaveConnect());
    ASSERT_EQ(connected.size(), 1u);
    std::uint32_t slave = 0;
    std::memcpy(&slave, connected[0].data() + 1, 4);

    std::unique_ptr<SharedMemPtr> block;
    const std::string filled = fillBlock(m, "filled", block);
    ASSERT_EQ(filled.size(), 16u);
    // Over TCP no reference is taken, not even a sound one.
    EXPECT_TRUE(m.Call(putByReference(remote, 1, filled)).empty());
    EXPECT_TRUE(m.Call(StoreMessage::get(true, remote, m.Now(), 1)).empty());
    EXPECT_EQ(valueAt(*m.store, 1), "<absent>");
    // Over shared memory it is.
    ASSERT_EQ(local.Call(putByReference(slave, 1, filled)).size(), 1u);
    EXPECT_EQ(valueAt(*m.store, 1), "filled");

    // A block the store holds, learned from a get by reference, is never
    // adopted for another key.
    auto got = local.Call(StoreMessage::get(true, slave, m.Now(), 1));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 1u + 4 + 1 + 16);
    const std::string held = got[0].substr(6);
    EXPECT_TRUE(local.Call(putByReference(slave, 2, held)).empty());
    EXPECT_TRUE(local.Call(putByReference(slave, 3, filled)).empty());  // nor a filled block twice
    EXPECT_EQ(valueAt(*m.store, 2), "<absent>");
    ASSERT_EQ(m.Call(putByValue(remote, 1, "replaced", true)).size(), 1u);
    EXPECT_EQ(valueAt(*m.store, 1), "replaced");

    // A forged dedicated-segment reference naming one of the pool's data
    // segments opens nothing.
    std::uint32_t seed = 0;
    std::memcpy(&seed, held.data() + 8, 4);
    EXPECT_TRUE(local.Call(putByReference(slave, 4, reference(64, seed, 0xFFFFFFFFu))).empty());
    EXPECT_EQ(valueAt(*m.store, 4), "<absent>");
    // A dedicated segment that a peer filled is taken.
    std::unique_ptr<SharedMemPtr> big;
    const std::string dedicated = fillBlock(m, std::string(2 << 20, 'z'), big);
    ASSERT_EQ(dedicated.size(), 16u);
    ASSERT_EQ(big->GetOffset(), SharedMemoryPool::kDedicatedOffset);
    ASSERT_EQ(local.Call(putByReference(slave, 7, dedicated)).size(), 1u);
    EXPECT_EQ(valueAt(*m.store, 7), std::string(2 << 20, 'z'));
    // The pool is sound: large values still go in and out.
    const std::string large(200000, 'x');
    ASSERT_EQ(m.Call(putByValue(remote, 5, large, true)).size(), 1u);
    EXPECT_EQ(valueAt(*m.store, 5), large);
    ASSERT_EQ(m.Call(putByValue(remote, 6, std::string(3 << 20, 'y'), true)).size(), 1u);
    EXPECT_EQ(valueAt(*m.store, 6).size(), std::size_t(3) << 20);
}

// A get answered by reference holds its value in the master until the slave
// releases that answer: a release naming the value lets go of that one hold
// only, one naming none lets go of nothing, and the bare release of older
// slaves lets go of every value kept for the slave.
TEST(StoreMasterNode, EachGetByReferenceHoldsItsValueUntilItsOwnRelease) {
    Master m;
    ASSERT_TRUE(m.ready);
    SharedMemoryPool* pool = m.node->GetSharedMemoryPool();
    ASSERT_NE(pool, nullptr);
    const std::uint32_t slave = m.ConnectSlave();
    struct Named {
        std::uint64_t size = 0;
        std::uint32_t seed = 0, offset = 0;
    };
    auto getByReference = [&](std::uint64_t key) {
        Named named;
        const auto got = m.Call(StoreMessage::get(true, slave, m.Now(), key));
        EXPECT_EQ(got.size(), 1u);
        if (got.size() != 1 || got[0].size() != 1u + 4 + 1 + 16) return named;
        std::memcpy(&named.size, got[0].data() + 6, 8);
        std::memcpy(&named.seed, got[0].data() + 14, 4);
        std::memcpy(&named.offset, got[0].data() + 18, 4);
        return named;
    };
    // Whether the block is still allocated: opening it adds a handle, which
    // closing takes back.
    auto live = [&](const Named& named) {
        return SharedMemPtr(*pool, named.seed, named.offset, named.size).GetData() != nullptr;
    };
    auto release = [&](const Named& named) {
        m.Call(StoreMessage::releaseValue(slave, named.size, named.seed, named.offset));
    };

    ASSERT_EQ(m.store->Put(Key(1), binary("first")), S_OK);
    const Named a = getByReference(1), b = getByReference(1);
    ASSERT_EQ(a.seed, b.seed);
    ASSERT_EQ(a.offset, b.offset);
    ASSERT_EQ(m.store->Put(Key(1), binary("second")), S_OK);  // now only the holds keep it
    ASSERT_TRUE(live(a));
    release(a);
    EXPECT_TRUE(live(b));  // the other answer's hold stays
    release(Named{SharedMemPtr::kNullMarker, 0, 0});
    release(Named{a.size, a.seed + 1, a.offset});  // a block it does not hold
    EXPECT_TRUE(live(b));
    release(b);
    EXPECT_FALSE(live(b));

    const Named c = getByReference(1), d = getByReference(1);
    ASSERT_EQ(m.store->Put(Key(1), binary("third")), S_OK);
    EXPECT_TRUE(live(c));
    m.Call(StoreMessage::release(StoreOp::ReleaseValue, slave));
    EXPECT_FALSE(live(d));
}

TEST(StoreMasterNode, TheRecordersCheckHidesTheMastersAddress) {
    Master m;
    ASSERT_TRUE(m.ready);
    const Binary ask = StoreMessage::codeOnly(StoreOp::GetLocalMasterIdentifierFromWeb);
    StoreNodeMaster::SetRecordingCheck(+[] { return true; });
    auto hidden = m.Call(ask);
    StoreNodeMaster::SetRecordingCheck(nullptr);
    auto shown = m.Call(ask);
    ASSERT_EQ(hidden.size(), 1u);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(hidden[0], std::string(1, char(StoreOp::GetLocalMasterIdentifierFromWeb)) + std::string(8, '\0'));
    EXPECT_GT(shown[0].size(), 9u);
}

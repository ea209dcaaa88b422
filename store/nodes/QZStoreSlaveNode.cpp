#include "store/nodes/QZStoreSlaveNode.h"

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/header/QZMessage.h"
#include "foundation/platform/QZSemaphore.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZMultiplexer.h"
#include "runtime/pools/QZNodePool.h"
#include "runtime/results/QZResults.h"
#include "runtime/transport/QZSharedMemPtr.h"
#include "runtime/transport/QZSharedMemoryPool.h"
#include "store/engine/QZSnapshotImpl.h"
#include "store/engine/QZStoreImpl.h"
#include "store/engine/QZStoreSettings.h"
#include "store/engine/QZTimestamp.h"
#include "store/nodes/QZStoreSlaveResults.h"
#include "store/protocol/QZStoreMessages.h"
#include "store/protocol/QZStoreProtocol.h"

namespace QZ {
namespace {

constexpr const char* kMastersEvent = "qz.AddMastersEvent";
// The wire form of a shared block: what a value by reference takes.
constexpr std::size_t kReferenceSize = 16;
// A short timestamp: u64 time, u32 word.
constexpr std::size_t kShortTimestampSize = 12;
// How soon declarations held back by a busy store lock are tried again.
constexpr double kDeclareRetrySeconds = 0.005;

// What a forwarded request's caller and its receiver share: the caller may
// stop waiting (bounded wait) before the receiver goes.
struct ForwardedAnswer {
    StoreAnswerWait end;
    Binary* answer = nullptr;  // the thread handling the answers until the end is told
    ~ForwardedAnswer() { delete answer; }
};

// The receiver of one request whose answer the caller reads itself.  It
// keeps the answer for the caller and wakes it when it goes, so the thread
// that reads the answer hands it over (no turn through the compute thread).
class SlaveResults : public Results {
public:
    SlaveResults(Node& node, std::shared_ptr<ForwardedAnswer> shared) : Results(node), shared_(std::move(shared)) {}
    bool AnswersOnAnyThread() const override { return true; }
    int OnBinary(const Binary& answer, Channel&) override {
        // An answer without even its code byte is refused.
        if (answer.GetSize() < 1) return E_FAIL;
        delete shared_->answer;
        shared_->answer = new Binary(answer.Extract(1, answer.GetSize() - 1));
        return S_OK;
    }

protected:
    ~SlaveResults() override { shared_->end.End(); }

private:
    std::shared_ptr<ForwardedAnswer> shared_;
};

}  // namespace

// ------------------------------------------------------------ answers

void StoreSlaveNode::GetAnswerReference(const Binary& answer, std::uint64_t& size, std::uint32_t& seed,
                                        std::uint32_t& offset) {
    size = SharedMemPtr::kNullMarker;
    BinaryReader reader(answer);
    std::int32_t rc = 0;
    std::uint8_t byValue = 1;
    std::uint64_t named = SharedMemPtr::kNullMarker;
    if (FAILED(reader.ReadInt32(rc)) || FAILED(reader.ReadUint8(byValue)) || byValue != 0 ||
        FAILED(reader.ReadUint64(named)) || named == SharedMemPtr::kNullMarker || FAILED(reader.ReadUint32(seed)) ||
        FAILED(reader.ReadUint32(offset)))
        return;
    size = named;
}

HRESULT StoreSlaveNode::ReadGetAnswer(const Binary& answer, StoreImpl& store, std::int32_t& rc, StorePointer*& cell) {
    cell = nullptr;
    BinaryReader reader(answer);
    std::uint8_t byValue = 0;
    HRESULT r = reader.ReadInt32(rc);
    if (SUCCEEDED(r)) r = reader.ReadUint8(byValue);
    if (SUCCEEDED(r))
        r = byValue ? StorePointer::fullRead(reader, cell, &store) : StorePointer::read(reader, cell, store);
    if (SUCCEEDED(r) && cell && cell->IsDeleted()) r = S_FALSE;  // the none form
    if (r != S_OK && cell) {
        cell->Release();
        cell = nullptr;
    }
    return r;
}

HRESULT StoreSlaveNode::ReadRcAndTimestamp(BinaryReader& reader, std::int32_t& rc, TimestampValue& t) {
    HRESULT r = reader.ReadInt32(rc);
    if (SUCCEEDED(r)) r = t.Read(reader);
    return r;
}

HRESULT StoreSlaveNode::ReadChangedKeys(BinaryReader& reader, std::vector<Key>& changed) {
    std::int32_t n = 0;
    HRESULT r = reader.ReadInt32(n);
    // A count the answer cannot hold is refused before any key is read.
    if (SUCCEEDED(r) && (n < 0 || static_cast<std::uint64_t>(n) > (reader.GetSize() - reader.Tell()) / 8)) r = E_FAIL;
    for (std::int32_t i = 0; SUCCEEDED(r) && i < n; ++i) {
        std::uint64_t key = 0;
        r = reader.ReadUint64(key);
        if (SUCCEEDED(r)) changed.emplace_back(key);
    }
    return r;
}

HRESULT StoreSlaveNode::ReadTimestampValues(BinaryReader& reader, std::vector<TimestampValue>& out) {
    std::uint32_t n = 0;
    HRESULT r = reader.ReadUint32(n);
    if (SUCCEEDED(r) && n > (reader.GetSize() - reader.Tell()) / kShortTimestampSize) r = E_FAIL;
    for (std::uint32_t i = 0; SUCCEEDED(r) && i < n; ++i) {
        TimestampValue v;
        r = v.Read(reader);
        if (SUCCEEDED(r)) out.push_back(v);
    }
    return r;
}

// ------------------------------------------------------------ life

bool StoreSlaveNode::StartNode(StoreImpl& store, ContextImpl& context, const StoreSettings& settings,
                               const Url* master) {
    const std::string& name = store.GetName();
    if (store.IsMaster() || name.empty() || name.rfind("qz.", 0) == 0) return false;
    const int mode = store.GetReplicationMode() == 2 ? 2 : 1;
    auto* impl = new NodeImpl((mode == 1 ? "qz.local.store." : "qz.distant.store.") + name, NodeSettings(), true);
    auto* node = new StoreSlaveNode(*impl, store, name, mode);
    node->forwardTimeoutMs_.store(settings.forwardTimeout > 0 ? settings.forwardTimeout : 1);
    // From here the store owns the node; its clock comes with the handshake.
    store.AttachNode(node, node, nullptr);
    if (impl->ExecuteAsync(context, impl, nullptr) < 0) return false;
    if (master) {
        if (node->ConnectNode(*master, node->masterId_) < 0) return false;
    } else {
        NodePool pool;
        if (impl->Connect("qz.store." + name, pool) < 0 ||
            pool.Select(node->masterId_, mode == 1 ? Criterion::OnlyMyHypervisor() : Criterion::PreferMyHypervisor()) <
                0)
            return false;
    }
    node->Subscribe(node->masterId_, Message(kMastersEvent));
    if (node->SelectMyself(node->selfId_, ChannelInfos::none) < 0) return false;
    StorePointer* clock = node->GetGlobalData(settings.timeout);
    if (!clock) return false;
    clock->AddRef();
    return store.AttachNode(node, node, clock);
}

StoreImpl* StoreSlaveNode::CreateStore(ContextImpl& context, const std::string& name, const StoreSettings& settings,
                                       const Url& master) {
    auto* store = new StoreImpl(&context, name, false, settings.replicate ? 1 : 2);
    store->SetStoreDirectory(settings.directory);
    if (!StartNode(*store, context, settings, &master)) {
        store->Stop();
        store->Release();
        return nullptr;
    }
    return store;
}

StoreSlaveNode::StoreSlaveNode(NodeImpl& node, StoreImpl& store, const std::string&, int mode)
    : Node(node), store_(store), mode_(mode) {}

StoreSlaveNode::~StoreSlaveNode() {
    if (StorePointer* clock = globalData_.exchange(nullptr)) clock->Release();
    if (SharedMemoryPool* pool = sharedMemoryPool_.exchange(nullptr)) pool->Release();
}

void StoreSlaveNode::Finalize() {
    // Once no broadcast of this slave's writes is pending at the master.
    if (connected_.load()) WaitMastersAnswers(TimestampValue(), false);
    NodeImpl* impl = getImpl(*this);
    impl->Stop();
    impl->Join();
}

bool StoreSlaveNode::ByReference() const {
    return store_.GetContext() && !masterDistant_.load() && linkSharesMemory_.load();
}

HRESULT StoreSlaveNode::SendWithoutWait(const Binary& message) {
    if (message.GetSize() == 0) return E_OUTOFMEMORY;
    const int rc = SendBinary(masterId_, message);
    return rc < 0 ? rc : S_OK;
}

// ------------------------------------------------------------ handshake

StorePointer* StoreSlaveNode::GetGlobalData(int timeoutMs) {
    const Binary connect = StoreMessage::slaveConnect();
    const int rc = timeoutMs < 0 ? SendBinaryAndWait(masterId_, connect)
                                 : SendBinaryAndWaitWithTimeout(masterId_, connect, timeoutMs);
    if (rc < 0 || !connected_.load()) return nullptr;
    SendBinaryOnDisconnection(masterId_, StoreMessage::release(StoreOp::SlaveDisconnect, slaveIndex_.load()));
    return globalData_.load();
}

void StoreSlaveNode::OnConnectAnswer(BinaryReader& reader) {
    if (connected_.load()) return;
    std::uint32_t index = 0;
    std::uint32_t seed = 0;
    if (FAILED(reader.ReadUint32(index)) || FAILED(reader.ReadUint32(seed))) return;
    StorePointer* clock = nullptr;
    const std::size_t at = reader.Tell();
    bool read;
    if (const ContextImpl* context = store_.GetContext()) {
        if (!sharedMemoryPool_.load()) sharedMemoryPool_.store(SharedMemoryPool::Open(*context, seed));
        read = SUCCEEDED(StorePointer::read(reader, clock, store_)) && clock;
    } else {
        read = SUCCEEDED(StorePointer::fullRead(reader, clock, nullptr)) && clock;
    }
    if (!read) {
        if (clock) clock->Release();
        // Only a slave that may use a distant master goes on, with a clock
        // of its own that it refreshes from the master.
        if (mode_ != 2 || FAILED(reader.Seek(at + kReferenceSize))) return;
        masterDistant_.store(true);
        clock = StorePointer::GlobalData(nullptr);
    }
    slaveIndex_.store(index);
    if (NodeIdImpl* link = getImpl(masterId_)) linkSharesMemory_.store(link->GetClient()->SharesMemory());
    if (StorePointer* old = globalData_.exchange(clock)) old->Release();
    mutex_.BeginWrite();
    const HRESULT rc = ReadMasterIdentifiers(reader);
    mutex_.EndWrite();
    if (SUCCEEDED(rc)) store_.ReadKeyRangeIndex(reader);
    connected_.store(true);
    UnlockedDeclareAll();
}

// ------------------------------------------------------------ events

int StoreSlaveNode::OnBinary(const Binary& message, Channel&) {
    BinaryReader reader(message);
    std::uint8_t code = 0;
    if (FAILED(reader.ReadUint8(code))) return 1;
    switch (code) {
        case StoreOp::SlaveConnect:
            OnConnectAnswer(reader);
            break;
        case StoreOp::DeclareMasters:
        case StoreOp::KeyRangeIndexCompleted:
            OnDeclarations(message, reader);
            break;
        case StoreOp::Reset:
            OnResetEvent(message);
            break;
        case StoreOp::CreateKeysReply: {
            std::uint64_t last = 0;
            if (SUCCEEDED(reader.ReadUint64(last))) lastCreatedKey_.store(last);
            break;
        }
        default:
            // Answers to reports sent without waiting, and anything unknown.
            break;
    }
    return 0;
}

void StoreSlaveNode::OnDeclarations(const Binary& message, BinaryReader& reader) {
    // Before the connect answer the identifiers cannot be numbered; that
    // answer carries both blocks in full, so the event is dropped.
    if (!connected_.load()) return;
    if (!mutex_.SucceedBeginWrite()) {
        SendToSelf(message);
        return;
    }
    const HRESULT rc = ReadMasterIdentifiers(reader);
    mutex_.EndWrite();
    if (SUCCEEDED(rc)) store_.ReadKeyRangeIndex(reader);
    UnlockedDeclareAll();
}

void StoreSlaveNode::OnResetEvent(const Binary& message) {
    StoreImpl::ScopedLock lock(store_, std::try_to_lock);
    if (!lock.OwnsLock()) {
        SendToSelf(message);
        return;
    }
    store_.UnlockedReset();
    if (SharedMemoryPool* pool = sharedMemoryPool_.load()) pool->Clean();
}

void StoreSlaveNode::SendToSelf(const Binary& message) { SendBinary(selfId_, message); }

HRESULT StoreSlaveNode::ReadMasterIdentifiers(BinaryReader& reader) {
    std::uint32_t n = 0;
    HRESULT rc = reader.ReadUint32(n);
    // Entries are queued one at a time as they are read: the count is not
    // trusted for allocation.
    for (std::uint32_t i = 0; SUCCEEDED(rc) && i < n; ++i) {
        std::uint32_t index = 0;
        HypervisorIdentifier id;
        if (FAILED(rc = reader.ReadUint32(index)) || FAILED(rc = id.Read(reader))) break;
        declarations_.emplace_back(index, id);
        declarationsQueued_.store(declarations_.size(), std::memory_order_release);
    }
    return rc;
}

void StoreSlaveNode::UnlockedDeclareAll() {
    // Compute thread: declare now when the store's lock is free, else when
    // its holder lets go (UnlockTask) or at the next try.
    StoreImpl::ScopedLock lock(store_, std::try_to_lock);
    if (lock.OwnsLock()) return;  // the lock's release ran UnlockTask
    mutex_.BeginRead();
    const bool pending = !declarations_.empty();
    mutex_.EndRead();
    if (pending) PushDelayedCallback([this] { UnlockedDeclareAll(); }, kDeclareRetrySeconds);
}

void StoreSlaveNode::UnlockTask() {
    // Declaring wakes the store's waiters, which the write lock guards.  Most
    // releases find nothing queued and skip this node's lock.
    if (declarationsQueued_.load(std::memory_order_acquire) == 0 || !store_.HoldsWriteLock()) return;
    mutex_.BeginWrite();
    while (!declarations_.empty()) {
        const auto [index, id] = declarations_.front();
        declarations_.pop_front();
        store_.AddMasterIdentifierAt(index, id);
    }
    declarationsQueued_.store(0, std::memory_order_release);
    mutex_.EndWrite();
}

// ------------------------------------------------------------ requests

HRESULT StoreSlaveNode::SendAndReceive(NodeId& to, const Binary& request, Binary*& answer) {
    answer = nullptr;
    if (request.GetSize() == 0) return E_OUTOFMEMORY;
    auto shared = std::make_shared<ForwardedAnswer>();
    {
        Multiplexer multiplexer(new SlaveResults(*this, shared));
        multiplexer.SendBinary(to, request, SendOptions());
    }
    // Signalled when the receiver goes: after the last answer, or at once
    // when nothing could be sent.
    const HRESULT waited = WaitForEnd(shared->end);
    if (FAILED(waited)) return waited;
    answer = shared->answer;
    shared->answer = nullptr;
    return answer ? S_OK : E_FAIL;
}

HRESULT StoreSlaveNode::WaitForEnd(StoreAnswerWait& end) const {
    if (SUCCEEDED(end.Wait(forwardTimeoutMs_.load()))) return S_OK;
    getImpl(*this)->PublishError("store '" + store_.GetName() + "': no answer from the master within " +
                                 std::to_string(forwardTimeoutMs_.load()) + " ms; the request fails");
    return E_ABORT;
}

HRESULT StoreSlaveNode::WaitWrite(StoreSlaveWriteResults& results, const Binary& request,
                                  StoreSlaveWriteAnswer& answer, TimestampImpl* timestamp, bool fileAfter) {
    int rc = E_OUTOFMEMORY;
    {
        Multiplexer multiplexer(&results);
        // Sent with the store's write lock held: the writes of one slave
        // reach the master in the order they changed this store.
        if (request.GetSize() != 0) rc = multiplexer.SendBinary(masterId_, request, SendOptions());
    }
    // Other threads read and write while the master answers.  The lock is
    // taken back only for what needs it after the answer (a version to pin,
    // a displaced value to file); otherwise it stays free, and the caller's
    // ScopedLock forgets it.
    const bool letGo = store_.LetGoWriteLock();
    const HRESULT waited = WaitForEnd(answer.end);
    if (letGo && (timestamp || fileAfter)) store_.TakeBackWriteLock();
    if (FAILED(waited)) return waited;
    if (timestamp && answer.answered) SetValue(*timestamp, answer.value);
    return rc < 0 ? rc : S_OK;
}

void StoreSlaveNode::SetValue(TimestampImpl& timestamp, const TimestampValue& value) {
    // The store's write lock is held: pinning changes its history.
    mutex_.BeginWrite();
    store_.AddRefTimestamp(value);
    if (store_.Compare(value, eldest_) < 0) eldest_ = value;
    timestamp.SetValue(value);
    mutex_.EndWrite();
}

HRESULT StoreSlaveNode::Get(std::uint64_t key, const TimestampValue& at, StorePointer*& cell) {
    cell = nullptr;
    const std::uint32_t slave = slaveIndex_.load();
    const bool byReference = ByReference();
    Binary* answer = nullptr;
    if (FAILED(SendAndReceive(masterId_, StoreMessage::get(byReference, slave, at, key), answer))) return E_FAIL;
    std::int32_t rc = 0;
    HRESULT r = ReadGetAnswer(*answer, store_, rc, cell);
    // The master keeps the value it sent until told to let go.  Other threads
    // of this slave read at once: the release names this answer's value, so
    // that it never lets go of one another thread has yet to take.
    std::uint64_t size = SharedMemPtr::kNullMarker;
    std::uint32_t seed = 0, offset = 0;
    GetAnswerReference(*answer, size, seed, offset);
    delete answer;
    // An answer that carries no reference (by value, or none) left the
    // master holding nothing for it.
    if (size != SharedMemPtr::kNullMarker) SendWithoutWait(StoreMessage::releaseValue(slave, size, seed, offset));
    return FAILED(r) ? r : rc;
}

HRESULT StoreSlaveNode::Put(std::uint64_t key, StorePointer& cell, TimestampImpl* timestamp, StorePointer* displaced) {
    auto answer = std::make_shared<StoreSlaveWriteAnswer>();
    auto* results = new StoreSlavePutResults(*this, key, timestamp != nullptr, answer);
    const std::uint64_t cuts = store_.HistoryCuts();
    const HRESULT rc = WaitWrite(
        *results, StoreMessage::put(timestamp != nullptr, ByReference(), slaveIndex_.load(), key, &cell), *answer,
        timestamp, displaced != nullptr);
    // Every answer is in: the replaced value's end is known.  This thread
    // holds the store's write lock again, which filing it needs; a history
    // cut meanwhile leaves it out (a later read asks the master).
    if (displaced) {
        if (store_.HistoryCuts() == cuts) store_.InsertPtrInHistory(key, displaced, false, false);
        displaced->Release();
    }
    cell.Release();
    return rc;
}

HRESULT StoreSlaveNode::Commit(BatchImpl& batch, TimestampImpl* timestamp, KeyIndex& displaced) {
    auto answer = std::make_shared<StoreSlaveWriteAnswer>();
    auto* results = new StoreSlaveCommitResults(*this, timestamp != nullptr, answer);
    const std::uint64_t cuts = store_.HistoryCuts();
    const HRESULT rc = WaitWrite(*results,
                                 StoreMessage::commit(batch.DeleteOtherKeys(), timestamp != nullptr, ByReference(),
                                                      slaveIndex_.load(), batch.GetKeyIndex()),
                                 *answer, timestamp, !displaced.empty());
    if (!displaced.empty()) {
        if (store_.HistoryCuts() == cuts) store_.InsertKeyIndexInHistory(displaced);
        releaseKeyIndex(displaced);
        displaced.clear();
    }
    return rc;
}

HRESULT StoreSlaveNode::Rollback(const TimestampValue& target, TimestampValue& created) {
    Binary* answer = nullptr;
    if (FAILED(SendAndReceive(masterId_, StoreMessage::rollback(target), answer))) return E_FAIL;
    BinaryReader reader(*answer);
    std::int32_t rc = 0;
    const HRESULT r = ReadRcAndTimestamp(reader, rc, created);
    delete answer;
    return FAILED(r) ? r : rc;
}

// ------------------------------------------------------------ snapshots

HRESULT StoreSlaveNode::ReadSnapshotIndex(BinaryReader& reader, KeyIndex& index) {
    if (!ByReference()) return StoreNode::fullReadKeyIndex(reader, index, &store_);
    const HRESULT rc = StoreNode::readKeyIndexWithInsert(reader, index, store_);
    SendWithoutWait(StoreMessage::release(StoreOp::ReleaseKeyIndex, slaveIndex_.load()));
    return rc;
}

HRESULT StoreSlaveNode::FillSnapshot(SnapshotImpl& snapshot) {
    Binary* answer = nullptr;
    const Binary request =
        StoreMessage::treatSnapshot(SnapshotKind::Fill, snapshot.IsFullSnapshot(), ByReference(), slaveIndex_.load(),
                                    snapshot.GetTimestampValue(), snapshot.GetKeyIndex());
    if (FAILED(SendAndReceive(masterId_, request, answer))) return E_FAIL;
    BinaryReader reader(*answer);
    std::int32_t rc = 0;
    HRESULT r = reader.ReadInt32(rc);
    if (SUCCEEDED(r)) r = ReadSnapshotIndex(reader, snapshot.GetKeyIndex());
    delete answer;
    return FAILED(r) ? r : rc;
}

HRESULT StoreSlaveNode::ReadSnapshotAnswer(const Binary& request, KeyIndex& index, TimestampValue& reached,
                                           std::vector<Key>* changed, bool previous) {
    Binary* answer = nullptr;
    if (FAILED(SendAndReceive(masterId_, request, answer))) return E_FAIL;
    BinaryReader reader(*answer);
    std::int32_t rc = 0;
    HRESULT r = ReadRcAndTimestamp(reader, rc, reached);
    if (SUCCEEDED(r) && rc == S_OK) {
        if (previous) store_.PrepareAddRefTimestamp(reached);
        if (changed) r = ReadChangedKeys(reader, *changed);
        if (SUCCEEDED(r)) r = ReadSnapshotIndex(reader, index);
    }
    delete answer;
    return FAILED(r) ? r : rc;
}

HRESULT StoreSlaveNode::MoveSnapshot(bool previous, const TimestampValue& at, KeyIndex& index, bool allKeys,
                                     TimestampValue& reached) {
    const Binary request =
        StoreMessage::treatSnapshot(previous ? SnapshotKind::Previous : SnapshotKind::Next, allKeys, ByReference(),
                                    slaveIndex_.load(), at, index);
    return ReadSnapshotAnswer(request, index, reached, nullptr, previous);
}

HRESULT StoreSlaveNode::LastSnapshot(const TimestampValue& at, KeyIndex& index, bool allKeys, TimestampValue& reached,
                                     std::vector<Key>& changed) {
    changed.clear();
    const Binary request =
        StoreMessage::treatSnapshot(SnapshotKind::Last, allKeys, ByReference(), slaveIndex_.load(), at, index);
    return ReadSnapshotAnswer(request, index, reached, &changed, false);
}

HRESULT StoreSlaveNode::LastSnapshot(const TimestampValue& at, KeyIndex& index, bool allKeys, TimestampValue& reached,
                                     std::vector<int>& changed) {
    std::vector<Key> keys;
    const HRESULT rc = LastSnapshot(at, index, allKeys, reached, keys);
    changed.clear();
    for (const Key& key : keys) changed.push_back(static_cast<int>(static_cast<std::uint32_t>(key.Get())));
    return rc;
}

// ------------------------------------------------------------ versions

HRESULT StoreSlaveNode::SetPersistent(const TimestampValue& value) {
    return SendWithoutWait(StoreMessage::setPersistent(value));
}

HRESULT StoreSlaveNode::SetEldest(TimestampValue& value, bool onlyIfOlder, bool lock) {
    if (lock) mutex_.BeginRead();
    const int c = store_.Compare(eldest_, value);
    if (lock) mutex_.EndRead();
    if (c == 0 || (c < 0 && onlyIfOlder)) return S_FALSE;
    const Binary request = StoreMessage::setEldest(slaveIndex_.load(), value);
    HRESULT rc;
    if (c < 0) {
        rc = SendWithoutWait(request);
    } else {
        // An older version: the master may move it up to its own eldest.
        Binary* answer = nullptr;
        rc = SendAndReceive(masterId_, request, answer);
        if (SUCCEEDED(rc)) {
            BinaryReader reader(*answer);
            TimestampValue given;
            rc = given.Read(reader);
            if (SUCCEEDED(rc)) value = given;
        }
        delete answer;
    }
    if (FAILED(rc)) return rc;
    if (lock) mutex_.BeginWrite();
    eldest_ = value;
    if (lock) mutex_.EndWrite();
    return rc;
}

HRESULT StoreSlaveNode::UpdateGlobalData(TimestampValue& begin, TimestampValue& end) {
    Binary* answer = nullptr;
    if (FAILED(SendAndReceive(masterId_, StoreMessage::updateGlobalData(), answer))) return E_FAIL;
    BinaryReader reader(*answer);
    TimestampValue b, e;
    HRESULT rc = b.Read(reader);
    if (SUCCEEDED(rc)) rc = e.Read(reader);
    delete answer;
    if (FAILED(rc)) return rc;
    begin = b;
    end = e;
    return S_OK;
}

HRESULT StoreSlaveNode::GetOldestTimestamp(TimestampValue& value) {
    Binary* answer = nullptr;
    if (FAILED(SendAndReceive(masterId_, StoreMessage::getOldestTimestamp(), answer))) return E_FAIL;
    BinaryReader reader(*answer);
    const HRESULT rc = value.Read(reader);
    delete answer;
    return rc;
}

HRESULT StoreSlaveNode::GetTimestampValues(const TimestampValue& first, const TimestampValue& second,
                                           std::vector<TimestampValue>& out, const std::vector<Key>* keys) {
    Binary* answer = nullptr;
    if (FAILED(SendAndReceive(masterId_, StoreMessage::getTimestamps(first, second, &store_, keys), answer)))
        return E_FAIL;
    BinaryReader reader(*answer);
    std::int32_t rc = 0;
    HRESULT r = reader.ReadInt32(rc);
    if (SUCCEEDED(r) && rc == S_OK) r = ReadTimestampValues(reader, out);
    delete answer;
    return FAILED(r) ? r : rc;
}

HRESULT StoreSlaveNode::WaitMastersAnswers(const TimestampValue& value, bool barrier) {
    const int rc =
        SendBinaryAndWaitWithTimeout(masterId_, StoreMessage::waitMasters(barrier, value), forwardTimeoutMs_.load());
    return rc < 0 ? rc : S_OK;
}

// ------------------------------------------------------------ keys and files

HRESULT StoreSlaveNode::CreateKeys(unsigned long n, std::uint64_t& last, const char* name) {
    // Each call reads its own answer: two threads creating keys at once must
    // not take each other's last key.
    Binary* answer = nullptr;
    if (FAILED(SendAndReceive(masterId_, StoreMessage::createKeys(n, name), answer))) return E_FAIL;
    BinaryReader reader(*answer);
    std::uint64_t created = 0;
    const HRESULT rc = reader.ReadUint64(created);
    delete answer;
    if (FAILED(rc)) return rc;
    // The master answers 0 when it made no key.
    if (created < n) return E_FAIL;
    lastCreatedKey_.store(created);
    last = created;
    return S_OK;
}

HRESULT StoreSlaveNode::Reset() { return SendWithoutWait(StoreMessage::reset()); }

HRESULT StoreSlaveNode::Load(const std::string& path) {
    return SendWithoutWait(StoreMessage::savePath(StoreOp::Load, path));
}

HRESULT StoreSlaveNode::Save(const std::string& path) {
    Binary* answer = nullptr;
    if (FAILED(SendAndReceive(masterId_, StoreMessage::savePath(StoreOp::Save, path), answer))) return E_FAIL;
    BinaryReader reader(*answer);
    std::int32_t rc = 0;
    const HRESULT r = reader.ReadInt32(rc);
    delete answer;
    return FAILED(r) ? r : rc;
}

}  // namespace QZ

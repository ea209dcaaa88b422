/*
 * Runs the master side of a store: it starts the node, links it to the masters of the same store,
 * dispatches incoming messages, and holds back requests that cannot be handled yet. A message
 * enters through OnBinary, where it is refused, parked while other masters are awaited, or passed
 * to its handler; parked and held requests come back through OnBinary too. The pending maps, slave
 * slots and common timestamps belong to the node's compute thread, to which RunOnCompute brings
 * work from other threads. Finalize ends that thread before it clears the pinned timestamps.
 */
#include "store/nodes/QZStoreNodeMaster.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/header/QZMessage.h"
#include "foundation/platform/QZPlatform.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/pools/QZMultiplexer.h"
#include "runtime/pools/QZNodePoolImpl.h"
#include "runtime/results/QZResults.h"
#include "runtime/transport/QZSharedMemPtr.h"
#include "runtime/transport/QZSharedMemoryPool.h"
#include "store/engine/QZStoreImpl.h"
#include "store/engine/QZStorePath.h"
#include "store/engine/QZStoreSettings.h"
#include "store/nodes/QZStoreMasterResults.h"
#include "store/nodes/QZStoreSlaveNode.h"
#include "store/protocol/QZStoreMessages.h"

namespace QZ {
namespace {

std::mutex gSettingsMutex;  // guards every master's web authorization
std::atomic<bool (*)()> gRecordingCheck{nullptr};

}  // namespace

// ------------------------------------------------------------ life

bool StoreNodeMaster::StartNode(StoreImpl& store, ContextImpl& context, const NodeSettings& nodeSettings) {
    const std::string& name = store.GetName();
    // rfind with position 0 tests only the start: "qz.cache" is refused, "my.qz.cache" is taken.
    if (!store.IsMaster() || name.empty() || name.rfind("qz.", 0) == 0) return false;
    auto* impl = new NodeImpl("qz.store." + name, nodeSettings, true);
    auto* node = new StoreNodeMaster(context, *impl, store, name);
    // From here the store owns the node.
    if (!store.AttachNode(node, nullptr) || impl->ExecuteAsync(context, impl, nullptr) < 0) return false;
    // The pool is joined on the compute thread, which alone uses it.
    node->PushDelayedCallback([node, name] { node->ConnectToMasters(name); }, 0);
    return true;
}

StoreImpl* StoreNodeMaster::CreateStore(ContextImpl& context, const std::string& name, const StoreSettings& settings,
                                        const NodeSettings& nodeSettings) {
    auto* store = new StoreImpl(&context, name, true, settings.replicate ? 1 : 2);
    store->SetStoreDirectory(settings.directory);
    if (!StartNode(*store, context, nodeSettings)) {
        store->Stop();
        store->Release();
        return nullptr;
    }
    return store;
}

namespace {

// The node layer's part in StoreImpl::Create: master and slave stores get
// their node here.  Registered when this object is linked, before main; the
// layer's CMake file makes the linker pull it in through qzStoreNodesLinked.
bool startStoreNode(StoreImpl& store, ContextImpl& context, const StoreSettings& settings) {
    if (!store.IsMaster()) return StoreSlaveNode::StartNode(store, context, settings);
    return StoreNodeMaster::StartNode(store, context, NodeSettings());
}

const bool gStarterRegistered = [] {
    StoreImpl::RegisterNodeStarter(&startStoreNode);
    return true;
}();

}  // namespace

StoreNodeMaster::StoreNodeMaster(const ContextImpl& context, NodeImpl& node, StoreImpl& store,
                                 const std::string& name)
    : Node(node),
      store_(store),
      slaveTimestamps_(store, this),
      masterTimestamps_(store, this),
      identifier_(getPrivateIP(), static_cast<unsigned>(context.GetHypervisorPort()), NodeUid::undefined) {
    (void)name;
    // Values are passed by reference on this machine only when the store
    // has a context; a store without one keeps them on the heap.
    if (store_.GetContext()) sharedMemoryPool_ = SharedMemoryPool::Create(context, 0x100000, 0x40000);
    // The master registers itself here, with index 0 in its own ranges, ahead of the peers that
    // ReadMasterIdentifiers adds.
    store_.AddMasterIdentifier(identifier_);
    store_.AddKeyRangeIndex(identifier_, identifier_, 0);
}

StoreNodeMaster::~StoreNodeMaster() {
    delete earlyRequests_;
    // Requests still held are deleted with their entries and not replayed.
    for (PendingMap* map : {&readPending_, &writePending_}) {
        for (auto& [time, pending] : *map) delete pending;
        map->clear();
    }
    // Cells are released before the shared-memory pool is, since their blocks may lie in it.
    for (std::vector<StorePointer*>& held : slaveValues_)
        for (StorePointer* cell : held) cell->Release();
    for (KeyIndex*& index : slaveKeyIndexes_) {
        if (!index) continue;
        releaseKeyIndex(*index);
        delete index;
    }
    pool_ = NodePool();
    // The pool is this master's: no slave can use it once the master is
    // gone, and a slave that died attached would otherwise keep its names.
    if (sharedMemoryPool_) {
        sharedMemoryPool_->UnlinkNames();
        sharedMemoryPool_->Release();
    }
}

void StoreNodeMaster::ConnectToMasters(const std::string& name) {
    if (getImpl(*this)->Connect("qz.store." + name, pool_) < 0) return;
    BinaryWriter connect;
    BinaryWriter disconnection;
    if (!connect.WriteUint8(StoreOp::MasterConnect) || FAILED(WriteMasterIdentifiers(connect)) ||
        !disconnection.WriteUint8(StoreOp::MasterDisconnect) || FAILED(identifier_.Write(disconnection)))
        return;
    if (NodePoolImpl* pool = getImpl(pool_))
        pool->ConnectToAll(connect.CreateBinary(true), disconnection.CreateBinary(true));
}

void StoreNodeMaster::Finalize() {
    NodeImpl* impl = getImpl(*this);
    // Join comes before the two Clear calls, so the compute thread can no longer move the pins
    // while they are dropped. Letting a pin go takes the store lock, so the caller should not hold
    // it.
    impl->Stop();
    impl->Join();
    slaveTimestamps_.Clear();
    masterTimestamps_.Clear();
}

// ------------------------------------------------------------ settings

void StoreNodeMaster::SetWebAuthorization(std::function<bool(const ChannelInfos&)> check) {
    std::lock_guard<std::mutex> g(gSettingsMutex);
    webAuthorization_ = std::move(check);
}

void StoreNodeMaster::SetRecordingCheck(bool (*active)()) { gRecordingCheck.store(active); }

bool StoreNodeMaster::IsRecording() {
    // Read once, so that the null test and the call use the same pointer even if it is replaced in
    // between.
    bool (*active)() = gRecordingCheck.load();
    return active && active();
}

bool StoreNodeMaster::IsMasterLink(const Channel& channel) const {
    ChannelImpl* impl = getImpl(channel);
    NodePoolImpl* pool = getImpl(pool_);
    return impl && pool && impl->GetClient()->GetPool() == pool;
}

bool StoreNodeMaster::IsSlaveLink(const Channel& channel) const {
    if (!getImpl(channel)) return false;
    // A slot counts only while it is live: a link left in a dead slot does not make its client a
    // slave.
    for (std::size_t i = 0; i < slaveLive_.size(); ++i)
        if (slaveLive_[i] && slaveLinks_[i] == channel.GetClient()) return true;
    return false;
}

bool StoreNodeMaster::SharesMemory(const Channel& channel) {
    ChannelImpl* impl = getImpl(channel);
    return impl && impl->GetClient()->SharesMemory();
}

bool StoreNodeMaster::IsWebAuthorized(const Channel& channel) const {
    std::function<bool(const ChannelInfos&)> check;
    {
        // Only the copy is made under the mutex. The check itself runs unlocked, so a slow one
        // does not hold up other masters, and it may call SetWebAuthorization without a deadlock.
        std::lock_guard<std::mutex> g(gSettingsMutex);
        check = webAuthorization_;
    }
    const ChannelInfos infos = channel.GetInfos();
    return check ? check(infos) : !infos.StdCASUser().empty();
}

bool StoreNodeMaster::ReadConfinedPath(BinaryReader& reader, std::string& resolved, HRESULT& rc) const {
    std::string path;
    // The result false means that no path could be read. A path refused by confineStorePath still
    // gives true, with the failure in rc, so callers must test rc before using resolved.
    if (FAILED(reader.ReadString(path))) return false;
    rc = confineStorePath(store_.GetStoreDirectory(), path, resolved);
    return true;
}

// ------------------------------------------------------------ dispatch

int StoreNodeMaster::OnBinary(const Binary& message, Channel& channel) {
    if (channel.IsWebSocket()) {
        channel.Reject(ZULUnicodeString("websocket connections are not allowed anymore."));
        return 1;
    }
    BinaryReader reader(message);
    std::uint8_t code = StoreOp::DoNothing;
    if (message.GetSize() > 0 && FAILED(reader.ReadUint8(code))) return 1;
    // Codes only masters send are taken only on this store's pool links.
    switch (code) {
        case StoreOp::MasterConnect:
        case StoreOp::DeclareMasters:
        case StoreOp::MasterDisconnect:
        case StoreOp::MasterPut:
        case StoreOp::MasterCommit:
        case StoreOp::MasterReset:
        case StoreOp::KeyRangeIndexCompletion:
        case StoreOp::KeyRangeIndexCompleted:
            if (!IsMasterLink(channel)) return 1;
            break;
        default:
            break;
    }
    // The three exempt codes are handled even now; the rest is parked unhandled and passes through
    // all these checks again when replayed.
    if (earlyRequests_ && code != StoreOp::MasterConnect && code != StoreOp::DeclareMasters &&
        code != StoreOp::MasterDisconnect) {
        AddEarlyRequests(message, channel);
        return 1;
    }
    // Tested before the table is indexed, because code is whatever byte the peer sent.
    if (code >= StoreOp::Count) return 1;
    const Handler handler = HandlerTable()[code];
    // A message shorter than its code's fixed header is refused unread.
    if (!handler || message.GetSize() < kStoreOperations[code].minSize) return 1;
    int result = E_FAIL;
    (this->*handler)(message, reader, channel, result);
    return result >= 0 ? result : 1;
}

// ------------------------------------------------------- early requests

void StoreNodeMaster::AddEarlyRequests(const Binary& message, const Channel& channel) {
    if (!earlyRequests_) earlyRequests_ = new Queue();
    earlyRequests_->emplace_back(message, channel);
}

void StoreNodeMaster::TakeEarlyRequests() {
    if (!earlyRequests_) return;
    // The list is swapped out and, when no master is awaited any more, deleted before the replay,
    // because OnBinary parks requests as long as earlyRequests_ is set. If some masters are still
    // awaited, the replayed requests are parked again in the same order, and the local queue keeps
    // the loop from running over them twice.
    Queue taken;
    taken.swap(*earlyRequests_);
    if (awaitedMasters_.empty()) {
        delete earlyRequests_;
        earlyRequests_ = nullptr;
    }
    AnswerPendingRequests(taken);
}

void StoreNodeMaster::AnswerEarlyRequests() { TakeEarlyRequests(); }

void StoreNodeMaster::EndAwait(std::uint32_t s) {
    awaitedLinks_.erase(s);
    if (awaitedMasters_.erase(s)) TakeEarlyRequests();
}

void StoreNodeMaster::OnNodeDisconnect(const ChannelId& channel) {
    namedKeysByPeer_.erase(channel);
    // Collected first, because EndAwait erases from awaitedLinks_ and would break the iteration.
    std::vector<std::uint32_t> gone;
    for (const auto& [s, link] : awaitedLinks_)
        if (link.first == channel) gone.push_back(s);
    for (std::uint32_t s : gone) EndAwait(s);
}

void StoreNodeMaster::AnswerPendingRequests(Queue& queue) {
    while (!queue.empty()) {
        auto [message, channel] = std::move(queue.front());
        queue.pop_front();
        OnBinary(message, channel);
    }
}

// ----------------------------------------------------- pending requests

void StoreNodeMaster::SetPendingRequests(const TimestampValue& t, bool readOnly) {
    // Holds are keyed by time alone and counted: two broadcasts at time 10 share one entry with
    // count 2. Each call needs one matching AnswerPendingRequests with the same time and readOnly.
    auto bump = [&](PendingMap& map) {
        auto [it, added] = map.emplace(t.Time(), nullptr);
        if (added) it->second = new PendingRequestsWithCounter();
        ++it->second->count;
    };
    if (!readOnly) bump(writePending_);
    bump(readPending_);
}

int StoreNodeMaster::AnswerPendingRequests(const TimestampValue& t, bool readOnly) {
    Queue released;
    auto drop = [&](PendingMap& map) {
        auto it = map.find(t.Time());
        // The count is lowered in the test itself. With a count of 2, the first call stops here at
        // 1; the second reaches 0 and takes the requests.
        if (it == map.end() || --it->second->count > 0) return;
        for (auto& request : it->second->requests) released.push_back(std::move(request));
        delete it->second;
        map.erase(it);
    };
    if (!readOnly) drop(writePending_);
    drop(readPending_);
    // Runs after both maps are updated, because a replayed request goes through OnBinary and may
    // be held again, this time behind an earlier hold.
    AnswerPendingRequests(released);
    return 1;
}

bool StoreNodeMaster::IsPendingRequest(const TimestampValue& t, const Binary& message, const Channel& channel,
                                       bool read) {
    if (masters_ == 0) return false;
    PendingMap& map = read ? readPending_ : writePending_;
    if (map.empty() || t.Time() < map.begin()->first) return false;
    // upper_bound and one step back find the latest hold at or before t. With holds at 10 and 20,
    // a request at 15 waits behind 10 and one at 25 behind 20, while one at 5 has already been let
    // through. The test above ensures that there is an entry to step back to.
    auto it = map.upper_bound(t.Time());
    --it;
    it->second->requests.emplace_back(message, channel);
    return true;
}

TimestampValue StoreNodeMaster::EldestPendingRequestTimestampValue() const {
    // kInvalidTime starts the minimum and is the result when nothing is pending. The maps are
    // ordered by time, so the first entry of each suffices: reads held from 30 and writes from 20
    // give 20.
    std::uint64_t time = TimestampValue::kInvalidTime;
    if (!readPending_.empty()) time = std::min(time, readPending_.begin()->first);
    if (!writePending_.empty()) time = std::min(time, writePending_.begin()->first);
    return TimestampValue(time, 0);
}

// ------------------------------------------------------ slaves' values

void StoreNodeMaster::HoldSlaveValue(std::uint32_t index, StorePointer* cell) {
    if (!cell || !ValidSlave(index)) return;
    std::vector<StorePointer*>& held = slaveValues_[index];
    // A slave that never releases cannot make the master keep values
    // without bound; one that releases keeps far fewer than this in flight.
    if (held.size() >= kMaxSlaveValues) {
        held.front()->Release();
        held.erase(held.begin());
    }
    // One reference per entry: the same cell can stand in the list twice, and ReleaseSlaveValue
    // takes off one entry at a time.
    cell->AddRef();
    held.push_back(cell);
}

bool StoreNodeMaster::ReleaseSlaveValue(std::uint32_t index, std::uint32_t seed, std::uint32_t offset) {
    if (!ValidSlave(index)) return false;
    std::vector<StorePointer*>& held = slaveValues_[index];
    for (auto it = held.begin(); it != held.end(); ++it) {
        const SharedMemPtr* block = (*it)->GetSharedMemPtr();
        if (!block || block->GetSeed() != seed || block->GetOffset() != offset) continue;
        (*it)->Release();
        held.erase(it);
        return true;
    }
    return false;
}

void StoreNodeMaster::ReleaseSlaveValues(std::uint32_t index) {
    // Asks only that the slot exists, not that ValidSlave accepts it; the emptied list makes a
    // second call do nothing.
    if (index >= slaveValues_.size()) return;
    for (StorePointer* cell : slaveValues_[index]) cell->Release();
    slaveValues_[index].clear();
}

void StoreNodeMaster::SetSlaveKeyIndex(std::uint32_t index, KeyIndex* map) {
    if (!ValidSlave(index)) return;
    // New references are taken before the old ones are released, so a cell found in both indexes
    // cannot drop to zero in between. From here the map belongs to the slot, which deletes it
    // later; when the index is refused above, the caller keeps it.
    if (map) addRefKeyIndex(*map);
    if (KeyIndex* old = slaveKeyIndexes_[index]) {
        releaseKeyIndex(*old);
        delete old;
    }
    slaveKeyIndexes_[index] = map;
}

// ------------------------------------------------------ common eldest

bool StoreNodeMaster::CommonTimestamp::SetTimestamp(std::uint32_t index, const TimestampValue& value, bool force,
                                                    bool broadcast) {
    if (index < values_.size()) {
        const int c = store_.Compare(values_[index], value);
        // A slot goes back freely but forward only by force. From 20, a value of 10 is taken and
        // gives true; 40 is taken only with force, and gives false either way.
        if (c == 0 || (c < 0 && !force)) return false;
        auto old = byValue_.find(values_[index]);
        if (old != byValue_.end()) {
            old->second.erase(index);
            if (old->second.empty()) byValue_.erase(old);
        }
        values_[index] = value;
        byValue_[value].insert(index);
        UpdateTimestamp(broadcast);
        return c > 0;
    }
    // Slots skipped by the growth hold default values and are not in byValue_, so they do not
    // count for the eldest. Opening a slot is not broadcast, whatever the caller asked.
    values_.resize(static_cast<std::size_t>(index) + 1);
    values_[index] = value;
    byValue_[value].insert(index);
    UpdateTimestamp(false);
    return false;
}

void StoreNodeMaster::CommonTimestamp::UpdateTimestamp(bool broadcast) {
    // byValue_ is ordered, so its first key is the eldest value: with slots at 30 and 20 it is 20,
    // and once the second slot is forced to 40 it becomes 30.
    const TimestampValue e = byValue_.empty() ? TimestampValue() : byValue_.begin()->first;
    if (e.IsEqual(GetTimestampValue())) return;
    if (broadcast && master_) master_->BroadcastEldestTimestamp(e);
    Timestamp pinned;
    if (e.IsValid()) {
        // UnlockedGetTimestamp leaves the locking to its caller. The new pin is taken before the
        // old one is dropped, so between two valid values there is no moment with neither pinned.
        StoreImpl::ScopedLock lock(store_, 1);
        pinned = store_.UnlockedGetTimestamp(e);
    }
    // The old pin is let go outside the store lock (its release takes it).
    Timestamp old = timestamp_;
    timestamp_ = pinned;
}

TimestampValue StoreNodeMaster::CommonTimestamp::GetTimestampValue() const {
    return getImpl(timestamp_)->GetValue();
}

void StoreNodeMaster::CommonTimestamp::Clear() { timestamp_ = Timestamp(); }

// ------------------------------------------------------ other masters

HRESULT StoreNodeMaster::WriteMasterIdentifiers(BinaryWriter& writer) {
    return store_.WriteMasterIdentifiers(writer);
}

HRESULT StoreNodeMaster::ReadMasterIdentifiers(BinaryReader& reader, unsigned* senderIndex) {
    // The layout is a count, then pairs of range index and identifier, the sender's own first. A
    // count of 0 succeeds without touching senderIndex, so the caller must set it beforehand.
    // Entries read before a failure stay registered.
    std::uint32_t n = 0;
    HRESULT rc = reader.ReadUint32(n);
    if (FAILED(rc) || n == 0) return rc;
    std::uint32_t first = 0;
    HypervisorIdentifier sender;
    if (FAILED(rc = reader.ReadUint32(first)) || FAILED(rc = sender.Read(reader))) return rc;
    const unsigned a = store_.AddMasterIdentifier(sender);
    if (senderIndex) *senderIndex = a;
    store_.AddKeyRangeIndex(sender, sender, first);
    masterTimestamps_.SetTimestamp(a, TimestampValue(), false, false);
    for (std::uint32_t k = 1; k < n; ++k) {
        std::uint32_t i = 0;
        HypervisorIdentifier other;
        if (FAILED(rc = reader.ReadUint32(i)) || FAILED(rc = other.Read(reader))) return rc;
        const unsigned b = store_.AddMasterIdentifier(other);
        store_.AddKeyRangeIndex(sender, other, i);
        masterTimestamps_.SetTimestamp(b, TimestampValue(), false, false);
    }
    return S_OK;
}

int StoreNodeMaster::Broadcast(Results& results, const Binary& message) {
    Multiplexer multiplexer(&results);
    NodePoolImpl* pool = getImpl(pool_);
    if (!pool) return E_FAIL;
    return pool->BroadcastBinary(message, multiplexer);
}

namespace {
// A fixed header carrying t in the full form's split: time and word in the
// header, the master's identifier after it.
bool writeFullHeader(BinaryWriter& writer, std::uint8_t code, std::uint8_t flag, const TimestampValue& t,
                     StoreImpl& store) {
    HypervisorIdentifier id;
    const TimestampValue form = t.ValueForForeignSending(id, &store);
    return StoreFixedHeader(code, StoreHeaderSize::kMasterTimestamp)
               .SetU8(StoreHeader::kFlag1, flag)
               .SetTimestamp(form)
               .Write(writer) &&
           SUCCEEDED(form.FinishWriteForForeignSending(writer, id));
}
}  // namespace

HRESULT StoreNodeMaster::BroadcastRollback(const TimestampValue& target, const TimestampValue& second,
                                           std::uint8_t phase, Results* results, const Channel* channel) {
    BinaryWriter writer;
    if (!writeFullHeader(writer, StoreOp::Rollback, phase, target, store_) || FAILED(second.FullWrite(&store_, writer)))
        return E_OUTOFMEMORY;
    // Phase 2 arrives here with the receiver of phase 1, so the hold on the target time lasts
    // until the answers to phase 2 have ended too.
    if (results) return Broadcast(*results, writer.CreateBinary(true));
    if (!channel) return E_INVALIDARG;
    // Phase 1: when it reaches no master after all, the receiver goes at
    // once without completing the rollback, and S_FALSE tells the caller to
    // roll back alone.
    auto* phase1 = new StoreMasterRollbackResults(*this, target, store_, second, *channel);
    // This reference keeps phase1 readable for IsSent, since the broadcast may already have let go
    // of it on return.
    phase1->AddRef();
    const int rc = Broadcast(*phase1, writer.CreateBinary(true));
    const bool sent = getImpl(*phase1)->IsSent();
    phase1->Release();
    return sent ? S_OK : FAILED(rc) ? rc : S_FALSE;
}

void StoreNodeMaster::BroadcastEldestTimestamp(const TimestampValue& value) {
    if (masters_ == 0) return;
    BinaryWriter writer;
    if (!writeFullHeader(writer, StoreOp::SetEldestTimestamp, 1, value, store_) || FAILED(identifier_.Write(writer)))
        return;
    Broadcast(*new StoreNodeResults(*this), writer.CreateBinary(true));
}

int StoreNodeMaster::EmitToSlaves(const Binary& message) {
    return EmitBinary(Message("qz.AddMastersEvent"), message);
}

Binary StoreNodeMaster::IdentifiersAndRanges(std::uint8_t code) {
    BinaryWriter writer;
    // An empty Binary stands for a failure. Callers must test for it, as a master's OnBinary takes
    // an empty message for DoNothing.
    if (!writer.WriteUint8(code) || FAILED(WriteMasterIdentifiers(writer)) || FAILED(store_.WriteKeyRangeIndex(writer)))
        return Binary();
    return writer.CreateBinary(true);
}

// ------------------------------------------------------ store-wide operations

HRESULT StoreNodeMaster::RunOnCompute(const std::function<HRESULT()>& work) {
    // On the compute thread a wait would block the very thread that has to run the callback; on a
    // stopped node no callback can be counted on, so the caller does the work itself.
    if (IsComputeThread() || IsStopped()) return work();
    // The node's state belongs to its compute thread: the work goes there and
    // the caller waits for it, or for the node to stop first.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        HRESULT rc = E_ABORT;
    };
    // Shared ownership, because the caller may give up with E_ABORT while the callback is still
    // queued. For the same reason work is captured by value and must not refer to the caller's
    // locals.
    auto shared = std::make_shared<Shared>();
    PushDelayedCallback(
        [shared, work] {
            const HRESULT rc = work();
            std::lock_guard<std::mutex> g(shared->mutex);
            shared->rc = rc;
            shared->finished = true;
            shared->done.notify_all();
        },
        0);
    std::unique_lock<std::mutex> g(shared->mutex);
    // The wait wakes every 50 ms to look for a stop, which does not signal this condition. E_ABORT
    // does not say whether the work ran: it may be under way at that moment.
    while (!shared->done.wait_for(g, std::chrono::milliseconds(50), [&] { return shared->finished; }))
        if (IsStopped()) return E_ABORT;
    return shared->rc;
}

HRESULT StoreNodeMaster::Reset() {
    return RunOnCompute([this] {
        // Only passes the reset on, first to the slaves, then to the other masters; this store's
        // own values are not touched here. The masters' answers are not waited for, so S_OK does
        // not mean that they have finished.
        EmitToSlaves(StoreMessage::reset());
        if (masters_ == 0) return S_OK;
        BinaryWriter writer;
        if (!writer.WriteUint8(StoreOp::MasterReset) || FAILED(identifier_.Write(writer))) return E_OUTOFMEMORY;
        const int rc = Broadcast(*new StoreNodeResults(*this), writer.CreateBinary(true));
        return rc < 0 ? static_cast<HRESULT>(rc) : S_OK;
    });
}

HRESULT StoreNodeMaster::Save(const std::string& path) { return store_.SaveInternal(path); }

// path is captured by value because the queued work can outlast this call when the node stops.
// Registering masters changes masterTimestamps_, which is why the load runs on the compute thread.
HRESULT StoreNodeMaster::Load(const std::string& path) {
    // The masters that the file names are registered as a peer's are.
    return RunOnCompute([this, path] {
        return store_.LoadInternal(path,
                                   [this](BinaryReader& reader) { return ReadMasterIdentifiers(reader, nullptr); });
    });
}

}  // namespace QZ

// Referenced by the linker (-u) so that the registration above is never dropped.
extern "C" int qzStoreNodesLinked() { return QZ::gStarterRegistered ? 1 : 0; }

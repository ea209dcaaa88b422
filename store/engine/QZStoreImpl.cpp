/*
 * Keeps the present cell of keys in one index and the cells displaced from it in version records,
 * so that a pinned older version can still be read. When the clock moves past a version that
 * somebody may still need, the current record is filed in the history under that version and a new
 * one is opened. Pins are counted per record, and unpinned records are dropped from the oldest
 * end. Reads search these indexes first in replication mode 1, and a slave asks its node for what
 * it lacks. Methods that change versions rely on a per-thread marker showing that the caller holds
 * the write lock.
 */
#include "store/engine/QZStoreImpl.h"

#include <charconv>

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/platform/QZSemaphore.h"
#include "store/engine/QZSnapshotImpl.h"
#include "store/nodes/QZStoreNode.h"
#include "store/nodes/QZStoreNodeSlave.h"

namespace QZ {
namespace {

// One marker per thread: its address names the thread that holds a store's
// write lock.
thread_local char tWriterMarker;

}  // namespace

// ------------------------------------------------------------ records

StoreImpl::KeyIndexWithCounter::~KeyIndexWithCounter() {
    // The cells go first: the map holds plain pointers, so deleting it alone would leak the
    // references it owns.
    Release();
    delete index;
}

// The map is made on first use, so a record that exists just to count pins costs no map. Calling
// this guarantees that index is not null afterwards.
KeyIndex& StoreImpl::KeyIndexWithCounter::GetKeyIndex() {
    if (!index) index = new KeyIndex();
    return *index;
}

// Gives back the references to the cells and empties the map but keeps it allocated. The pin count
// is untouched, and a second call finds nothing to release.
void StoreImpl::KeyIndexWithCounter::Release() {
    if (!index) return;
    releaseKeyIndex(*index);
    index->clear();
}

// Cells are marked before their references go: another holder may keep a cell alive and must see
// it as invalid, while after Release this record may no longer touch it.
void StoreImpl::KeyIndexWithCounter::SetInvalidAndRelease() {
    if (!index) return;
    for (auto& [key, cell] : *index)
        if (cell) cell->SetInvalid();
    Release();
}

// --------------------------------------------------------------- lock

StoreImpl::ScopedLock::ScopedLock(StoreImpl& store, int mode) : store_(store), read_(mode == 0) { Acquire(); }

// A busy lock leaves owned_ false, and the destructor then does nothing. The caller must test
// OwnsLock before touching guarded data.
StoreImpl::ScopedLock::ScopedLock(StoreImpl& store, std::try_to_lock_t) : store_(store), read_(false) {
    owned_ = store_.mutex_.SucceedBeginWrite();
    if (owned_) store_.writer_.store(&tWriterMarker, std::memory_order_relaxed);
}

// Must run on the thread that made the scope, since the check compares that thread's marker.
// Without it the destructor would end a write hold that is already gone. Read scopes are left
// alone because they set no marker.
void StoreImpl::ScopedLock::ForgetIfLetGo() {
    if (owned_ && !read_ && !store_.HoldsWriteLock()) owned_ = false;
}

StoreImpl::ScopedLock::~ScopedLock() {
    if (!owned_) return;
    // The slave's deferred work runs while the store lock is still held, which keeps the lock
    // order of store lock first, slave's lock second.
    if (store_.slave_) store_.slave_->UnlockTask();
    Drop();
}

void StoreImpl::ScopedLock::Acquire() {
    if (read_) {
        store_.mutex_.BeginRead();
    } else {
        store_.mutex_.BeginWrite();
        store_.writer_.store(&tWriterMarker, std::memory_order_relaxed);
    }
}

void StoreImpl::ScopedLock::Drop() {
    if (read_) {
        store_.mutex_.EndRead();
    } else {
        // The marker is cleared before the mutex is let go. Afterwards the next writer may already
        // have stored its own marker, and a late clear would wipe it.
        store_.writer_.store(nullptr, std::memory_order_relaxed);
        store_.mutex_.EndWrite();
    }
}

// Other writers may run between the two holds, so a cell or iterator found earlier without a
// reference of its own must be looked up again. Deferred slave work is not sent here, just at the
// end of the scope.
void StoreImpl::ScopedLock::Switch() {
    Drop();
    read_ = !read_;
    Acquire();
}

// Relaxed order is enough: a thread compares with its own marker, which no other thread stores, so
// the answer about itself cannot be stale.
bool StoreImpl::HoldsWriteLock() const { return writer_.load(std::memory_order_relaxed) == &tWriterMarker; }

bool StoreImpl::LetGoWriteLock() {
    if (!HoldsWriteLock()) return false;
    // What the holder deferred goes out now, as at the end of a ScopedLock.
    if (slave_) slave_->UnlockTask();
    // Same order as in Drop: marker first, then the mutex, so that the next writer's marker
    // survives.
    writer_.store(nullptr, std::memory_order_relaxed);
    mutex_.EndWrite();
    return true;
}

// Call it only after LetGoWriteLock returned true. After false there may be no ScopedLock to
// release the hold taken here.
void StoreImpl::TakeBackWriteLock() {
    mutex_.BeginWrite();
    writer_.store(&tWriterMarker, std::memory_order_relaxed);
}

void StoreImpl::UnlockTask() {
    if (slave_) slave_->UnlockTask();
}

// ------------------------------------------------------------ life

StoreImpl::StoreImpl() : history_(TimestampValue::Comparator(this)) {
    RegisterBinaryForm();
    current_ = new KeyIndexWithCounter();
    global_ = StorePointer::GlobalData(nullptr);
}

// Any mode other than 2 becomes 1. The clock cell stays null until AttachNode, and the clock and
// read methods use it without a check, so the store must not be used before then.
StoreImpl::StoreImpl(ContextImpl* context, const std::string& name, bool master, unsigned replicationMode)
    : master_(master),
      context_(context),
      history_(TimestampValue::Comparator(this)),
      replicationMode_(replicationMode == 2 ? 2 : 1),
      name_(name) {
    RegisterBinaryForm();
    current_ = new KeyIndexWithCounter();
}

namespace {
std::atomic<StoreImpl::NodeStarter> gNodeStarter{nullptr};
}  // namespace

void StoreImpl::RegisterNodeStarter(NodeStarter starter) { gNodeStarter.store(starter); }

StoreImpl* StoreImpl::Create(ContextImpl& context, const std::string& name, bool master,
                             const StoreSettings& settings) {
    auto* store = new StoreImpl(&context, name, master, settings.replicate ? 1 : 2);
    // Set before the starter runs, because a running node may already share the store with other
    // threads.
    store->SetStoreDirectory(settings.directory);
    const NodeStarter starter = gNodeStarter.load();
    if (!starter || !starter(*store, context, settings) || !store->global_) {
        // Stop ends the node and the observer thread before the one reference held here is
        // dropped, which deletes the store.
        store->Stop();
        store->Release();
        return nullptr;
    }
    return store;
}

bool StoreImpl::AttachNode(StoreNode* node, StoreNodeSlave* slave, StorePointer* slaveClock) {
    // A slave node is attached before it runs and again with the clock its
    // handshake gave, while its thread may already read these.
    if (node_ != node) node_ = node;
    if (slave_ != slave) slave_ = slave;
    // The store owns one reference to its clock cell and takes over the one passed in slaveClock.
    // A slave attached without a clock therefore ends with a null cell and the answer false.
    if (global_) global_->Release();
    global_ = slave ? slaveClock : StorePointer::GlobalData(this);
    // A cell without data cannot serve as a clock, so it is given back and the failure shows as a
    // null global_.
    if (global_ && !global_->HasData()) {
        global_->Release();
        global_ = nullptr;
    }
    return global_ != nullptr;
}

StoreImpl::~StoreImpl() {
    // The observer thread holds a reference while it runs: here it has
    // ended, or it is the thread releasing the last reference.
    if (observerThread_.joinable()) {
        if (observerThread_.get_id() == std::this_thread::get_id())
            observerThread_.detach();
        else
            observerThread_.join();
    }
    for (ObservedSnapshot& entry : observers_) FreeObserverEntry(entry);
    for (Semaphore* s : waiters_) delete s;
    releaseKeyIndex(present_);
    present_.clear();
    delete current_;
    for (auto& [v, record] : history_) delete record;
    history_.clear();
    if (global_) global_->Release();
    // The node goes last: a master's clock cell lives in the node's pool, so the cells must be
    // released while that pool still exists.
    delete node_;
}

HRESULT StoreImpl::Stop() {
    // Done before the node is finalized, since unpinning the version may still tell a slave node
    // about a new eldest version.
    UnsetPersistentTimestamp();
    if (node_) node_->Finalize();
    StopObservers();
    return S_OK;
}

void StoreImpl::ResetInternal() {
    {
        // The inner block ends the write hold before the persistent handle is deleted, as
        // releasing a handle takes the store lock itself.
        ScopedLock lock(*this, 1);
        UnlockedReset();
    }
    UnsetPersistentTimestamp();
}

// Drops the values, the records and the pins counted in them. The clock, the named keys and the
// key counter stay, so later versions and keys go on from where they were.
void StoreImpl::UnlockedReset() {
    if (!HoldsWriteLock()) return;
    releaseKeyIndex(present_);
    present_.clear();
    delete current_;
    current_ = new KeyIndexWithCounter();
    for (auto& [v, record] : history_) delete record;
    history_.clear();
    // Get compares this count to refuse a copy fetched before the reset; historyCuts_ does the
    // like for cells a write displaced while its lock was let go.
    ++resets_;
    ++historyCuts_;
}

HRESULT StoreImpl::Reset() {
    ResetInternal();
    return node_ ? node_->Reset() : S_OK;
}

// ------------------------------------------------------------ order

int StoreImpl::Compare(const TimestampValue& a, const TimestampValue& b) const {
    // The identifier list matters only on equal times of two masters; the
    // common case needs no lock.
    if (a.Time() != b.Time() || a.GetIndex() == b.GetIndex()) return a.Compare(b, nullptr);
    identifiersLock_.BeginRead();
    const int c = a.Compare(b, &identifiers_);
    identifiersLock_.EndRead();
    return c;
}

// A cell is valid after its begin up to and including its end. With begin 5 and end 8, version 5
// gives -1, versions 6 to 8 give 0, and 9 gives 1. An invalid end means the cell is still the
// present one, with no upper bound.
int StoreImpl::CompareAt(const StorePointer& cell, const TimestampValue& t) const {
    const TimestampValue begin = cell.GetTimeBegin();
    // An invalid begin is the largest version: valid nowhere.
    if (Compare(t, begin) <= 0) return -1;
    const TimestampValue end = cell.GetTimeEnd();
    if (end.IsValid() && Compare(end, t) < 0) return 1;
    if (!begin.IsValid()) return -1;
    return 0;
}

// ------------------------------------------------------------ clock

TimestampValue StoreImpl::GetGlobalTimestampValue() {
    // This branch writes the clock cell, so callers need the write lock. When the update fails,
    // the last clock known here is returned.
    if (slave_ && slave_->IsMasterDistant()) {
        TimestampValue begin, end;
        if (SUCCEEDED(slave_->UpdateGlobalData(begin, end)) && global_) {
            global_->SetTimeEnd(end);
            global_->SetTimeBegin(begin);
        }
    }
    return global_ ? global_->GetTimeBegin() : TimestampValue();
}

// Returns the present version and sets stamp to the successor of the clock cell's end. The clock
// itself does not move.
TimestampValue StoreImpl::MasterGetGlobalTimestampValue(TimestampValue& stamp) const {
    stamp = global_->GetTimeEnd();
    stamp.SetNext();
    return global_->GetTimeBegin();
}

void StoreImpl::AdjustGlobalTimestampValue(const TimestampValue& v) {
    // The clock never reaches the invalid time, whatever another master says.
    if (!HoldsWriteLock() || v.Time() >= TimestampValue::kInvalidTime - 1) return;
    // The clock is read again after each step, and the loop ends once it is no longer before v.
    // From time 10, a v at time 11 takes the single step, while a v at time 15 takes the jump.
    for (;;) {
        const TimestampValue g = global_->GetTimeBegin();
        if (Compare(g, v) >= 0) return;
        // Judged before the clock moves, because the question is whether the version being left
        // has readers. The record is then filed under g, the version at which its cells were
        // valid.
        const bool need = NeedHistoryAt(g);
        // The versions between g and v's time were never the present one to
        // anybody: the clock passes them in one step, without a record each.
        if (v.Time() > g.Time() + 1)
            global_->AdvanceGlobal(v.Time());
        else
            global_->IncreaseGlobal();
        if (need) InsertInHistory(g, true);
    }
}

// History is needed when the present version is pinned, or when a record at or before t exists: a
// reader of that older version finds its values in the records that follow it.
bool StoreImpl::NeedHistoryAt(const TimestampValue& t) const {
    if (current_->cnt != 0) return true;
    if (history_.empty()) return false;
    return Compare(history_.begin()->first, t) <= 0;
}

// With moveCurrent the current record is filed under v with its pins, and an empty one takes its
// place. Otherwise the record at v is found or made with no pins. The second result is true when a
// record was added.
std::pair<StoreImpl::History::iterator, bool> StoreImpl::InsertInHistory(const TimestampValue& v, bool moveCurrent) {
    if (moveCurrent) {
        auto result = history_.emplace(v, current_);
        if (!result.second) {
            // Never expected: the present version is not in the history.  Keep
            // the pins and cells of both records.
            KeyIndexWithCounter* held = result.first->second;
            held->cnt += current_->cnt;
            // Where held already has the key, its own cell stays and the surplus reference is
            // released; otherwise the reference moves over.
            for (auto& [key, cell] : current_->GetKeyIndex())
                if (!insertKeyIndex(held->GetKeyIndex(), key, cell).second && cell) cell->Release();
            // The references now belong to held or are released, so the map is emptied before the
            // destructor could release them again.
            current_->index->clear();
            delete current_;
        }
        current_ = new KeyIndexWithCounter();
        return result;
    }
    auto it = history_.find(v);
    if (it != history_.end()) return {it, false};
    return history_.emplace(v, new KeyIndexWithCounter());
}

// ------------------------------------------------------------ pinning

HRESULT StoreImpl::AddRefTimestamp(const TimestampValue& v) {
    // A pin on the master's present version counts in the current record, and travels with it into
    // the history when the clock moves on. Other pins go to the record of v, where S_FALSE tells
    // the caller that the record is new.
    if (master_ && AreEqual(v, global_->GetTimeBegin())) {
        ++current_->cnt;
        return S_OK;
    }
    auto [it, added] = InsertInHistory(v, false);
    ++it->second->cnt;
    return added ? S_FALSE : S_OK;
}

// Makes sure a record for v exists without pinning it. Until a pin follows, the record counts as
// unused and can be dropped by UnlockedReleaseTimestamps.
HRESULT StoreImpl::PrepareAddRefTimestamp(const TimestampValue& v) {
    if (master_ && AreEqual(v, global_->GetTimeBegin())) return S_OK;
    return InsertInHistory(v, false).second ? S_FALSE : S_OK;
}

// Takes the write lock itself, so the caller must not hold it. A version whose record is gone,
// after a reset for instance, is passed over.
void StoreImpl::ReleaseTimestamp(const TimestampValue& v) {
    ScopedLock lock(*this, 1);
    if (master_ && AreEqual(v, global_->GetTimeBegin())) {
        --current_->cnt;
    } else {
        auto it = history_.find(v);
        if (it != history_.end()) --it->second->cnt;
    }
    UnlockedReleaseTimestamps();
}

void StoreImpl::UnlockedReleaseTimestamps() {
    if (!HoldsWriteLock() || history_.empty() || history_.begin()->second->cnt > 0) return;
    // Trimming stops at the first pinned record, since older pinned versions also read from the
    // later ones. With pins 1, 0, 0 on versions 3, 5 and 9 nothing goes; once 3 is unpinned, all
    // three go.
    while (!history_.empty() && history_.begin()->second->cnt <= 0) {
        delete history_.begin()->second;
        history_.erase(history_.begin());
    }
    if (slave_) {
        // The slave's node learns the new eldest version still kept here, or an unset value when
        // no record is left.
        TimestampValue eldest = history_.empty() ? TimestampValue() : history_.begin()->first;
        slave_->SetEldest(eldest, false, true);
    }
}

TimestampValue StoreImpl::GetEldestLocalTimestampValue() const {
    TimestampValue eldest = history_.empty() ? TimestampValue() : history_.begin()->first;
    if (master_) {
        const TimestampValue g = global_->GetTimeBegin();
        // On a master the present version counts too, so an empty history yields the clock.
        if (!eldest.IsValid() || Compare(g, eldest) < 0) eldest = g;
    }
    return eldest;
}

// True means v is not older than what is kept, or that nothing is kept to compare with. On false a
// master raises v to its eldest version, while a slave leaves v for the caller to deal with.
bool StoreImpl::GetLocalAdjustedTimestampValue(TimestampValue& v) const {
    const TimestampValue eldest = GetEldestLocalTimestampValue();
    if (!eldest.IsValid() || Compare(v, eldest) >= 0) return true;
    if (master_) v = eldest;
    return false;
}

Timestamp StoreImpl::UnlockedGetTimestamp(const TimestampValue& v) {
    if (!v.IsValid()) return Timestamp();
    return Timestamp::Adopt(new TimestampImpl(v, this));
}


void StoreImpl::SetTimestamp(Timestamp& ts) { ts = Timestamp::Adopt(new TimestampImpl(*this)); }

HRESULT StoreImpl::GetCurrentTimestamp(Timestamp& ts) {
    // The old handle is released before the lock is taken, because its release takes the same
    // lock.
    ts = Timestamp();
    ScopedLock lock(*this, 1);
    TimestampValue v = GetGlobalTimestampValue();
    if (slave_) {
        const TimestampValue eldest = GetEldestLocalTimestampValue();
        // The node is told of v first when v lies before the versions kept here or none is kept. A
        // failure ends the call with ts empty.
        if (!eldest.IsValid() || Compare(v, eldest) < 0) {
            const HRESULT rc = slave_->SetEldest(v, true, true);
            if (FAILED(rc)) return rc;
        }
    }
    ts = UnlockedGetTimestamp(v);
    return S_OK;
}

HRESULT StoreImpl::GetOldestTimestamp(Timestamp& ts) {
    ts = Timestamp();
    ScopedLock lock(*this, 1);
    TimestampValue v;
    HRESULT rc = S_OK;
    if (slave_)
        rc = slave_->GetOldestTimestamp(v);
    else
        v = GetEldestLocalTimestampValue();
    ts = UnlockedGetTimestamp(v);
    return rc;
}

HRESULT StoreImpl::GetTimestamps(const Timestamp& from, const Timestamp& to, std::vector<Timestamp>& out,
                                 const std::vector<Key>* keys) {
    // Versions of another store have no meaning in this history, so out is left untouched.
    if (!getImpl(from)->BelongTo(*this) || !getImpl(to)->BelongTo(*this)) return E_FAIL;
    ScopedLock lock(*this, 1);
    std::vector<TimestampValue> values;
    const TimestampValue a = getImpl(from)->GetValue(), b = getImpl(to)->GetValue();
    const HRESULT rc = slave_ ? slave_->GetTimestampValues(a, b, values, keys)
                              : MasterGetTimestampValues(a, b, values, keys);
    // Results are appended to out, including those found before a failure, so rc has to be checked
    // as well.
    for (const TimestampValue& v : values) out.push_back(UnlockedGetTimestamp(v));
    return rc;
}

HRESULT StoreImpl::SetPersistent(const Timestamp& ts) {
    const TimestampImpl* impl = getImpl(ts);
    const TimestampValue v = impl->GetValue();
    if (impl->BelongTo(*this)) {
        ScopedLock lock(*this, 1);
        // Just the present version or one with a record can be kept. The store lock is dropped at
        // the end of this block, because the persistent mutex taken below comes before it in the
        // lock order.
        if (!AreEqual(v, global_->GetTimeBegin()) && history_.find(v) == history_.end()) return E_FAIL;
    } else if (v.IsValid()) {
        return E_FAIL;
    }
    // The slave's node must agree first; on refusal the previous persistent version stays in
    // force.
    if (slave_ && FAILED(slave_->SetPersistent(v))) return E_FAIL;
    Timestamp* previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(persistentMutex_);
        previous = persistent_;
        persistent_ = v.IsValid() ? new Timestamp(ts) : nullptr;
        // The previous version is unpinned outside the store lock, still
        // under the persistent mutex (which comes first in the lock order).
        delete previous;
    }
    return S_OK;
}

// Deleting the handle takes the store lock, so this must not be called while holding it.
void StoreImpl::UnsetPersistentTimestamp() {
    std::lock_guard<std::mutex> guard(persistentMutex_);
    delete persistent_;
    persistent_ = nullptr;
}

TimestampValue StoreImpl::GetPersistentTimestampValue() {
    std::lock_guard<std::mutex> guard(persistentMutex_);
    return persistent_ ? getImpl(*persistent_)->GetValue() : TimestampValue();
}

// ------------------------------------------------------------ reads

HRESULT StoreImpl::Get(const Key& key, Binary& value, const Timestamp* ts) {
    if (ts && !getImpl(*ts)->BelongTo(*this)) return E_FAIL;
    ScopedLock lock(*this, 0);
    // Without a timestamp the read uses the clock as known here; a slave does not ask the master
    // for a newer one first.
    const TimestampValue t = ts ? getImpl(*ts)->GetValue() : global_->GetTimeBegin();
    StorePointer* cell = nullptr;
    bool fetched = false;
    HRESULT rc = S_OK;
    if (replicationMode_ == 1) {
        rc = FindKey(key.Get(), t, cell);
        if (SUCCEEDED(rc) && rc != S_FALSE && cell && !cell->IsDeleted()) {
            cell->ToBinary(value);
            return S_OK;
        }
        // On a store without a slave node a deletion marker is the final answer. A slave goes on
        // to ask its node.
        if (rc == S_OK && cell && cell->IsDeleted() && !slave_) return S_FALSE;
        if (!slave_) return rc;
        cell = nullptr;
        // Noted while the read hold still keeps resets out, so that any later reset shows as a
        // different count.
        const std::uint64_t resets = resets_;
        rc = slave_->Get(key.Get(), t, cell);
        if (SUCCEEDED(rc) && cell) {
            // The lock is let go while it turns to writing: a reset that came
            // in meanwhile leaves the value to this read only, not copied.
            lock.Switch();
            if (resets_ == resets) InsertPtrInStore(key.Get(), cell);
            lock.Switch();
            fetched = true;
        }
    } else {
        // Mode 2 does not search the local indexes: a slave fetches the value for each read and
        // keeps no copy.
        rc = slave_ ? slave_->Get(key.Get(), t, cell) : E_FAIL;
        fetched = cell != nullptr;
    }
    if (FAILED(rc)) {
        // A node may hand over a cell even with a failure; its reference must still be given back.
        if (fetched) cell->Release();
        return rc;
    }
    if (!cell) return S_FALSE;
    // Read before Release, which may free the cell.
    const bool deleted = cell->IsDeleted();
    if (!deleted) cell->ToBinary(value);
    if (fetched) cell->Release();
    return deleted ? S_FALSE : S_OK;
}

// The cell comes back without a reference, so the caller must hold the store lock while using it.
// For a deleted value the answer is S_FALSE, yet cell points to the deletion marker.
HRESULT StoreImpl::GetPtr(const Key& key, StorePointer*& cell, const TimestampValue& t, bool& flag) {
    flag = true;
    cell = nullptr;
    const HRESULT rc = FindKey(key.Get(), t, cell);
    if (FAILED(rc) || rc == S_FALSE) return rc;
    return cell->IsDeleted() ? S_FALSE : S_OK;
}

HRESULT StoreImpl::Rollback(const Timestamp& ts) {
    if (!getImpl(ts)->BelongTo(*this)) return E_FAIL;
    ScopedLock lock(*this, 1);
    return Rollback(getImpl(ts)->GetValue(), TimestampValue());
}

// ------------------------------------------------------------ snapshots

HRESULT StoreImpl::CreateSnapshot(SnapshotImpl& snapshot, const Timestamp* ts) {
    Timestamp current;
    if (ts) {
        if (!getImpl(*ts)->BelongTo(*this)) return E_FAIL;
    } else {
        // The local handle keeps this version pinned until the function returns, so its records
        // cannot be trimmed before the fill takes the lock.
        if (FAILED(GetCurrentTimestamp(current))) return E_FAIL;
        ts = &current;
    }
    snapshot.SetStore(this);
    const TimestampValue t = getImpl(*ts)->GetValue();
    HRESULT rc;
    {
        // The inner block ends the lock before current is destroyed, since releasing that handle
        // takes the store lock.
        ScopedLock lock(*this, 1);
        rc = FillSnapshot(t, snapshot.GetKeyIndex(), snapshot.IsFullSnapshot());
        if (SUCCEEDED(rc)) snapshot.SetTimestampValue(t);
        // For a slave the node's answer decides the result, replacing that of the local fill.
        if (slave_) rc = slave_->FillSnapshot(snapshot);
    }
    return rc;
}

HRESULT StoreImpl::MoveSnapshot(bool previous, SnapshotImpl& snapshot) {
    ScopedLock lock(*this, 1);
    TimestampValue newT;
    const TimestampValue t = snapshot.GetTimestampValue();
    HRESULT rc;
    if (slave_)
        rc = slave_->MoveSnapshot(previous, t, snapshot.GetKeyIndex(), snapshot.IsFullSnapshot(), newT);
    else if (previous)
        rc = MasterPrevSnapshot(t, snapshot.GetKeyIndex(), snapshot.IsFullSnapshot(), newT);
    else
        rc = MasterNextSnapshot(t, snapshot.GetKeyIndex(), snapshot.IsFullSnapshot(), newT);
    // Only S_OK moves the snapshot's version; with any other answer it keeps the one it had.
    if (rc == S_OK) snapshot.SetTimestampValue(newT);
    return rc;
}

HRESULT StoreImpl::LastSnapshot(SnapshotImpl& snapshot, std::vector<Key>& changed) {
    ScopedLock lock(*this, 1);
    TimestampValue newT;
    const TimestampValue t = snapshot.GetTimestampValue();
    const HRESULT rc =
        slave_ ? slave_->LastSnapshot(t, snapshot.GetKeyIndex(), snapshot.IsFullSnapshot(), newT, changed)
               : MasterLastSnapshot(t, snapshot.GetKeyIndex(), snapshot.IsFullSnapshot(), newT, changed, false);
    if (rc == S_OK) snapshot.SetTimestampValue(newT);
    return rc;
}

HRESULT StoreImpl::LastSnapshot(SnapshotImpl& snapshot, std::vector<int>& changed) {
    changed.clear();
    std::vector<Key> keys;
    const HRESULT rc = LastSnapshot(snapshot, keys);
    // The int form keeps the low 32 bits, so the created key 0x100000005 comes out as 5. Callers
    // that use created keys need the overload with Key.
    for (const Key& k : keys) changed.push_back(static_cast<int>(static_cast<std::uint32_t>(k.Get())));
    return rc;
}

// ------------------------------------------------------------ keys

std::vector<Key> StoreImpl::CreateKeys(std::size_t n, const char* name) {
    std::vector<Key> keys;
    if (n == 0) return keys;
    std::uint64_t last = 0;
    if (slave_) {
        // The node is asked before keyCounterLock_ is taken, as that lock is innermost. On failure
        // n default keys come back and no name is recorded.
        if (FAILED(slave_->CreateKeys(static_cast<unsigned long>(n), last, name))) return std::vector<Key>(n);
    }
    keyCounterLock_.BeginWrite();
    if (!slave_) {
        keyCounter_ += n;
        last = keyCounter_;
    }
    // last is the highest key of the block. A fresh counter at 0x100000000 with n = 3 gives last
    // 0x100000003, hence keys 0x100000001 to 0x100000003.
    for (std::size_t i = 0; i < n; ++i) keys.emplace_back(last - n + 1 + i);
    if (name) {
        // A single key takes the bare name; several take numbered ones, so "a" with n = 3 gives
        // a0, a1 and a2. A name already in use is bound to the new key.
        for (std::size_t i = 0; i < n; ++i) namedKeys_[n == 1 ? std::string(name) : name + std::to_string(i)] = keys[i];
    }
    keyCounterLock_.EndWrite();
    return keys;
}

bool StoreImpl::Get(const std::string& keyText, BinaryWriter& writer) {
    Key key;
    // Names win over numbers: if a key is named "12", that text means the named key, not the int
    // key 12.
    if (!FindNamedKey(keyText, key)) {
        // A decimal int: an optional minus sign and digits; what follows
        // them is ignored.
        int number = 0;
        const char* end = keyText.data() + keyText.size();
        const auto [next, error] = std::from_chars(keyText.data(), end, number);
        // Covers text without leading digits and numbers that do not fit an int, such as
        // 3000000000.
        if (error != std::errc()) return false;
        key = Key(number);
    }
    Binary value;
    if (Get(key, value) != S_OK) return false;
    return writer.WriteBuffer(value, BinaryCopyMode::Copy) >= 0;
}

// key is written only when the name is found, so the caller's value survives a miss.
bool StoreImpl::FindNamedKey(const std::string& name, Key& key) {
    keyCounterLock_.BeginRead();
    auto it = namedKeys_.find(name);
    const bool found = it != namedKeys_.end();
    if (found) key = it->second;
    keyCounterLock_.EndRead();
    return found;
}

}  // namespace QZ

// The algorithms that change or search the versioned data of a store.  Each
// runs with the store's write lock held by the calling thread (FindKey and
// the read-side helpers also under the read lock) and checks it.
#include <algorithm>

#include "store/engine/QZSnapshotImpl.h"
#include "store/engine/QZStoreImpl.h"
#include "store/nodes/QZStoreNodeSlave.h"

namespace QZ {

// ------------------------------------------------------------ writes

HRESULT StoreImpl::Put(const Key& key, const Binary* value, Timestamp* ts) {
    // The cell is built before the lock is taken, so a value without data leaves the store
    // untouched. A null value becomes a deleted marker, which lets deletion take the same route as
    // any other write.
    StorePointer* cell = value ? StorePointer::CreateFromBinary(*value, this) : StorePointer::DeletedValue(this);
    if (!cell->HasData()) {
        cell->Release();
        return E_OUTOFMEMORY;
    }
    if (ts) *ts = Timestamp();
    ScopedLock lock(*this, 1);
    if (!slave_) {
        TimestampValue stamp;
        MasterPutPtr(key, cell, stamp);
        // The index took its own reference if it kept the cell, so the creator's reference goes
        // here. A cell refused as unchanged loses its last known use at this point.
        cell->Release();
        if (ts) *ts = UnlockedGetTimestamp(stamp);
        return S_OK;
    }
    if (ts) SetTimestamp(*ts);
    StorePointer* displaced = nullptr;
    // Only with replicationMode_ 1 does the value enter present_ before the slave call. Otherwise
    // displaced stays null and present_ is left alone here.
    if (replicationMode_ == 1) InsertPtrInKeyIndex(key.Get(), cell, displaced);
    const HRESULT rc = slave_->Put(key.Get(), *cell, ts ? getImpl(*ts) : nullptr, displaced);
    lock.ForgetIfLetGo();
    return rc;
}

// The version g and the need for history are both read before the index changes, because
// MasterEndWrite advances the global version. The HRESULT reports only the lock check; a write
// that changes nothing still gives S_OK.
HRESULT StoreImpl::MasterPutPtr(const Key& key, StorePointer* cell, TimestampValue& stamp) {
    if (FAILED(RequireWriteLock())) return E_UNEXPECTED;
    const TimestampValue g = MasterGetGlobalTimestampValue(stamp);
    const bool need = NeedHistoryAt(g);
    const bool changed = MasterInsertPtrInKeyIndexWithHistoryUpdate(key.Get(), cell, need);
    MasterEndWrite(changed, need, g, stamp);
    return S_OK;
}

// Closes a write, whether of one key or of a whole batch. The version moves once, and g, read
// before that, names the history record, so it matches the end stamp on the displaced cells. If
// nothing changed no version arises, and stamp falls back to g so that the caller gets the version
// already in force.
void StoreImpl::MasterEndWrite(bool changed, bool need, const TimestampValue& g, TimestampValue& stamp) {
    if (!HoldsWriteLock()) return;
    if (changed) {
        global_->IncreaseGlobal();
        if (need) InsertInHistory(g, true);
    } else {
        stamp = g;
    }
}

// Returns whether present_ changed. A cell is valid after its begin and up to and including its
// end: if a key is written at 5 and again at 8, the first cell gets begin 5 and end 8 and is filed
// for record 8, where a snapshot at 8 finds it. The second cell begins at 8 and has an open end.
bool StoreImpl::MasterInsertPtrInKeyIndexWithHistoryUpdate(std::uint64_t key, StorePointer* cell, bool need) {
    if (!HoldsWriteLock() || !cell) return false;
    const TimestampValue g = global_->GetTimeBegin();
    auto it = present_.find(key);
    StorePointer* old = it == present_.end() ? nullptr : it->second;
    // Rewriting the same cell or mapping, or deleting a key that is absent or already deleted,
    // returns before any stamp is touched. Otherwise such a write would create a version in which
    // nothing differs.
    if (old && (old == cell || old->HasTheSameFileMapping(*cell))) return false;
    if (cell->IsDeleted() && (!old || old->IsDeleted())) return false;
    if (!old) {
        if (need) {
            // A new key needs a deleted marker reaching from zeroTime_ to g. It tells a reader of
            // an older version that the key had no value then, where finding no entry would count
            // as a failed search.
            StorePointer* absent = StorePointer::DeletedValue(this);
            absent->SetTimeBegin(zeroTime_);
            absent->SetTimeEnd(g);
            if (!insertKeyIndex(CurrentIndex(), key, absent).second) absent->Release();
        }
        cell->SetTimeBegin(g);
        cell->SetTimeEnd(TimestampValue());
        cell->AddRef();
        present_.emplace_hint(it, key, cell);
        return true;
    }
    old->SetTimeEnd(g);
    // The reference present_ held moves to the history index, so there is no AddRef. If no history
    // is needed, or the index already has an entry for this key, nobody takes over that reference
    // and it must be released.
    if (!need || !insertKeyIndex(CurrentIndex(), key, old).second) old->Release();
    cell->SetTimeBegin(g);
    cell->SetTimeEnd(TimestampValue());
    cell->AddRef();
    it->second = cell;
    return true;
}

HRESULT StoreImpl::Commit(BatchImpl& batch, Timestamp* ts) {
    if (batch.GetKeyIndex().empty() && !batch.DeleteOtherKeys()) return S_FALSE;
    if (ts) *ts = Timestamp();
    ScopedLock lock(*this, 1);
    if (!slave_) {
        TimestampValue stamp;
        MasterCommitKeyIndex(batch.GetKeyIndex(), batch.DeleteOtherKeys(), stamp);
        if (ts) *ts = UnlockedGetTimestamp(stamp);
        return S_OK;
    }
    if (ts) SetTimestamp(*ts);
    KeyIndex displaced;
    // Cells that leave present_ are gathered per key for the slave call. displaced keeps the first
    // entry for a key and owns its reference; one that cannot be inserted is released at once.
    for (auto& [key, cell] : batch.GetKeyIndex()) {
        if (!cell) continue;
        StorePointer* out = nullptr;
        InsertPtrInKeyIndex(key, cell, out);
        if (out && !insertKeyIndex(displaced, key, out).second) out->Release();
    }
    const HRESULT rc = slave_->Commit(batch, ts ? getImpl(*ts) : nullptr, displaced);
    lock.ForgetIfLetGo();
    return rc;
}

// Applies the batch as one version: g is read once and MasterEndWrite runs once, so all displaced
// cells end at the same stamp and readers never meet half a batch under a version of its own.
bool StoreImpl::MasterCommitKeyIndex(KeyIndex& index, bool deleteOthers, TimestampValue& stamp) {
    if (!HoldsWriteLock()) return false;
    const TimestampValue g = MasterGetGlobalTimestampValue(stamp);
    const bool need = NeedHistoryAt(g);
    bool changed = false;
    if (deleteOthers) {
        for (auto& [key, cell] : present_) {
            // A key named in the batch is spared even if its cell is null. The later insertion
            // refuses null cells, so such a key simply keeps its present value.
            if (!cell || cell->IsDeleted() || index.count(key)) continue;
            cell->SetTimeEnd(g);
            if (need) {
                // The history gets a reference of its own before the one of present_ is dropped,
                // since the cell could otherwise die between the two steps. The slot is then
                // overwritten with a marker instead of being erased, which keeps the loop over
                // present_ valid.
                cell->AddRef();
                if (!insertKeyIndex(CurrentIndex(), key, cell).second) cell->Release();
            }
            cell->Release();
            StorePointer* gone = StorePointer::DeletedValue(this);
            gone->SetTimeBegin(g);
            cell = gone;
            changed = true;
        }
    }
    // The non-short-circuiting |= matters: with || the first change would stop the remaining
    // entries from being written.
    for (auto& [key, cell] : index) changed |= MasterInsertPtrInKeyIndexWithHistoryUpdate(key, cell, need);
    MasterEndWrite(changed, need, g, stamp);
    return changed;
}

// ------------------------------------------------- values from elsewhere

HRESULT StoreImpl::InsertPtrInKeyIndex(std::uint64_t key, StorePointer* cell, StorePointer*& displaced) {
    displaced = nullptr;
    if (FAILED(RequireWriteLock())) return E_UNEXPECTED;
    if (!cell) return E_INVALIDARG;
    cell->AddRef();
    auto it = present_.find(key);
    if (it == present_.end()) {
        present_.emplace_hint(it, key, cell);
        // With master_ set, the key's earlier absence becomes a displaced value too: a deleted
        // marker that ends where the new cell begins.
        if (master_) {
            displaced = StorePointer::DeletedValue(this);
            displaced->SetTimeBegin(zeroTime_);
            displaced->SetTimeEnd(cell->GetTimeBegin());
        }
        return S_OK;
    }
    StorePointer* present = it->second;
    if (present == cell || present->HasTheSameFileMapping(*cell)) {
        cell->Release();
        return S_OK;
    }
    const TimestampValue b = cell->GetTimeBegin();
    const TimestampValue presentBegin = present->GetTimeBegin();
    // If the present cell begins at 8 and the incoming one at 5, the incoming one is the older:
    // present_ stays as it is and the newcomer is displaced with end 8. If it begins at 11, it
    // takes the slot and the present cell ends at 11. A cell without a valid begin counts as
    // newer.
    if (b.IsValid() && Compare(b, presentBegin) <= 0) {
        displaced = cell;
        if (master_) cell->SetTimeEnd(presentBegin);
        return S_OK;
    }
    displaced = present;
    if (master_) present->SetTimeEnd(b);
    it->second = cell;
    return S_OK;
}

HRESULT StoreImpl::InsertPtrInStore(std::uint64_t key, StorePointer* cell) {
    StorePointer* displaced = nullptr;
    const HRESULT rc = InsertPtrInKeyIndex(key, cell, displaced);
    if (displaced) {
        InsertPtrInHistory(key, displaced, true, false);
        // InsertPtrInHistory adds its own reference when it keeps the cell, so the one received
        // through displaced is given up here whatever that call returned.
        displaced->Release();
    }
    return rc;
}

// Files a cell in the record named by its end stamp. S_FALSE means it was not kept, for instance
// because its end is invalid or lies before the eldest local version. If the slot is taken,
// master_ trims the older cell to end where the newer begins and files it again; without master_
// the cell with the earlier begin is just dropped.
HRESULT StoreImpl::InsertPtrInHistory(std::uint64_t key, StorePointer* cell, bool passOn, bool fillOnly) {
    if (FAILED(RequireWriteLock())) return E_UNEXPECTED;
    if (!cell) return E_INVALIDARG;
    const TimestampValue b = cell->GetTimeBegin();
    const TimestampValue e = cell->GetTimeEnd();
    if (Compare(b, e) < 0) {
        const TimestampValue eldest = GetEldestLocalTimestampValue();
        if (!e.IsValid() || (eldest.IsValid() && Compare(e, eldest) < 0)) return S_FALSE;
        KeyIndex& record = InsertInHistory(e, false).first->second->GetKeyIndex();
        auto [slot, added] = insertKeyIndex(record, key, cell);
        if (added) {
            cell->AddRef();
            return S_OK;
        }
        if (master_ && fillOnly) return S_FALSE;
        StorePointer* held = slot->second;
        if (!held) {
            cell->AddRef();
            slot->second = cell;
            return S_OK;
        }
        if (held == cell || held->HasTheSameFileMapping(*cell)) return S_FALSE;
        const TimestampValue heldBegin = held->GetTimeBegin();
        // Say the held cell spans 7 to 10 and this one 4 to 10. The held one is right for the
        // later part, so this cell is cut to end at 7 and goes to record 7. The end moves back at
        // each such step, so the recursion finishes.
        if (Compare(b, heldBegin) < 0) {
            if (!master_) return S_FALSE;
            cell->SetTimeEnd(heldBegin);
            return InsertPtrInHistory(key, cell, passOn, fillOnly);
        }
        // The reverse case: held spans 4 to 10 and the cell 7 to 10. The cell takes the slot in
        // record 10 and held is cut to end at 7. With equal begins held shrinks to nothing, the
        // recursive call refuses it, and the newcomer simply replaces it.
        cell->AddRef();
        slot->second = cell;
        if (master_) {
            held->SetTimeEnd(b);
            InsertPtrInHistory(key, held, passOn, fillOnly);
        }
        // This is the reference the slot used to own. It must outlive the recursive call, which
        // takes a further one if it files held elsewhere.
        held->Release();
        return S_OK;
    }
    // Equal stamps describe an empty lifetime, so there is no value to store. With fillOnly it is
    // taken to mean that the key was absent up to b, and a deleted marker is filed there.
    if (AreEqual(b, e) && fillOnly) return InsertDeletedValueInHistory(key, b, passOn);
    return S_FALSE;
}

HRESULT StoreImpl::InsertDeletedValueInHistory(std::uint64_t key, const TimestampValue& v, bool flag) {
    StorePointer* absent = StorePointer::DeletedValue(this);
    absent->SetTimeBegin(zeroTime_);
    absent->SetTimeEnd(v);
    const HRESULT rc = InsertPtrInHistory(key, absent, flag, false);
    absent->Release();
    return rc;
}

// The whole index goes into one record, chosen by the end stamp of the first entry that is not
// null; the entries must therefore share that end. Keys the record already has are kept, and the
// caller's references stay with the caller.
HRESULT StoreImpl::InsertKeyIndexInHistory(KeyIndex& index) {
    if (FAILED(RequireWriteLock())) return E_UNEXPECTED;
    auto first = std::find_if(index.begin(), index.end(), [](const auto& e) { return e.second != nullptr; });
    if (first == index.end()) return S_FALSE;
    const TimestampValue end = first->second->GetTimeEnd();
    const TimestampValue eldest = GetEldestLocalTimestampValue();
    if (!end.IsValid() || (eldest.IsValid() && Compare(end, eldest) < 0)) return S_FALSE;
    auto [entry, added] = InsertInHistory(end, false);
    KeyIndex& record = entry->second->GetKeyIndex();
    for (auto& [key, cell] : index) {
        if (!cell) continue;
        if (insertKeyIndex(record, key, cell).second) cell->AddRef();
    }
    (void)added;  // a new record takes every entry; an existing one the keys it lacks: the same insertion
    return S_OK;
}

HRESULT StoreImpl::InsertKeyIndexInKeyIndex(KeyIndex& index, KeyIndex& displaced) {
    if (FAILED(RequireWriteLock())) return E_UNEXPECTED;
    for (auto& [key, cell] : index) {
        if (!cell) continue;
        StorePointer* out = nullptr;
        InsertPtrInKeyIndex(key, cell, out);
        if (out && !insertKeyIndex(displaced, key, out).second) out->Release();
    }
    return S_OK;
}

// ------------------------------------------------------------ finding

HRESULT StoreImpl::FindKey(std::uint64_t key, const TimestampValue& t, StorePointer*& cell) {
    History::iterator position = history_.end();
    KeyIndex* recordIndex = nullptr;
    KeyIndex::iterator recordPosition;
    return FindKey(key, t, cell, position, recordIndex, recordPosition);
}

// Looks up the value valid at t and reports where it lies, so that the caller can remove it from
// its record. The cell is lent without an added reference. A t below the global version must have
// a history record of its own, and one above it fails.
HRESULT StoreImpl::FindKey(std::uint64_t key, const TimestampValue& t, StorePointer*& cell,
                           History::iterator& position, KeyIndex*& recordIndex, KeyIndex::iterator& recordPosition) {
    cell = nullptr;
    const TimestampValue g = global_->GetTimeBegin();
    const int c = Compare(t, g);
    if (c > 0) return E_FAIL;
    History::iterator start = history_.end();
    if (c < 0) {
        // An iterator passed in saves the lookup of t. Records before it are not searched, so it
        // must not lie beyond the first record from t onwards that holds the key; FillSnapshot and
        // Rollback pass the record of t itself.
        if (position != history_.end() && Compare(position->first, t) >= 0) {
            start = position;
        } else {
            start = history_.find(t);
            if (start == history_.end()) return E_FAIL;
        }
    }
    auto it = present_.find(key);
    if (it == present_.end() || !it->second) return master_ ? S_FALSE : E_FAIL;
    StorePointer* present = it->second;
    const int at = CompareAt(*present, t);
    if (at == 0) {
        cell = present;
        recordIndex = &present_;
        recordPosition = it;
        position = history_.end();
        return S_OK;
    }
    if (at > 0 || start == history_.end()) return E_FAIL;
    const TimestampValue begin = present->GetTimeBegin();
    // The value before the present one ended where the present one began, so no later record can
    // matter. With the present cell beginning at 8 and t at 6, records 6 to 8 are searched. The
    // first one holding the key decides: if its cell is not valid at t there is a gap, and the
    // search fails.
    for (auto h = start; h != history_.end() && Compare(h->first, begin) <= 0; ++h) {
        if (h->second->IsEmpty()) continue;
        KeyIndex& record = *h->second->index;
        auto r = record.find(key);
        if (r == record.end() || !r->second) continue;
        if (!IsValidAt(*r->second, t)) return E_FAIL;
        cell = r->second;
        recordIndex = &record;
        recordPosition = r;
        position = h;
        return S_OK;
    }
    return E_FAIL;
}

// ------------------------------------------------------------ snapshots

HRESULT StoreImpl::FillSnapshot(const TimestampValue& t, KeyIndex& index, bool full) {
    if (FAILED(RequireWriteLock())) return E_UNEXPECTED;
    if (full) {
        for (auto& [key, cell] : present_) insertKeyIndex(index, key, cell);
        addRefKeyIndex(index);
    } else {
        for (auto& [key, cell] : index) {
            auto p = present_.find(key);
            if (p == present_.end()) continue;
            if (cell) cell->Release();
            cell = p->second;
            if (cell) cell->AddRef();
        }
    }
    History::iterator from = history_.end();
    if (!AreEqual(t, global_->GetTimeBegin())) {
        from = history_.find(t);
        // On this exit index already holds counted references to present cells, not values of t,
        // and the caller has to release them.
        if (from == history_.end()) return E_FAIL;
    }
    for (auto& [key, cell] : index) {
        if (cell && IsValidAt(*cell, t)) continue;
        History::iterator position = from;
        KeyIndex* recordIndex = nullptr;
        KeyIndex::iterator recordPosition;
        StorePointer* found = nullptr;
        if (FindKey(key, t, found, position, recordIndex, recordPosition) != S_OK) found = nullptr;
        // The new cell is referenced before the old one is released, as both may be the same
        // object.
        if (found) found->AddRef();
        if (cell) cell->Release();
        cell = found;
    }
    return S_OK;
}

// Moves a snapshot from t up to the present version. The list changed receives the keys whose
// present cell began too late to be visible at t. If t is already the global version, S_FALSE is
// returned and index stays as it was.
HRESULT StoreImpl::MasterLastSnapshot(const TimestampValue& t, KeyIndex& index, bool full, TimestampValue& newT,
                                      std::vector<Key>& changed, bool keepRefs) {
    changed.clear();
    if (FAILED(RequireWriteLock())) return E_UNEXPECTED;
    const TimestampValue g = global_->GetTimeBegin();
    newT = g;
    if (AreEqual(t, g)) return S_FALSE;
    auto take = [&](std::uint64_t key, StorePointer*& slot, StorePointer* present) {
        if (present) present->AddRef();
        // With keepRefs the old references are not released although their slots are overwritten,
        // so the caller must still have them recorded elsewhere.
        if (slot && !keepRefs) slot->Release();
        slot = present;
        if (present && CompareAt(*present, t) < 0) changed.emplace_back(key);
    };
    if (full) {
        for (auto& [key, present] : present_) {
            auto [slot, added] = index.emplace(key, nullptr);
            take(key, slot->second, present);
        }
    } else {
        for (auto& [key, slot] : index) {
            auto p = present_.find(key);
            if (p != present_.end()) take(key, slot, p->second);
        }
    }
    return S_OK;
}

void StoreImpl::RestoreValue(KeyIndex::iterator entry, History::iterator start) {
    History::iterator from = start;
    TimestampValue startVersion = start == history_.end() ? global_->GetTimeBegin() : start->first;
    // An entry with a value takes its starting point from that value's end stamp instead of from
    // start. If no record bears that stamp, the history is passed over and present_ is consulted
    // directly.
    if (entry->second) {
        auto at = history_.find(entry->second->GetTimeEnd());
        from = at == history_.end() ? history_.end() : std::next(at);
        startVersion = at == history_.end() ? global_->GetTimeBegin() : at->first;
    }
    StorePointer* next = nullptr;
    bool found = false;
    for (auto h = from; h != history_.end(); ++h) {
        if (h->second->IsEmpty()) continue;
        auto r = h->second->index->find(entry->first);
        if (r == h->second->index->end() || !r->second) continue;
        if (Compare(r->second->GetTimeBegin(), startVersion) >= 0 && entry->second) return;
        next = r->second;
        found = true;
        break;
    }
    // No later record mentions the key, so nothing has displaced its value since, and present_ has
    // what follows. A key missing there too leaves the entry null.
    if (!found) {
        auto p = present_.find(entry->first);
        next = p == present_.end() ? nullptr : p->second;
    }
    if (next) next->AddRef();
    if (entry->second) entry->second->Release();
    entry->second = next;
}

HRESULT StoreImpl::MasterNextSnapshot(const TimestampValue& t, KeyIndex& index, bool full, TimestampValue& newT) {
    if (FAILED(RequireWriteLock())) return E_UNEXPECTED;
    const TimestampValue g = global_->GetTimeBegin();
    if (AreEqual(t, g)) return S_FALSE;
    auto at = history_.find(t);
    if (at == history_.end()) return E_FAIL;
    if (full) {
        auto next = std::next(at);
        while (next != history_.end() && next->second->IsEmpty()) ++next;
        newT = next == history_.end() ? g : next->first;
        if (!at->second->IsEmpty()) {
            // The record of t lists exactly the cells that ended at t, so only these keys can
            // differ in the following version. Keys the snapshot did not have yet are entered with
            // null first.
            for (auto& [key, cell] : *at->second->index) {
                auto [entry, added] = index.emplace(key, nullptr);
                RestoreValue(entry, std::next(at));
            }
        }
        return S_OK;
    }
    // With chosen keys, versions that touch none of them are skipped. If t is 5, the first record
    // holding one of the keys is 7 and the next record is 9, newT becomes 9.
    for (auto h = at; h != history_.end(); ++h) {
        if (h->second->IsEmpty()) continue;
        bool holds = false;
        for (auto& [key, cell] : index) holds = holds || h->second->index->count(key);
        if (!holds) continue;
        auto after = std::next(h);
        newT = after == history_.end() ? g : after->first;
        for (auto entry = index.begin(); entry != index.end(); ++entry)
            if (h->second->index->count(entry->first)) RestoreValue(entry, after);
        return S_OK;
    }
    newT = g;
    return S_FALSE;
}

// Steps back by laying one earlier record over the snapshot. A record's cells were the valid ones
// at its own stamp, so with records 3, 5 and 8 and a snapshot at the present version 9, taking
// over record 8 gives the state at 8. Empty records are passed over, and S_FALSE means nothing
// earlier applies.
HRESULT StoreImpl::MasterPrevSnapshot(const TimestampValue& t, KeyIndex& index, bool full, TimestampValue& newT) {
    if (FAILED(RequireWriteLock())) return E_UNEXPECTED;
    const TimestampValue g = global_->GetTimeBegin();
    if (Compare(t, g) > 0) return E_FAIL;
    if (history_.empty() || AreEqual(t, history_.begin()->first)) return S_FALSE;
    History::iterator from = history_.end();
    if (!AreEqual(t, g)) {
        from = history_.find(t);
        if (from == history_.end()) return E_FAIL;
    }
    auto takeRecord = [&](KeyIndex& record, bool all) {
        for (auto& [key, cell] : record) {
            if (!all && !index.count(key)) continue;
            auto [entry, added] = index.emplace(key, nullptr);
            if (cell) cell->AddRef();
            if (entry->second) entry->second->Release();
            entry->second = cell;
        }
    };
    for (auto h = from; h != history_.begin();) {
        --h;
        if (h->second->IsEmpty()) continue;
        KeyIndex& record = *h->second->index;
        if (!full) {
            bool holds = false;
            for (auto& [key, cell] : index) holds = holds || record.count(key);
            if (!holds) continue;
        }
        takeRecord(record, full);
        newT = h->first;
        return S_OK;
    }
    return S_FALSE;
}

// ------------------------------------------------------------ versions

HRESULT StoreImpl::PushTimestampValue(History::iterator position, std::vector<TimestampValue>& values,
                                      const std::vector<Key>* keys) {
    // The end iterator stands for the present version, which has no history record.
    const bool atPresent = position == history_.end();
    if (!keys) {
        if (!atPresent)
            values.push_back(position->first);
        else if (!present_.empty())
            values.push_back(global_->GetTimeBegin());
        return S_OK;
    }
    KeyIndex* record = atPresent ? &present_ : (position->second->IsEmpty() ? nullptr : position->second->index);
    if (!record) return S_OK;
    // The first key with a cell settles the matter, so one call adds at most one stamp however
    // many keys match. In a history record whose cell is not valid at the record's stamp, an
    // invalid default stamp is added instead.
    for (const Key& key : *keys) {
        auto r = record->find(key.Get());
        if (r == record->end() || !r->second) continue;
        if (atPresent)
            values.push_back(global_->GetTimeBegin());
        else
            values.push_back(IsValidAt(*r->second, position->first) ? position->first : TimestampValue());
        return S_OK;
    }
    return S_OK;
}

HRESULT StoreImpl::MasterGetTimestampValues(const TimestampValue& from, const TimestampValue& to,
                                            std::vector<TimestampValue>& values, const std::vector<Key>* keys) {
    if (FAILED(RequireWriteLock())) return E_UNEXPECTED;
    const TimestampValue g = global_->GetTimeBegin();
    if (Compare(from, g) > 0) return S_OK;
    if (Compare(from, to) > 0) return S_FALSE;
    // With records 3, 5 and 8, present version 9, no keys, and a range from 4 to 9, lower_bound
    // gives 5 and the result is 5, 8 and 9, provided the records and present_ are not empty. The
    // upper bound lies outside the loop and is added by the last call.
    auto start = history_.lower_bound(from);
    if (start == history_.end() && !AreEqual(from, g)) return E_FAIL;
    auto end = history_.end();
    if (Compare(to, g) < 0) {
        end = history_.lower_bound(to);
        if (end == history_.end()) return E_FAIL;
    }
    for (auto h = start; h != end; ++h)
        if (!h->second->IsEmpty()) PushTimestampValue(h, values, keys);
    if (keys && end != history_.end()) {
        for (const Key& key : *keys) {
            for (auto h = end; h != history_.end(); ++h) {
                if (h->second->IsEmpty()) continue;
                auto r = h->second->index->find(key.Get());
                if (r != h->second->index->end() && r->second && IsValidAt(*r->second, h->first)) {
                    values.push_back(h->first);
                    PushTimestampValue(end, values, keys);
                    return S_OK;
                }
            }
        }
    }
    PushTimestampValue(end, values, keys);
    return S_OK;
}

// ------------------------------------------------------------ rollback

HRESULT StoreImpl::Rollback(const TimestampValue& t, const TimestampValue& newT) {
    if (FAILED(RequireWriteLock())) return E_UNEXPECTED;
    if (AreEqual(t, global_->GetTimeBegin())) return S_OK;
    ++historyCuts_;
    HRESULT result = E_FAIL;
    if (slave_) {
        TimestampValue created = newT;
        result = slave_->Rollback(t, created);
    }
    auto at = history_.find(t);
    if (at == history_.end()) return result;
    const bool agreed = master_ && newT.IsValid();
    auto limit = history_.end();
    if (agreed) {
        if (newT.IsLocal()) AdjustGlobalTimestampValue(newT);
        limit = InsertInHistory(newT, false).first;
        // The record of t is looked up again because the steps above may have altered history_.
        at = history_.find(t);
    }
    for (auto it = present_.begin(); it != present_.end();) {
        StorePointer* present = it->second;
        if (!present || IsValidAt(*present, t)) {
            ++it;
            continue;
        }
        if (agreed) {
            const TimestampValue begin = present->GetTimeBegin();
            if (begin.IsValid() && Compare(begin, newT) >= 0) {
                ++it;
                continue;
            }
        }
        History::iterator position = at;
        KeyIndex* recordIndex = nullptr;
        KeyIndex::iterator recordPosition;
        StorePointer* found = nullptr;
        const bool hit = FindKey(it->first, t, found, position, recordIndex, recordPosition) == S_OK && found &&
                         recordIndex != &present_;
        // The present cell is given up only after FindKey, which reads its stamps to bound the
        // search. Without a hit the key had no value known at t and is erased.
        if (master_) present->SetInvalid();
        present->Release();
        if (hit) {
            // The record's reference moves to the present index.
            if (master_) found->SetTimeEnd(TimestampValue());
            recordIndex->erase(recordPosition);
            it->second = found;
            ++it;
        } else {
            it = present_.erase(it);
        }
    }
    if (master_) {
        auto first = at;
        if (agreed) {
            // The version is set after the values are back, since FindKey compares t with the
            // global version. For a local t the store returns to t itself: its record's cnt is
            // taken over and the record goes too, as present_ now serves t. Otherwise the record
            // of t is kept.
            AdjustGlobalTimestampValue(newT);
        } else if (t.IsLocal()) {
            global_->SetTimeBegin(t);
            current_->cnt = at->second->cnt;
        } else {
            AdjustGlobalTimestampValue(t);
            ++first;
        }
        // The limit is searched afresh after the version was adjusted. Records from first up to,
        // but not including, newT are removed; without an agreed newT the removal runs to the end.
        if (agreed) limit = history_.find(newT);
        for (auto h = first; h != limit && h != history_.end();) {
            h->second->SetInvalidAndRelease();
            delete h->second;
            h = history_.erase(h);
        }
        return S_OK;
    }
    at->second->Release();
    for (auto h = std::next(at); h != history_.end();) {
        delete h->second;
        h = history_.erase(h);
    }
    return result;
}

}  // namespace QZ

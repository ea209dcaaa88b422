// Masters known to a store, key ranges and the transport forms of key lists,
// timestamps and the history of one key.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "foundation/binary/QZBinaryHooks.h"
#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/platform/QZPlatform.h"
#include "foundation/platform/QZSemaphore.h"
#include "store/engine/QZStore.h"
#include "store/engine/QZStoreImpl.h"
#include "store/nodes/QZStoreNodeSlave.h"

namespace QZ {
namespace {

// ReadKeys tries once at first and then up to 99 times more, 10 ms apart, so one unknown range
// holds it for about a second.
constexpr int kTranslateAttempts = 100;
constexpr int kTranslateRetryMs = 10;

}  // namespace

// ------------------------------------------------------- master identifiers

unsigned StoreImpl::AddMasterIdentifier(const HypervisorIdentifier& id) {
    // Looks the identifier up under the read lock and adds it only when missing. The read lock is
    // given up before the write lock is taken, and another thread may add the same identifier in
    // between, so the search is repeated; without that, one master could get two indexes.
    identifierIndexLock_.BeginRead();
    auto it = identifierIndex_.find(id);
    if (it != identifierIndex_.end()) {
        const unsigned index = it->second;
        identifierIndexLock_.EndRead();
        return index;
    }
    identifierIndexLock_.EndRead();
    identifierIndexLock_.BeginWrite();
    auto again = identifierIndex_.find(id);
    unsigned index;
    if (again != identifierIndex_.end()) {
        index = again->second;
    } else {
        // Nested inside identifierIndexLock_, the same order as in AddMasterIdentifierAt; taking
        // the two the other way round could deadlock.
        identifiersLock_.BeginWrite();
        // The index is the position in the table: with two masters known, the next one gets 2.
        index = static_cast<unsigned>(identifiers_.size());
        identifiers_.push_back(id);
        identifiersLock_.EndWrite();
        identifierIndex_.emplace(id, index);
    }
    identifierIndexLock_.EndWrite();
    return index;
}

HRESULT StoreImpl::AddMasterIdentifierAt(unsigned index, const HypervisorIdentifier& id) {
    // Indexes come from a master's messages: one far beyond any grid would
    // only make the table huge.
    if (index > kMaxMasterIndex) return E_INVALIDARG;
    identifierIndexLock_.BeginWrite();
    identifiersLock_.BeginWrite();
    // Masters may be declared out of order. With two entries, index 5 enlarges the table to six,
    // and slots 2 to 4 hold default identifiers until they are declared.
    if (identifiers_.size() < std::size_t(index) + 1) identifiers_.resize(std::size_t(index) + 1);
    identifiers_[index] = id;
    identifiersLock_.EndWrite();
    // emplace does not overwrite, so an identifier already in the map keeps its first index.
    identifierIndex_.emplace(id, index);
    // Both table locks are released before the store lock is taken below: WaitForMaster holds the
    // store lock while it looks up an index, so keeping them here could deadlock.
    identifierIndexLock_.EndWrite();
    // The waiters are guarded by the store lock: a slave declares either
    // while its thread holds that lock for writing, or without it.
    auto wake = [this] {
        // All waiters are woken, whichever master they want; each looks its own up again and waits
        // once more if it is still missing. The semaphores belong to WaitForMaster, which deletes
        // them.
        for (Semaphore* waiter : waiters_) waiter->Signal();
        waiters_.clear();
    };
    if (HoldsWriteLock()) {
        wake();
    } else {
        ScopedLock lock(*this, 1);
        wake();
    }
    // Success is S_FALSE here, so callers must test with SUCCEEDED or FAILED, not compare with
    // S_OK.
    return S_FALSE;
}

std::size_t StoreImpl::GetNbMasterIdentifiers() const {
    identifiersLock_.BeginRead();
    const std::size_t n = identifiers_.size();
    identifiersLock_.EndRead();
    return n;
}

HRESULT StoreImpl::GetMasterIdentifier(unsigned index, HypervisorIdentifier& id) const {
    identifiersLock_.BeginRead();
    const bool ok = index < identifiers_.size();
    // Copied while the lock is held, because adding a master can reallocate the table. On failure
    // id keeps its value.
    if (ok) id = identifiers_[index];
    identifiersLock_.EndRead();
    return ok ? S_OK : E_FAIL;
}

HRESULT StoreImpl::GetMasterIndex(const HypervisorIdentifier& id, unsigned& index) const {
    identifierIndexLock_.BeginRead();
    auto it = identifierIndex_.find(id);
    const bool ok = it != identifierIndex_.end();
    if (ok) index = it->second;
    identifierIndexLock_.EndRead();
    return ok ? S_OK : E_FAIL;
}

HRESULT StoreImpl::ReadMasterIndex(BinaryReader& reader, unsigned& index) const {
    HypervisorIdentifier id;
    if (FAILED(id.Read(reader))) return E_FAIL;
    return GetMasterIndex(id, index);
}

HRESULT StoreImpl::GetLocalMasterIdentifier(std::string& host, int& port) const {
    HypervisorIdentifier id;
    // Entry 0 is the master this store uses. When the table is empty the call fails and leaves
    // host and port as they were.
    const HRESULT rc = GetMasterIdentifier(0, id);
    if (FAILED(rc)) return rc;
    host = id.GetHostname();
    port = static_cast<int>(id.GetPort());
    return S_OK;
}

// ------------------------------------------------------------ key ranges

HRESULT StoreImpl::KeyRangeIndex::Write(BinaryWriter& writer) const {
    // The identifier comes first and the range byte second; Read depends on the same order.
    const HRESULT rc = identifier.Write(writer);
    if (FAILED(rc)) return rc;
    return writer.WriteUint8(range) ? S_OK : E_OUTOFMEMORY;
}

HRESULT StoreImpl::KeyRangeIndex::Read(BinaryReader& reader) {
    HRESULT rc = identifier.Read(reader);
    if (FAILED(rc)) return rc;
    return reader.ReadUint8(range);
}

HRESULT StoreImpl::AddKeyRangeIndex(const HypervisorIdentifier& sender, const HypervisorIdentifier& owner,
                                    unsigned long long range) {
    if (range >= 256) return E_FAIL;
    unsigned index = 0;
    const HRESULT rc = GetMasterIndex(owner, index);
    // The owner must already be in the table, since the range is stored as that master's local
    // index.
    if (FAILED(rc)) return rc;
    keyRangeLock_.BeginWrite();
    // Stores number masters independently, so a range byte means something only together with its
    // sender. The map leads from sender and byte to the local index; a pair announced again keeps
    // its first entry.
    keyRanges_.emplace(KeyRangeIndex(sender, static_cast<std::uint8_t>(range)), static_cast<std::uint8_t>(index));
    keyRangeLock_.EndWrite();
    return S_OK;
}

std::uint64_t StoreImpl::TranslateKey(const HypervisorIdentifier& sender, unsigned long long key) const {
    if (!IsCreatedKey(key)) return key;
    keyRangeLock_.BeginRead();
    auto it = keyRanges_.find(KeyRangeIndex(sender, static_cast<std::uint64_t>(key)));
    // Replaces the top byte and keeps the lower 56 bits: if the sender's range 3 maps to local
    // index 5, 0x0300000000000007 becomes 0x0500000000000007. A range not yet known gives 0, which
    // ReadKeys takes as a sign to try again.
    const std::uint64_t out =
        it == keyRanges_.end() ? 0 : (std::uint64_t(it->second) << 56) | (key & 0x00FFFFFFFFFFFFFFull);
    keyRangeLock_.EndRead();
    return out;
}

HRESULT StoreImpl::WriteKeyRangeIndex(BinaryWriter& writer) const {
    HRESULT rc = S_OK;
    // Held over the count and the entries together, so that the count written matches what
    // follows.
    keyRangeLock_.BeginRead();
    if (!writer.WriteUint32(static_cast<std::uint32_t>(keyRanges_.size()))) rc = E_FAIL;
    for (const auto& [entry, index] : keyRanges_) {
        if (FAILED(entry.Write(writer)) || !writer.WriteUint8(index)) rc = E_FAIL;
    }
    keyRangeLock_.EndRead();
    return rc;
}

HRESULT StoreImpl::ReadKeyRangeIndex(BinaryReader& reader) {
    std::uint32_t n = 0;
    HRESULT rc = reader.ReadUint32(n);
    for (std::uint32_t i = 0; SUCCEEDED(rc) && i < n; ++i) {
        KeyRangeIndex entry;
        std::uint8_t index = 0;
        rc = entry.Read(reader);
        if (SUCCEEDED(rc)) rc = reader.ReadUint8(index);
        if (FAILED(rc)) break;
        // Taken for one entry at a time, so no lock is held while reading. Entries stored before a
        // failed read remain.
        keyRangeLock_.BeginWrite();
        keyRanges_.emplace(entry, index);
        keyRangeLock_.EndWrite();
    }
    return rc;
}

// ------------------------------------------------------------ key lists

HRESULT StoreImpl::WriteKeys(BinaryWriter& writer, const std::vector<Key>& keys) const {
    HypervisorIdentifier own;
    const HRESULT rc = GetMasterIdentifier(0, own);
    if (FAILED(rc)) return rc;
    // The list starts with this store's identifier, which the reader needs to translate the range
    // bytes of created keys.
    if (FAILED(own.Write(writer)) || !writer.WriteUint64(keys.size())) return E_OUTOFMEMORY;
    for (const Key& key : keys)
        if (!writer.WriteUint64(key.Get())) return E_OUTOFMEMORY;
    return S_OK;
}

HRESULT StoreImpl::ReadKeys(BinaryReader& reader, std::vector<Key>& keys) {
    HypervisorIdentifier sender;
    HRESULT rc = sender.Read(reader);
    std::uint64_t count = 0;
    if (SUCCEEDED(rc)) rc = reader.ReadUint64(count);
    if (FAILED(rc)) {
        keys.clear();
        return rc;
    }
    std::vector<Key> read;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t key = 0;
        if (FAILED(reader.ReadUint64(key))) key = 0;
        if (!IsCreatedKey(key)) {
            read.emplace_back(key);
            continue;
        }
        std::uint64_t translated = TranslateKey(sender, key);
        // The sender's ranges may still be on their way; no store lock is
        // held while waiting.
        for (int attempt = 1; translated == 0 && attempt < kTranslateAttempts; ++attempt) {
            sleep(kTranslateRetryMs);
            translated = TranslateKey(sender, key);
        }
        if (translated == 0) {
            // One key that cannot be translated fails the whole list, and keys loses even what it
            // held before the call. On success the new keys are added after the existing ones.
            keys.clear();
            return E_FAIL;
        }
        read.emplace_back(translated);
    }
    keys.insert(keys.end(), read.begin(), read.end());
    return S_OK;
}

// ------------------------------------------------------------ timestamps

HRESULT StoreImpl::WriteTimestamp(const TimestampValue& v, BinaryWriter& writer) {
    ScopedLock lock(*this, 1);
    if (slave_) slave_->WaitMastersAnswers(v, true);
    if (!v.IsValid()) return E_FAIL;
    return v.FullWrite(this, writer);
}

HRESULT StoreImpl::WaitForMaster(const HypervisorIdentifier& id, unsigned& index) {
    // A slave learns its master's numbering from its node's thread; the wait
    // is bounded so that a master that is never declared cannot hold the
    // reader forever.
    const auto deadline = masterWaitMs_ < 0 ? 0 : std::chrono::steady_clock::now().time_since_epoch() / std::chrono::milliseconds(1) + masterWaitMs_;
    for (;;) {
        Semaphore* waiter = nullptr;
        {
            ScopedLock lock(*this, 1);
            // The lookup and the queueing share one hold of the store lock, and
            // AddMasterIdentifierAt fills the tables before it signals under that lock. A
            // declaration is therefore either found here or signals the new waiter; none falls
            // between.
            if (SUCCEEDED(GetMasterIndex(id, index))) return S_OK;
            // Only a slave has masters declared to it later, so any other store fails at once.
            if (!slave_) return E_FAIL;
            waiter = new Semaphore();
            waiters_.push_back(waiter);
        }
        // Worked out anew in each round from the one deadline, so being woken for another master
        // does not lengthen the wait: with 5000 ms allowed and a wake after 2000, 3000 are left. A
        // negative masterWaitMs_ keeps -1 and sets no deadline.
        int left = -1;
        if (masterWaitMs_ >= 0) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch() / std::chrono::milliseconds(1);
            left = static_cast<int>(std::max<long long>(0, deadline - now));
        }
        const HRESULT rc = waiter->TimedWait(left);
        ScopedLock lock(*this, 1);
        auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
        // A signalled waiter is already off the list; one that was not signalled must be removed
        // under the lock before it is deleted, or a later declaration would signal a freed
        // semaphore.
        if (it != waiters_.end()) waiters_.erase(it);
        delete waiter;
        // A last lookup, because the master may have been declared between the end of the wait and
        // taking the lock. Other results go round the loop and look again.
        if (rc == E_ABORT) return SUCCEEDED(GetMasterIndex(id, index)) ? S_OK : E_FAIL;
    }
}

HRESULT StoreImpl::ReadTimestamp(BinaryReader& reader, Timestamp& ts) {
    // Reset first, so every failure below leaves a default timestamp.
    ts = Timestamp();
    std::uint64_t time = 0;
    std::uint32_t word = 0;
    if (FAILED(reader.ReadUint64(time)) || FAILED(reader.ReadUint32(word))) return E_FAIL;
    TimestampValue v(time, 0);
    if (word & TimestampValue::kNextFlag) v.SetNext();
    // The sender's index only tells that an identifier follows; its number is not used, since it
    // belongs to the sender's table. If the sender wrote 3 and this store knows that master as 5,
    // v gets 5. An index of 0 has no identifier after it and stays 0.
    if (word & TimestampValue::kIndexMask) {
        HypervisorIdentifier id;
        if (FAILED(id.Read(reader))) return E_FAIL;
        unsigned index = 0;
        // Must come before the store lock is taken: WaitForMaster takes and releases that lock
        // itself, and a declaration may need it to wake the waiter.
        if (FAILED(WaitForMaster(id, index))) return E_FAIL;
        v.SetIndex(index);
    }
    ScopedLock lock(*this, 1);
    TimestampValue adjusted = v;
    if (slave_) {
        slave_->WaitMastersAnswers(v, true);
        if (FAILED(slave_->SetEldest(adjusted, true, true))) return E_FAIL;
        // adjusted began as a copy of v and SetEldest may have changed it; a timestamp that now
        // compares as older is refused.
        if (Compare(v, adjusted) < 0) return E_FAIL;
    } else if (!GetLocalAdjustedTimestampValue(adjusted)) {
        return E_FAIL;
    }
    ts = UnlockedGetTimestamp(v);
    return S_OK;
}

// ------------------------------------------------------- history of a key

HRESULT StoreImpl::WriteKeyWithHistory(BinaryWriter& writer, std::uint64_t key) {
    if (FAILED(RequireWriteLock())) return E_UNEXPECTED;
    // Stays S_FALSE when neither the history nor the present holds a cell for the key.
    HRESULT rc = S_FALSE;
    for (auto& [v, record] : history_) {
        if (record->IsEmpty()) continue;
        auto r = record->index->find(key);
        if (r != record->index->end() && r->second && FAILED(rc = WriteRecord(writer, key, *r->second, nullptr)))
            return rc;
    }
    // The present cell is written after those of the history, and ReadKeyWithHistory inserts
    // records in the order they arrive.
    auto p = present_.find(key);
    if (p != present_.end() && p->second) rc = WriteRecord(writer, key, *p->second, nullptr);
    return rc;
}

HRESULT StoreImpl::ReadKeyWithHistory(BinaryReader& reader) {
    if (FAILED(RequireWriteLock())) return E_UNEXPECTED;
    HRESULT rc = S_FALSE;
    for (;;) {
        std::uint64_t key = 0;
        StorePointer* cell = nullptr;
        const HRESULT r = ReadRecord(reader, key, cell, false);
        // S_FALSE from ReadRecord marks the end of the records. The result is then S_FALSE when
        // there were none, otherwise that of the last insertion.
        if (r == S_FALSE) return rc;
        if (FAILED(r)) return r;
        rc = InsertPtrInStore(key, cell);
        // The local reference is dropped whether or not the insertion worked, so a stored cell
        // lives on only through a reference the store took itself. Records inserted before a
        // failure stay.
        cell->Release();
        if (FAILED(rc)) return rc;
    }
}

// ------------------------------------------------------------ codecs

namespace {

// These free functions are what the codec table points to. They turn a handle into its
// implementation and answer E_FAIL when it has none.
HRESULT writeKeysCodec(BinaryWriter& writer, const std::vector<Key>& keys, const Store& store) {
    StoreImpl* impl = getImpl(store);
    return impl ? impl->WriteKeys(writer, keys) : E_FAIL;
}

HRESULT readKeysCodec(BinaryReader& reader, std::vector<Key>& keys, const Store& store) {
    StoreImpl* impl = getImpl(store);
    return impl ? impl->ReadKeys(reader, keys) : E_FAIL;
}

HRESULT writeTimestampCodec(BinaryWriter& writer, const Timestamp& t) {
    TimestampImpl* impl = getImpl(t);
    return impl ? impl->Write(writer) : E_FAIL;
}

HRESULT readTimestampCodec(BinaryReader& reader, Timestamp& t, const Store& store) {
    StoreImpl* impl = getImpl(store);
    return impl ? impl->ReadTimestamp(reader, t) : E_FAIL;
}

}  // namespace

void StoreImpl::RegisterBinaryForm() {
    static std::once_flag once;
    // However many threads call this, the codec is registered once, and the others wait until that
    // is done.
    std::call_once(once, [] {
        StoreCodec codec;
        codec.writeKeys = writeKeysCodec;
        codec.readKeys = readKeysCodec;
        codec.writeTimestamp = writeTimestampCodec;
        codec.readTimestamp = readTimestampCodec;
        registerStoreCodec(codec);
    });
}

}  // namespace QZ

// The save file and the history section that masters also exchange.
//
// File: u32 magic "STDP", u16 version, [u16 flags], [master-identifier
// block], history section.  Version 1 does not say whether the block is
// there (a master's file has it, a store without a node writes none), so
// each kind of store could read only its own files.  This store writes
// version 2, whose flags word says so (bit 0: block present), and still
// reads version 1 the old way.
//
// The history section: the persistent timestamp (full form), the clock's
// begin and end times, then records up to the end: every cell of every
// history version (eldest first) and of the present index, in key order.
//
// Save, load and the merge of another master's history take the store
// lock themselves (read to write, write to merge), after the
// persistent-timestamp mutex, so they never run beside the observer thread
// or the hypervisor's reads.
#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/platform/QZPlatform.h"
#include "store/engine/QZStoreImpl.h"
#include "store/nodes/QZStoreNode.h"

namespace QZ {
namespace {

constexpr std::uint16_t kVersionWithoutFlags = 1;
constexpr std::uint16_t kVersion = 2;
constexpr std::uint16_t kHasMasterIdentifiers = 1;

HRESULT skipMasterIdentifiers(BinaryReader& reader) {
    std::uint32_t n = 0;
    if (FAILED(reader.ReadUint32(n))) return E_FAIL;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t index = 0;
        HypervisorIdentifier id;
        if (FAILED(reader.ReadUint32(index)) || FAILED(id.Read(reader))) return E_FAIL;
    }
    return S_OK;
}

}  // namespace

// ------------------------------------------------------------ records

HRESULT StoreImpl::WriteRecord(BinaryWriter& writer, std::uint64_t key, const StorePointer& cell,
                               bool* noCreatedKeys) {
    HypervisorIdentifier beginId, endId;
    const TimestampValue begin = cell.GetTimeBegin().ValueForForeignSending(beginId, this);
    const TimestampValue end = cell.GetTimeEnd().ValueForForeignSending(endId, this);
    const bool deleted = cell.IsDeleted();
    if (!writer.Grow(48) || !writer.WriteUint64(deleted ? 1 : 0) || FAILED(begin.Write(writer)) ||
        !writer.WriteUint32(0) || FAILED(end.Write(writer)) || !writer.WriteUint32(0))
        return E_OUTOFMEMORY;
    HRESULT rc = begin.FinishWriteForForeignSending(writer, beginId);
    if (SUCCEEDED(rc)) rc = end.FinishWriteForForeignSending(writer, endId);
    if (FAILED(rc)) return rc;
    if (!writer.WriteUint64(key)) return E_OUTOFMEMORY;
    if (noCreatedKeys && IsCreatedKey(key)) *noCreatedKeys = false;
    return deleted ? S_OK : StorePointer::fullWrite(writer, &cell);
}

HRESULT StoreImpl::ReadRecord(BinaryReader& reader, std::uint64_t& key, StorePointer*& cell, bool localOnly) {
    cell = nullptr;
    if (reader.GetSize() - reader.Tell() < StorePointer::kHeaderSize) return S_FALSE;
    std::uint64_t deleted = 0;
    std::uint32_t pad = 0;
    TimestampValue begin, end;
    reader.ReadUint64(deleted);
    begin.Read(reader);
    reader.ReadUint32(pad);
    end.Read(reader);
    reader.ReadUint32(pad);
    auto correct = [&](TimestampValue& v) -> HRESULT {
        if (!localOnly) return v.CorrectAfterForeignSending(reader, *this);
        if (v.IsLocal()) return S_OK;
        HypervisorIdentifier dropped;
        if (FAILED(dropped.Read(reader))) return E_FAIL;
        v.SetIndex(0);
        return S_OK;
    };
    HRESULT rc = correct(begin);
    if (SUCCEEDED(rc)) rc = correct(end);
    if (SUCCEEDED(rc)) rc = reader.ReadUint64(key);
    if (FAILED(rc)) return rc;
    if (deleted & 0xFF) {
        cell = StorePointer::DeletedValue(this);
        rc = cell->HasData() ? S_OK : E_OUTOFMEMORY;
    } else {
        rc = StorePointer::fullRead(reader, cell, this);
    }
    if (FAILED(rc)) {
        if (cell) cell->Release();
        cell = nullptr;
        return rc;
    }
    cell->SetTimeBegin(begin);
    cell->SetTimeEnd(end);
    return S_OK;
}

// ------------------------------------------------------------ history section

HRESULT StoreImpl::WriteMasterIdentifiers(BinaryWriter& writer) const {
    const std::size_t n = GetNbMasterIdentifiers();
    if (!writer.WriteUint32(static_cast<std::uint32_t>(n))) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < n; ++i) {
        HypervisorIdentifier id;
        if (FAILED(GetMasterIdentifier(static_cast<unsigned>(i), id))) return E_FAIL;
        if (!writer.WriteUint32(static_cast<std::uint32_t>(i))) return E_OUTOFMEMORY;
        const HRESULT rc = id.Write(writer);
        if (FAILED(rc)) return rc;
    }
    return S_OK;
}

HRESULT StoreImpl::WriteHistory(BinaryWriter& writer, bool& noCreatedKeys) {
    noCreatedKeys = true;
    const TimestampValue persistent = GetPersistentTimestampValue();
    ScopedLock lock(*this, 0);
    HRESULT rc = persistent.FullWrite(this, writer);
    if (FAILED(rc)) return rc;
    if (!writer.WriteUint64(global_->GetTimeBegin().Time()) || !writer.WriteUint64(global_->GetTimeEnd().Time()))
        return E_OUTOFMEMORY;
    bool any = false;
    auto writeIndex = [&](const KeyIndex& index) {
        for (const auto& [key, cell] : index) {
            if (!cell) continue;
            if (FAILED(rc = WriteRecord(writer, key, *cell, &noCreatedKeys))) return false;
            any = true;
        }
        return true;
    };
    for (const auto& [v, record] : history_)
        if (!record->IsEmpty() && !writeIndex(*record->index)) return rc;
    if (!writeIndex(present_)) return rc;
    return any ? S_OK : S_FALSE;
}

HRESULT StoreImpl::ReadHistory(BinaryReader& reader, const HypervisorIdentifier* sender) {
    return ReadHistory(reader, sender, false);
}

HRESULT StoreImpl::ReadHistory(BinaryReader& reader, const HypervisorIdentifier* sender, bool localOnly) {
    TimestampValue persistent;
    std::uint64_t b = 0, e = 0;
    HRESULT rc;
    if (localOnly) {
        std::uint64_t time = 0;
        std::uint32_t word = 0;
        HypervisorIdentifier dropped;
        if (FAILED(reader.ReadUint64(time)) || FAILED(reader.ReadUint32(word)) ||
            ((word & TimestampValue::kIndexMask) && FAILED(dropped.Read(reader))))
            return E_FAIL;
        persistent = TimestampValue(time, 0);
        if (word & TimestampValue::kNextFlag) persistent.SetNext();
    } else if (FAILED(rc = persistent.FullRead(*this, reader))) {
        return rc;
    }
    if (FAILED(rc = reader.ReadUint64(b)) || FAILED(rc = reader.ReadUint64(e))) return rc;
    // A clock at the end of time (where the engine could not step it any
    // further, the bound AdjustGlobalTimestampValue keeps), or whose begin
    // passed its end, is no clock: nothing is taken from such a section.
    constexpr std::uint64_t kLastTime = TimestampValue::kInvalidTime - 1;
    if (b >= kLastTime || e >= kLastTime || b > e) return E_FAIL;

    const TimestampValue held = GetPersistentTimestampValue();
    Timestamp* pinned = nullptr;
    {
        ScopedLock lock(*this, 1);
        // The clock only moves forward: end first, so that begin never
        // passes it.
        const TimestampValue g = global_->GetTimeBegin();
        if (g.Time() < e && global_->GetTimeEnd().Time() < e) global_->SetTimeEnd(TimestampValue(e, 0));
        if (g.Time() < b) {
            InsertInHistory(g, true);
            global_->SetTimeBegin(TimestampValue(b, 0));
        }
        if (persistent.IsValid() && (!held.IsValid() || Compare(persistent, held) < 0))
            pinned = new Timestamp(UnlockedGetTimestamp(persistent));

        rc = S_FALSE;
        for (;;) {
            std::uint64_t key = 0;
            StorePointer* cell = nullptr;
            const HRESULT r = ReadRecord(reader, key, cell, localOnly);
            if (r == S_FALSE) break;
            if (FAILED(r)) {
                rc = r;
                break;
            }
            if (sender) key = TranslateKey(*sender, key);
            rc = InsertPtrInStore(key, cell);
            cell->Release();
            if (FAILED(rc)) break;
            rc = S_OK;
        }
        UnlockedReleaseTimestamps();
    }
    if (pinned) {
        // Outside the store lock: replacing the handle may release a version.
        std::lock_guard<std::mutex> guard(persistentMutex_);
        const TimestampValue now = persistent_ ? getImpl(*persistent_)->GetValue() : TimestampValue();
        if (!now.IsValid() || Compare(persistent, now) < 0) std::swap(pinned, persistent_);
        delete pinned;
    }
    return rc;
}

// ------------------------------------------------------------ file

HRESULT StoreImpl::Save(const std::string& path) { return node_ ? node_->Save(path) : SaveInternal(path); }

HRESULT StoreImpl::Load(const std::string& path) { return node_ ? node_->Load(path) : LoadInternal(path); }

HRESULT StoreImpl::SaveInternal(const std::string& path) {
    BinaryWriter writer;
    // Versions name their master only when the store knows masters; the
    // block that maps those names goes with them.
    const bool withIdentifiers = GetNbMasterIdentifiers() > 0;
    if (!writer.WriteUint32(kSaveMagic) || !writer.WriteUint16(kVersion) ||
        !writer.WriteUint16(withIdentifiers ? kHasMasterIdentifiers : 0))
        return E_OUTOFMEMORY;
    HRESULT rc = withIdentifiers ? WriteMasterIdentifiers(writer) : S_OK;
    if (FAILED(rc)) return rc;
    bool noCreatedKeys = true;
    rc = WriteHistory(writer, noCreatedKeys);
    if (FAILED(rc)) return rc;
    // Created keys are numbered by the masters of this run: another run
    // would read them as other keys.
    if (!noCreatedKeys) return E_FAIL;
    if (!writeFile(path.c_str(), writer.CreateBinary(true))) return E_FAIL;
    return rc;
}

HRESULT StoreImpl::LoadInternal(const std::string& path, const std::function<HRESULT(BinaryReader&)>& readIdentifiers) {
    Binary bytes;
    if (path.empty() || !readFile(path.c_str(), bytes) || bytes.GetSize() == 0) return E_FAIL;
    return LoadBytes(bytes, readIdentifiers);
}

HRESULT StoreImpl::LoadBytes(const Binary& bytes, const std::function<HRESULT(BinaryReader&)>& readIdentifiers) {
    if (bytes.GetSize() == 0) return E_FAIL;
    BinaryReader reader(bytes);
    std::uint32_t magic = 0;
    std::uint16_t version = 0, flags = 0;
    if (FAILED(reader.ReadUint32(magic)) || FAILED(reader.ReadUint16(version)) || magic != kSaveMagic) return E_FAIL;
    bool withIdentifiers;
    if (version == kVersionWithoutFlags) {
        withIdentifiers = static_cast<bool>(readIdentifiers);  // a master's file, read by a master
    } else if (version == kVersion) {
        if (FAILED(reader.ReadUint16(flags))) return E_FAIL;
        withIdentifiers = flags & kHasMasterIdentifiers;
    } else {
        return E_FAIL;
    }
    bool localOnly = false;
    if (withIdentifiers) {
        if (readIdentifiers) {
            const HRESULT rc = readIdentifiers(reader);
            if (FAILED(rc)) return rc;
        } else {
            // No masters to map them to: every version becomes this store's.
            if (FAILED(skipMasterIdentifiers(reader))) return E_FAIL;
            localOnly = true;
        }
    }
    return ReadHistory(reader, nullptr, localOnly);
}

}  // namespace QZ

/*
 * Orders clock points and moves them between stores. The short form carries the master index as
 * held; the full form replaces it by a marker bit and appends the master's identifier, since each
 * store numbers masters its own way. Reading the full form turns that identifier back into the
 * local index. The full form is split into steps so that a fixed header can stand between the
 * marker and the identifier.
 */
#include "store/engine/QZTimestampValue.h"

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "store/engine/QZStoreImpl.h"

namespace QZ {

int TimestampValue::Compare(const TimestampValue& o, const std::vector<HypervisorIdentifier>* ids) const {
    const int c = CompareTime(o);
    if (c != 0) return c;
    const std::uint32_t a = GetIndex(), b = o.GetIndex();
    if (ids && a != b) {
        static const HypervisorIdentifier none;
        const HypervisorIdentifier& x = a < ids->size() ? (*ids)[a] : none;
        const HypervisorIdentifier& y = b < ids->size() ? (*ids)[b] : none;
        const int d = x.Compare(y);
        return d < 0 ? -1 : d > 0 ? 1 : 0;
    }
    // Reached with the same master, or with no identifiers given: time 5 with the "next" flag
    // sorts after plain time 5.
    if (IsNext() == o.IsNext()) return 0;
    return IsNext() ? 1 : -1;
}

bool TimestampValue::Comparator::operator()(const TimestampValue& a, const TimestampValue& b) const {
    return store_->Compare(a, b) < 0;
}

HRESULT TimestampValue::Write(BinaryWriter& writer) const {
    if (!writer.WriteUint64(time_)) return E_FAIL;
    return writer.WriteUint32(ext_) ? S_OK : E_OUTOFMEMORY;
}

HRESULT TimestampValue::Read(BinaryReader& reader) {
    std::uint64_t time = 0;
    std::uint32_t ext = 0;
    HRESULT rc = reader.ReadUint64(time);
    if (FAILED(rc)) return rc;
    rc = reader.ReadUint32(ext);
    if (FAILED(rc)) return rc;
    time_ = time;
    ext_ = ext;
    return S_OK;
}

TimestampValue TimestampValue::ValueForForeignSending(HypervisorIdentifier& id, StoreImpl* store) const {
    TimestampValue out;
    out.time_ = time_;
    out.ext_ = ext_ & kNextFlag;
    // Index 3 with the "next" flag leaves as 0x80000001: the index itself would mean nothing to
    // the receiver. Without a store, or with an unknown index, no identifier follows.
    if (store && SUCCEEDED(store->GetMasterIdentifier(GetIndex(), id))) out.ext_ |= 1;
    return out;
}

HRESULT TimestampValue::FinishWriteForForeignSending(BinaryWriter& writer, const HypervisorIdentifier& id) const {
    return (ext_ & kIndexMask) ? id.Write(writer) : S_OK;
}

HRESULT TimestampValue::FullWrite(StoreImpl* store, BinaryWriter& writer) const {
    HypervisorIdentifier id;
    const TimestampValue form = ValueForForeignSending(id, store);
    if (!writer.Grow(12)) return E_FAIL;
    writer.WriteUint64(form.time_);
    writer.WriteUint32(form.ext_);
    return form.FinishWriteForForeignSending(writer, id);
}

HRESULT TimestampValue::CorrectAfterForeignSending(BinaryReader& reader, StoreImpl& store) {
    if ((ext_ & kIndexMask) == 0) return S_OK;
    unsigned index = 0;
    // Until this succeeds the index bits hold only the marker, not a usable index.
    if (FAILED(store.ReadMasterIndex(reader, index))) return E_PENDING;
    SetIndex(index);
    return S_OK;
}

HRESULT TimestampValue::FullRead(StoreImpl& store, BinaryReader& reader) {
    std::uint64_t time = 0;
    std::uint32_t word = 0;
    if (FAILED(reader.ReadUint64(time)) || FAILED(reader.ReadUint32(word))) return E_FAIL;
    time_ = time;
    ext_ = word;
    return CorrectAfterForeignSending(reader, store);
}

}  // namespace QZ

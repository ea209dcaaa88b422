/*
 * Turns store requests into byte messages and the master's answers back into values. Requests with
 * a fixed layout fill a StoreFixedHeader and write it whole; a cell, key index or key list is
 * appended behind it, while the remaining requests write their fields one after another behind the
 * code byte. Each write runs only if those before it succeeded, and finish makes an empty binary
 * of a failed chain. The readers check the code byte first and then take the fields in the order
 * of the layout, so neither order can change alone.
 */
#include "store/protocol/QZStoreMessages.h"

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "runtime/transport/QZSharedMemPtr.h"
#include "store/engine/QZStoreImpl.h"
#include "store/nodes/QZStoreNode.h"
#include "store/protocol/QZStoreProtocol.h"

namespace QZ {
namespace StoreMessage {
namespace {

// Callers put their writes in the ok argument, so these are done before CreateBinary runs here.
Binary finish(BinaryWriter& writer, bool ok) { return ok ? writer.CreateBinary(true) : Binary(); }

Binary headerOnly(const StoreFixedHeader& header) {
    BinaryWriter writer(header.size());
    return finish(writer, header.Write(writer));
}

// The answer's code byte, then a reader after it.
bool expectCode(BinaryReader& reader, std::uint8_t code) {
    std::uint8_t c = 0;
    return SUCCEEDED(reader.ReadUint8(c)) && c == code;
}

}  // namespace

Binary codeOnly(std::uint8_t code) {
    BinaryWriter writer(1);
    return finish(writer, writer.WriteUint8(code));
}

Binary slaveConnect() { return codeOnly(StoreOp::SlaveConnect); }
Binary reset() { return codeOnly(StoreOp::Reset); }
Binary getOldestTimestamp() { return codeOnly(StoreOp::GetOldestTimestamp); }
Binary updateGlobalData() { return codeOnly(StoreOp::UpdateGlobalData); }

// The code is at byte 0 and the slave index at bytes 4 to 7; bytes 1 to 3 stay zero.
Binary release(std::uint8_t code, std::uint32_t slave) {
    return headerOnly(StoreFixedHeader(code, StoreHeaderSize::kRelease).SetSlaveIndex(slave));
}

Binary releaseValue(std::uint32_t slave, std::uint64_t size, std::uint32_t seed, std::uint32_t offset) {
    // The 8-byte header is followed by size (8 bytes), seed (4) and offset (4), 24 in all. With
    // the null marker as size the message ends after it, at 16 bytes.
    BinaryWriter writer(StoreHeaderSize::kRelease + 16);
    bool ok = StoreFixedHeader(StoreOp::ReleaseValue, StoreHeaderSize::kRelease).SetSlaveIndex(slave).Write(writer) &&
              writer.WriteUint64(size);
    if (ok && size != SharedMemPtr::kNullMarker) ok = writer.WriteUint32(seed) && writer.WriteUint32(offset);
    return finish(writer, ok);
}

Binary waitMasters(bool barrier, const TimestampValue& t) {
    return headerOnly(
        StoreFixedHeader(StoreOp::WaitMasters, StoreHeaderSize::kWaitMasters).SetU8(StoreHeader::kFlag1, barrier).SetTimestamp(t));
}

// The timestamp takes bytes 8 to 19 and the key bytes 24 to 31, which fills the 32-byte header;
// bytes 20 to 23 stay zero.
Binary get(bool byReference, std::uint32_t slave, const TimestampValue& t, std::uint64_t key) {
    return headerOnly(StoreFixedHeader(StoreOp::Get, StoreHeaderSize::kGet)
                          .SetU8(StoreHeader::kFlag1, byReference)
                          .SetSlaveIndex(slave)
                          .SetTimestamp(t)
                          .SetU64(StoreHeader::kGetKey, key));
}

// The key sits at byte 8, where other headers hold their time, so this header has no room for a
// timestamp. The cell starts right behind it, at byte 16.
Binary put(bool wantTimestamp, bool byReference, std::uint32_t slave, std::uint64_t key, const StorePointer* cell) {
    BinaryWriter writer;
    // The test against S_OK is strict: a different success code from the cell's writer also counts
    // as a failure and gives an empty binary.
    const bool ok = StoreFixedHeader(StoreOp::Put, StoreHeaderSize::kPut)
                        .SetU8(StoreHeader::kFlag1, wantTimestamp)
                        .SetU8(StoreHeader::kFlag2, byReference)
                        .SetSlaveIndex(slave)
                        .SetU64(StoreHeader::kPutKey, key)
                        .Write(writer) &&
                    (byReference ? StorePointer::write(writer, cell) : StorePointer::fullWrite(writer, cell)) == S_OK;
    return finish(writer, ok);
}

// The flags are not placed as in put: wantTimestamp is flag 2 here and flag 1 there, because
// deleteOthers takes the first place. The index starts at byte 8.
Binary commit(bool deleteOthers, bool wantTimestamp, bool byReference, std::uint32_t slave, const KeyIndex& index) {
    BinaryWriter writer;
    const bool ok = StoreFixedHeader(StoreOp::Commit, StoreHeaderSize::kCommit)
                        .SetU8(StoreHeader::kFlag1, deleteOthers)
                        .SetU8(StoreHeader::kFlag2, wantTimestamp)
                        .SetU8(StoreHeader::kFlag3, byReference)
                        .SetSlaveIndex(slave)
                        .Write(writer) &&
                    (byReference ? StoreNode::writeKeyIndex(writer, index)
                                 : StoreNode::fullWriteKeyIndex(writer, index)) == S_OK;
    return finish(writer, ok);
}

Binary rollback(const TimestampValue& target) {
    return headerOnly(StoreFixedHeader(StoreOp::Rollback, StoreHeaderSize::kRollback).SetTimestamp(target));
}

Binary treatSnapshot(std::uint8_t kind, bool allKeys, bool byReference, std::uint32_t slave, const TimestampValue& t,
                     const KeyIndex& index) {
    BinaryWriter writer;
    bool ok = StoreFixedHeader(StoreOp::TreatSnapshot, StoreHeaderSize::kTreatSnapshot)
                  .SetU8(StoreHeader::kFlag1, kind)
                  .SetU8(StoreHeader::kFlag2, allKeys)
                  .SetU8(StoreHeader::kFlag3, byReference)
                  .SetSlaveIndex(slave)
                  .SetTimestamp(t)
                  .Write(writer);
    // For Fill, byReference only sets its flag: the body is a key list either way, and with
    // allKeys the 24-byte header goes alone. The other kinds write a body even when allKeys is
    // set.
    if (ok && kind == SnapshotKind::Fill) {
        if (!allKeys) ok = StoreNode::writeKeyList(writer, index) == S_OK;
    } else if (ok) {
        ok = (byReference ? StoreNode::writeKeyIndex(writer, index) : StoreNode::writeKeyList(writer, index)) == S_OK;
    }
    return finish(writer, ok);
}

// The slave index goes behind the timestamp, at byte 24, not at byte 4 where SetSlaveIndex puts
// it. 24 + 4 fills the 28 bytes exactly; in a 24-byte header SetU32 would drop the index without
// an error.
Binary setEldest(std::uint32_t slave, const TimestampValue& t) {
    return headerOnly(StoreFixedHeader(StoreOp::SetEldestTimestamp, StoreHeaderSize::kSlaveEldest)
                          .SetTimestamp(t)
                          .SetU32(StoreHeader::kEldestSlave, slave));
}

Binary setPersistent(const TimestampValue& t) {
    return headerOnly(StoreFixedHeader(StoreOp::SetPersistent, StoreHeaderSize::kSlavePersistent).SetTimestamp(t));
}

Binary createKeys(std::uint64_t count, const char* name) {
    BinaryWriter writer;
    // A null name adds nothing, not even a length, so the message then ends after the count, at 9
    // bytes.
    const bool ok = writer.WriteUint8(StoreOp::CreateKeys) && writer.WriteUint64(count) &&
                    (!name || writer.WriteString(name) == S_OK);
    return finish(writer, ok);
}

Binary getTimestamps(const TimestampValue& first, const TimestampValue& second, const StoreImpl* store,
                     const std::vector<Key>* keys) {
    // The flag and the list both follow this one test, so the flag cannot announce a list that is
    // absent, and neither pointer is followed unless both are set.
    const bool withKeys = store && keys;
    BinaryWriter writer(StoreHeaderSize::kGetTimestamps);
    const bool ok = StoreFixedHeader(StoreOp::GetTimestamps, StoreHeaderSize::kGetTimestamps)
                        .SetU8(StoreHeader::kFlag1, withKeys)
                        .SetTimestamp(first)
                        .SetTimestamp(second, StoreHeader::kSecondTime)
                        .Write(writer) &&
                    (!withKeys || store->WriteKeys(writer, *keys) == S_OK);
    return finish(writer, ok);
}

Binary savePath(std::uint8_t code, const std::string& path) {
    BinaryWriter writer;
    return finish(writer, writer.WriteUint8(code) && writer.WriteString(path) == S_OK);
}

Binary getFromWeb(std::uint64_t key) {
    BinaryWriter writer;
    return finish(writer, writer.WriteUint8(StoreOp::GetFromWeb) && writer.WriteUint64(key));
}

namespace {
// The length goes first, as a signed 64-bit number, then the bytes: a value of 3 bytes takes 11.
// An empty value is its zero length alone.
bool writeValue(BinaryWriter& writer, const Binary& value) {
    const BinarySlice flat(value);
    return writer.WriteInt64(static_cast<std::int64_t>(flat.GetSize())) &&
           (flat.GetSize() == 0 || writer.WriteBytes(flat.GetData(), flat.GetSize()));
}
}  // namespace

Binary putFromWeb(std::uint64_t key, const Binary& value) {
    BinaryWriter writer;
    return finish(writer, writer.WriteUint8(StoreOp::PutFromWeb) && writer.WriteUint64(key) && writeValue(writer, value));
}

// The pairs follow their count in the vector's order, with duplicate keys kept. An empty vector
// gives a message of 5 bytes: the code and a count of 0.
Binary commitFromWeb(const std::vector<std::pair<std::uint64_t, Binary>>& pairs) {
    BinaryWriter writer;
    bool ok = writer.WriteUint8(StoreOp::CommitFromWeb) && writer.WriteUint32(static_cast<std::uint32_t>(pairs.size()));
    // After a failed write the loop runs on but writes nothing more, since ok is tested first.
    for (const auto& [key, value] : pairs) ok = ok && writer.WriteUint64(key) && writeValue(writer, value);
    return finish(writer, ok);
}

Binary createKeysFromWeb(std::uint64_t count, const std::string& prefix) {
    // A zero of 8 bytes stands between count and prefix, so the prefix starts at byte 17 (1 + 8 +
    // 8).
    BinaryWriter writer;
    return finish(writer, writer.WriteUint8(StoreOp::CreateKeysFromWeb) && writer.WriteUint64(count) &&
                              writer.WriteUint64(0) && writer.WriteString(prefix) == S_OK);
}

// S_OK means that the answer could be read; how the request itself went is in out.rc. When the
// timestamp cannot be read, out.rc is already set although the call fails. Without withTimestamp,
// out.timestamp keeps its old value.
HRESULT readResult(const Binary& answer, bool withTimestamp, ResultAnswer& out) {
    BinaryReader reader(answer);
    if (!expectCode(reader, StoreOp::Reply) || FAILED(reader.ReadInt32(out.rc))) return E_FAIL;
    return withTimestamp ? out.timestamp.Read(reader) : S_OK;
}

HRESULT readTimestamp(const Binary& answer, TimestampValue& out) {
    BinaryReader reader(answer);
    if (!expectCode(reader, StoreOp::Reply)) return E_FAIL;
    return out.Read(reader);
}

HRESULT readGet(const Binary& answer, StoreImpl& store, std::int32_t& rc, StorePointer*& cell) {
    // Set before anything can fail, so the caller finds null on each early return.
    cell = nullptr;
    BinaryReader reader(answer);
    std::uint8_t byValue = 0;
    if (!expectCode(reader, StoreOp::Reply) || FAILED(reader.ReadInt32(rc)) || FAILED(reader.ReadUint8(byValue)))
        return E_FAIL;
    // The value is read whatever rc says, so the caller must look at both rc and the returned
    // result.
    HRESULT r = byValue ? StorePointer::fullRead(reader, cell, &store) : StorePointer::read(reader, cell, store);
    // A failed read may still have left a cell; its reference is given back here, so the caller
    // owns nothing after a failure.
    if (FAILED(r) && cell) {
        cell->Release();
        cell = nullptr;
    }
    // A deleted cell counts as no value: the caller gets null with a success code, as for the none
    // form. A cell that passes this test goes out with its reference, which the caller must
    // release.
    if (SUCCEEDED(r) && cell && cell->IsDeleted()) {
        cell->Release();
        cell = nullptr;
    }
    return r;
}

// This answer has its own code and no rc field, so a plain Reply gives E_FAIL here and leaves last
// untouched.
HRESULT readCreateKeys(const Binary& answer, std::uint64_t& last) {
    BinaryReader reader(answer);
    if (!expectCode(reader, StoreOp::CreateKeysReply)) return E_FAIL;
    return reader.ReadUint64(last);
}

}  // namespace StoreMessage
}  // namespace QZ

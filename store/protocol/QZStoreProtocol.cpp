/*
 * Holds the table of operations and the byte form of the fixed headers. A header is either made
 * from a code and a size and filled through the chained setters before Write, or loaded from a
 * message by Read and then queried by offset. The offset getters and setters go through loadAt and
 * storeAt, which check each field against size_: a field outside the header reads as zero, and
 * storing one does nothing. Numbers are copied in the machine's own byte order.
 */
#include "store/protocol/QZStoreProtocol.h"

#include <cstring>

#include "foundation/binary/QZBinaryWriter.h"

namespace QZ {
namespace {

using S = StoreSender;
// Fills the places of codes without a master handler, so that the later entries keep their index.
constexpr StoreOperation none{{}, S::None, 0};

}  // namespace

// Entry n must describe code n, for codes 0 to 45. One entry too many does not compile, but one
// left out does: the later entries then move down by one and the last is zeroed. Code 22 has two
// header sizes, 28 and 24 bytes, and the smaller is its minimum.
const std::array<StoreOperation, StoreOp::Count> kStoreOperations = {{
    /* 0 */ {"OnDoNothing", S::Master, 0},
    /* 1 */ {"OnSlaveConnect", S::Slave, 1},
    /* 2 */ {"OnRelease", S::Slave, StoreHeaderSize::kRelease},
    /* 3 */ {"OnMasterConnect", S::Master, 1},
    /* 4 */ {"OnDeclareMasters", S::Master, 1},
    /* 5 */ {"OnMasterDisconnect", S::Master, 1},
    /* 6 */ none,
    /* 7 */ {"OnWaitMasters", S::Slave, StoreHeaderSize::kWaitMasters},
    /* 8 */ {"OnGet", S::Slave, StoreHeaderSize::kGet},
    /* 9 */ {"OnGetFromWeb", S::Web, 1},
    /* 10 */ none,
    /* 11 */ {"OnSnapshotFromWeb", S::Web, 1},
    /* 12 */ {"OnRelease", S::Slave, StoreHeaderSize::kRelease},
    /* 13 */ {"OnRelease", S::Slave, StoreHeaderSize::kRelease},
    /* 14 */ {"OnPut", S::Slave, StoreHeaderSize::kPut},
    /* 15 */ {"OnPutFromWeb", S::Web, 1},
    /* 16 */ {"OnCommit", S::Slave, StoreHeaderSize::kCommit},
    /* 17 */ {"OnCommitFromWeb", S::Web, 1},
    /* 18 */ {"OnMasterPut", S::Master, StoreHeaderSize::kMasterPut},
    /* 19 */ {"OnMasterCommit", S::Master, StoreHeaderSize::kMasterCommit},
    /* 20 */ {"OnRollback", S::Both, StoreHeaderSize::kRollback},
    /* 21 */ {"OnTreatSnapshot", S::Slave, StoreHeaderSize::kTreatSnapshot},
    /* 22 */ {"OnSetEldestTimestamp", S::Both, StoreHeaderSize::kMasterTimestamp},
    /* 23 */ {"OnSetPersistent", S::Both, StoreHeaderSize::kSlavePersistent},
    /* 24 */ {"OnReset", S::Slave, 1},
    /* 25 */ {"OnMasterReset", S::Master, 1},
    /* 26 */ none,
    /* 27 */ none,
    /* 28 */ {"OnLastSnapshotFromWeb", S::Web, 1},
    /* 29 */ {"OnCreateKeys", S::Slave, 1},
    /* 30 */ none,
    /* 31 */ {"OnKeyRangeIndexCompletion", S::Master, 1},
    /* 32 */ {"OnKeyRangeIndexCompleted", S::Master, 1},
    /* 33 */ {"OnCreateObserverFromWeb", S::Web, 1},
    /* 34 */ {"OnReadKeysFromWeb", S::Web, 1},
    /* 35 */ {"OnCreateKeysFromWeb", S::Web, 1},
    /* 36 */ {"OnGetTimestamps", S::Slave, StoreHeaderSize::kGetTimestamps},
    /* 37 */ {"OnGetOldestTimestamp", S::Slave, 1},
    /* 38 */ {"OnGetLocalMasterIdentifierFromWeb", S::Web, 1},
    /* 39 */ {"OnDeleteObserverFromWeb", S::Web, 1},
    /* 40 */ none,
    /* 41 */ {"OnStoreNodeDisconnectFromWeb", S::Web, 1},
    /* 42 */ {"OnUpdateGlobalData", S::Slave, 1},
    /* 43 */ {"OnSave", S::Slave, 1},
    /* 44 */ {"OnLoad", S::Slave, 1},
    /* 45 */ none,
}};

// A size above 40 is cut to 40, the room in bytes_. The bytes start as zero, so fields that are
// never set are written as zero.
StoreFixedHeader::StoreFixedHeader(std::uint8_t code, std::size_t size)
    : size_(size < StoreHeader::kMaxSize ? size : StoreHeader::kMaxSize) {
    bytes_[0] = code;
}

HRESULT StoreFixedHeader::Read(const Binary& message, std::size_t size) {
    // A longer message is accepted, since a body may follow the header.
    if (size > StoreHeader::kMaxSize || message.GetSize() < size) return E_FAIL;
    // Filled apart and copied at the end: the bytes past size are then zero, and nothing of a
    // longer header read earlier stays behind.
    std::array<std::uint8_t, StoreHeader::kMaxSize> bytes{};
    // A sliced message does not lie in one block, so it is read through a BinarySlice.
    if (message.IsSliced()) {
        const BinarySlice flat(message);
        std::memcpy(bytes.data(), flat.GetData(), size);
    } else if (size) {
        std::memcpy(bytes.data(), message.GetData(), size);
    }
    bytes_ = bytes;
    size_ = size;
    return S_OK;
}

bool StoreFixedHeader::Write(BinaryWriter& writer) const { return writer.WriteBytes(bytes_.data(), size_); }

namespace {
template <class T>
T loadAt(const std::array<std::uint8_t, StoreHeader::kMaxSize>& bytes, std::size_t size, std::size_t offset) {
    T v{};
    // In a 24-byte header a 4-byte field at 24 would end at 28, so zero is returned; the caller
    // cannot tell this from a stored zero. memcpy also allows offsets that are not aligned for T.
    if (offset + sizeof v <= size) std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}
template <class T>
void storeAt(std::array<std::uint8_t, StoreHeader::kMaxSize>& bytes, std::size_t size, std::size_t offset, T v) {
    // The test is made per field: a timestamp set at byte 8 of a 16-byte header would keep its
    // time (8 to 15) and lose its ext (16 to 19).
    if (offset + sizeof v <= size) std::memcpy(bytes.data() + offset, &v, sizeof v);
}
}  // namespace

std::uint8_t StoreFixedHeader::U8(std::size_t offset) const { return loadAt<std::uint8_t>(bytes_, size_, offset); }
std::uint32_t StoreFixedHeader::U32(std::size_t offset) const { return loadAt<std::uint32_t>(bytes_, size_, offset); }
std::uint64_t StoreFixedHeader::U64(std::size_t offset) const { return loadAt<std::uint64_t>(bytes_, size_, offset); }

TimestampValue StoreFixedHeader::Timestamp(std::size_t offset) const {
    const std::uint32_t ext = U32(offset + 8);
    TimestampValue v(U64(offset), ext);
    // The next mark has no field of its own: it travels as a bit of ext and is set on the value
    // from there.
    if (ext & TimestampValue::kNextFlag) v.SetNext();
    return v;
}

StoreFixedHeader& StoreFixedHeader::SetU8(std::size_t offset, std::uint8_t v) {
    storeAt(bytes_, size_, offset, v);
    return *this;
}
StoreFixedHeader& StoreFixedHeader::SetU32(std::size_t offset, std::uint32_t v) {
    storeAt(bytes_, size_, offset, v);
    return *this;
}
StoreFixedHeader& StoreFixedHeader::SetU64(std::size_t offset, std::uint64_t v) {
    storeAt(bytes_, size_, offset, v);
    return *this;
}
// Takes 12 bytes from offset: at kSecondTime the time fills bytes 24 to 31 and the ext bytes 32 to
// 35, which needs the 40-byte header.
StoreFixedHeader& StoreFixedHeader::SetTimestamp(const TimestampValue& v, std::size_t offset) {
    SetU64(offset, v.Time());
    return SetU32(offset + 8, v.GetExtendedTime());
}

}  // namespace QZ

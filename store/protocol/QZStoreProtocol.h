// The store protocol: the one-byte operation codes that lead every store
// message, the table that says for each code who sends it and how long its
// fixed header is, and the fixed header itself (read and written at fixed
// offsets, never past the message's end).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "store/engine/QZTimestampValue.h"

namespace QZ {

class BinaryWriter;

namespace StoreOp {
enum : std::uint8_t {
    DoNothing = 0,
    SlaveConnect = 1,
    SlaveDisconnect = 2,
    MasterConnect = 3,
    DeclareMasters = 4,
    MasterDisconnect = 5,
    Reply = 6,
    WaitMasters = 7,
    Get = 8,
    GetFromWeb = 9,
    SnapshotFromWeb = 11,
    ReleaseValue = 12,
    ReleaseKeyIndex = 13,
    Put = 14,
    PutFromWeb = 15,
    Commit = 16,
    CommitFromWeb = 17,
    MasterPut = 18,
    MasterCommit = 19,
    Rollback = 20,
    TreatSnapshot = 21,
    SetEldestTimestamp = 22,
    SetPersistent = 23,
    Reset = 24,
    MasterReset = 25,
    LastSnapshotFromWeb = 28,
    CreateKeys = 29,
    CreateKeysReply = 30,
    KeyRangeIndexCompletion = 31,
    KeyRangeIndexCompleted = 32,
    CreateObserverFromWeb = 33,
    ReadKeysFromWeb = 34,
    CreateKeysFromWeb = 35,
    GetTimestamps = 36,
    GetOldestTimestamp = 37,
    GetLocalMasterIdentifierFromWeb = 38,
    DeleteObserverFromWeb = 39,
    ObserverNotification = 40,
    StoreNodeDisconnectFromWeb = 41,
    UpdateGlobalData = 42,
    Save = 43,
    Load = 44,
    CreateObserver = 45,
    Count = 46,
};
}  // namespace StoreOp

// Who sends a code to a master.
enum class StoreSender : std::uint8_t {
    None,    // no master handler (reply codes, unused codes)
    Slave,   // a slave of this master
    Master,  // another master of the store
    Both,    // a slave or another master, told apart by the message
    Web,     // an outside client addressing the master directly
};

struct StoreOperation {
    std::string_view handler;  // the master's handler, empty when none
    StoreSender sender;
    // Bytes a message of this code must hold before its handler reads it:
    // its fixed header, or its code byte for sequential layouts.  0 for the
    // barrier's empty message.
    std::uint8_t minSize;
};

// The protocol's table, indexed by code.
extern const std::array<StoreOperation, StoreOp::Count> kStoreOperations;

// Offsets of the fixed headers.
namespace StoreHeader {
constexpr std::size_t kCode = 0, kFlag1 = 1, kFlag2 = 2, kFlag3 = 3, kSlave = 4, kTime = 8, kExt = 16,
                      kSecondTime = 24, kSecondExt = 32;
constexpr std::size_t kGetKey = 24, kPutKey = 8, kMasterPutKey = 16, kEldestSlave = 24;
constexpr std::size_t kMaxSize = 40;
}  // namespace StoreHeader

// A fixed header of up to 40 bytes, as a value: read from a message only
// when the message holds it whole, written zero-filled where not set.
class StoreFixedHeader {
public:
    StoreFixedHeader() = default;
    StoreFixedHeader(std::uint8_t code, std::size_t size);

    // E_FAIL, header unchanged, when message is shorter than size (or size
    // exceeds the largest header).
    HRESULT Read(const Binary& message, std::size_t size);
    // Exactly size() bytes.
    bool Write(BinaryWriter& writer) const;

    std::size_t size() const { return size_; }
    std::uint8_t Code() const { return bytes_[0]; }
    std::uint8_t U8(std::size_t offset) const;
    std::uint32_t U32(std::size_t offset) const;
    std::uint64_t U64(std::size_t offset) const;
    std::uint32_t SlaveIndex() const { return U32(StoreHeader::kSlave); }
    // The short timestamp (time at offset, ext 8 bytes later).
    TimestampValue Timestamp(std::size_t offset = StoreHeader::kTime) const;

    StoreFixedHeader& SetU8(std::size_t offset, std::uint8_t v);
    StoreFixedHeader& SetU32(std::size_t offset, std::uint32_t v);
    StoreFixedHeader& SetU64(std::size_t offset, std::uint64_t v);
    StoreFixedHeader& SetSlaveIndex(std::uint32_t v) { return SetU32(StoreHeader::kSlave, v); }
    StoreFixedHeader& SetTimestamp(const TimestampValue& v, std::size_t offset = StoreHeader::kTime);

private:
    std::array<std::uint8_t, StoreHeader::kMaxSize> bytes_{};
    std::size_t size_ = 0;
};

// Sizes of the fixed headers, by the layout's code.
namespace StoreHeaderSize {
constexpr std::size_t kRelease = 8, kWaitMasters = 24, kGet = 32, kPut = 16, kCommit = 8, kRollback = 24,
                      kTreatSnapshot = 24, kSlaveEldest = 28, kSlavePersistent = 24, kGetTimestamps = 40,
                      kMasterPut = 24, kMasterCommit = 16, kMasterTimestamp = 24;
}  // namespace StoreHeaderSize

// Snapshot kinds of code 21.
namespace SnapshotKind {
constexpr std::uint8_t Fill = 0, Next = 1, Last = 2, Previous = 255;
}

}  // namespace QZ

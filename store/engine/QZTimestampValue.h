// A point on a store's clock: a 64-bit time and a word holding the "next"
// flag (bit 31, the instant just after the time) and a master index (bits
// 0-30, 0 for the store's own master) in the store's own numbering.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/ids/QZHypervisorIdentifier.h"

namespace QZ {

class BinaryReader;
class BinaryWriter;
class StoreImpl;

class TimestampValue {
public:
    static constexpr std::uint64_t kInvalidTime = 0xFFFFFFFFFFFFFFFFull;
    static constexpr std::uint32_t kNextFlag = 0x80000000u;
    static constexpr std::uint32_t kIndexMask = 0x7FFFFFFFu;

    TimestampValue() = default;
    TimestampValue(std::uint64_t time, std::uint32_t index) : time_(time), ext_(index & kIndexMask) {}

    bool IsValid() const { return time_ != kInvalidTime; }
    bool IsLocal() const { return (ext_ & kIndexMask) == 0; }
    std::uint64_t Time() const { return time_; }
    std::uint32_t GetExtendedTime() const { return ext_; }
    std::uint32_t GetIndex() const { return ext_ & kIndexMask; }
    bool IsNext() const { return ext_ & kNextFlag; }
    void SetIndex(std::uint32_t index) { ext_ = (ext_ & kNextFlag) | (index & kIndexMask); }
    void SetNext() { ext_ |= kNextFlag; }
    void Increment() { ++time_; }
    bool IsEqual(const TimestampValue& o) const { return time_ == o.time_ && ext_ == o.ext_; }
    int CompareTime(const TimestampValue& o) const { return time_ < o.time_ ? -1 : time_ > o.time_ ? 1 : 0; }
    // Times first; on equal times, the identifiers of two different masters
    // (when ids is given), else the "next" flag.
    int Compare(const TimestampValue& o, const std::vector<HypervisorIdentifier>* ids) const;

    // Short form: u64 time, u32 word as held.
    HRESULT Write(BinaryWriter& writer) const;
    HRESULT Read(BinaryReader& reader);
    // Full form: u64 time, u32 word ("next" flag, bit 0 when an identifier
    // follows), then the identifier of the version's master.
    HRESULT FullWrite(StoreImpl* store, BinaryWriter& writer) const;
    // 0, E_FAIL on a short form, E_PENDING when the master is not known.
    HRESULT FullRead(StoreImpl& store, BinaryReader& reader);
    // The full form split in two around a fixed-size record header.
    TimestampValue ValueForForeignSending(HypervisorIdentifier& id, StoreImpl* store) const;
    HRESULT FinishWriteForForeignSending(BinaryWriter& writer, const HypervisorIdentifier& id) const;
    HRESULT CorrectAfterForeignSending(BinaryReader& reader, StoreImpl& store);

    // Orders versions as the store does; the order of every history map.
    class Comparator {
    public:
        explicit Comparator(const StoreImpl* store) : store_(store) {}
        bool operator()(const TimestampValue& a, const TimestampValue& b) const;

    private:
        const StoreImpl* store_;
    };

private:
    std::uint64_t time_ = kInvalidTime;
    std::uint32_t ext_ = 0;
};

}  // namespace QZ

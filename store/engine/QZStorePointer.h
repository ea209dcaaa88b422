// One stored value, a cell: a 40-byte header (deleted flag, the versions
// [begin, end] bounding where it is valid) and the value's bytes, held in the
// store node's shared-memory pool when there is one, else on the heap.  The
// header layout is shared with the other processes of the machine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "store/engine/QZTimestampValue.h"

namespace QZ {

class BinaryReader;
class BinaryWriter;
class SharedMemPtr;
class StoreImpl;

// Reference-counted handle; any thread may add and release references.  The
// cell's bytes are written only under the owning store's write lock (the
// clock cell excepted, see IncreaseGlobal).
class StorePointer {
public:
    static constexpr std::size_t kHeaderSize = 40;

    StorePointer(std::size_t length, const void* source, bool deleted, StoreImpl* store);
    // Wraps a received block of at least kHeaderSize bytes (takes it over).
    explicit StorePointer(SharedMemPtr* block);
    StorePointer(const StorePointer&) = delete;
    StorePointer& operator=(const StorePointer&) = delete;

    void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    std::int32_t RefCount() const noexcept { return refs_.load(std::memory_order_relaxed); }

    static StorePointer* CreateFromBinary(const Binary& value, StoreImpl* store);
    static StorePointer* DeletedValue(StoreImpl* store);
    // The clock cell: begin = end = (1, 0).
    static StorePointer* GlobalData(StoreImpl* store);
    // Same bytes (or a deleted value); versions not copied.
    static StorePointer* Copy(const StorePointer& source, StoreImpl* store);

    TimestampValue GetTimeBegin() const;
    TimestampValue GetTimeEnd() const;
    void SetTimeBegin(const TimestampValue& v);
    void SetTimeEnd(const TimestampValue& v);
    void SetDeleted(bool deleted);
    bool IsDeleted() const;
    bool HasData() const { return header_ != nullptr; }
    char* GetData() const { return header_ ? header_ + kHeaderSize : nullptr; }
    char* GetHeader() const { return header_; }
    std::size_t GetLength() const { return length_; }
    const SharedMemPtr* GetSharedMemPtr() const { return shared_; }
    // Takes a received block for the store (SharedMemPtr::Claim): false when
    // the block is already held by a store, so that a peer can never make two
    // keys share one cell.  A heap cell is the reader's own copy: true.
    bool Claim();
    void SetInvalid();
    // Steps the clock: end.time + 1, then begin = end.
    void IncreaseGlobal();
    // Moves the clock to time (above the present one) in one step.
    void AdvanceGlobal(std::uint64_t time);
    bool HasTheSameFileMapping(const StorePointer& other) const;
    // The value's bytes without a copy: the binary holds a reference.
    void ToBinary(Binary& out);

    // By reference (one machine): the block's wire form, or the null marker.
    static HRESULT write(BinaryWriter& writer, const StorePointer* cell);
    static HRESULT read(BinaryReader& reader, StorePointer*& cell, StoreImpl& store);
    // By value: -1 for none or deleted, else u64 length and the bytes.
    static HRESULT fullWrite(BinaryWriter& writer, const StorePointer* cell);
    static HRESULT fullRead(BinaryReader& reader, StorePointer*& cell, StoreImpl* store);

private:
    ~StorePointer();
    std::atomic<std::int32_t> refs_{1};
    SharedMemPtr* shared_ = nullptr;
    char* heap_ = nullptr;
    char* header_ = nullptr;  // the cell in either place
    std::size_t length_ = 0;
};

// Key index: ordered map from key to cell; each non-null entry owns one
// reference.
using KeyIndex = std::map<std::uint64_t, StorePointer*>;

void addRefKeyIndex(KeyIndex& index);
// Releases every cell; the entries stay, stale until overwritten or cleared.
void releaseKeyIndex(KeyIndex& index);
// Inserts when absent; otherwise nothing stored and false.
std::pair<KeyIndex::iterator, bool> insertKeyIndex(KeyIndex& index, std::uint64_t key, StorePointer* cell);
// Inserts or replaces, releasing the replaced cell.
KeyIndex::iterator insertOrUpdateKeyIndex(KeyIndex& index, std::uint64_t key, StorePointer* cell);

}  // namespace QZ

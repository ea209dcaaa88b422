// One process's handle on a shared block: a block of a shared-memory pool,
// or a dedicated segment for data too large for the pool's segments.  The
// block's first word counts the handles of all processes; the data follows
// at byte 8.  The 16-byte wire form names the block to another process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/QZResult.h"
#include "runtime/transport/QZFileMapping.h"

namespace QZ {

class BinaryReader;
class BinaryWriter;
class SharedMemoryPool;

// Used by one thread at a time; handles on the same block in any threads or
// processes share only its atomic reference count.
class SharedMemPtr {
public:
    static constexpr std::uint64_t kNullMarker = 0xFFFFFFFFFFFFFFFFull;
    static constexpr std::size_t kHeader = 8;

    // A new block of size data bytes (GetData is null when none was obtained).
    SharedMemPtr(SharedMemoryPool& pool, std::size_t size);
    // A handle on the existing block named by a wire form.
    SharedMemPtr(SharedMemoryPool& pool, unsigned seed, unsigned offset, std::size_t size);
    ~SharedMemPtr();
    SharedMemPtr(const SharedMemPtr&) = delete;
    SharedMemPtr& operator=(const SharedMemPtr&) = delete;

    void* GetData() const { return block_ ? block_ + kHeader : nullptr; }
    std::size_t GetSize() const { return size_; }
    unsigned GetSeed() const { return seed_; }
    unsigned GetOffset() const { return offset_; }
    bool operator==(const SharedMemPtr& other) const { return seed_ == other.seed_ && offset_ == other.offset_; }
    // Takes the block for one holder: the block's second word goes from 0
    // (as every new block starts) to 1.  False when some holder took it
    // already, so that a block named in a message is adopted at most once.
    bool Claim();

    // Null handle: the 8-byte null marker.  0 or the writer's failure.
    static HRESULT write(BinaryWriter& writer, const SharedMemPtr* ptr);
    // out = a new handle, or null for the null marker or on failure.
    static HRESULT read(SharedMemoryPool* pool, BinaryReader& reader, SharedMemPtr*& out);

private:
    char* block_ = nullptr;  // the user area (its reference-count word)
    unsigned seed_ = 0;
    unsigned offset_ = 0;
    std::size_t size_ = 0;
    SharedMemoryPool* pool_ = nullptr;      // counted reference
    std::unique_ptr<FileMapping> dedicated_;  // for a dedicated segment
};

}  // namespace QZ

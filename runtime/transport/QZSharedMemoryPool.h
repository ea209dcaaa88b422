// Cross-process pool of shared blocks: a control segment listing data
// segments, each managed by a two-level segregated-fit allocator that lives
// wholly inside the segment and speaks in 32-bit offsets, so that every
// process mapping the pool can allocate and free in it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "runtime/transport/QZFileMapping.h"

namespace QZ {

class ContextImpl;

class SharedMemoryPoolStats {
public:
    void SetTotalUsedBytes(std::uint64_t v) { totalUsedBytes_ = v; }
    std::uint64_t GetTotalUsedBytes() const { return totalUsedBytes_; }
    void SetSegmentsCount(std::uint64_t v) { segmentsCount_ = v; }
    std::uint64_t GetSegmentsCount() const { return segmentsCount_; }
    void SetIsAllMemoryDeallocated(bool v) { allMemoryDeallocated_ = v; }
    bool IsAllMemoryDeallocated() const { return allMemoryDeallocated_; }

private:
    std::uint64_t totalUsedBytes_ = 0;
    std::uint64_t segmentsCount_ = 0;
    bool allMemoryDeallocated_ = true;
};

// One object per process and pool, shared by any threads of the process
// through its reference count.  Every structural operation runs under the
// spin lock of the control segment, which serialises all processes; the map
// of segments open in this process is touched only under that lock.
//
// Small freed blocks are kept by the freeing thread (a cache per thread and
// pool object) and handed out again by that thread without the lock.  A kept
// block stays allocated in its segment, so its bytes still count as used for
// every process, and its first word holds kCachedMark, so that no name of it
// can be opened, counted or freed again until it is handed out anew.  A thread
// gives its blocks back to their segments when its cache is full, when it
// ends, when it asks for the pool's figures (GetStats, Clean, Check), and when
// the pool object goes.
class SharedMemoryPool {
public:
    // Layout of a data segment (byte offsets into its buffer).
    static constexpr std::uint32_t kFirstLevelBitmap = 0;
    static constexpr std::uint32_t kSecondLevelBitmaps = 4;
    static constexpr std::uint32_t kHeads = 100;
    static constexpr std::uint32_t kUsed = 3176;
    static constexpr std::uint32_t kPeak = 3184;
    static constexpr std::uint32_t kFirstBlock = 3192;  // first block header
    static constexpr std::uint32_t kFirstUserArea = 3200;
    static constexpr std::uint32_t kMinSegment = 3208;
    static constexpr std::uint32_t kRows = 24;
    static constexpr std::uint32_t kColumns = 32;
    static constexpr std::uint32_t kRemovedSeed = 0xFFFFFFFFu;
    static constexpr std::uint32_t kDedicatedOffset = 0xFFFFFFFFu;
    static constexpr std::size_t kMaxSegmentBytes = 1073741824;
    // First word of a block kept in a thread's cache (never a handle count).
    static constexpr std::uint32_t kCachedMark = 0x80000000u;
    // Control segment: lock word, segment size, the seed list, and at its end
    // the table of dedicated segments (one entry per 64 bytes of the buffer:
    // u32 seed, u32 reserved, u64 bytes; seed 0 marks a free entry).
    static constexpr std::size_t kControlHeader = 8;
    static constexpr std::size_t kDedicatedEntry = 16;

    static SharedMemoryPool* Create(const ContextImpl& context, std::size_t segmentBytes, std::size_t controlBytes);
    static SharedMemoryPool* Open(const ContextImpl& context, unsigned seed);

    void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // The user area of a new block of at least bytes bytes, with its segment
    // seed and offset; null when no segment can serve it or be added.  Its
    // first word (the handle count) holds count and its second word 0 before
    // any other thread can name it: a handle passes 1, so that a stale name
    // opened at once counts on top of it.
    void* Allocate(unsigned& seed, unsigned& offset, std::size_t bytes, std::uint32_t count = 0);
    // The user area of an allocated block named by (seed, offset), or null
    // when the seed is not a segment of this pool, the offset names no
    // allocated block (a cached block is none), or (with addRef) no handle
    // counts it.
    void* Open(unsigned seed, unsigned offset, bool addRef);
    // User-area bytes of the allocated block at (seed, offset); 0 when none.
    std::size_t BlockSize(unsigned seed, unsigned offset);
    // Frees the allocated block at (seed, offset) whose handle count is 0;
    // a name of no such block (a free or cached block, one still counted, a
    // seed this process has not opened) is refused.
    void Deallocate(unsigned seed, unsigned offset);
    // Closes the segments of this process that hold nothing.
    void Clean();
    // Removes the names of the control segment and of every segment it
    // lists; mappings stay valid, but no process can attach any more.  The
    // owner calls it when it ends: a peer that died attached never detaches,
    // and the attach counts alone would keep the names for ever.
    void UnlinkNames();
    void GetStats(SharedMemoryPoolStats& stats);
    bool Check(bool takeLock);
    // As Allocate, but never adds a segment; the caller holds the lock.
    void* AllocateInExistingSegment(unsigned& seed, unsigned& offset, std::size_t bytes);

    unsigned GetSeed() const { return seed_; }
    std::size_t GetMaxBlockSize() const { return maxBlockSize_; }
    const ContextImpl& GetContext() const { return context_; }
    // Name prefix of every segment of a context.
    static std::uint32_t namePrefix(const ContextImpl& context);

    // The allocator of one segment buffer of size bytes.
    static void InitAllocator(void* buffer, std::size_t size);
    // Allocate's first word (the handle count) is count before the block
    // reads as allocated: a free checked without the lock never sees an
    // allocated block whose count is not yet set.
    static void* Allocate(void* buffer, std::size_t bytes, std::uint32_t count = 0);
    static void Deallocate(void* buffer, unsigned offset, bool initialising);
    static bool Check(void* buffer, std::size_t size);
    static bool AllMemoryDeallocated(void* buffer);
    static std::uint64_t GetUsedBytes(void* buffer);

    FileMapping* AddNewSegment(unsigned& seed, std::size_t bytes);

    // Dedicated segments (blocks too large for a data segment).  A reference
    // from a message names one only when this pool made it and lists it with
    // the size it was made with; the last handle to go takes it off the list.
    // A new dedicated segment of bytes bytes, listed; null when none can be
    // made or the table is full.
    std::unique_ptr<FileMapping> CreateDedicated(unsigned& seed, std::size_t bytes);
    // The listed dedicated segment of that seed, when it holds at least
    // minBytes; null otherwise.
    std::unique_ptr<FileMapping> OpenDedicated(unsigned seed, std::size_t minBytes);
    // Closes a handle's mapping; the last one takes the seed off the list.
    void CloseDedicated(std::unique_ptr<FileMapping> mapping, unsigned seed);
    FileMapping* FindSegment(unsigned seed);

    // The lock word holds the owner's pid; a waiter takes over a lock whose
    // owner process no longer exists.
    void Lock();
    void Unlock();

    // A thread's kept blocks of this pool, and its view of one segment
    // (defined with the pool's code).
    struct ThreadCache;
    struct CacheView;

private:
    friend struct ThreadCaches;

    SharedMemoryPool(const ContextImpl& context);
    ~SharedMemoryPool();
    void SetSegmentSize(std::size_t size);
    std::atomic<std::uint32_t>* LockWord() const;
    std::uint32_t* SeedList() const;
    std::size_t SeedSlots() const;
    std::size_t DedicatedEntries() const;
    char* DedicatedTable() const;
    // Under the lock: the entry of seed (0: a free one), or null.
    char* FindDedicated(unsigned seed) const;
    bool IsListed(unsigned seed) const;
    void* AllocateUnlocked(unsigned& seed, unsigned& offset, std::size_t bytes, bool addSegment,
                           std::uint32_t count = 0);
    // The paths of Allocate and Deallocate that take the lock.
    [[gnu::noinline]] void* AllocateLocked(unsigned& seed, unsigned& offset, std::size_t bytes, std::uint32_t count);
    [[gnu::noinline]] void DeallocateLocked(ThreadCache* cache, unsigned seed, unsigned offset);
    // Frees an allocated block of a segment the cache sees into the cache
    // (or, past its bounds, into the segment).
    void Keep(ThreadCache& cache, const CacheView& view, unsigned offset);
    // A full bin of the cache gives its older half back.
    [[gnu::noinline]] void ReleaseOlderHalf(ThreadCache& cache, std::uint32_t bin);
    // User-area bytes of the allocated block at offset of an open segment; 0
    // when the offset does not name one.
    static std::size_t AllocatedBlockSize(const FileMapping& segment, unsigned offset);
    static std::size_t AllocatedBlockSize(const char* base, std::size_t size, unsigned offset);
    // Under the lock: frees a block whose first word holds kCachedMark into
    // its segment, and closes and delists the segment when it empties.
    void ReleaseCachedLocked(unsigned seed, unsigned offset);
    // Drops this process's map entry of an emptied segment (under the lock).
    void CloseSegmentLocked(std::map<unsigned, std::shared_ptr<FileMapping>>::iterator it);
    // The calling thread's cache of this pool, made on first use; null once
    // the thread's caches have gone (its very end).
    ThreadCache* ThisThreadCache();
    ThreadCache* ThisThreadCacheSlow(bool make);
    // Gives every block of the cache back (takes the lock).
    void FlushCache(ThreadCache& cache);
    void FlushThisThreadCache();
    // Under the lock: the cache's view of the segments open in this process.
    void RefreshSegmentsLocked(ThreadCache& cache);

    std::atomic<std::int32_t> refs_{1};
    const std::uint64_t id_;  // unique in this process, names the pool to thread caches
    // Bumped whenever a segment is closed in this process, so that thread
    // caches drop their view of it.
    std::atomic<std::uint64_t> segmentsClosed_{0};
    std::vector<ThreadCache*> caches_;  // under the cache registry mutex
    unsigned seed_ = 0;
    const ContextImpl& context_;
    FileMapping control_;
    char* controlBuffer_ = nullptr;
    std::size_t segmentSize_ = 0;
    std::size_t maxBlockSize_ = 0;
    // Under the pool lock.  Shared with the thread caches' views, so that a
    // mapping stays while a view of it does.
    std::map<unsigned, std::shared_ptr<FileMapping>> segments_;
};

// Scoped hold of a pool's lock.
class SharedMemoryPoolLock {
public:
    explicit SharedMemoryPoolLock(SharedMemoryPool& pool) : pool_(pool) { pool_.Lock(); }
    ~SharedMemoryPoolLock() { pool_.Unlock(); }
    SharedMemoryPoolLock(const SharedMemoryPoolLock&) = delete;
    SharedMemoryPoolLock& operator=(const SharedMemoryPoolLock&) = delete;

private:
    SharedMemoryPool& pool_;
};

}  // namespace QZ

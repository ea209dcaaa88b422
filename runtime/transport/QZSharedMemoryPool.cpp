#include "runtime/transport/QZSharedMemoryPool.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "foundation/platform/QZPlatform.h"
#include "foundation/platform/QZSharedMemory.h"
#include "runtime/context/QZContextImpl.h"

namespace QZ {
namespace {

using Pool = SharedMemoryPool;

constexpr std::uint32_t kFreeBit = 1;
constexpr std::uint32_t kPrevFreeBit = 2;
constexpr std::uint32_t kSizeMask = ~std::uint32_t(7);
// "No previous free block" in a free block's first word.  Not 0: that word
// is an allocated block's handle count, and a free that races a block's
// give-back takes it from 0 to the cached mark, so a free block's first word
// must never read 0.  Not an offset either (offsets are 8-aligned).
constexpr std::uint32_t kNoLink = 1;
// Spins before the lock's owner is checked for liveness.
constexpr int kSpinsBeforeOwnerCheck = 256;

// Accessors of one segment buffer.  Words shared with handles in other
// processes (the link word that doubles as a block's reference count) are
// written atomically.
struct Segment {
    char* base;

    std::uint32_t& U32(std::uint32_t offset) const { return *reinterpret_cast<std::uint32_t*>(base + offset); }
    std::uint64_t& U64(std::uint32_t offset) const { return *reinterpret_cast<std::uint64_t*>(base + offset); }
    std::uint32_t& FirstLevel() const { return U32(Pool::kFirstLevelBitmap); }
    std::uint32_t& SecondLevel(std::uint32_t f) const { return U32(Pool::kSecondLevelBitmaps + 4 * f); }
    std::uint32_t& Head(std::uint32_t f, std::uint32_t s) const {
        return U32(Pool::kHeads + 4 * (Pool::kColumns * f + s));
    }
    std::uint64_t& Used() const { return U64(Pool::kUsed); }
    std::uint64_t& Peak() const { return U64(Pool::kPeak); }

    // Block header fields, h the header offset.
    std::uint32_t& PrevPhys(std::uint32_t h) const { return U32(h); }
    // The size and flags word, and the first user word (the previous free
    // block while free, the handle count while allocated): threads freeing
    // by name read them without the lock, so every access is atomic.  Only
    // the lock holder writes them (or a count, through its own swap).
    std::uint32_t SizeFlags(std::uint32_t h) const { return __atomic_load_n(&U32(h + 4), __ATOMIC_RELAXED); }
    void SetSizeFlags(std::uint32_t h, std::uint32_t value) const {
        __atomic_store_n(&U32(h + 4), value, __ATOMIC_RELEASE);
    }
    std::uint32_t Size(std::uint32_t h) const { return SizeFlags(h) & kSizeMask; }
    bool IsFree(std::uint32_t h) const { return SizeFlags(h) & kFreeBit; }
    std::uint32_t PrevFree(std::uint32_t h) const { return __atomic_load_n(&U32(h + 8), __ATOMIC_RELAXED); }
    std::uint32_t& NextFree(std::uint32_t h) const { return U32(h + 12); }
    // The first user word, which a thread freeing the block without the
    // lock compares and swaps: stored atomically.
    void SetPrevFreeAtomically(std::uint32_t h, std::uint32_t value) const {
        __atomic_store_n(&U32(h + 8), value, __ATOMIC_RELEASE);
    }
    // The flags of a block that may be allocated: a thread checking a free of
    // it reads them without the lock.
    void SetFlagAtomically(std::uint32_t h, std::uint32_t bit) const {
        __atomic_fetch_or(&U32(h + 4), bit, __ATOMIC_RELAXED);
    }
    void ClearFlagAtomically(std::uint32_t h, std::uint32_t bit) const {
        __atomic_fetch_and(&U32(h + 4), ~bit, __ATOMIC_RELAXED);
    }
    std::uint32_t Next(std::uint32_t h) const { return h + 8 + Size(h); }
};

void mapping(std::uint32_t n, std::uint32_t& f, std::uint32_t& s) {
    if (n < 128) {
        f = 0;
        s = n / 4;
        return;
    }
    const std::uint32_t fl = std::bit_width(n) - 1;
    f = fl - 6;
    s = (n >> (fl - 5)) - 32;
}

void removeFree(const Segment& seg, std::uint32_t h) {
    const std::uint32_t prev = seg.PrevFree(h);
    const std::uint32_t next = seg.NextFree(h);
    std::uint32_t f, s;
    mapping(seg.Size(h), f, s);
    if (next) seg.SetPrevFreeAtomically(next, prev);
    if (prev != kNoLink) {
        seg.NextFree(prev) = next;
    } else {
        seg.Head(f, s) = next;
        if (!next) {
            seg.SecondLevel(f) &= ~(1u << s);
            if (!seg.SecondLevel(f)) seg.FirstLevel() &= ~(1u << f);
        }
    }
}

void insertFree(const Segment& seg, std::uint32_t h) {
    std::uint32_t f, s;
    mapping(seg.Size(h), f, s);
    const std::uint32_t head = seg.Head(f, s);
    seg.SetPrevFreeAtomically(h, kNoLink);
    seg.NextFree(h) = head;
    if (head) seg.SetPrevFreeAtomically(head, h);
    seg.Head(f, s) = h;
    seg.SecondLevel(f) |= 1u << s;
    seg.FirstLevel() |= 1u << f;
}

// A request's size rounded up to the lower bound of the next size class:
// every free block of that class serves it.
std::uint32_t roundUpRequest(std::size_t r) {
    std::uint32_t n = r < 8 ? 8 : static_cast<std::uint32_t>((r + 7) & ~std::size_t(7));
    if (n >= 128) {
        const std::uint32_t g = 1u << (std::bit_width(n) - 1 - 5);
        n = (n + g - 1) & ~(g - 1);
    }
    return n;
}

std::size_t roundDownToClass(std::size_t x) {
    if (x < 128) return x & ~std::size_t(7);
    const unsigned fl = std::bit_width(x) - 1;
    const std::size_t g = std::size_t(1) << (fl - 5);
    return x & ~(g - 1);
}

}  // namespace

// ---------------------------------------------------------------- segments

void SharedMemoryPool::InitAllocator(void* buffer, std::size_t size) {
    if (!buffer || size < kMinSegment || (reinterpret_cast<std::uintptr_t>(buffer) & 3)) return;
    if (size > kMaxSegmentBytes) size = kMaxSegmentBytes;
    const Segment seg{static_cast<char*>(buffer)};
    const std::uint32_t u = static_cast<std::uint32_t>((size & ~std::size_t(7)) - 3216);
    seg.SetSizeFlags(kFirstBlock, u);
    std::memset(seg.base + kFirstUserArea, 0, 8);
    seg.PrevPhys(kFirstUserArea + u) = kFirstBlock;
    seg.SetSizeFlags(kFirstUserArea + u, kPrevFreeBit);
    Deallocate(buffer, kFirstUserArea, true);
    seg.Used() = 0;
    seg.Peak() = 0;
}

void* SharedMemoryPool::Allocate(void* buffer, std::size_t r, std::uint32_t count) {
    if (!buffer || r > kMaxSegmentBytes) return nullptr;
    const Segment seg{static_cast<char*>(buffer)};
    std::uint32_t n = roundUpRequest(r);
    std::uint32_t f, s;
    mapping(n, f, s);
    if (f >= kRows) return nullptr;
    std::uint32_t columns = seg.SecondLevel(f) & (~0u << s);
    if (!columns) {
        const std::uint32_t rows = f + 1 < 32 ? seg.FirstLevel() & (~0u << (f + 1)) : 0;
        if (!rows) return nullptr;
        f = std::countr_zero(rows);
        columns = seg.SecondLevel(f);
    }
    s = std::countr_zero(columns);
    const std::uint32_t h = seg.Head(f, s);
    removeFree(seg, h);
    // The link becomes the handle count while the header still says free.
    seg.SetPrevFreeAtomically(h, count);
    seg.NextFree(h) = 0;

    const std::uint32_t size = seg.Size(h);
    // The header says allocated (released after the count) last.
    if (size < n + 16) {
        const std::uint32_t next = seg.Next(h);
        seg.ClearFlagAtomically(next, kPrevFreeBit);  // next may be a block a thread is caching
        seg.SetSizeFlags(h, seg.SizeFlags(h) & ~kFreeBit);
    } else {
        const std::uint32_t rest = h + 8 + n;
        seg.SetSizeFlags(rest, (size - n - 8) | kFreeBit);
        seg.PrevPhys(seg.Next(rest)) = rest;
        insertFree(seg, rest);
        seg.SetSizeFlags(h, n | (seg.SizeFlags(h) & kPrevFreeBit));
    }
    seg.Used() += seg.Size(h) + 8;
    if (seg.Peak() < seg.Used()) seg.Peak() = seg.Used();
    return seg.base + h + 8;
}

void SharedMemoryPool::Deallocate(void* buffer, unsigned u, bool initialising) {
    if (!buffer || u == 0) return;
    const Segment seg{static_cast<char*>(buffer)};
    std::uint32_t h = u - 8;
    seg.SetFlagAtomically(h, kFreeBit);
    // From the cached mark (or a count of 0) straight to a link: never 0.
    seg.SetPrevFreeAtomically(h, kNoLink);
    seg.NextFree(h) = 0;
    if (!initialising) seg.Used() -= seg.Size(h) + 8;
    const std::uint32_t next = seg.Next(h);
    if (seg.IsFree(next)) {
        removeFree(seg, next);
        seg.SetSizeFlags(h, seg.SizeFlags(h) + seg.Size(next) + 8);
    }
    if (seg.SizeFlags(h) & kPrevFreeBit) {
        const std::uint32_t prev = seg.PrevPhys(h);
        removeFree(seg, prev);
        seg.SetSizeFlags(prev, seg.SizeFlags(prev) + seg.Size(h) + 8);
        h = prev;
    }
    insertFree(seg, h);
    const std::uint32_t after = seg.Next(h);
    seg.PrevPhys(after) = h;
    seg.SetFlagAtomically(after, kPrevFreeBit);
}

bool SharedMemoryPool::Check(void* buffer, std::size_t size) {
    if (!buffer) return false;
    const Segment seg{static_cast<char*>(buffer)};
    if (seg.Peak() > size || seg.Used() > seg.Peak()) return false;
    for (std::uint32_t f = 0; f < kRows; ++f) {
        for (std::uint32_t s = 0; s < kColumns; ++s) {
            const std::uint32_t h = seg.Head(f, s);
            if (h == 0) continue;
            if ((h & 7) || h < kPeak || h + 16 > size) return false;
            if (seg.IsFree(h)) {
                if (seg.PrevFree(h) != kNoLink || seg.NextFree(h) >= size || (seg.NextFree(h) & 7)) return false;
            } else if (seg.PrevFree(h) || seg.NextFree(h)) {
                return false;
            }
        }
    }
    return true;
}

bool SharedMemoryPool::AllMemoryDeallocated(void* buffer) {
    return buffer && Segment{static_cast<char*>(buffer)}.Used() == 0;
}

std::uint64_t SharedMemoryPool::GetUsedBytes(void* buffer) {
    return buffer ? Segment{static_cast<char*>(buffer)}.Used() : 0;
}

std::size_t SharedMemoryPool::AllocatedBlockSize(const FileMapping& segment, unsigned offset) {
    return AllocatedBlockSize(static_cast<const char*>(segment.GetBuffer()), segment.GetSize(), offset);
}

namespace {
// User-area bytes of the allocated block at offset of a segment buffer of
// size bytes; 0 when the offset names none.  Reads the header atomically: a
// thread freeing without the lock reads it while the lock's holder may set
// the flags of a neighbour.
inline std::size_t allocatedBlockSizeIn(const char* base, std::size_t size, unsigned offset) {
    // A user area lies after the segment header, 8-aligned, and its block
    // (header, user area, and the sentinel after the last block) inside the
    // segment; the header's size must keep it there.
    if (offset < Pool::kFirstUserArea || (offset & 7) || std::size_t(offset) + 8 > size) return 0;
    const std::uint32_t flags =
        __atomic_load_n(reinterpret_cast<const std::uint32_t*>(base + offset - 4), __ATOMIC_ACQUIRE);
    const std::size_t blockSize = flags & kSizeMask;
    if ((flags & kFreeBit) || blockSize < 8 || std::size_t(offset) + blockSize + 8 > size) return 0;
    return blockSize;
}
}  // namespace

std::size_t SharedMemoryPool::AllocatedBlockSize(const char* base, std::size_t size, unsigned offset) {
    return allocatedBlockSizeIn(base, size, offset);
}

// ------------------------------------------------------------------- pool

namespace {
struct ReleasePool {
    void operator()(SharedMemoryPool* p) const { p->Release(); }
};
using PoolHolder = std::unique_ptr<SharedMemoryPool, ReleasePool>;
}  // namespace

std::uint32_t SharedMemoryPool::namePrefix(const ContextImpl& context) {
    const int port = context.GetHypervisorPort();
    return port > 0 ? static_cast<std::uint32_t>(port) : 0;
}

void SharedMemoryPool::SetSegmentSize(std::size_t size) {
    segmentSize_ = size;
    maxBlockSize_ = size > kMinSegment ? roundDownToClass(size - kMinSegment) : 0;
}

SharedMemoryPool* SharedMemoryPool::Create(const ContextImpl& context, std::size_t segmentBytes,
                                           std::size_t controlBytes) {
    if (controlBytes < kControlHeader + 4 || segmentBytes < kMinSegment + 8) return nullptr;
    PoolHolder pool(new SharedMemoryPool(context));
    unsigned seed = 0;
    void* buffer = pool->control_.Create(namePrefix(context), seed, controlBytes);
    if (!buffer) return nullptr;
    pool->seed_ = seed;
    pool->controlBuffer_ = static_cast<char*>(buffer);
    const std::size_t s = std::min(segmentBytes, kMaxSegmentBytes);
    reinterpret_cast<std::uint32_t*>(pool->controlBuffer_)[1] = static_cast<std::uint32_t>(s);
    pool->SetSegmentSize(s - 4);
    return pool.release();
}

SharedMemoryPool* SharedMemoryPool::Open(const ContextImpl& context, unsigned seed) {
    PoolHolder pool(new SharedMemoryPool(context));
    void* buffer = pool->control_.Open(namePrefix(context), seed);
    if (!buffer || pool->control_.GetSize() < kControlHeader + 4) return nullptr;
    pool->seed_ = seed;
    pool->controlBuffer_ = static_cast<char*>(buffer);
    const std::size_t s = reinterpret_cast<std::uint32_t*>(pool->controlBuffer_)[1];
    if (s < kMinSegment + 8 || s > kMaxSegmentBytes) return nullptr;
    pool->SetSegmentSize(s);
    return pool.release();
}

// ------------------------------------------------------------ thread caches

namespace {

constexpr std::uint32_t kCacheMaxBlock = 1024;  // block sizes kept: below this
constexpr std::uint32_t kCacheBins = 4 * SharedMemoryPool::kColumns;  // the classes below kCacheMaxBlock
constexpr std::uint32_t kCacheDepth = 16;                           // blocks kept per class
constexpr std::uint32_t kCacheMaxBlocks = 64;                       // blocks kept per cache (at most 64 KiB)

// The cache bin of every size below kCacheMaxBlock, by size / 8.  A request
// is rounded up to the lower bound of a class; a block goes to the class its
// size falls in, whose every request it serves.
constexpr std::uint8_t kNoCacheBin = 0xFF;
static_assert(kCacheBins < kNoCacheBin);
struct CacheBinTable {
    std::uint8_t bins[kCacheMaxBlock / 8];
    constexpr explicit CacheBinTable(bool request) : bins() {
        for (std::uint32_t i = 0; i < kCacheMaxBlock / 8; ++i) {
            const std::uint32_t size = i * 8;
            std::uint32_t n = size < 8 ? 8 : size;
            if (request && n >= 128) {
                std::uint32_t fl = 0;
                while ((n >> (fl + 1)) != 0) ++fl;
                const std::uint32_t g = 1u << (fl - 5);
                n = (n + g - 1) & ~(g - 1);
            }
            // n lies in the class of its bin (a request: at its lower bound).
            std::uint32_t f = 0, s = 0;
            if (n < 128) {
                s = n / 4;
            } else {
                std::uint32_t fl = 0;
                while ((n >> (fl + 1)) != 0) ++fl;
                f = fl - 6;
                s = (n >> (fl - 5)) - 32;
            }
            const std::uint32_t bin = f * SharedMemoryPool::kColumns + s;
            // A request rounded up past the cached classes is not cached.
            bins[i] = static_cast<std::uint8_t>(bin < kCacheBins ? bin : kNoCacheBin);
        }
    }
    constexpr bool AllCached() const {
        for (std::uint8_t b : bins)
            if (b == kNoCacheBin) return false;
        return true;
    }
};
constexpr CacheBinTable kCacheBinOfRequest(true);
constexpr CacheBinTable kCacheBinOfBlock(false);
static_assert(kCacheBinOfBlock.AllCached(), "every block below kCacheMaxBlock has a bin");

std::uint32_t* countWordOf(char* user) { return reinterpret_cast<std::uint32_t*>(user); }

std::atomic<std::uint64_t> gNextPoolId{1};

// Guards every pool's list of caches and every cache's pool pointer.  Never
// destroyed: threads may end after static destruction has begun.
std::mutex& cacheRegistry() {
    static auto* m = new std::mutex;
    return *m;
}

}  // namespace

// A segment open in this process, as a cache saw it at its last refresh.
struct SharedMemoryPool::CacheView {
    unsigned seed;
    char* base;
    std::size_t size;
    std::shared_ptr<FileMapping> keep;
};

// Owned by its thread; the pool's destructor empties it and detaches it
// (under the registry mutex) when no call of the pool can be running.
struct SharedMemoryPool::ThreadCache {
    struct Entry {
        char* user;
        std::uint32_t seed;
        std::uint32_t offset;
    };
    using View = CacheView;

    SharedMemoryPool* pool = nullptr;  // null once the pool has gone
    std::uint64_t poolId = 0;
    int pid = 0;  // a forked child must not hand out its parent's blocks
    std::uint64_t segmentsClosedSeen = ~std::uint64_t(0);
    std::vector<View> views;
    std::uint32_t blocks = 0;
    std::uint8_t depth[kCacheBins] = {};
    Entry bins[kCacheBins][kCacheDepth];

    const View* Find(unsigned seed) const {
        for (const View& v : views)
            if (v.seed == seed) return &v;
        return nullptr;
    }
    void Forget() {
        std::memset(depth, 0, sizeof depth);
        blocks = 0;
    }
};

// A thread's caches, one per pool object it used; at the thread's end each
// gives its blocks back.
struct ThreadCaches {
    std::vector<std::unique_ptr<SharedMemoryPool::ThreadCache>> all;
    ~ThreadCaches();
};

namespace {
// Trivially destructible, so readable up to the thread's very end.
thread_local SharedMemoryPool::ThreadCache* t_lastCache = nullptr;
thread_local std::uint64_t t_lastPoolId = 0;
thread_local bool t_cachesGone = false;
thread_local ThreadCaches t_caches;
}  // namespace

ThreadCaches::~ThreadCaches() {
    t_cachesGone = true;
    t_lastCache = nullptr;
    t_lastPoolId = 0;
    std::lock_guard<std::mutex> guard(cacheRegistry());
    const int pid = getCachedPid();
    for (auto& cache : all) {
        SharedMemoryPool* pool = cache->pool;
        if (!pool) continue;
        if (cache->pid == pid) pool->FlushCache(*cache);
        auto& list = pool->caches_;
        list.erase(std::remove(list.begin(), list.end(), cache.get()), list.end());
    }
}

SharedMemoryPool::SharedMemoryPool(const ContextImpl& context)
    : id_(gNextPoolId.fetch_add(1, std::memory_order_relaxed)), context_(context) {}

SharedMemoryPool::~SharedMemoryPool() {
    {
        // No call of this pool runs any more: every thread's cache of it can
        // be emptied here.
        std::lock_guard<std::mutex> guard(cacheRegistry());
        const int pid = getCachedPid();
        for (ThreadCache* cache : caches_) {
            if (cache->pid == pid) FlushCache(*cache);
            cache->views.clear();
            cache->pool = nullptr;
        }
        caches_.clear();
    }
    segments_.clear();
}

inline SharedMemoryPool::ThreadCache* SharedMemoryPool::ThisThreadCache() {
    if (t_lastPoolId == id_) [[likely]]
        return t_lastCache;
    return ThisThreadCacheSlow(true);
}

namespace {
// In a forked child, the forking thread's caches are copies of its parent's:
// the parent keeps those blocks.
void forgetCachesInForkedChild() {
    if (t_cachesGone) return;
    const int pid = getCachedPid();
    for (auto& cache : t_caches.all) {
        cache->Forget();
        cache->pid = pid;
    }
}
}  // namespace

SharedMemoryPool::ThreadCache* SharedMemoryPool::ThisThreadCacheSlow(bool make) {
    if (t_cachesGone) return nullptr;
    for (auto& cache : t_caches.all) {
        if (cache->poolId == id_) {
            t_lastCache = cache.get();
            t_lastPoolId = id_;
            return t_lastCache;
        }
    }
    if (!make) return nullptr;
    static const bool forkHandled = [] {
        // The pid cache's own handler runs first (registered before this one
        // by the getCachedPid below or earlier), so the child sees its pid.
        getCachedPid();
        ::pthread_atfork(nullptr, nullptr, forgetCachesInForkedChild);
        return true;
    }();
    (void)forkHandled;
    std::lock_guard<std::mutex> guard(cacheRegistry());
    auto& all = t_caches.all;
    all.erase(std::remove_if(all.begin(), all.end(), [](const auto& c) { return c->pool == nullptr; }), all.end());
    auto cache = std::make_unique<ThreadCache>();
    cache->pool = this;
    cache->poolId = id_;
    cache->pid = getCachedPid();
    caches_.push_back(cache.get());
    t_lastCache = cache.get();
    t_lastPoolId = id_;
    all.push_back(std::move(cache));
    return t_lastCache;
}

void SharedMemoryPool::RefreshSegmentsLocked(ThreadCache& cache) {
    cache.segmentsClosedSeen = segmentsClosed_.load(std::memory_order_relaxed);
    cache.views.clear();
    for (auto& [seed, mapping] : segments_)
        cache.views.push_back({seed, static_cast<char*>(mapping->GetBuffer()), mapping->GetSize(), mapping});
}

void SharedMemoryPool::FlushCache(ThreadCache& cache) {
    SharedMemoryPoolLock lock(*this);
    for (std::uint32_t bin = 0; bin < kCacheBins; ++bin)
        for (std::uint32_t i = 0; i < cache.depth[bin]; ++i)
            ReleaseCachedLocked(cache.bins[bin][i].seed, cache.bins[bin][i].offset);
    cache.Forget();
    RefreshSegmentsLocked(cache);
}

void SharedMemoryPool::FlushThisThreadCache() {
    if (ThreadCache* cache = ThisThreadCacheSlow(false)) FlushCache(*cache);
}

void SharedMemoryPool::CloseSegmentLocked(std::map<unsigned, std::shared_ptr<FileMapping>>::iterator it) {
    segments_.erase(it);
    segmentsClosed_.fetch_add(1, std::memory_order_relaxed);
}

void SharedMemoryPool::ReleaseCachedLocked(unsigned seed, unsigned offset) {
    auto it = segments_.find(seed);
    if (it == segments_.end()) return;  // a kept block keeps its segment open: not reached
    void* buffer = it->second->GetBuffer();
    Deallocate(buffer, offset, false);
    if (GetUsedBytes(buffer) != 0) return;
    CloseSegmentLocked(it);
    std::uint32_t* list = SeedList();
    for (std::size_t i = 0, n = SeedSlots(); i < n && list[i] != 0; ++i) {
        if (list[i] == seed) {
            list[i] = kRemovedSeed;
            break;
        }
    }
}

void SharedMemoryPool::UnlinkNames() {
    SharedMemoryPoolLock lock(*this);
    const std::uint32_t prefix = namePrefix(context_);
    // A mapping open here is unlinked through it, which also zeroes its
    // attach count, so that no later detach removes a name reused since.
    auto unlinkSeed = [&](unsigned seed) {
        auto it = segments_.find(seed);
        if (it != segments_.end())
            it->second->Unlink();
        else
            sharedMemoryUnlink(FileMapping::MakeName(prefix, seed));
    };
    std::uint32_t* list = SeedList();
    for (std::size_t i = 0, n = SeedSlots(); i < n && list[i] != 0; ++i)
        if (list[i] != kRemovedSeed) unlinkSeed(list[i]);
    char* table = DedicatedTable();
    for (std::size_t i = 0, n = DedicatedEntries(); i < n; ++i) {
        const std::uint32_t seed = *reinterpret_cast<std::uint32_t*>(table + i * kDedicatedEntry);
        if (seed != 0) sharedMemoryUnlink(FileMapping::MakeName(prefix, seed));
    }
    control_.Unlink();
}

std::atomic<std::uint32_t>* SharedMemoryPool::LockWord() const {
    return reinterpret_cast<std::atomic<std::uint32_t>*>(controlBuffer_);
}
std::uint32_t* SharedMemoryPool::SeedList() const {
    return reinterpret_cast<std::uint32_t*>(controlBuffer_ + kControlHeader);
}
// The dedicated table takes the end of the control buffer, 8-aligned; the
// seed list the rest.
std::size_t SharedMemoryPool::DedicatedEntries() const { return (control_.GetSize() - kControlHeader) / 64; }
char* SharedMemoryPool::DedicatedTable() const {
    const std::size_t size = control_.GetSize();
    return controlBuffer_ + ((size - DedicatedEntries() * kDedicatedEntry) & ~std::size_t(7));
}
std::size_t SharedMemoryPool::SeedSlots() const {
    return static_cast<std::size_t>(DedicatedTable() - controlBuffer_ - kControlHeader) / 4;
}

char* SharedMemoryPool::FindDedicated(unsigned seed) const {
    char* table = DedicatedTable();
    for (std::size_t i = 0, n = DedicatedEntries(); i < n; ++i) {
        char* entry = table + i * kDedicatedEntry;
        if (*reinterpret_cast<std::uint32_t*>(entry) == seed) return entry;
    }
    return nullptr;
}

std::unique_ptr<FileMapping> SharedMemoryPool::CreateDedicated(unsigned& seed, std::size_t bytes) {
    SharedMemoryPoolLock lock(*this);
    char* entry = FindDedicated(0);
    if (!entry) return nullptr;
    auto mapping = std::make_unique<FileMapping>();
    unsigned s = 0;
    if (!mapping->Create(namePrefix(context_), s, bytes)) return nullptr;
    *reinterpret_cast<std::uint32_t*>(entry) = s;
    *reinterpret_cast<std::uint64_t*>(entry + 8) = mapping->GetSize();
    seed = s;
    return mapping;
}

std::unique_ptr<FileMapping> SharedMemoryPool::OpenDedicated(unsigned seed, std::size_t minBytes) {
    if (seed == 0) return nullptr;
    SharedMemoryPoolLock lock(*this);
    const char* entry = FindDedicated(seed);
    if (!entry) return nullptr;
    const std::uint64_t listed = *reinterpret_cast<const std::uint64_t*>(entry + 8);
    auto mapping = std::make_unique<FileMapping>();
    if (!mapping->Open(namePrefix(context_), seed) || mapping->GetSize() != listed || listed < minBytes)
        return nullptr;
    return mapping;
}

void SharedMemoryPool::CloseDedicated(std::unique_ptr<FileMapping> mapping, unsigned seed) {
    if (!mapping) return;
    SharedMemoryPoolLock lock(*this);
    // Every handle attaches and detaches under this lock: the last one
    // removes the name and, with it, the entry.
    if (mapping->GetAttachCount() <= 1) {
        if (char* entry = FindDedicated(seed)) std::memset(entry, 0, kDedicatedEntry);
    }
    mapping.reset();
}

void SharedMemoryPool::Lock() {
    const std::uint32_t self = static_cast<std::uint32_t>(getCachedPid());
    std::atomic<std::uint32_t>* word = LockWord();
    for (int spins = 0;; ++spins) {
        std::uint32_t expected = 0;
        if (word->compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        // A process that died holding the lock would hold it forever: once
        // the owner named in the word is gone, its lock is taken over.
        if (spins >= kSpinsBeforeOwnerCheck && expected != 0) {
            spins = 0;
            if (!isProcessRunning(static_cast<int>(expected)) &&
                word->compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed))
                return;
        }
        std::this_thread::yield();
    }
}

void SharedMemoryPool::Unlock() { LockWord()->store(0, std::memory_order_release); }

bool SharedMemoryPool::IsListed(unsigned seed) const {
    if (seed == 0 || seed == kRemovedSeed) return false;
    const std::uint32_t* list = SeedList();
    for (std::size_t i = 0, n = SeedSlots(); i < n && list[i] != 0; ++i)
        if (list[i] == seed) return true;
    return false;
}

FileMapping* SharedMemoryPool::FindSegment(unsigned seed) {
    auto it = segments_.find(seed);
    if (it != segments_.end()) return it->second.get();
    auto mapping = std::make_unique<FileMapping>();
    void* buffer = mapping->Open(namePrefix(context_), seed);
    if (!buffer || mapping->GetSize() < kMinSegment + 8) return nullptr;
    return segments_.emplace(seed, std::move(mapping)).first->second.get();
}

FileMapping* SharedMemoryPool::AddNewSegment(unsigned& seed, std::size_t bytes) {
    std::uint32_t* list = SeedList();
    std::size_t slot = 0;
    const std::size_t n = SeedSlots();
    while (slot < n && list[slot] != 0 && list[slot] != kRemovedSeed) ++slot;
    if (slot == n) return nullptr;
    auto mapping = std::make_unique<FileMapping>();
    unsigned s = 0;
    void* buffer = mapping->Create(namePrefix(context_), s, bytes);
    if (!buffer) return nullptr;
    InitAllocator(buffer, bytes);
    list[slot] = s;
    seed = s;
    return segments_.emplace(s, std::move(mapping)).first->second.get();
}

void* SharedMemoryPool::AllocateUnlocked(unsigned& seed, unsigned& offset, std::size_t bytes, bool addSegment,
                                         std::uint32_t count) {
    const std::uint32_t* list = SeedList();
    for (std::size_t i = 0, n = SeedSlots(); i < n && list[i] != 0; ++i) {
        if (list[i] == kRemovedSeed) continue;
        FileMapping* segment = FindSegment(list[i]);
        if (!segment) continue;
        if (void* p = Allocate(segment->GetBuffer(), bytes, count)) {
            seed = list[i];
            offset = static_cast<unsigned>(static_cast<char*>(p) - static_cast<char*>(segment->GetBuffer()));
            return p;
        }
    }
    if (!addSegment) return nullptr;
    unsigned s = 0;
    FileMapping* segment = AddNewSegment(s, segmentSize_);
    if (!segment) return nullptr;
    void* p = Allocate(segment->GetBuffer(), bytes, count);
    if (!p) return nullptr;
    seed = s;
    offset = static_cast<unsigned>(static_cast<char*>(p) - static_cast<char*>(segment->GetBuffer()));
    return p;
}

void* SharedMemoryPool::Allocate(unsigned& seed, unsigned& offset, std::size_t bytes, std::uint32_t count) {
    // The table is indexed by the request rounded up to a multiple of 8; a
    // request whose class lies past the cached ones has no bin.
    if (bytes <= kCacheMaxBlock - 8) {
        ThreadCache* cache = ThisThreadCache();
        const std::uint32_t bin = kCacheBinOfRequest.bins[(bytes + 7) >> 3];
        if (cache && bin != kNoCacheBin) [[likely]] {
            if (std::uint8_t& depth = cache->depth[bin]) [[likely]] {
                const ThreadCache::Entry e = cache->bins[bin][--depth];
                --cache->blocks;
                // The block is this thread's alone while marked: no name of it
                // opens, so the handle count is set before it can.
                __atomic_store_n(countWordOf(e.user) + 1, 0u, __ATOMIC_RELAXED);
                __atomic_store_n(countWordOf(e.user), count, __ATOMIC_RELEASE);
                seed = e.seed;
                offset = e.offset;
                return e.user;
            }
        }
    }
    return AllocateLocked(seed, offset, bytes, count);
}

void* SharedMemoryPool::AllocateLocked(unsigned& seed, unsigned& offset, std::size_t bytes, std::uint32_t count) {
    SharedMemoryPoolLock lock(*this);
    return AllocateUnlocked(seed, offset, bytes, true, count);
}

void* SharedMemoryPool::AllocateInExistingSegment(unsigned& seed, unsigned& offset, std::size_t bytes) {
    return AllocateUnlocked(seed, offset, bytes, false);
}

void* SharedMemoryPool::Open(unsigned seed, unsigned offset, bool addRef) {
    SharedMemoryPoolLock lock(*this);
    // Seeds and offsets come from messages: only a listed segment is opened
    // and only an allocated block inside it is handed out.
    if (!IsListed(seed)) return nullptr;
    FileMapping* segment = FindSegment(seed);
    if (!segment || AllocatedBlockSize(*segment, offset) == 0) return nullptr;
    char* user = static_cast<char*>(segment->GetBuffer()) + offset;
    std::uint32_t count = __atomic_load_n(countWordOf(user), __ATOMIC_ACQUIRE);
    if (count >= kCachedMark) return nullptr;  // kept by a thread: freed
    if (addRef) {
        // Counted only on top of a handle: a block no handle counts (yet, or
        // any more) is never written, so that its owner's count stays whole.
        do {
            if (count == 0 || count >= kCachedMark) return nullptr;
        } while (!__atomic_compare_exchange_n(countWordOf(user), &count, count + 1, true, __ATOMIC_ACQ_REL,
                                              __ATOMIC_ACQUIRE));
    }
    return user;
}

std::size_t SharedMemoryPool::BlockSize(unsigned seed, unsigned offset) {
    SharedMemoryPoolLock lock(*this);
    auto it = segments_.find(seed);
    if (it == segments_.end()) return 0;
    const std::size_t size = AllocatedBlockSize(*it->second, offset);
    if (size == 0) return 0;
    char* user = static_cast<char*>(it->second->GetBuffer()) + offset;
    return __atomic_load_n(countWordOf(user), __ATOMIC_ACQUIRE) >= kCachedMark ? 0 : size;
}

void SharedMemoryPool::Deallocate(unsigned seed, unsigned offset) {
    ThreadCache* cache = ThisThreadCache();
    if (!cache || cache->segmentsClosedSeen != segmentsClosed_.load(std::memory_order_relaxed)) [[unlikely]]
        return DeallocateLocked(cache, seed, offset);
    const ThreadCache::View* view = cache->Find(seed);
    if (!view) [[unlikely]]
        return DeallocateLocked(cache, seed, offset);
    Keep(*cache, *view, offset);
}

inline void SharedMemoryPool::Keep(ThreadCache& cache, const CacheView& view, unsigned offset) {
    const std::size_t size = allocatedBlockSizeIn(view.base, view.size, offset);
    if (size == 0) return;
    // Taking the count word from 0 to the mark is what frees: a block still
    // counted, or freed already, is refused, once.
    std::uint32_t expected = 0;
    if (!__atomic_compare_exchange_n(countWordOf(view.base + offset), &expected, kCachedMark, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        return;
    if (size >= kCacheMaxBlock || cache.blocks >= kCacheMaxBlocks) [[unlikely]] {
        SharedMemoryPoolLock lock(*this);
        ReleaseCachedLocked(view.seed, offset);
        return;
    }
    const std::uint32_t bin = kCacheBinOfBlock.bins[size >> 3];
    std::uint8_t& depth = cache.depth[bin];
    if (depth == kCacheDepth) [[unlikely]]
        ReleaseOlderHalf(cache, bin);
    cache.bins[bin][depth++] = {view.base + offset, view.seed, offset};
    ++cache.blocks;
}

void SharedMemoryPool::ReleaseOlderHalf(ThreadCache& cache, std::uint32_t bin) {
    SharedMemoryPoolLock lock(*this);
    ThreadCache::Entry* entries = cache.bins[bin];
    for (std::uint32_t i = 0; i < kCacheDepth / 2; ++i) ReleaseCachedLocked(entries[i].seed, entries[i].offset);
    std::memmove(entries, entries + kCacheDepth / 2, sizeof(ThreadCache::Entry) * (kCacheDepth / 2));
    cache.depth[bin] = kCacheDepth / 2;
    cache.blocks -= kCacheDepth / 2;
}

void SharedMemoryPool::DeallocateLocked(ThreadCache* cache, unsigned seed, unsigned offset) {
    if (cache) {
        // A segment this thread's cache has not seen (or one closed since):
        // the cache's view is brought up to date, and the block kept when its
        // segment is open in this process.
        {
            SharedMemoryPoolLock lock(*this);
            RefreshSegmentsLocked(*cache);
        }
        if (const ThreadCache::View* view = cache->Find(seed)) return Keep(*cache, *view, offset);
        return;  // no segment of this process
    }
    SharedMemoryPoolLock lock(*this);
    auto it = segments_.find(seed);
    if (it == segments_.end() || AllocatedBlockSize(*it->second, offset) == 0) return;
    std::uint32_t expected = 0;
    if (!__atomic_compare_exchange_n(countWordOf(static_cast<char*>(it->second->GetBuffer()) + offset), &expected,
                                     kCachedMark, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        return;
    ReleaseCachedLocked(seed, offset);
}

void SharedMemoryPool::Clean() {
    FlushThisThreadCache();
    SharedMemoryPoolLock lock(*this);
    for (auto it = segments_.begin(); it != segments_.end();) {
        if (GetUsedBytes(it->second->GetBuffer()) == 0)
            CloseSegmentLocked(it++);
        else
            ++it;
    }
}

void SharedMemoryPool::GetStats(SharedMemoryPoolStats& stats) {
    FlushThisThreadCache();
    SharedMemoryPoolLock lock(*this);
    std::uint64_t total = 0;
    bool allFree = true;
    const std::uint32_t* list = SeedList();
    for (std::size_t i = 0, n = SeedSlots(); i < n && list[i] != 0; ++i) {
        if (list[i] == kRemovedSeed) continue;
        FileMapping* segment = FindSegment(list[i]);
        if (!segment) continue;
        const std::uint64_t used = GetUsedBytes(segment->GetBuffer());
        total += used;
        if (used) allFree = false;
    }
    stats.SetTotalUsedBytes(total);
    stats.SetIsAllMemoryDeallocated(allFree);
    stats.SetSegmentsCount(segments_.size());
}

bool SharedMemoryPool::Check(bool takeLock) {
    if (takeLock) {
        FlushThisThreadCache();
        Lock();
    }
    bool ok = true;
    const std::uint32_t* list = SeedList();
    for (std::size_t i = 0, n = SeedSlots(); ok && i < n && list[i] != 0; ++i) {
        if (list[i] == kRemovedSeed) continue;
        if (FileMapping* segment = FindSegment(list[i]))
            ok = Check(segment->GetBuffer(), segment->GetSize());
    }
    if (takeLock) Unlock();
    return ok;
}

}  // namespace QZ

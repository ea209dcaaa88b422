#include "runtime/transport/QZSharedMemoryPool.h"

#include <bit>
#include <cstring>
#include <thread>

#include "foundation/platform/QZPlatform.h"
#include "runtime/context/QZContextImpl.h"

namespace QZ {
namespace {

using Pool = SharedMemoryPool;

constexpr std::uint32_t kFreeBit = 1;
constexpr std::uint32_t kPrevFreeBit = 2;
constexpr std::uint32_t kSizeMask = ~std::uint32_t(7);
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
    std::uint32_t& SizeFlags(std::uint32_t h) const { return U32(h + 4); }
    std::uint32_t Size(std::uint32_t h) const { return SizeFlags(h) & kSizeMask; }
    bool IsFree(std::uint32_t h) const { return SizeFlags(h) & kFreeBit; }
    std::uint32_t& PrevFree(std::uint32_t h) const { return U32(h + 8); }
    std::uint32_t& NextFree(std::uint32_t h) const { return U32(h + 12); }
    void ZeroPrevFreeAtomically(std::uint32_t h) const {
        __atomic_store_n(&PrevFree(h), 0u, __ATOMIC_RELEASE);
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
    if (next) seg.PrevFree(next) = prev;
    if (prev) {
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
    seg.ZeroPrevFreeAtomically(h);
    seg.NextFree(h) = head;
    if (head) seg.PrevFree(head) = h;
    seg.Head(f, s) = h;
    seg.SecondLevel(f) |= 1u << s;
    seg.FirstLevel() |= 1u << f;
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
    seg.SizeFlags(kFirstBlock) = u;
    std::memset(seg.base + kFirstUserArea, 0, 8);
    seg.PrevPhys(kFirstUserArea + u) = kFirstBlock;
    seg.SizeFlags(kFirstUserArea + u) = kPrevFreeBit;
    Deallocate(buffer, kFirstUserArea, true);
    seg.Used() = 0;
    seg.Peak() = 0;
}

void* SharedMemoryPool::Allocate(void* buffer, std::size_t r) {
    if (!buffer || r > kMaxSegmentBytes) return nullptr;
    const Segment seg{static_cast<char*>(buffer)};
    std::uint32_t n = r < 8 ? 8 : static_cast<std::uint32_t>((r + 7) & ~std::size_t(7));
    if (n >= 128) {
        const std::uint32_t g = 1u << (std::bit_width(n) - 1 - 5);
        n = (n + g - 1) & ~(g - 1);
    }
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
    seg.ZeroPrevFreeAtomically(h);
    seg.NextFree(h) = 0;

    const std::uint32_t size = seg.Size(h);
    if (size < n + 16) {
        const std::uint32_t next = seg.Next(h);
        seg.SizeFlags(next) &= ~kPrevFreeBit;
        seg.SizeFlags(h) &= ~kFreeBit;
    } else {
        const std::uint32_t rest = h + 8 + n;
        seg.SizeFlags(rest) = (size - n - 8) | kFreeBit;
        seg.PrevPhys(seg.Next(rest)) = rest;
        insertFree(seg, rest);
        seg.SizeFlags(h) = n | (seg.SizeFlags(h) & kPrevFreeBit);
    }
    seg.Used() += seg.Size(h) + 8;
    if (seg.Peak() < seg.Used()) seg.Peak() = seg.Used();
    return seg.base + h + 8;
}

void SharedMemoryPool::Deallocate(void* buffer, unsigned u, bool initialising) {
    if (!buffer || u == 0) return;
    const Segment seg{static_cast<char*>(buffer)};
    std::uint32_t h = u - 8;
    seg.SizeFlags(h) |= kFreeBit;
    seg.ZeroPrevFreeAtomically(h);
    seg.NextFree(h) = 0;
    if (!initialising) seg.Used() -= seg.Size(h) + 8;
    const std::uint32_t next = seg.Next(h);
    if (seg.IsFree(next)) {
        removeFree(seg, next);
        seg.SizeFlags(h) += seg.Size(next) + 8;
    }
    if (seg.SizeFlags(h) & kPrevFreeBit) {
        const std::uint32_t prev = seg.PrevPhys(h);
        removeFree(seg, prev);
        seg.SizeFlags(prev) += seg.Size(h) + 8;
        h = prev;
    }
    insertFree(seg, h);
    const std::uint32_t after = seg.Next(h);
    seg.PrevPhys(after) = h;
    seg.SizeFlags(after) |= kPrevFreeBit;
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
                if (seg.PrevFree(h) >= size || seg.NextFree(h) >= size || (seg.PrevFree(h) & 7) ||
                    (seg.NextFree(h) & 7))
                    return false;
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
    const std::size_t size = segment.GetSize();
    // A user area lies after the segment header, 8-aligned, and its block
    // (header, user area, and the sentinel after the last block) inside the
    // segment; the header's size must keep it there.
    if (offset < kFirstUserArea || (offset & 7) || std::size_t(offset) + 8 > size) return 0;
    const Segment seg{static_cast<char*>(segment.GetBuffer())};
    const std::uint32_t h = offset - 8;
    const std::uint32_t flags = seg.SizeFlags(h);
    const std::size_t blockSize = flags & kSizeMask;
    if ((flags & kFreeBit) || blockSize < 8 || std::size_t(offset) + blockSize + 8 > size) return 0;
    return blockSize;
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

SharedMemoryPool::~SharedMemoryPool() { segments_.clear(); }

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

void* SharedMemoryPool::AllocateUnlocked(unsigned& seed, unsigned& offset, std::size_t bytes, bool addSegment) {
    const std::uint32_t* list = SeedList();
    for (std::size_t i = 0, n = SeedSlots(); i < n && list[i] != 0; ++i) {
        if (list[i] == kRemovedSeed) continue;
        FileMapping* segment = FindSegment(list[i]);
        if (!segment) continue;
        if (void* p = Allocate(segment->GetBuffer(), bytes)) {
            seed = list[i];
            offset = static_cast<unsigned>(static_cast<char*>(p) - static_cast<char*>(segment->GetBuffer()));
            return p;
        }
    }
    if (!addSegment) return nullptr;
    unsigned s = 0;
    FileMapping* segment = AddNewSegment(s, segmentSize_);
    if (!segment) return nullptr;
    void* p = Allocate(segment->GetBuffer(), bytes);
    if (!p) return nullptr;
    seed = s;
    offset = static_cast<unsigned>(static_cast<char*>(p) - static_cast<char*>(segment->GetBuffer()));
    return p;
}

void* SharedMemoryPool::Allocate(unsigned& seed, unsigned& offset, std::size_t bytes) {
    SharedMemoryPoolLock lock(*this);
    return AllocateUnlocked(seed, offset, bytes, true);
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
    if (addRef) {
        auto* count = reinterpret_cast<std::uint32_t*>(user);
        if (__atomic_fetch_add(count, 1u, __ATOMIC_ACQ_REL) == 0) {
            __atomic_fetch_sub(count, 1u, __ATOMIC_ACQ_REL);
            return nullptr;
        }
    }
    return user;
}

std::size_t SharedMemoryPool::BlockSize(unsigned seed, unsigned offset) {
    SharedMemoryPoolLock lock(*this);
    auto it = segments_.find(seed);
    return it == segments_.end() ? 0 : AllocatedBlockSize(*it->second, offset);
}

void SharedMemoryPool::Deallocate(unsigned seed, unsigned offset) {
    SharedMemoryPoolLock lock(*this);
    auto it = segments_.find(seed);
    if (it == segments_.end() || AllocatedBlockSize(*it->second, offset) == 0) return;
    void* buffer = it->second->GetBuffer();
    Deallocate(buffer, offset, false);
    if (GetUsedBytes(buffer) != 0) return;
    segments_.erase(it);
    std::uint32_t* list = SeedList();
    for (std::size_t i = 0, n = SeedSlots(); i < n && list[i] != 0; ++i) {
        if (list[i] == seed) {
            list[i] = kRemovedSeed;
            break;
        }
    }
}

void SharedMemoryPool::Clean() {
    SharedMemoryPoolLock lock(*this);
    for (auto it = segments_.begin(); it != segments_.end();) {
        if (GetUsedBytes(it->second->GetBuffer()) == 0)
            it = segments_.erase(it);
        else
            ++it;
    }
}

void SharedMemoryPool::GetStats(SharedMemoryPoolStats& stats) {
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
    if (takeLock) Lock();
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

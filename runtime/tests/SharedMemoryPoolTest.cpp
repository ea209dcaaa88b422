#include "runtime/transport/QZSharedMemoryPool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/platform/QZPlatform.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/transport/QZSharedMemPtr.h"

using namespace QZ;

namespace {

constexpr std::size_t kMiB = 1048576;

struct PoolFixture : ::testing::Test {
    NoHypervisorContextImpl context;
    SharedMemoryPool* pool = nullptr;
    void SetUp() override {
        pool = SharedMemoryPool::Create(context, kMiB, 256 * 1024);
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override {
        if (pool) pool->Release();
    }
};

Binary wire(std::uint64_t size, std::uint32_t seed, std::uint32_t offset) {
    BinaryWriter w;
    w.WriteUint64(size);
    w.WriteUint32(seed);
    w.WriteUint32(offset);
    return w.CreateBinary(true);
}

}  // namespace

TEST_F(PoolFixture, FirstBlocksSplitTheFreshSegmentAndCountTheirHeaders) {
    unsigned seed = 0, offset = 0;
    void* a = pool->Allocate(seed, offset, 8);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(offset, 3200u);
    unsigned s2, o2, s3, o3;
    ASSERT_NE(pool->Allocate(s2, o2, 100), nullptr);
    ASSERT_NE(pool->Allocate(s3, o3, 1000), nullptr);
    EXPECT_EQ(s2, seed);
    EXPECT_EQ(o2, 3200u + 16);
    EXPECT_EQ(o3, 3200u + 16 + 112);
    SharedMemoryPoolStats stats;
    pool->GetStats(stats);
    EXPECT_EQ(stats.GetTotalUsedBytes(), 1144u);
    EXPECT_EQ(stats.GetSegmentsCount(), 1u);
    EXPECT_FALSE(stats.IsAllMemoryDeallocated());
    EXPECT_TRUE(pool->Check(true));
    pool->Deallocate(seed, offset);
    pool->Deallocate(s3, o3);
    pool->Deallocate(s2, o2);
    pool->GetStats(stats);
    EXPECT_EQ(stats.GetSegmentsCount(), 0u);  // emptied, closed and delisted
    EXPECT_TRUE(stats.IsAllMemoryDeallocated());
}

TEST(SharedMemorySegment, FreeingBetweenTwoFreeBlocksMergesAllThree) {
    std::vector<std::uint64_t> storage(64 * 1024 / 8);
    void* seg = storage.data();
    SharedMemoryPool::InitAllocator(seg, 64 * 1024);
    char* base = static_cast<char*>(seg);
    char* a = static_cast<char*>(SharedMemoryPool::Allocate(seg, 200));
    char* b = static_cast<char*>(SharedMemoryPool::Allocate(seg, 200));
    char* c = static_cast<char*>(SharedMemoryPool::Allocate(seg, 200));
    char* guard = static_cast<char*>(SharedMemoryPool::Allocate(seg, 8));
    ASSERT_TRUE(a && b && c && guard);
    auto sizeOf = [](char* user) { return *reinterpret_cast<std::uint32_t*>(user - 4) & ~7u; };
    const std::uint32_t sa = sizeOf(a), sb = sizeOf(b), sc = sizeOf(c);
    EXPECT_EQ(sa, 200u);
    SharedMemoryPool::Deallocate(seg, static_cast<unsigned>(a - base), false);
    SharedMemoryPool::Deallocate(seg, static_cast<unsigned>(c - base), false);
    SharedMemoryPool::Deallocate(seg, static_cast<unsigned>(b - base), false);
    // One free block at a's header spanning the three sizes and two headers.
    EXPECT_EQ(*reinterpret_cast<std::uint32_t*>(a - 4), (sa + sb + sc + 16) | 1u);
    EXPECT_TRUE(SharedMemoryPool::Check(seg, 64 * 1024));
    // The merged block serves a request of its whole size in place.
    EXPECT_EQ(SharedMemoryPool::Allocate(seg, sa + sb + sc + 16 - 64), a);
    SharedMemoryPool::Deallocate(seg, static_cast<unsigned>(a - base), false);
    SharedMemoryPool::Deallocate(seg, static_cast<unsigned>(guard - base), false);
    EXPECT_TRUE(SharedMemoryPool::AllMemoryDeallocated(seg));
}

// A block a thread kept (its first word the cached mark) given back to its
// segment, heading its free list alone, taking in a free block after it, or
// taken into a free block before it.  A bare-name free that checked the
// block just before the give-back then swaps that first word from 0 to the
// mark: the word must never read 0 once the block is free, or the mark
// would land on a free-list link.
TEST(SharedMemorySegment, AGivenBackBlockNeverOffersItsFirstWordToALateFree) {
    for (const char* shape : {"alone", "before a free block", "after a free block"}) {
        SCOPED_TRACE(shape);
        constexpr std::size_t kBytes = 64 * 1024;
        std::vector<std::uint64_t> storage(kBytes / 8);
        void* seg = storage.data();
        SharedMemoryPool::InitAllocator(seg, kBytes);
        char* base = static_cast<char*>(seg);
        char* a = static_cast<char*>(SharedMemoryPool::Allocate(seg, 200));
        char* kept = static_cast<char*>(SharedMemoryPool::Allocate(seg, 200));
        char* c = static_cast<char*>(SharedMemoryPool::Allocate(seg, 200));
        char* guard = static_cast<char*>(SharedMemoryPool::Allocate(seg, 8));
        ASSERT_TRUE(a && kept && c && guard);
        const std::string which = shape;
        if (which == "before a free block") SharedMemoryPool::Deallocate(seg, static_cast<unsigned>(c - base), false);
        if (which == "after a free block") SharedMemoryPool::Deallocate(seg, static_cast<unsigned>(a - base), false);
        auto* first = reinterpret_cast<std::uint32_t*>(kept);
        __atomic_store_n(first, SharedMemoryPool::kCachedMark, __ATOMIC_RELEASE);
        SharedMemoryPool::Deallocate(seg, static_cast<unsigned>(kept - base), false);
        std::uint32_t expected = 0;
        ASSERT_FALSE(__atomic_compare_exchange_n(first, &expected, SharedMemoryPool::kCachedMark, false,
                                                 __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
        EXPECT_TRUE(SharedMemoryPool::Check(seg, kBytes));
        // The lists stay whole: everything is freed and served again.
        if (which != "after a free block") SharedMemoryPool::Deallocate(seg, static_cast<unsigned>(a - base), false);
        if (which != "before a free block") SharedMemoryPool::Deallocate(seg, static_cast<unsigned>(c - base), false);
        SharedMemoryPool::Deallocate(seg, static_cast<unsigned>(guard - base), false);
        EXPECT_TRUE(SharedMemoryPool::AllMemoryDeallocated(seg));
        EXPECT_TRUE(SharedMemoryPool::Check(seg, kBytes));
        char* all = static_cast<char*>(SharedMemoryPool::Allocate(seg, 600));
        EXPECT_EQ(all, a);
    }
}

// Frees by bare name (no count held) from another thread, of blocks that
// this thread hands out, keeps and gives back to their segment meanwhile:
// each free is refused or frees its block once, so the lists stay whole.
TEST_F(PoolFixture, FreesByNameRacingHandOutsAndGiveBacksLeaveTheListsWhole) {
    constexpr int kNames = 32;
    std::atomic<std::uint64_t> names[kNames] = {};
    std::atomic<bool> stop{false};
    std::thread freer([&] {
        while (!stop.load(std::memory_order_relaxed))
            for (auto& name : names)
                if (const std::uint64_t v = name.load(std::memory_order_relaxed))
                    pool->Deallocate(static_cast<unsigned>(v >> 32), static_cast<unsigned>(v));
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
        {
            std::vector<std::unique_ptr<SharedMemPtr>> blocks;
            for (auto& name : names) {
                blocks.push_back(std::make_unique<SharedMemPtr>(*pool, 48));
                name.store(std::uint64_t(blocks.back()->GetSeed()) << 32 | blocks.back()->GetOffset(),
                           std::memory_order_relaxed);
            }
        }  // released, then freed here unless the other thread's free came first
        SharedMemoryPoolStats stats;
        pool->GetStats(stats);  // this thread's kept blocks go back to their segment
    }
    stop = true;
    freer.join();  // its kept blocks go back as it ends
    EXPECT_TRUE(pool->Check(true));
    SharedMemoryPoolStats stats;
    pool->GetStats(stats);
    EXPECT_TRUE(stats.IsAllMemoryDeallocated()) << stats.GetTotalUsedBytes();
}

TEST_F(PoolFixture, LargestBlockStaysInASegmentOneByteMoreGetsADedicatedSegment) {
    EXPECT_EQ(pool->GetMaxBlockSize(), 1032192u);
    SharedMemPtr inPool(*pool, 1032184);
    ASSERT_NE(inPool.GetData(), nullptr);
    EXPECT_NE(inPool.GetOffset(), SharedMemoryPool::kDedicatedOffset);
    SharedMemPtr dedicated(*pool, 1032185);
    ASSERT_NE(dedicated.GetData(), nullptr);
    EXPECT_EQ(dedicated.GetOffset(), SharedMemoryPool::kDedicatedOffset);
    std::memset(dedicated.GetData(), 0x5A, 1032185);

    BinaryWriter w;
    ASSERT_EQ(SharedMemPtr::write(w, &dedicated), S_OK);
    Binary b = w.CreateBinary(true);
    ASSERT_EQ(b.GetSize(), 16u);
    BinaryReader r(b);
    SharedMemPtr* back = nullptr;
    ASSERT_EQ(SharedMemPtr::read(pool, r, back), S_OK);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(back->GetData())[1032184], 0x5A);
    delete back;
}

TEST_F(PoolFixture, EmptiedSegmentIsDelistedAndItsSlotReused) {
    unsigned s1, o1, s2, o2;
    ASSERT_NE(pool->Allocate(s1, o1, 900000), nullptr);
    ASSERT_NE(pool->Allocate(s2, o2, 900000), nullptr);  // no room left: a second segment
    EXPECT_NE(s1, s2);
    pool->Deallocate(s1, o1);
    unsigned s3, o3;
    ASSERT_NE(pool->Allocate(s3, o3, 900000), nullptr);
    EXPECT_NE(s3, s2);
    EXPECT_NE(s3, s1);  // a fresh segment in the first slot
    // The new segment sits in the first slot, so it is tried first.
    unsigned s4, o4;
    ASSERT_NE(pool->Allocate(s4, o4, 1000), nullptr);
    EXPECT_EQ(s4, s3);
    pool->Deallocate(s2, o2);
    pool->Deallocate(s3, o3);
    pool->Deallocate(s4, o4);
}

TEST_F(PoolFixture, WireFormRoundTripsAndRefusesWhatNoBlockBacks) {
    BinaryWriter nullWriter;
    ASSERT_EQ(SharedMemPtr::write(nullWriter, nullptr), S_OK);
    Binary nullForm = nullWriter.CreateBinary(true);
    ASSERT_EQ(nullForm.GetSize(), 8u);
    EXPECT_EQ(std::memcmp(nullForm.GetData(), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8), 0);
    {
        BinaryReader r(nullForm);
        SharedMemPtr* out = reinterpret_cast<SharedMemPtr*>(1);
        EXPECT_EQ(SharedMemPtr::read(pool, r, out), S_OK);
        EXPECT_EQ(out, nullptr);
    }

    auto* block = new SharedMemPtr(*pool, 100);
    ASSERT_NE(block->GetData(), nullptr);
    std::memcpy(block->GetData(), "shared", 6);
    const unsigned seed = block->GetSeed(), offset = block->GetOffset();
    {
        const Binary form = wire(100, seed, offset);
        BinaryReader r(form);
        SharedMemPtr* out = nullptr;
        ASSERT_EQ(SharedMemPtr::read(pool, r, out), S_OK);
        EXPECT_TRUE(*out == *block);
        EXPECT_EQ(std::memcmp(out->GetData(), "shared", 6), 0);
        delete out;
    }
    SharedMemPtr keep(*pool, 8);  // keeps the segment listed after block goes
    struct Case {
        const char* what;
        std::uint64_t size;
        std::uint32_t seed, offset;
    } forged[] = {
        {"size past the block", 100 + 200, seed, offset},
        {"huge size", 0x7FFFFFFFFFFFFFF0ull, seed, offset},
        {"offset inside a block", 100, seed, offset + 8},
        {"unaligned offset", 100, seed, offset + 3},
        {"offset in the segment header", 8, seed, 64},
        {"offset past the segment", 8, seed, 0x7FFFFFF8u},
        {"unlisted seed", 8, seed ^ 0x1234567u, offset},
        {"seed 0", 8, 0, offset},
    };
    for (const Case& c : forged) {
        const Binary form = wire(c.size, c.seed, c.offset);
        BinaryReader r(form);
        SharedMemPtr* out = nullptr;
        EXPECT_EQ(SharedMemPtr::read(pool, r, out), E_FAIL) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    delete block;  // the last handle frees the block
    const Binary freed = wire(100, seed, offset);
    BinaryReader r(freed);
    SharedMemPtr* out = nullptr;
    EXPECT_EQ(SharedMemPtr::read(pool, r, out), E_FAIL);  // already freed
    EXPECT_TRUE(pool->Check(true));
}

TEST_F(PoolFixture, AnotherProcessOpensTheBlockAndAllocatesInThePool) {
    SharedMemPtr block(*pool, 64);
    ASSERT_NE(block.GetData(), nullptr);
    std::memcpy(block.GetData(), "from parent", 12);
    const unsigned poolSeed = pool->GetSeed(), seed = block.GetSeed(), offset = block.GetOffset();
    int up[2], down[2];  // child to parent, parent to child
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        NoHypervisorContextImpl childContext;
        SharedMemoryPool* opened = SharedMemoryPool::Open(childContext, poolSeed);
        int code = 1;
        if (opened) {
            auto* mine = new SharedMemPtr(*opened, seed, offset, 64);
            if (mine->GetData() && std::memcmp(mine->GetData(), "from parent", 12) == 0) {
                std::memcpy(mine->GetData(), "from child!", 12);
                // A block of its own, handed back by its wire form.
                auto* reply = new SharedMemPtr(*opened, 32);
                if (reply->GetData()) {
                    std::memcpy(reply->GetData(), "child block", 12);
                    std::uint32_t ids[2] = {reply->GetSeed(), reply->GetOffset()};
                    if (write(up[1], ids, sizeof ids) == sizeof ids) code = 0;
                    char ack;
                    if (read(down[0], &ack, 1) != 1) code = 2;  // parent holds it now
                }
                delete reply;
            }
            delete mine;
            opened->Release();
        }
        _exit(code);
    }
    std::uint32_t ids[2] = {0, 0};
    ASSERT_EQ(read(up[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
    SharedMemPtr theirs(*pool, ids[0], ids[1], 32);
    ASSERT_NE(theirs.GetData(), nullptr);
    EXPECT_EQ(std::memcmp(theirs.GetData(), "child block", 12), 0);
    ASSERT_EQ(write(down[1], "k", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(std::memcmp(block.GetData(), "from child!", 12), 0);
    EXPECT_EQ(std::memcmp(theirs.GetData(), "child block", 12), 0);  // still held here
    for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
}

TEST_F(PoolFixture, LockLeftByADeadProcessIsTakenOver) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pool->Lock();
        _exit(0);  // dies holding the lock
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    unsigned seed = 0, offset = 0;
    EXPECT_NE(pool->Allocate(seed, offset, 100), nullptr);
    pool->Deallocate(seed, offset);
}

// A holder that has died but is not reaped yet (a zombie) no longer runs:
// its lock is taken over without waiting for its parent.
TEST_F(PoolFixture, LockLeftByADeadProcessNotYetReapedIsTakenOver) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pool->Lock();
        _exit(0);
    }
    // The child has ended once its lock is taken and it is a zombie.
    for (int i = 0; i < 2000 && isProcessRunning(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto allocated = std::async(std::launch::async, [this] {
        unsigned seed = 0, offset = 0;
        void* p = pool->Allocate(seed, offset, 100);
        if (p) pool->Deallocate(seed, offset);
        return p != nullptr;
    });
    const bool inTime = allocated.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    int status = 0;
    waitpid(child, &status, 0);  // also lets a waiting allocation go on
    EXPECT_TRUE(inTime);
    EXPECT_TRUE(allocated.get());
}

TEST_F(PoolFixture, ThreadsShareOnePoolObject) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 300; ++i) {
                SharedMemPtr p(*pool, 24 + (i * 37 + t) % 900);
                ASSERT_NE(p.GetData(), nullptr);
                std::memset(p.GetData(), t, p.GetSize());
            }
        });
    }
    for (auto& th : threads) th.join();
    SharedMemoryPoolStats stats;
    pool->GetStats(stats);
    EXPECT_TRUE(stats.IsAllMemoryDeallocated());
    EXPECT_TRUE(pool->Check(true));
}

// Blocks a thread frees are kept by that thread and handed out again without
// the pool's lock; every request must still get a block that holds it.
TEST_F(PoolFixture, KeptBlockServesOnlyRequestsItHolds) {
    SharedMemPtr keep(*pool, 8);  // keeps the segment listed
    for (std::size_t kept = 1; kept < 1100; ++kept) {
        unsigned s1 = 0, o1 = 0;
        ASSERT_NE(pool->Allocate(s1, o1, kept), nullptr);
        pool->Deallocate(s1, o1);
        for (std::size_t asked = kept; asked < kept + 40; ++asked) {
            unsigned s2 = 0, o2 = 0;
            ASSERT_NE(pool->Allocate(s2, o2, asked), nullptr);
            ASSERT_GE(pool->BlockSize(s2, o2), asked) << "kept " << kept << ", asked " << asked;
            pool->Deallocate(s2, o2);
        }
    }
    // A block that took a whole hole is larger than its class's lower bound:
    // two freed neighbours of 256 bytes merge into a hole of 520, which a
    // request of 512 takes whole (8 bytes left are too few for a block).
    EXPECT_TRUE(pool->Check(true));  // the kept blocks go back: carved afresh below
    unsigned sa, oa, sb, ob, sc, oc;
    ASSERT_NE(pool->Allocate(sa, oa, 256), nullptr);
    ASSERT_NE(pool->Allocate(sb, ob, 256), nullptr);
    ASSERT_NE(pool->Allocate(sc, oc, 8), nullptr);
    pool->Deallocate(sa, oa);
    pool->Deallocate(sb, ob);
    EXPECT_TRUE(pool->Check(true));  // gives kept blocks back: the two merge
    unsigned sw, ow;
    ASSERT_NE(pool->Allocate(sw, ow, 512), nullptr);
    ASSERT_EQ(pool->BlockSize(sw, ow), 520u);
    pool->Deallocate(sw, ow);
    for (std::size_t asked : {513u, 520u, 521u, 528u}) {
        unsigned s2 = 0, o2 = 0;
        ASSERT_NE(pool->Allocate(s2, o2, asked), nullptr);
        EXPECT_GE(pool->BlockSize(s2, o2), asked) << "asked " << asked;
        pool->Deallocate(s2, o2);
    }
    pool->Deallocate(sc, oc);
    EXPECT_TRUE(pool->Check(true));
}

// A name of a block that is not (or no longer) allocated to someone is
// refused whatever asks: a second free, an open, a size query; a block still
// counted by a handle is not freed by its bare name either.
TEST_F(PoolFixture, NamesOfKeptOrCountedBlocksAreRefused) {
    SharedMemPtr keep(*pool, 8);
    unsigned seed = 0, offset = 0;
    ASSERT_NE(pool->Allocate(seed, offset, 100), nullptr);
    pool->Deallocate(seed, offset);
    pool->Deallocate(seed, offset);  // freed twice: refused
    EXPECT_EQ(pool->BlockSize(seed, offset), 0u);
    EXPECT_EQ(pool->Open(seed, offset, false), nullptr);
    EXPECT_EQ(pool->Open(seed, offset, true), nullptr);
    {
        const Binary form = wire(92, seed, offset);
        BinaryReader r(form);
        SharedMemPtr* out = nullptr;
        EXPECT_EQ(SharedMemPtr::read(pool, r, out), E_FAIL);
        delete out;
    }
    // Handed out once only, however often its name was freed.
    unsigned s1 = 0, o1 = 0, s2 = 0, o2 = 0;
    ASSERT_NE(pool->Allocate(s1, o1, 100), nullptr);
    ASSERT_NE(pool->Allocate(s2, o2, 100), nullptr);
    EXPECT_FALSE(s1 == s2 && o1 == o2);
    pool->Deallocate(s1, o1);
    pool->Deallocate(s2, o2);

    // A block a handle counts stays its handle's.
    SharedMemPtr held(*pool, 92);
    ASSERT_NE(held.GetData(), nullptr);
    std::memcpy(held.GetData(), "held", 5);
    pool->Deallocate(held.GetSeed(), held.GetOffset());
    SharedMemPtr next(*pool, 92);
    ASSERT_NE(next.GetData(), nullptr);
    EXPECT_FALSE(next == held);
    EXPECT_EQ(std::memcmp(held.GetData(), "held", 5), 0);
    EXPECT_EQ(pool->BlockSize(held.GetSeed(), held.GetOffset()), 104u);
}

// Kept blocks stay allocated in their segment: every process sees them as
// used until their thread gives them back, at the latest when it ends.
TEST_F(PoolFixture, BlocksKeptByAThreadCountAsUsedUntilItEnds) {
    unsigned seed = 0, offset = 0;
    std::promise<void> freed, done;
    std::thread keeper([&] {
        if (pool->Allocate(seed, offset, 100)) pool->Deallocate(seed, offset);
        freed.set_value();
        done.get_future().wait();
    });
    freed.get_future().wait();
    SharedMemoryPoolStats stats;
    pool->GetStats(stats);
    EXPECT_EQ(stats.GetTotalUsedBytes(), 112u);
    EXPECT_EQ(stats.GetSegmentsCount(), 1u);
    EXPECT_EQ(pool->Open(seed, offset, true), nullptr);
    done.set_value();
    keeper.join();
    pool->GetStats(stats);
    EXPECT_TRUE(stats.IsAllMemoryDeallocated());
    EXPECT_EQ(stats.GetSegmentsCount(), 0u);  // emptied, closed and delisted
}

// A child forked while its parent's thread keeps a block must not hand that
// block out: the parent hands it out again.
TEST_F(PoolFixture, ForkedChildDoesNotHandOutItsParentsKeptBlocks) {
    SharedMemPtr keep(*pool, 8);
    unsigned seed = 0, offset = 0;
    ASSERT_NE(pool->Allocate(seed, offset, 100), nullptr);
    pool->Deallocate(seed, offset);
    int up[2];
    ASSERT_EQ(pipe(up), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsigned ids[2] = {0, 0};
        if (pool->Allocate(ids[0], ids[1], 100)) {
            if (write(up[1], ids, sizeof ids) != sizeof ids) _exit(2);
        }
        _exit(0);  // its block stays: the parent's pool goes with the test
    }
    unsigned ids[2] = {0, 0};
    ASSERT_EQ(read(up[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(ids[0] == seed && ids[1] == offset);
    unsigned s = 0, o = 0;
    ASSERT_NE(pool->Allocate(s, o, 100), nullptr);
    EXPECT_TRUE(s == seed && o == offset);  // the parent's own kept block
    EXPECT_TRUE(pool->Check(true));
    pool->Deallocate(s, o);
    pool->Deallocate(ids[0], ids[1]);  // the child's, freed for it
    close(up[0]);
    close(up[1]);
}

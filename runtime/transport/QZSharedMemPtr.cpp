/*
 * Creates, opens, names and gives up handles on shared blocks. One process builds a handle from a
 * size and writes its size, seed and offset; another reads these and attaches through the pool,
 * which checks them against its own lists. pool_ is set only once a block is held, so it tells the
 * destructor whether there is anything to give back. Pool blocks live by the count in their first
 * word, dedicated segments by their mapping's attach count.
 */
#include "runtime/transport/QZSharedMemPtr.h"

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "runtime/transport/QZSharedMemoryPool.h"

namespace QZ {
namespace {

std::uint32_t* countWord(char* block) { return reinterpret_cast<std::uint32_t*>(block); }

}  // namespace

SharedMemPtr::SharedMemPtr(SharedMemoryPool& pool, std::size_t size) : size_(size) {
    // This bound also keeps size + kHeader from wrapping around.
    if (size > SharedMemoryPool::kMaxSegmentBytes * 64) return;  // no mapping could hold it
    const std::size_t n = size + kHeader;
    if (pool.GetMaxBlockSize() < n) {
        unsigned seed = 0;
        std::unique_ptr<FileMapping> mapping = pool.CreateDedicated(seed, n);
        if (!mapping) return;
        block_ = static_cast<char*>(mapping->GetBuffer());
        seed_ = seed;
        offset_ = SharedMemoryPool::kDedicatedOffset;
        dedicated_ = std::move(mapping);
        __atomic_store_n(countWord(block_), 1u, __ATOMIC_RELEASE);
    } else {
        // Counted by the pool before any other thread can name the block.
        unsigned seed = 0, offset = 0;
        block_ = static_cast<char*>(pool.Allocate(seed, offset, n, 1));
        if (!block_) return;
        seed_ = seed;
        offset_ = offset;
    }
    // The pool must outlive the block, since the destructor gives the block back through it.
    pool.AddRef();
    pool_ = &pool;
}

SharedMemPtr::SharedMemPtr(SharedMemoryPool& pool, unsigned seed, unsigned offset, std::size_t size) : size_(size) {
    if (seed == 0 || size > SIZE_MAX - kHeader) return;
    if (offset == SharedMemoryPool::kDedicatedOffset) {
        // Only a dedicated segment of this pool, as large as named.
        std::unique_ptr<FileMapping> mapping = pool.OpenDedicated(seed, size + kHeader);
        if (!mapping) return;
        block_ = static_cast<char*>(mapping->GetBuffer());
        dedicated_ = std::move(mapping);
    } else {
        // Open raises the count only if it is above 0, so the block cannot be freed while its size
        // is checked below.
        char* user = static_cast<char*>(pool.Open(seed, offset, true));
        if (!user) return;
        // The named size must lie inside the block's user area.
        if (pool.BlockSize(seed, offset) < size + kHeader) {
            // Undoes the count Open added. An old value of 1 means the other handles went
            // meanwhile, so freeing the block falls to this one.
            if (__atomic_fetch_sub(countWord(user), 1u, __ATOMIC_ACQ_REL) == 1) pool.Deallocate(seed, offset);
            return;
        }
        block_ = user;
    }
    pool.AddRef();
    pool_ = &pool;
    seed_ = seed;
    offset_ = offset;
}

SharedMemPtr::~SharedMemPtr() {
    if (!pool_) return;
    if (dedicated_)
        pool_->CloseDedicated(std::move(dedicated_), seed_);  // the mapping's attach count keeps the segment
    else if (__atomic_fetch_sub(countWord(block_), 1u, __ATOMIC_ACQ_REL) == 1)
        pool_->Deallocate(seed_, offset_);
    // Last, because giving the block back above still uses the pool.
    pool_->Release();
}

bool SharedMemPtr::Claim() {
    if (!block_) return false;
    std::uint32_t expected = 0;
    // Of several holders racing here, one swap finds 0 and wins; the others see 1.
    return __atomic_compare_exchange_n(countWord(block_) + 1, &expected, 1u, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

HRESULT SharedMemPtr::write(BinaryWriter& writer, const SharedMemPtr* ptr) {
    if (!ptr || !ptr->block_) return writer.WriteUint64(kNullMarker) ? S_OK : E_OUTOFMEMORY;
    // Room for 8 + 4 + 4 bytes is asked for up front. Writing adds no count, so some handle must
    // stay alive until the receiver has read the name.
    if (!writer.Grow(16)) return E_FAIL;
    writer.WriteUint64(ptr->size_);
    writer.WriteUint32(ptr->seed_);
    writer.WriteUint32(ptr->offset_);
    return S_OK;
}

HRESULT SharedMemPtr::read(SharedMemoryPool* pool, BinaryReader& reader, SharedMemPtr*& out) {
    out = nullptr;
    std::uint64_t size = 0;
    HRESULT rc = reader.ReadUint64(size);
    if (FAILED(rc)) return rc;
    // A null handle is the marker alone, so no seed or offset follows to be read.
    if (size == kNullMarker) return S_OK;
    std::uint32_t seed = 0, offset = 0;
    if (FAILED(reader.ReadUint32(seed)) || seed == 0) return E_FAIL;
    if (FAILED(reader.ReadUint32(offset)) || !pool) return E_FAIL;
    auto* ptr = new SharedMemPtr(*pool, seed, offset, static_cast<std::size_t>(size));
    // A refused name leaves the handle without a block; deleting it then touches neither pool nor
    // count.
    if (!ptr->GetData()) {
        delete ptr;
        return E_FAIL;
    }
    out = ptr;
    return S_OK;
}

}  // namespace QZ

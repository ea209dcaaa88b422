/*
 * Reference-counted value cells: one block holds a fixed header (deleted flag, begin and end
 * timestamps) followed by the value's bytes. The block comes from the node's shared memory pool
 * when the store has one, otherwise from the heap, and the accessors go through header_ either
 * way. A cell travels to a peer by naming its shared block (write, read) or by copying its bytes
 * into the message (fullWrite, fullRead). A failed allocation leaves a cell object without a
 * header, so a new cell needs a HasData check before use. The helpers at the end keep the
 * references that a key index holds.
 */
#include "store/engine/QZStorePointer.h"

#include <cstring>

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "runtime/transport/QZSharedMemPtr.h"
#include "runtime/transport/QZSharedMemoryPool.h"
#include "store/engine/QZStoreImpl.h"
#include "store/nodes/QZStoreNode.h"

namespace QZ {
namespace {

// Byte offsets within the header. Both times sit at multiples of 8 because AdvanceGlobal accesses
// them as atomic 64-bit words, and processes sharing a block must agree on this layout.
constexpr std::size_t kDeleted = 0, kBeginTime = 8, kBeginExt = 16, kEndTime = 24, kEndExt = 32;

SharedMemoryPool* poolOf(StoreImpl* store) {
    if (!store || !store->GetContext()) return nullptr;
    StoreNode* node = store->GetNode();
    return node ? node->GetSharedMemoryPool() : nullptr;
}

template <class T>
T load(const char* p) {
    T v;
    // memcpy reads a typed field out of a char buffer without alignment or aliasing trouble.
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void put(char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

StorePointer::StorePointer(std::size_t length, const void* source, bool deleted, StoreImpl* store) : length_(length) {
    // Otherwise length + kHeaderSize would wrap to a small allocation and the copy below would run
    // past it.
    if (length > SIZE_MAX - kHeaderSize) return;
    if (SharedMemoryPool* pool = poolOf(store)) {
        auto* block = new SharedMemPtr(*pool, length + kHeaderSize);
        if (block->GetData()) {
            shared_ = block;
            header_ = static_cast<char*>(block->GetData());
            // A master's own cells are held from the start: naming one in a
            // write can never adopt it a second time.
            if (store->IsMaster()) block->Claim();
        } else {
            // There is no fallback to the heap here: header_ stays null and the setters do
            // nothing.
            delete block;
        }
    } else {
        heap_ = allocateArrayChar(length + kHeaderSize);
        header_ = heap_;
    }
    if (!header_) return;
    std::memset(header_, 0, kHeaderSize);
    if (length && source) std::memcpy(header_ + kHeaderSize, source, length);
    SetTimeBegin(TimestampValue());
    SetTimeEnd(TimestampValue());
    SetDeleted(deleted);
}

// Takes ownership of block: the destructor deletes it even when it was too short to use.
StorePointer::StorePointer(SharedMemPtr* block) : shared_(block) {
    // Callers pass blocks of at least a header; a shorter one holds no cell.
    if (block && block->GetData() && block->GetSize() >= kHeaderSize) {
        header_ = static_cast<char*>(block->GetData());
        length_ = block->GetSize() - kHeaderSize;
    }
}

StorePointer::~StorePointer() {
    delete shared_;
    deallocateArrayChar(heap_);
}

StorePointer* StorePointer::CreateFromBinary(const Binary& value, StoreImpl* store) {
    if (value.IsSliced()) {
        const BinarySlice flat(value);
        // The constructor copies the bytes before it returns, so flat need not outlive this
        // statement.
        return new StorePointer(flat.GetSize(), flat.GetData(), false, store);
    }
    return new StorePointer(value.GetSize(), value.GetData(), false, store);
}

StorePointer* StorePointer::DeletedValue(StoreImpl* store) { return new StorePointer(0, nullptr, true, store); }

StorePointer* StorePointer::GlobalData(StoreImpl* store) {
    auto* cell = new StorePointer(0, nullptr, false, store);
    if (cell->HasData()) {
        cell->SetTimeBegin(TimestampValue(1, 0));
        cell->SetTimeEnd(TimestampValue(1, 0));
    }
    return cell;
}

// The copy starts with default timestamps, not the source's. A deleted source gives a new deleted
// cell without bytes.
StorePointer* StorePointer::Copy(const StorePointer& source, StoreImpl* store) {
    if (source.IsDeleted()) return DeletedValue(store);
    return new StorePointer(source.length_, source.GetData(), false, store);
}

TimestampValue StorePointer::GetTimeBegin() const {
    TimestampValue v;
    if (!header_) return v;
    v = TimestampValue(load<std::uint64_t>(header_ + kBeginTime), 0);
    // One 32-bit word carries both the index and the next flag, so the flag is tested and set
    // separately.
    const std::uint32_t ext = load<std::uint32_t>(header_ + kBeginExt);
    v.SetIndex(ext);
    if (ext & TimestampValue::kNextFlag) v.SetNext();
    return v;
}

TimestampValue StorePointer::GetTimeEnd() const {
    TimestampValue v;
    if (!header_) return v;
    v = TimestampValue(load<std::uint64_t>(header_ + kEndTime), 0);
    const std::uint32_t ext = load<std::uint32_t>(header_ + kEndExt);
    v.SetIndex(ext);
    if (ext & TimestampValue::kNextFlag) v.SetNext();
    return v;
}

void StorePointer::SetTimeBegin(const TimestampValue& v) {
    if (!header_) return;
    put(header_ + kBeginTime, v.Time());
    put(header_ + kBeginExt, v.GetExtendedTime());
}

void StorePointer::SetTimeEnd(const TimestampValue& v) {
    if (!header_) return;
    put(header_ + kEndTime, v.Time());
    put(header_ + kEndExt, v.GetExtendedTime());
}

void StorePointer::SetDeleted(bool deleted) {
    if (header_) header_[kDeleted] = deleted ? 1 : 0;
}
bool StorePointer::IsDeleted() const { return header_ && header_[kDeleted] != 0; }

void StorePointer::SetInvalid() {
    SetTimeBegin(TimestampValue());
    SetTimeEnd(TimestampValue());
}

// Moves the global version on by one: a cell fresh from GlobalData goes from 1 to 2. The load and
// the store are separate steps, so callers must serialise their calls.
void StorePointer::IncreaseGlobal() {
    if (!header_) return;
    AdvanceGlobal(__atomic_load_n(reinterpret_cast<std::uint64_t*>(header_ + kEndTime), __ATOMIC_RELAXED) + 1);
}

// Stores next without comparing it to the current version, so the caller must pass a later one.
void StorePointer::AdvanceGlobal(std::uint64_t next) {
    if (!header_) return;
    // Other processes read begin at any time: end moves first, with release
    // order, so begin never names a version that end has not reached.
    auto* endTime = reinterpret_cast<std::uint64_t*>(header_ + kEndTime);
    __atomic_store_n(endTime, next, __ATOMIC_RELEASE);
    // Begin's extension is written before its time, so a reader that acquires the new time also
    // sees the matching extension.
    __atomic_store_n(reinterpret_cast<std::uint32_t*>(header_ + kBeginExt),
                     __atomic_load_n(reinterpret_cast<std::uint32_t*>(header_ + kEndExt), __ATOMIC_RELAXED),
                     __ATOMIC_RELAXED);
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(header_ + kBeginTime), next, __ATOMIC_RELEASE);
}

bool StorePointer::Claim() { return !shared_ || shared_->Claim(); }

// A heap cell has no mapping, so the answer is false even when it is compared with itself.
bool StorePointer::HasTheSameFileMapping(const StorePointer& other) const {
    return shared_ && other.shared_ && *shared_ == *other.shared_;
}

// Lends the value without copying: the reference taken here keeps the cell alive until the
// binary's callback releases it.
void StorePointer::ToBinary(Binary& out) {
    AddRef();
    out = Binary(GetData(), length_, [this](void*) { Release(); });
    if (length_ == 0 || !header_) {
        // An empty binary owns nothing: the reference is handed back.
        Release();
    }
}

// Names the shared block instead of sending the bytes, so the receiver must be able to reach the
// same pool. fullWrite is the by-value form.
HRESULT StorePointer::write(BinaryWriter& writer, const StorePointer* cell) {
    if (!cell) return writer.WriteUint64(SharedMemPtr::kNullMarker) ? S_OK : E_OUTOFMEMORY;
    return SharedMemPtr::write(writer, cell->shared_);
}

HRESULT StorePointer::read(BinaryReader& reader, StorePointer*& cell, StoreImpl& store) {
    cell = nullptr;
    SharedMemPtr* block = nullptr;
    StoreNode* node = store.GetNode();
    const HRESULT rc = SharedMemPtr::read(node ? node->GetSharedMemoryPool() : nullptr, reader, block);
    // Without a block, cell stays null and the result of the block read is passed on, so callers
    // check cell as well as the code.
    if (!block) return rc;
    // A block too short for a cell header would give a negative length.
    if (block->GetSize() < kHeaderSize) {
        // The block is still owned here; only the StorePointer built below takes it over.
        delete block;
        return E_FAIL;
    }
    cell = new StorePointer(block);
    return S_OK;
}

// Writes a 64-bit length, then the bytes: a 3-byte value takes 11 bytes. An empty value is a
// length of 0, distinct from the -1 that stands for both null and deleted.
HRESULT StorePointer::fullWrite(BinaryWriter& writer, const StorePointer* cell) {
    if (!cell || cell->IsDeleted()) return writer.WriteInt64(-1) ? S_OK : E_OUTOFMEMORY;
    if (!writer.WriteUint64(cell->length_)) return E_FAIL;
    if (cell->length_ && !writer.WriteBytes(cell->GetData(), cell->length_)) return E_OUTOFMEMORY;
    return S_OK;
}

// Null and deleted cells both come back as a deleted cell. On E_OUTOFMEMORY cell still points to a
// new object without data, which the caller has to release.
HRESULT StorePointer::fullRead(BinaryReader& reader, StorePointer*& cell, StoreImpl* store) {
    cell = nullptr;
    std::uint64_t length = 0;
    if (FAILED(reader.ReadUint64(length))) return E_FAIL;
    if (length == SharedMemPtr::kNullMarker) {
        cell = DeletedValue(store);
        return cell->HasData() ? S_OK : E_OUTOFMEMORY;
    }
    const void* bytes = nullptr;
    if (length) {
        const HRESULT rc = reader.ReadBuffer(static_cast<std::size_t>(length), bytes);
        if (FAILED(rc) || length > SIZE_MAX) return FAILED(rc) ? rc : E_FAIL;
    }
    cell = new StorePointer(static_cast<std::size_t>(length), bytes, false, store);
    return cell->HasData() ? S_OK : E_OUTOFMEMORY;
}

void addRefKeyIndex(KeyIndex& index) {
    for (auto& [key, cell] : index)
        if (cell) cell->AddRef();
}

void releaseKeyIndex(KeyIndex& index) {
    for (auto& [key, cell] : index)
        if (cell) cell->Release();
}

std::pair<KeyIndex::iterator, bool> insertKeyIndex(KeyIndex& index, std::uint64_t key, StorePointer* cell) {
    // An existing key keeps its old cell; the returned flag is then false and the caller still
    // holds its reference to the new one.
    return index.emplace(key, cell);
}

// The index takes over the caller's reference to cell and drops the one it held. Passing the cell
// already stored therefore needs a reference of its own.
KeyIndex::iterator insertOrUpdateKeyIndex(KeyIndex& index, std::uint64_t key, StorePointer* cell) {
    auto [it, added] = index.emplace(key, cell);
    if (!added) {
        if (it->second) it->second->Release();
        it->second = cell;
    }
    return it;
}

}  // namespace QZ

/*
 * Appends encoded bytes to a growing buffer and hands the result out as a binary, a message, a
 * string or a plain array. It starts with one buffer it owns directly; growth or a buffer added by
 * reference switches it to a slice state, where finished ranges become parts and the current block
 * owns the buffer. The Create methods gather the parts and the unfinished tail, then leave the
 * writer empty.
 */
#include "foundation/binary/QZBinaryWriter.h"

#include <algorithm>

#include "foundation/binary/QZBinaryHooks.h"
#include "foundation/header/QZMessage.h"

namespace QZ {

// Returns a pointer past the head room, where BlockOver later builds the block. Such a pointer
// must go back through FreeBuffer or a block, never straight to deallocateArrayChar.
char* BinaryWriter::AllocateBuffer(size_t capacity) noexcept {
    if (capacity > SIZE_MAX - kBinaryImplHeadRoom) return nullptr;
    char* array = allocateArrayChar(kBinaryImplHeadRoom + capacity);
    return array ? array + kBinaryImplHeadRoom : nullptr;
}

void BinaryWriter::FreeBuffer(char* buffer) noexcept {
    if (buffer) deallocateArrayChar(buffer - kBinaryImplHeadRoom);
}

// Ownership of the buffer passes to the block, so the caller must not call FreeBuffer on it
// afterwards.
Binary BinaryWriter::BlockOver(char* buffer, size_t size, bool binary) noexcept {
    return Binary(BinaryImpl::CreateInPlace(buffer, kBinaryImplHeadRoom, binary), size);
}

BinaryWriter::BinaryWriter(size_t initialCapacity) {
    if (initialCapacity) {
        buffer_ = AllocateBuffer(initialCapacity);
        if (buffer_) capacity_ = initialCapacity;
    }
}

BinaryWriter::~BinaryWriter() {
    // With a slice state the current block owns the buffer.
    if (!slices_) FreeBuffer(buffer_);
}

size_t BinaryWriter::GetSize() const noexcept {
    if (!slices_) return length_;
    // Bytes before mark are already counted in the parts. With 10 bytes handed out, a 50-byte part
    // by reference and 5 bytes since, length_ is 15 and mark 10: 5 + 10 + 50 = 65.
    size_t n = length_ - slices_->mark;
    for (const Binary& p : slices_->parts) n += p.GetSize();
    return n;
}

// Starts a new buffer without moving the old bytes, which become a part. The new capacity still
// counts them: capacity 100, length 90 and n 20 give max(150, 110) = 150. Allocation comes before
// any state change, so a failure leaves the writer as it was.
bool BinaryWriter::GrowSlow(size_t n) {
    if (n > SIZE_MAX - length_) return false;
    size_t need = length_ + n;
    size_t newCapacity = std::max(capacity_ + capacity_ / 2, need);
    char* fresh = AllocateBuffer(newCapacity);
    if (!fresh) return false;
    if (!slices_) {
        slices_ = std::make_unique<SliceState>();
        slices_->parts.reserve(2);
        if (length_ > 0) {
            slices_->parts.push_back(BlockOver(buffer_, length_));
        } else {
            FreeBuffer(buffer_);
        }
    } else {
        HandOutTail();
    }
    // Replacing the block releases the previous buffer once no part uses it.
    slices_->block = BlockOver(fresh, newCapacity);
    slices_->mark = 0;
    buffer_ = fresh;
    capacity_ = newCapacity;
    length_ = 0;
    return true;
}

void BinaryWriter::EnterSliced() {
    if (slices_) return;
    slices_ = std::make_unique<SliceState>();
    // The block spans the full capacity, not just length_, because writing goes on in the same
    // buffer. With mark at 0, bytes already written count as tail.
    if (buffer_) slices_->block = BlockOver(buffer_, capacity_);
    slices_->mark = 0;
}

// The bytes written since the last hand-out become the next part (no copy).
void BinaryWriter::HandOutTail() {
    if (length_ != slices_->mark) {
        slices_->parts.push_back(
            BinaryImpl::asSlice_Extract(slices_->block, buffer_ + slices_->mark, length_ - slices_->mark));
        slices_->mark = length_;
    }
}

void BinaryWriter::Reset() noexcept {
    buffer_ = nullptr;
    capacity_ = 0;
    length_ = 0;
    slices_.reset();
}

HRESULT BinaryWriter::WriteStrings(const std::vector<std::string>& strings) {
    for (const std::string& s : strings) {
        if (FAILED(WriteString(StringView(s)))) return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT BinaryWriter::WriteBuffer(const Binary& b, BinaryCopyMode mode) {
    bool byReference = mode == Slice || (mode == SliceIfLarge && b.GetSize() >= kSliceThreshold);
    if (byReference) {
        if (b.GetSize() == 0) return S_OK;  // nothing to append
        EnterSliced();
        // The tail must go first to keep the byte order: after "AB", a buffer "XY" by reference
        // and "C", the parts read AB, XY, C.
        HandOutTail();
        slices_->parts.push_back(b);
        return S_OK;
    }
    if (b.GetSize() == 0) return S_FALSE;
    if (b.IsSliced()) {
        // Copy slice by slice: the same bytes as a joined view, without the join.
        if (!Grow(b.GetSize())) return E_OUTOFMEMORY;
        for (const Binary& s : *getSlices(b)) {
            std::memcpy(buffer_ + length_, s.GetData(), s.GetSize());
            length_ += s.GetSize();
        }
        return S_OK;
    }
    return WriteBytes(b.GetData(), b.GetSize()) ? S_OK : E_OUTOFMEMORY;
}

void BinaryWriter::ReserveSlices(size_t n) {
    if (n < 2) return;
    EnterSliced();
    slices_->parts.reserve(n);
}

Binary BinaryWriter::CreateBinary(bool flatten) {
    Binary result;
    if (!slices_) {
        if (length_ == 0) {
            FreeBuffer(buffer_);
        } else {
            result = BlockOver(buffer_, length_);
        }
        // Reset only forgets the buffer, so it must already be freed or owned by a block here.
        Reset();
        return result;
    }
    HandOutTail();
    // Joining the list also flattens sliced buffers that were added by reference as one part.
    result = Binary(std::move(slices_->parts));
    Reset();
    if (flatten && result.IsSliced()) {
        size_t n = result.GetSize();
        result = Binary(unslicedClone(result), n, deallocateArrayChar);
    }
    return result;
}

char* BinaryWriter::CreateBinary(size_t& n) {
    Binary all = CreateBinary(false);
    n = all.GetSize();
    // A copy is needed because the writer's own bytes sit behind head room and could not be freed
    // by the caller as an array.
    return unslicedClone(all);
}

Message BinaryWriter::CreateMessage() {
    // A buffer with nothing written also takes this path; its block of size 0 still marks the
    // message as text.
    if (!slices_ && buffer_) {
        Binary text = BlockOver(buffer_, length_, false);
        Reset();
        return Message(std::move(text));
    }
    size_t n = 0;
    char* p = CreateBinary(n);
    // The block is made even for an empty output so that the message reads as text.
    auto* block = new BinaryImpl(p, p ? Deleter(deallocateArrayChar) : Deleter(), false);
    return Message(Binary(block, n));
}

std::string BinaryWriter::CreateStdString() {
    if (!slices_) {
        // The length is passed explicitly, so zero bytes inside the output are kept.
        std::string s(buffer_ ? buffer_ : "", length_);
        FreeBuffer(buffer_);
        Reset();
        return s;
    }
    // The parts are copied straight into the string, which avoids joining them in a temporary
    // array.
    Binary all = CreateBinary(false);
    std::string s(all.GetSize(), '\0');
    size_t at = 0;
    for (const BinarySlice& slice : all) {
        std::memcpy(s.data() + at, slice.GetData(), slice.GetSize());
        at += slice.GetSize();
    }
    return s;
}

HRESULT BinaryWriter::WriteNodeId(const NodeId& id) {
    const NodeIdCodec codec = nodeIdCodec();
    return codec.write ? codec.write(*this, id) : E_FAIL;
}

HRESULT BinaryWriter::WriteKeys(const std::vector<Key>& keys, const Store& store) {
    const StoreCodec codec = storeCodec();
    return codec.writeKeys ? codec.writeKeys(*this, keys, store) : E_FAIL;
}

HRESULT BinaryWriter::WriteTimestamp(const Timestamp& t) {
    const StoreCodec codec = storeCodec();
    return codec.writeTimestamp ? codec.writeTimestamp(*this, t) : E_FAIL;
}

}  // namespace QZ

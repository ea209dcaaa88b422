#include "foundation/binary/QZBinaryWriter.h"

#include <algorithm>

#include "foundation/binary/QZBinaryHooks.h"
#include "foundation/header/QZMessage.h"

namespace QZ {

BinaryWriter::BinaryWriter(size_t initialCapacity) {
    if (initialCapacity) {
        buffer_ = allocateArrayChar(initialCapacity);
        if (buffer_) capacity_ = initialCapacity;
    }
}

BinaryWriter::~BinaryWriter() {
    // With a slice state the current block owns the buffer.
    if (!slices_) deallocateArrayChar(buffer_);
}

size_t BinaryWriter::GetSize() const noexcept {
    if (!slices_) return length_;
    size_t n = length_ - slices_->mark;
    for (const Binary& p : slices_->parts) n += p.GetSize();
    return n;
}

bool BinaryWriter::GrowSlow(size_t n) {
    if (n > SIZE_MAX - length_) return false;
    size_t need = length_ + n;
    size_t newCapacity = std::max(capacity_ + capacity_ / 2, need);
    char* fresh = allocateArrayChar(newCapacity);
    if (!fresh) return false;
    if (!slices_) {
        slices_ = std::make_unique<SliceState>();
        slices_->parts.reserve(2);
        if (length_ > 0) {
            slices_->parts.emplace_back(buffer_, length_, deallocateArrayChar);
        } else {
            deallocateArrayChar(buffer_);
        }
    } else {
        HandOutTail();
    }
    // Replacing the block releases the previous buffer once no part uses it.
    slices_->block = Binary(fresh, newCapacity, deallocateArrayChar);
    slices_->mark = 0;
    buffer_ = fresh;
    capacity_ = newCapacity;
    length_ = 0;
    return true;
}

void BinaryWriter::EnterSliced() {
    if (slices_) return;
    slices_ = std::make_unique<SliceState>();
    if (buffer_) slices_->block = Binary(buffer_, capacity_, deallocateArrayChar);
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
            deallocateArrayChar(buffer_);
        } else {
            result = Binary(buffer_, length_, deallocateArrayChar);
        }
        Reset();
        return result;
    }
    HandOutTail();
    result = Binary(std::move(slices_->parts));
    Reset();
    if (flatten && result.IsSliced()) {
        size_t n = result.GetSize();
        result = Binary(unslicedClone(result), n, deallocateArrayChar);
    }
    return result;
}

char* BinaryWriter::CreateBinary(size_t& n) {
    if (!slices_) {
        char* p = buffer_;
        n = length_;
        Reset();
        return p;
    }
    Binary all = CreateBinary(false);
    n = all.GetSize();
    return unslicedClone(all);
}

Message BinaryWriter::CreateMessage() {
    size_t n = 0;
    char* p = CreateBinary(n);
    // The block is made even for an empty output so that the message reads as text.
    auto* block = new BinaryImpl(p, Deleter(deallocateArrayChar), false);
    return Message(Binary(block, n));
}

std::string BinaryWriter::CreateStdString() {
    if (!slices_) {
        std::string s(buffer_ ? buffer_ : "", length_);
        deallocateArrayChar(buffer_);
        Reset();
        return s;
    }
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

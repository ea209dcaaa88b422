// Reference-counted byte buffer: one shared block, or an ordered list of
// slices.  Copies share the bytes; the last copy frees them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace QZ {

// Frees the bytes of a block; called once with the block's data pointer.
using Deleter = std::function<void(void*)>;

// The empty deleter: the block borrows bytes that someone else keeps alive.
extern const Deleter noDeallocate;

// Array allocation of n bytes; null when memory is exhausted.
char* allocateArrayChar(size_t n) noexcept;
// delete[] of an array from allocateArrayChar or array new; nothing for null.
void deallocateArrayChar(void* p) noexcept;

class Binary;
class BinarySlice;
class BinarySliceIterator;

// The shared block behind contiguous buffers.  The reference count is the only
// state shared between threads; everything else is set before the block is
// shared.
class BinaryImpl {
public:
    BinaryImpl(void* bytes, Deleter del, bool isBinary = true) noexcept
        : binary(isBinary), deleter(std::move(del)), data(bytes) {}
    BinaryImpl(const BinaryImpl&) = delete;
    BinaryImpl& operator=(const BinaryImpl&) = delete;
    ~BinaryImpl() {
        if (deleter) deleter(data);
    }

    void AddRef() noexcept { refs.fetch_add(1, std::memory_order_acq_rel); }
    void Release() noexcept {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
    }

    static Binary createSlicedBinary(std::vector<Binary>&& parts);
    // A copy of b (sharing its block) with data p and size n.
    static Binary asSlice_Extract(const Binary& b, const void* p, size_t n);

    // A block placed in front of its own bytes (one allocation for both, as the
    // binary writer makes them): destroying it frees that whole array.
    static BinaryImpl* CreateInPlace(char* bytes, size_t headRoom, bool isBinary = true) noexcept;

    std::atomic<int32_t> refs{1};
    bool binary;            // false: UTF-8 text
    bool inPlace = false;   // made by CreateInPlace
    Deleter deleter;        // may be empty: borrowed bytes
    void* data;             // what the deleter frees
    size_t receptionSize = 0;  // whole block a message arrived in (engine reader)

private:
    void Destroy() noexcept;
};

// Room in front of a byte array for a BinaryImpl made by CreateInPlace.
inline constexpr size_t kBinaryImplHeadRoom = (sizeof(BinaryImpl) + 15) & ~size_t(15);

class Binary {
public:
    Binary() noexcept = default;
    // Adopts the n bytes at p (a block is made only when p and n are set;
    // otherwise the caller keeps the bytes and the deleter is dropped).
    Binary(const void* p, size_t n, Deleter deleter);
    // Borrows the bytes.
    Binary(const void* p, size_t n, std::nullptr_t) : Binary(p, n, noDeallocate) {}
    Binary(const void* p, size_t n, const Deleter* /*ignored*/) : Binary(p, n, noDeallocate) {}
    // Takes over one reference to block.
    Binary(BinaryImpl* block, size_t n) noexcept
        : data_(block ? static_cast<const char*>(block->data) : nullptr), size_(n), impl_(block) {}
    // The concatenation of parts; nested lists are flattened, empty parts dropped.
    Binary(std::vector<Binary>&& parts);

    Binary(const Binary& o) : data_(o.data_), size_(o.size_), impl_(o.impl_) {
        if (IsSliced()) {
            CopySlicesFrom(o);
        } else if (impl_) {
            static_cast<BinaryImpl*>(impl_)->AddRef();
        }
    }
    Binary(Binary&& o) noexcept : data_(o.data_), size_(o.size_), impl_(o.impl_) {
        o.data_ = nullptr;
        o.size_ = 0;
        o.impl_ = nullptr;
    }
    Binary& operator=(const Binary& o) {
        if (this != &o) {
            Binary tmp(o);
            Swap(tmp);
        }
        return *this;
    }
    Binary& operator=(Binary&& o) noexcept {
        if (this != &o) {
            Binary tmp(std::move(o));
            Swap(tmp);
        }
        return *this;
    }
    Binary(const BinarySlice& s);
    Binary(BinarySlice&& s) noexcept;
    Binary& operator=(const BinarySlice& s);
    Binary& operator=(BinarySlice&& s) noexcept;
    ~Binary() {
        if (IsSliced()) {
            DestroySlices();
        } else if (impl_) {
            static_cast<BinaryImpl*>(impl_)->Release();
        }
    }

    const void* GetData() const noexcept { return data_; }
    size_t GetSize() const noexcept { return size_; }

    // Sub-range [offset, offset + length) clipped to the buffer, sharing blocks.
    Binary Extract(size_t offset, size_t length) const;
    // For a contiguous buffer: the same block viewed at p for n bytes (p must lie
    // inside it).  Empty for a sliced buffer.
    // (A template so that Extract(0, n) picks the offset form.)
    template <class P, class = std::enable_if_t<std::is_pointer_v<P>>>
    Binary Extract(P p, size_t n) const {
        return ExtractAt(static_cast<const void*>(p), n);
    }

    bool IsEqual(const Binary& other) const;
    bool IsEqual(const void* p, size_t n) const;
    bool IsSameBinary(const Binary& other) const noexcept;

    friend bool operator==(const Binary& a, const Binary& b) { return a.IsSameBinary(b) || a.IsEqual(b); }
    friend bool operator!=(const Binary& a, const Binary& b) { return !(a == b); }
    friend bool operator<(const Binary& a, const Binary& b);

    // memcmp of the first n bytes of a and b; n must not exceed either size.
    static int MemCmp(const Binary& a, const Binary& b, size_t n);

    BinarySliceIterator begin() const;
    BinarySliceIterator end() const;

    std::string ToBase64() const;
    static std::string ToBase64(const void* p, size_t n);
    static Binary FromBase64(const char* s, size_t n);
    static Binary FromBase64(const std::string& text) { return FromBase64(text.data(), text.size()); }

    // Sliced form: no data pointer and a size.
    bool IsSliced() const noexcept { return data_ == nullptr && size_ != 0; }

private:
    friend class BinaryImpl;
    friend class BinarySlice;
    friend BinaryImpl* getImpl(const Binary& b) noexcept;
    friend const std::vector<Binary>* getSlices(const Binary& b) noexcept;

    void Swap(Binary& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(impl_, o.impl_);
    }
    Binary ExtractAt(const void* p, size_t n) const;
    void CopySlicesFrom(const Binary& o);
    void DestroySlices() noexcept;
    std::vector<Binary>* Slices() const noexcept { return static_cast<std::vector<Binary>*>(impl_); }

    const char* data_ = nullptr;
    size_t size_ = 0;
    void* impl_ = nullptr;  // BinaryImpl* when contiguous, std::vector<Binary>* when sliced
};

// One contiguous buffer; a sliced buffer is joined into a new block.
class BinarySlice {
public:
    BinarySlice() noexcept = default;
    BinarySlice(const Binary& b);
    BinarySlice(Binary&& b);

    const void* GetData() const noexcept { return binary_.GetData(); }
    size_t GetSize() const noexcept { return binary_.GetSize(); }
    BinarySlice Extract(const void* p, size_t n) const;
    const Binary& AsBinary() const noexcept { return binary_; }

private:
    friend class Binary;
    friend bool operator==(const BinarySliceIterator& a, const BinarySliceIterator& b);
    Binary binary_;
};

// Walks the slices of a buffer in order.
class BinarySliceIterator {
public:
    BinarySliceIterator() noexcept = default;
    BinarySliceIterator(const Binary* element) noexcept : element_(element), state_(0) {}
    BinarySliceIterator(const Binary& single, int state) : slice_(single), state_(state) {}

    const BinarySlice& operator*() const;
    const BinarySlice* operator->() const { return &**this; }
    BinarySliceIterator& operator++() noexcept;
    BinarySliceIterator& operator--() noexcept;
    BinarySliceIterator& operator+=(ptrdiff_t n) noexcept;
    friend ptrdiff_t operator-(const BinarySliceIterator& a, const BinarySliceIterator& b) noexcept;
    friend bool operator==(const BinarySliceIterator& a, const BinarySliceIterator& b);
    friend bool operator!=(const BinarySliceIterator& a, const BinarySliceIterator& b) { return !(a == b); }

private:
    const Binary* element_ = nullptr;  // state 0: current element of the slice list
    mutable BinarySlice slice_;
    int state_ = 2;  // 0 slice list, 1 on the single slice, 2 past it
};

// Accessors for framework code.
inline BinaryImpl* getImpl(const Binary& b) noexcept {
    return b.IsSliced() ? nullptr : static_cast<BinaryImpl*>(b.impl_);
}
inline const void* getData(const Binary& b) noexcept { return b.GetData(); }
inline bool isBinary(const Binary& b) noexcept {
    BinaryImpl* impl = getImpl(b);
    return impl ? impl->binary : true;
}
inline size_t getReceptionSize(const Binary& b) noexcept {
    BinaryImpl* impl = getImpl(b);
    return impl ? impl->receptionSize : 0;
}
// All bytes in one new array (caller frees with deallocateArrayChar); null when empty.
char* unslicedClone(const Binary& b);
inline const void* asSlice_GetData(const Binary& b) noexcept { return b.GetData(); }
inline const std::vector<Binary>* getSlices(const Binary& b) noexcept {
    return b.IsSliced() ? b.Slices() : nullptr;
}
inline size_t getNbSlices(const Binary& b) noexcept {
    if (b.IsSliced()) return getSlices(b)->size();
    return b.GetSize() != 0 ? 1 : 0;
}

}  // namespace QZ

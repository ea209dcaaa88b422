/*
 * Implements a byte buffer that is either one contiguous block or a list of contiguous slices,
 * with extraction, comparison and Base64 for both forms. An extract copies the handle and then
 * moves its pointer and size, so it shares the block of its source. Where contiguous bytes are
 * needed, join and BinarySlice flatten a sliced buffer through unslicedClone. The constructor from
 * parts keeps each slice list flat and free of empty slices, and the walks in Extract and MemCmp
 * rely on that.
 */
#include "foundation/binary/QZBinary.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace QZ {

const Deleter noDeallocate;

// Returns null when memory runs out instead of throwing, so the caller has to test the result.
char* allocateArrayChar(size_t n) noexcept { return new (std::nothrow) char[n]; }

// Takes void* so that it can serve as a Deleter; the cast back to char* makes delete[] match the
// new char[] of the block.
void deallocateArrayChar(void* p) noexcept { delete[] static_cast<char*>(p); }

namespace {

// Copies every byte of b, in order, to out.
void copyBytes(const Binary& b, char* out) {
    if (!b.IsSliced()) {
        // The size test keeps memcpy from being called with the null pointer of an empty buffer.
        if (b.GetSize()) std::memcpy(out, b.GetData(), b.GetSize());
        return;
    }
    for (const Binary& s : *getSlices(b)) {
        std::memcpy(out, s.GetData(), s.GetSize());
        out += s.GetSize();
    }
}

// A new contiguous block holding all bytes of a sliced buffer.
Binary join(const Binary& b) {
    // unslicedClone allocates with new char[], which is why deallocateArrayChar is the matching
    // deleter.
    char* p = unslicedClone(b);
    return Binary(p, b.GetSize(), deallocateArrayChar);
}

}  // namespace

Binary::Binary(const void* p, size_t n, Deleter deleter) {
    // A block is taken over only when it has bytes; otherwise no BinaryImpl is made and the
    // deleter is not kept.
    if (p && n) {
        impl_ = new BinaryImpl(const_cast<void*>(p), std::move(deleter));
        data_ = static_cast<const char*>(p);
        size_ = n;
    }
}

Binary::Binary(std::vector<Binary>&& parts) {
    if (parts.empty()) return;
    size_t total = 0;
    size_t slices = 0;
    bool anyEmpty = false;
    for (const Binary& part : parts) {
        total += part.size_;
        slices += getNbSlices(part);
        anyEmpty |= part.size_ == 0;
    }
    if (slices > 1) {
        std::vector<Binary>* list;
        // With no empty part, equal counts mean that each part is one contiguous slice, so the
        // vector can be taken as it is. The test for empty parts matters: an empty part beside one
        // of two slices also gives 2 and 2, yet needs flattening.
        if (slices == parts.size() && !anyEmpty) {
            list = new std::vector<Binary>(std::move(parts));
        } else {
            list = new std::vector<Binary>();
            list->reserve(slices);
            for (Binary& part : parts) {
                if (part.size_ == 0) continue;
                if (part.IsSliced()) {
                    // Each sliced buffer has a list of its own, since CopySlicesFrom copies the
                    // vector, so the slices can be moved out without changing another buffer.
                    for (Binary& s : *part.Slices()) list->push_back(std::move(s));
                } else {
                    list->push_back(std::move(part));
                }
            }
        }
        data_ = nullptr;
        size_ = total;
        impl_ = list;
    } else if (slices == 1) {
        // A single slice is stored as a plain contiguous buffer, never as a list of one. When all
        // parts are empty, neither branch runs and the buffer stays empty.
        for (Binary& part : parts) {
            if (part.size_ != 0) {
                *this = std::move(part);
                return;
            }
        }
    }
}

Binary::Binary(const BinarySlice& s) : Binary(s.binary_) {}
Binary::Binary(BinarySlice&& s) noexcept : Binary(std::move(s.binary_)) {}
Binary& Binary::operator=(const BinarySlice& s) { return *this = s.binary_; }
Binary& Binary::operator=(BinarySlice&& s) noexcept { return *this = std::move(s.binary_); }

void Binary::CopySlicesFrom(const Binary& o) { impl_ = new std::vector<Binary>(*o.Slices()); }

void Binary::DestroySlices() noexcept { delete Slices(); }

Binary Binary::Extract(size_t offset, size_t length) const {
    // Both ends are clipped, so a range past the end is shortened: offset 8 and length 5 in 10
    // bytes give the last 2. Subtracting start from size_ avoids the overflow that offset + length
    // could have.
    size_t start = std::min(offset, size_);
    size_t n = std::min(length, size_ - start);
    if (!IsSliced()) {
        Binary r(*this);
        r.data_ = n ? data_ + start : nullptr;
        r.size_ = n;
        return r;
    }
    const std::vector<Binary>& list = *Slices();
    size_t sum = 0;
    size_t i = 0;
    // Finds the slice that holds start; sum is the number of bytes before it. For slices of 4, 4
    // and 4 bytes, Extract(6, 4) stops at the second with sum 4, takes 2 bytes from its offset 2,
    // then the first 2 of the third.
    for (; i < list.size(); ++i) {
        if (start < sum + list[i].size_) break;
        sum += list[i].size_;
    }
    if (i == list.size() || n == 0) return Binary();
    std::vector<Binary> parts;
    // Asking for all n bytes is fine here, because the inner Extract clips them to the end of this
    // slice.
    parts.push_back(list[i].Extract(start - sum, n));
    size_t remaining = n - parts.back().size_;
    for (++i; i < list.size() && remaining > 0; ++i) {
        if (remaining < list[i].size_) {
            parts.push_back(list[i].Extract(0, remaining));
            break;
        }
        parts.push_back(list[i]);
        remaining -= list[i].size_;
    }
    return Binary(std::move(parts));
}

// The caller must pass a range inside this buffer's block, as p and n are not checked. A sliced
// buffer has no single block to point into and gives an empty result.
Binary Binary::ExtractAt(const void* p, size_t n) const {
    if (IsSliced()) return Binary();
    Binary r(*this);
    r.data_ = static_cast<const char*>(p);
    r.size_ = n;
    return r;
}

bool Binary::IsEqual(const Binary& other) const {
    // Sizes are compared first because MemCmp returns 0 when the shorter buffer is merely a prefix
    // of the longer.
    if (size_ != other.size_) return false;
    if (size_ == 0) return true;
    return MemCmp(*this, other, size_) == 0;
}

bool Binary::IsEqual(const void* p, size_t n) const {
    if (n != size_) return false;
    if (n == 0) return true;
    if (!p) return false;
    if (!IsSliced()) return std::memcmp(data_, p, n) == 0;
    const char* q = static_cast<const char*>(p);
    for (const Binary& s : *Slices()) {
        if (std::memcmp(s.data_, q, s.size_) != 0) return false;
        q += s.size_;
    }
    return true;
}

// Tests identity, not content: equal bytes in two different blocks give false. Sliced buffers must
// also be cut at the same places.
bool Binary::IsSameBinary(const Binary& other) const noexcept {
    bool sliced = IsSliced();
    if (sliced != other.IsSliced()) return false;
    if (!sliced) return impl_ == other.impl_ && data_ == other.data_ && size_ == other.size_;
    const std::vector<Binary>& a = *Slices();
    const std::vector<Binary>& b = *other.Slices();
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!a[i].IsSameBinary(b[i])) return false;
    }
    return true;
}

bool operator<(const Binary& a, const Binary& b) {
    // The order is bytewise, and on a common prefix the shorter buffer comes first: "ab" is less
    // than "abc".
    size_t n = std::min(a.size_, b.size_);
    if (n != 0) {
        int c = Binary::MemCmp(a, b, n);
        if (c != 0) return c < 0;
    }
    return a.size_ < b.size_;
}

int Binary::MemCmp(const Binary& a, const Binary& b, size_t n) {
    if (!a.IsSliced() && !b.IsSliced()) {
        size_t m = std::min(std::min(a.size_, b.size_), n);
        return m ? std::memcmp(a.data_, b.data_, m) : 0;
    }
    // Walk both buffers slice by slice.
    const Binary* aList = a.IsSliced() ? a.Slices()->data() : &a;
    // An empty contiguous buffer counts as no slices, so the loop below never reads its data
    // pointer.
    size_t aCount = a.IsSliced() ? a.Slices()->size() : (a.size_ ? 1 : 0);
    const Binary* bList = b.IsSliced() ? b.Slices()->data() : &b;
    size_t bCount = b.IsSliced() ? b.Slices()->size() : (b.size_ ? 1 : 0);
    size_t ai = 0, bi = 0, aOff = 0, bOff = 0;
    while (n > 0 && ai < aCount && bi < bCount) {
        const Binary& sa = aList[ai];
        const Binary& sb = bList[bi];
        // Slices that share the same memory are skipped without reading them. This holds only when
        // both sides are at a slice start and the whole slice lies within n.
        if (aOff == 0 && bOff == 0 && sa.IsSameBinary(sb) && sa.size_ <= n) {
            n -= sa.size_;
            ++ai;
            ++bi;
            continue;
        }
        // Compares up to the nearest slice end on either side. For "ab","cd" against "abc","d" the
        // steps are 2, 1 and 1 bytes, each side moving on when its own slice is used up.
        size_t m = std::min(std::min(sa.size_ - aOff, sb.size_ - bOff), n);
        int c = std::memcmp(sa.data_ + aOff, sb.data_ + bOff, m);
        if (c != 0) return c;
        n -= m;
        aOff += m;
        bOff += m;
        if (aOff == sa.size_) {
            ++ai;
            aOff = 0;
        }
        if (bOff == sb.size_) {
            ++bi;
            bOff = 0;
        }
    }
    return 0;
}

BinarySliceIterator Binary::begin() const {
    if (IsSliced()) return BinarySliceIterator(Slices()->data());
    // A contiguous buffer is walked by state instead of by pointer: 1 is on its one slice, 2 is
    // past it. An empty buffer starts at 2, so begin equals end.
    return BinarySliceIterator(*this, size_ ? 1 : 2);
}

BinarySliceIterator Binary::end() const {
    if (IsSliced()) return BinarySliceIterator(Slices()->data() + Slices()->size());
    return BinarySliceIterator(*this, 2);
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding table: both the standard and the URL-safe alphabets; every other
// byte counts as 0.
struct DecodeTable {
    uint8_t v[256] = {};
    constexpr DecodeTable() {
        for (int i = 0; i < 26; ++i) {
            v['A' + i] = static_cast<uint8_t>(i);
            v['a' + i] = static_cast<uint8_t>(26 + i);
        }
        for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<uint8_t>(52 + i);
        // '.' and ',' are read as further spellings of 62 and 63; ToBase64 does not write them.
        for (int c : {'+', '-', '.'}) v[c] = 62;
        for (int c : {'/', '_', ','}) v[c] = 63;
    }
};
constexpr DecodeTable kDecode;

}  // namespace

std::string Binary::ToBase64(const void* p, size_t n) {
    if (!p || n == 0) return std::string();
    const auto* in = static_cast<const uint8_t*>(p);
    // Rounds up to whole groups of 4 characters and fills them with '=', so the tail below only
    // overwrites what it needs and the padding remains.
    std::string out((n + 2) / 3 * 4, '=');
    char* o = out.data();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = kAlphabet[v & 63];
        o += 4;
    }
    // One or two bytes are left over: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    if (n - i == 1) {
        o[0] = kAlphabet[in[i] >> 2];
        o[1] = kAlphabet[(in[i] & 3) << 4];
    } else if (n - i == 2) {
        o[0] = kAlphabet[in[i] >> 2];
        o[1] = kAlphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
        o[2] = kAlphabet[(in[i + 1] & 15) << 2];
    }
    return out;
}

std::string Binary::ToBase64() const {
    if (!IsSliced()) return ToBase64(data_, size_);
    Binary joined = join(*this);
    return ToBase64(joined.data_, joined.size_);
}

Binary Binary::FromBase64(const char* s, size_t n) {
    if (!s || n == 0 || n % 4 != 0) return Binary();
    const auto* in = reinterpret_cast<const uint8_t*>(s);
    const uint8_t* v = kDecode.v;
    char* out = allocateArrayChar(n / 4 * 3);
    if (!out) throw std::bad_alloc();
    bool padded = in[n - 1] == '=';
    // A padded last group is kept out of the main loop, which would write 3 bytes for it; in then
    // points at that group.
    size_t groups = n / 4 - (padded ? 1 : 0);
    size_t len = 0;
    for (size_t g = 0; g < groups; ++g, in += 4) {
        uint32_t x = uint32_t(v[in[0]]) << 18 | uint32_t(v[in[1]]) << 12 | uint32_t(v[in[2]]) << 6 | v[in[3]];
        out[len++] = static_cast<char>(x >> 16);
        out[len++] = static_cast<char>(x >> 8);
        out[len++] = static_cast<char>(x);
    }
    if (padded) {
        out[len++] = static_cast<char>((v[in[0]] << 2) | (v[in[1]] >> 4));
        // "TWE=" gives 2 bytes; "TQ==" stops after the first.
        if (in[2] != '=') out[len++] = static_cast<char>(((v[in[1]] & 15) << 4) | (v[in[2]] >> 2));
    }
    if (len == 0) {
        deallocateArrayChar(out);
        return Binary();
    }
    return Binary(out, len, deallocateArrayChar);
}

// Builds the header in front of the bytes, in the same array. bytes - headRoom must be the start
// of an array from allocateArrayChar, suitably aligned and with room for a BinaryImpl, because
// Destroy frees from that address.
BinaryImpl* BinaryImpl::CreateInPlace(char* bytes, size_t headRoom, bool isBinary) noexcept {
    auto* impl = new (bytes - headRoom) BinaryImpl(bytes, Deleter(), isBinary);
    impl->inPlace = true;
    return impl;
}

void BinaryImpl::Destroy() noexcept {
    if (!inPlace) {
        delete this;
        return;
    }
    char* array = reinterpret_cast<char*>(this);
    // The header lies inside the array, so its destructor is run by hand before the array, bytes
    // included, is freed.
    this->~BinaryImpl();
    deallocateArrayChar(array);
}

Binary BinaryImpl::createSlicedBinary(std::vector<Binary>&& parts) { return Binary(std::move(parts)); }

Binary BinaryImpl::asSlice_Extract(const Binary& b, const void* p, size_t n) {
    Binary r(b);
    r.data_ = static_cast<const char*>(p);
    r.size_ = n;
    return r;
}

// The caller owns the result and must release it with delete[]; an empty buffer gives null.
char* unslicedClone(const Binary& b) {
    if (b.GetSize() == 0) return nullptr;
    char* p = new char[b.GetSize()];
    copyBytes(b, p);
    return p;
}

// Keeps a slice contiguous: only a sliced source is copied into a new block.
BinarySlice::BinarySlice(const Binary& b) : binary_(b.IsSliced() ? join(b) : b) {}

BinarySlice::BinarySlice(Binary&& b) : binary_(b.IsSliced() ? join(b) : std::move(b)) {}

BinarySlice BinarySlice::Extract(const void* p, size_t n) const {
    BinarySlice s;
    s.binary_ = BinaryImpl::asSlice_Extract(binary_, p, n);
    return s;
}

const BinarySlice& BinarySliceIterator::operator*() const {
    // The slice is stored in the iterator itself, so the returned reference changes with the next
    // dereference after a step.
    if (state_ == 0) slice_ = BinarySlice(*element_);
    return slice_;
}

BinarySliceIterator& BinarySliceIterator::operator++() noexcept {
    if (state_ == 0) {
        ++element_;
    } else {
        state_ = 2;
    }
    return *this;
}

BinarySliceIterator& BinarySliceIterator::operator--() noexcept {
    if (state_ == 0) {
        --element_;
    } else if (state_ == 2) {
        state_ = 1;
    }
    return *this;
}

BinarySliceIterator& BinarySliceIterator::operator+=(ptrdiff_t n) noexcept {
    if (state_ == 0) {
        element_ += n;
    } else if (n == 1) {
        state_ = 2;
    }
    return *this;
}

ptrdiff_t operator-(const BinarySliceIterator& a, const BinarySliceIterator& b) noexcept {
    if (a.state_ == 0) return a.element_ - b.element_;
    if (a.state_ == b.state_) return 0;
    // State 1 comes before state 2, so end minus begin is 1 for a contiguous buffer with bytes.
    return a.state_ == 1 ? -1 : 1;
}

bool operator==(const BinarySliceIterator& a, const BinarySliceIterator& b) {
    if (a.state_ == 0 || b.state_ == 0) return a.state_ == b.state_ && a.element_ == b.element_;
    return a.state_ == b.state_ && a.slice_.binary_ == b.slice_.binary_;
}

}  // namespace QZ

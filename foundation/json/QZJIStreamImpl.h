// Implementation object of JSON::JIStream (internal to the JSON library).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJsonBuffer.h"

namespace JSON {

class JIStream::Impl {
public:
    // One property: the key without quotes (escapes resolved) and the raw value.
    struct Entry {
        const char* key;
        std::size_t keySize;
        const char* value;
        std::size_t valueSize;
    };

    Impl() = default;
    Impl(const Impl& o) : text_(o.text_), scratch_(o.scratch_), kept_(o.kept_) { Assign(o); }
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (data_ != inline_) std::free(data_);
    }

    void Clear() {
        size_ = 0;
        text_.Reset();
        scratch_.Reset();
        kept_.clear();
    }
    // Empties the map but hands the old buffers to the caller, so a text that
    // views one of them stays valid while it is parsed.
    void ClearInto(detail::TextRef& oldText, std::vector<detail::TextRef>& oldKept) {
        size_ = 0;
        oldText = std::move(text_);
        scratch_.Reset();  // nothing borrowed can point into it
        oldKept.swap(kept_);
    }

    // Property map, sorted by key bytes, one entry per key.
    const Entry* begin() const { return data_; }
    const Entry* end() const { return data_ + size_; }
    std::size_t Size() const { return size_; }

    // Binary search; null when absent.
    const Entry* Find(const char* key, std::size_t n) const {
        std::size_t lo = 0, hi = size_;
        while (lo < hi) {
            std::size_t mid = (lo + hi) / 2;
            int c = Compare(data_[mid].key, data_[mid].keySize, key, n);
            if (c == 0) return data_ + mid;
            if (c < 0) lo = mid + 1;
            else hi = mid;
        }
        return nullptr;
    }
    void Erase(const Entry* e) {
        std::size_t i = static_cast<std::size_t>(e - data_);
        std::memmove(data_ + i, data_ + i + 1, (size_ - i - 1) * sizeof(Entry));
        --size_;
    }

    // Parses an object text.  owned: the buffer holding text, kept on success
    // (null for a borrowed text).
    bool ParseText(const char* text, std::size_t n, detail::TextRef owned, bool acceptDuplicates);

    // The buffer a nested reader over [p, p+n) may share instead of copying:
    // this reader's own immutable text, when the range lies in it and the
    // share does not pin a much larger text; otherwise none.
    detail::TextRef Shareable(const char* p, std::size_t n) const {
        if (!text_ || p < text_.Data() || p + n > text_.Data() + text_.Size()) return detail::TextRef();
        if (text_.Size() > kShareAlways && n * 2 < text_.Size()) return detail::TextRef();
        return text_;
    }
    static constexpr std::size_t kShareAlways = 64 * 1024;

    // Adds a buffer that views of this reader point into (array reads).
    void Keep(detail::TextRef t) { kept_.push_back(std::move(t)); }

    // Unsigned byte order, the shorter key first on a tie.  Keys are short:
    // compare in place before falling back to memcmp.
    static int Compare(const char* a, std::size_t an, const char* b, std::size_t bn) {
        std::size_t n = an < bn ? an : bn;
        std::size_t i = 0;
        for (; i < n && i < 16; ++i) {
            unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
            if (x != y) return x < y ? -1 : 1;
        }
        if (i < n) {
            int c = std::memcmp(a + i, b + i, n - i);
            if (c) return c;
        }
        return an < bn ? -1 : (an > bn ? 1 : 0);
    }

private:
    void Assign(const Impl& o) {
        Reserve(o.size_);
        if (o.size_) std::memcpy(data_, o.data_, o.size_ * sizeof(Entry));
        size_ = o.size_;
    }
    void Reserve(std::size_t n) {
        if (n <= capacity_) return;
        std::size_t cap = std::max<std::size_t>(n, capacity_ * 2);
        Entry* d = static_cast<Entry*>(std::malloc(cap * sizeof(Entry)));
        if (!d) throw std::bad_alloc();
        if (size_) std::memcpy(d, data_, size_ * sizeof(Entry));
        if (data_ != inline_) std::free(data_);
        data_ = d;
        capacity_ = cap;
    }
    void Push(const Entry& e) {
        if (size_ == capacity_) Reserve(size_ + 1);
        data_[size_++] = e;
    }
    bool SortAndMerge(bool acceptDuplicates);

    static constexpr std::size_t kInline = 8;
    Entry inline_[kInline];
    Entry* data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = kInline;

    detail::TextRef text_;                // the parsed text, when owned
    detail::TextRef scratch_;             // unescaped keys and strings of the parse
    std::vector<detail::TextRef> kept_;   // unescaped copies, array-read buffers
};

namespace detail {
// The elements of a raw array value, strings with their escapes resolved
// (into a buffer the reader keeps).  False, out empty, when raw is not an
// array, or (stringsOnly) when an element is not a string.
bool arrayElements(JIStream::Impl& impl, const QZ::StringView& raw, std::vector<QZ::StringView>& out,
                   bool stringsOnly);
}  // namespace detail

}  // namespace JSON

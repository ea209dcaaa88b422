// Non-owning view on a run of bytes (pointer and length); the owner keeps the
// bytes alive while the view is used.  The bytes need no terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

class ZULUnicodeString;

namespace QZ {

class StringView {
public:
    constexpr StringView() noexcept = default;
    StringView(const char* s) noexcept : data_(s), size_(s ? std::strlen(s) : 0) {}
    constexpr StringView(const char* p, size_t n) noexcept : data_(p), size_(p ? n : 0) {}
    StringView(const std::string& s) noexcept : data_(s.data()), size_(s.size()) {}

    size_t Size() const noexcept { return size_; }
    const char* Data() const noexcept { return data_; }

    std::string ToString() const { return size_ ? std::string(data_, size_) : std::string(); }
    std::string_view ToStd() const noexcept { return size_ ? std::string_view(data_, size_) : std::string_view(); }
    // The bytes decoded as UTF-8.
    ZULUnicodeString ToUnicode() const;
    // The base-10 number that is the whole view, when it fits in 32 bits;
    // 0 for an empty view or anything else.
    std::uint32_t ToDecimal32() const noexcept;

    // From byte pos, at most n bytes; pos must not exceed Size().
    StringView Sub(size_t pos, size_t n) const noexcept {
        if (!data_ || pos >= size_) return StringView(data_ ? data_ + (pos < size_ ? pos : size_) : nullptr, 0);
        size_t rest = size_ - pos;
        return StringView(data_ + pos, n < rest ? n : rest);
    }
    void RemovePrefix(size_t n) noexcept {
        if (n > size_) n = size_;
        if (data_) data_ += n;
        size_ -= n;
    }
    void RemoveSuffix(size_t n) noexcept { size_ = n > size_ ? 0 : size_ - n; }

    bool StartsWith(const StringView& other) const noexcept {
        if (!data_ && other.size_ != 0) return false;
        if (other.size_ > size_) return false;
        if (other.size_ == 0 || data_ == other.data_) return true;
        return std::memcmp(data_, other.data_, other.size_) == 0;
    }
    bool EndsWith(const StringView& other) const noexcept {
        if (other.size_ == 0) return true;
        if (other.size_ > size_) return false;
        return std::memcmp(data_ + size_ - other.size_, other.data_, other.size_) == 0;
    }

    friend bool operator==(const StringView& a, const StringView& b) noexcept {
        return a.size_ == b.size_ && (a.data_ == b.data_ || a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
    }
    friend bool operator!=(const StringView& a, const StringView& b) noexcept { return !(a == b); }
    // Unsigned byte order; on a tie the shorter view is less.
    friend bool operator<(const StringView& a, const StringView& b) noexcept {
        size_t n = a.size_ < b.size_ ? a.size_ : b.size_;
        if (n != 0) {
            int c = std::memcmp(a.data_, b.data_, n);
            if (c != 0) return c < 0;
        }
        return a.size_ < b.size_;
    }

private:
    const char* data_ = nullptr;
    size_t size_ = 0;
};

std::ostream& operator<<(std::ostream& os, const StringView& v);

// True when text begins with prefix.
inline bool startsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace QZ

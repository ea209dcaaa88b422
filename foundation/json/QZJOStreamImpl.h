// Implementation object of JSON::JOStream (framework code reaches it through
// getImpl).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/json/QZJIStreamImpl.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/json/QZJsonEscape.h"
#include "foundation/json/QZJsonText.h"

namespace JSON {

// Keys are kept as given (unescaped) so that they sort by their own bytes;
// values are kept as their final, escaped text, so that producing the object
// only concatenates.  All bytes live in one arena; replaced and deleted
// values leave their old bytes behind until the arena is compacted, which
// happens between additions once those bytes outweigh the live ones.
class JOStream::Impl {
public:
    // Offsets into the arena, which is bounded to 4 GiB.
    struct Entry {
        std::uint32_t keyOff;
        std::uint32_t keySize;
        std::uint32_t valueOff;
        std::uint32_t valueSize;
        std::uint32_t keyEscSize;  // size of the key once escaped
    };

    Impl() = default;
    Impl(const Impl& o) : sorted_(o.sorted_), estimate_(o.estimate_) {
        ReserveArena(o.arenaSize_);
        if (o.arenaSize_) std::memcpy(arena_, o.arena_, o.arenaSize_);
        arenaSize_ = o.arenaSize_;
        ReserveEntries(o.size_);
        if (o.size_) std::memcpy(entries_, o.entries_, o.size_ * sizeof(Entry));
        size_ = o.size_;
    }
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (arena_ != inlineArena_) std::free(arena_);
        if (entries_ != inlineEntries_) std::free(entries_);
    }

    // Room for n more arena bytes; returns where to write them.
    char* Append(std::size_t n) {
        if (arenaSize_ + n > arenaCapacity_) ReserveArena(arenaSize_ + n);
        char* p = arena_ + arenaSize_;
        arenaSize_ += n;
        return p;
    }
    void Shrink(char* end) { arenaSize_ = static_cast<std::size_t>(end - arena_); }
    char* ArenaEnd() { return arena_ + arenaSize_; }
    std::size_t ArenaSize() const { return arenaSize_; }

    // Copies the key into the arena; returns its offset.  Every addition
    // starts here, before any offset is held: the place to reclaim.
    std::size_t PutKey(const char* key, std::size_t n) {
        if (Footprint() >= nextReclaim_) Reclaim();
        char* p = Append(n);
        detail::copyBytes(p, key, n);
        return static_cast<std::size_t>(p - arena_);
    }

    // Adds the entry of the key at keyOff, whose value was just written at
    // [valueOff, arena end).  Entries are appended; the map is put in key
    // order (last value of a key winning) only when it is read.
    void Commit(std::size_t keyOff, std::size_t keySize, std::size_t valueOff) {
        std::size_t valueSize = arenaSize_ - valueOff;
        estimate_ += keySize + valueSize + 3 + (estimate_ == 2 ? 0 : 1);
        const char* key = arena_ + keyOff;
        if (size_) {
            int c = Compare(entries_[size_ - 1], key, keySize);
            if (c == 0) {
                entries_[size_ - 1].valueOff = static_cast<std::uint32_t>(valueOff);
                entries_[size_ - 1].valueSize = static_cast<std::uint32_t>(valueSize);
                return;
            }
            if (c > 0) sorted_ = false;
        }
        if (size_ == capacity_) ReserveEntries(size_ + 1);
        std::size_t keyEsc = detail::findEscapable(key, key + keySize) == key + keySize
                                 ? keySize
                                 : detail::escapedSize(key, keySize);
        entries_[size_++] = Entry{static_cast<std::uint32_t>(keyOff), static_cast<std::uint32_t>(keySize),
                                  static_cast<std::uint32_t>(valueOff), static_cast<std::uint32_t>(valueSize),
                                  static_cast<std::uint32_t>(keyEsc)};
    }

    // Sorts the entries by key (stable) and keeps the last of equal keys.
    void Normalize() const {
        if (sorted_) return;
        auto less = [this](const Entry& a, const Entry& b) {
            return JIStream::Impl::Compare(arena_ + a.keyOff, a.keySize, arena_ + b.keyOff, b.keySize) < 0;
        };
        if (size_ <= 24) {
            for (std::size_t i = 1; i < size_; ++i) {
                Entry e = entries_[i];
                std::size_t j = i;
                while (j > 0 && less(e, entries_[j - 1])) {
                    entries_[j] = entries_[j - 1];
                    --j;
                }
                entries_[j] = e;
            }
        } else {
            std::stable_sort(entries_, entries_ + size_, less);
        }
        std::size_t out = 0;
        for (std::size_t i = 0; i < size_; ++i) {
            if (i + 1 < size_ && !less(entries_[i], entries_[i + 1])) continue;  // a later value wins
            entries_[out++] = entries_[i];
        }
        size_ = out;
        sorted_ = true;
    }

    void Delete(const char* key, std::size_t n) {
        Normalize();
        for (std::size_t i = 0; i < size_; ++i) {
            if (Compare(entries_[i], key, n) == 0) {
                std::memmove(entries_ + i, entries_ + i + 1, (size_ - i - 1) * sizeof(Entry));
                --size_;
                return;
            }
        }
    }

    // Exact size of the compact text.
    std::size_t CompactSize() const {
        Normalize();
        std::size_t n = 2 + (size_ ? size_ - 1 : 0);
        for (std::size_t i = 0; i < size_; ++i) n += entries_[i].keyEscSize + 3 + entries_[i].valueSize;
        return n;
    }
    // Writes the compact text at out (room for CompactSize()); returns its end.
    char* WriteCompact(char* out) const {
        Normalize();
        *out++ = '{';
        for (std::size_t i = 0; i < size_; ++i) {
            const Entry& e = entries_[i];
            if (i) *out++ = ',';
            *out++ = '"';
            if (e.keyEscSize == e.keySize) {
                detail::copyBytes(out, arena_ + e.keyOff, e.keySize);
                out += e.keySize;
            } else {
                out = detail::escapeTo(out, arena_ + e.keyOff, e.keySize);
            }
            *out++ = '"';
            *out++ = ':';
            detail::copyBytes(out, arena_ + e.valueOff, e.valueSize);
            out += e.valueSize;
        }
        *out++ = '}';
        return out;
    }

    // The estimate of the text's size: never falls, sizes output buffers.
    std::size_t Size() const { return estimate_; }

    // Bytes held for the arena and the entry table.
    std::size_t Footprint() const { return arenaCapacity_ + capacity_ * sizeof(Entry); }

    // A stored value (strings unescaped between their quotes) under a key.
    void Add(QZ::Binary&& key, QZ::Binary&& value) {
        QZ::BinarySlice k(key), v(value);
        std::size_t keyOff = PutKey(static_cast<const char*>(k.GetData()), key.GetSize());
        std::size_t valueOff = ArenaSize();
        const char* p = static_cast<const char*>(v.GetData());
        char* d = Append(detail::escapedValueSize(p, value.GetSize()));
        detail::escapeValueTo(d, p, value.GetSize());
        Commit(keyOff, key.GetSize(), valueOff);
    }
    void Delete(const QZ::Binary& key) {
        QZ::BinarySlice k(key);
        Delete(static_cast<const char*>(k.GetData()), key.GetSize());
    }
    // Appends the compact text to out.
    void Fill(QZ::BinaryWriter& out) const {
        std::size_t n = CompactSize();
        std::string s(n, '\0');
        WriteCompact(s.data());
        out.WriteBytes(s.data(), n);
    }

private:
    int Compare(const Entry& e, const char* key, std::size_t n) const {
        return JIStream::Impl::Compare(arena_ + e.keyOff, e.keySize, key, n);
    }
    // Keeps only the bytes of the live entries, in a buffer of their size,
    // when replaced and deleted values take more than half of the arena, and
    // gives back an entry table that deletions left mostly empty.  The next
    // look comes once the footprint has doubled, so the cost stays linear.
    void Reclaim() {
        Normalize();
        std::size_t live = 0;
        for (std::size_t i = 0; i < size_; ++i) live += entries_[i].keySize + entries_[i].valueSize;
        if (arena_ != inlineArena_ && live * 2 < arenaSize_) {
            char* a = live <= kInlineArena ? inlineArena_ : static_cast<char*>(std::malloc(live));
            if (a) {
                std::size_t at = 0;
                for (std::size_t i = 0; i < size_; ++i) {
                    Entry& e = entries_[i];
                    std::memcpy(a + at, arena_ + e.keyOff, e.keySize);
                    e.keyOff = static_cast<std::uint32_t>(at);
                    at += e.keySize;
                    std::memcpy(a + at, arena_ + e.valueOff, e.valueSize);
                    e.valueOff = static_cast<std::uint32_t>(at);
                    at += e.valueSize;
                }
                std::free(arena_);
                arena_ = a;
                arenaSize_ = live;
                arenaCapacity_ = a == inlineArena_ ? kInlineArena : live;
            }
        }
        if (entries_ != inlineEntries_ && capacity_ > 4 * size_) {
            const std::size_t cap = std::max(size_, kInlineEntries);
            Entry* e = cap == kInlineEntries ? inlineEntries_ : static_cast<Entry*>(std::malloc(cap * sizeof(Entry)));
            if (e) {
                if (size_) std::memcpy(e, entries_, size_ * sizeof(Entry));
                std::free(entries_);
                entries_ = e;
                capacity_ = cap;
            }
        }
        nextReclaim_ = std::max(kFirstReclaim, 2 * Footprint());
    }
    void ReserveArena(std::size_t n) {
        if (n <= arenaCapacity_) return;
        // Offsets are 32-bit; escaped keys can triple, so keep well below.
        if (n > kMaxArena) throw std::bad_alloc();
        std::size_t cap = std::min(std::max(n, arenaCapacity_ * 2), kMaxArena);
        char* a = static_cast<char*>(std::malloc(cap));
        if (!a) throw std::bad_alloc();
        if (arenaSize_) std::memcpy(a, arena_, arenaSize_);
        if (arena_ != inlineArena_) std::free(arena_);
        arena_ = a;
        arenaCapacity_ = cap;
    }
    void ReserveEntries(std::size_t n) {
        if (n <= capacity_) return;
        std::size_t cap = std::max(n, capacity_ * 2);
        Entry* e = static_cast<Entry*>(std::malloc(cap * sizeof(Entry)));
        if (!e) throw std::bad_alloc();
        if (size_) std::memcpy(e, entries_, size_ * sizeof(Entry));
        if (entries_ != inlineEntries_) std::free(entries_);
        entries_ = e;
        capacity_ = cap;
    }

    static constexpr std::size_t kMaxArena = 0x40000000;  // 1 GiB
    static constexpr std::size_t kInlineArena = 232;
    static constexpr std::size_t kInlineEntries = 8;
    static constexpr std::size_t kFirstReclaim = 4096;
    char inlineArena_[kInlineArena];
    mutable Entry inlineEntries_[kInlineEntries];
    char* arena_ = inlineArena_;
    std::size_t arenaSize_ = 0;
    std::size_t arenaCapacity_ = kInlineArena;
    // Entries in order of addition until Normalize puts them in key order.
    mutable Entry* entries_ = inlineEntries_;
    mutable std::size_t size_ = 0;
    mutable bool sorted_ = true;
    std::size_t capacity_ = kInlineEntries;
    std::size_t estimate_ = 2;  // braces; grows with every addition, never falls
    std::size_t nextReclaim_ = kFirstReclaim;  // footprint at which PutKey looks for dead bytes
};

}  // namespace JSON

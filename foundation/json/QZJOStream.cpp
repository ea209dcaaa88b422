#include "foundation/json/QZJOStream.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJIStreamImpl.h"
#include "foundation/json/QZJsonBuffer.h"
#include "foundation/json/QZJsonEscape.h"
#include "foundation/json/QZJsonText.h"
#include "foundation/json/QZPrettyPrintVisitor.h"
#include "foundation/platform/QZPlatform.h"

namespace JSON {

using detail::SharedText;
using detail::TextRef;

// Keys are kept as given (unescaped) so that they sort by their own bytes;
// values are kept as their final, escaped text, so that producing the object
// only concatenates.  All bytes live in one arena; replaced values leave their
// old bytes behind until the writer goes.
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

    // Copies the key into the arena; returns its offset.
    std::size_t PutKey(const char* key, std::size_t n) {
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

    std::size_t Size() const { return estimate_; }

private:
    int Compare(const Entry& e, const char* key, std::size_t n) const {
        return JIStream::Impl::Compare(arena_ + e.keyOff, e.keySize, key, n);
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
};

// ---- value texts -----------------------------------------------------------

namespace {

QZ::StringView utf8(const ZULUnicodeString& s) {
    std::size_t n = 0;
    s.ConvertToUTF8(nullptr, &n);
    return QZ::StringView(s.CastToCharPtr(), n);
}

// Writers of one value's final text at the arena's end.
struct Out {
    JOStream::Impl& impl;

    void Raw(const char* p, std::size_t n) {
        char* d = impl.Append(n);
        if (n) std::memcpy(d, p, n);
    }
    void String(const char* p, std::size_t n) {
        const char* stop = detail::findEscapable(p, p + n);
        if (stop == p + n) {
            char* d = impl.Append(n + 2);
            *d = '"';
            detail::copyBytes(d + 1, p, n);
            d[n + 1] = '"';
            return;
        }
        std::size_t esc = detail::escapedSize(p, n);
        char* d = impl.Append(esc + 2);
        *d++ = '"';
        if (esc == n) {
            if (n) std::memcpy(d, p, n);
            d += n;
        } else {
            d = detail::escapeTo(d, p, n);
        }
        *d = '"';
    }
    void RawValue(const char* p, std::size_t n) {
        char* d = impl.Append(detail::escapedValueSize(p, n));
        detail::escapeValueTo(d, p, n);
    }
    void Signed(long long v) {
        char* d = impl.Append(21);
        impl.Shrink(d + detail::formatSigned(v, d));
    }
    void Unsigned(unsigned long long v) {
        char* d = impl.Append(21);
        impl.Shrink(d + detail::formatUnsigned(v, d));
    }
    void Double(double v) {
        char* d = impl.Append(32);
        impl.Shrink(d + detail::formatDouble(v, d));
    }
    void Bool(bool v) { v ? Raw("true", 4) : Raw("false", 5); }
    void Base64(const QZ::Binary& b) {
        std::string s = b.ToBase64();
        String(s.data(), s.size());
    }
    void Object(const JOStream& w) {
        JOStream::Impl* o = getImpl(w);
        if (!o) {
            Raw("{}", 2);
            return;
        }
        if (o == &impl) {
            // A writer added to itself: take its text first.
            std::string s = w.ToString();
            Raw(s.data(), s.size());
            return;
        }
        char* d = impl.Append(o->CompactSize());
        o->WriteCompact(d);
    }

    void Value(const char* v) { v ? String(v, std::strlen(v)) : Raw("\"\"", 2); }
    void Value(const ZULUnicodeString& v) {
        QZ::StringView s = utf8(v);
        String(s.Data(), s.Size());
    }
    void Value(const std::string& v) { String(v.data(), v.size()); }
    void Value(const QZ::StringView& v) { String(v.Data(), v.Size()); }
    void Value(bool v) { Bool(v); }
    void Value(signed char v) { Signed(v); }
    void Value(unsigned char v) { Signed(v); }
    void Value(short v) { Signed(v); }
    void Value(unsigned short v) { Signed(v); }
    void Value(int v) { Signed(v); }
    void Value(unsigned int v) { Unsigned(v); }
    void Value(long v) { Signed(v); }
    void Value(unsigned long v) { Unsigned(v); }
    void Value(long long v) { Signed(v); }
    void Value(unsigned long long v) { Unsigned(v); }
    void Value(float v) { Double(static_cast<double>(v)); }
    void Value(double v) { Double(v); }
    void Value(const QZ::Binary& v) { Base64(v); }
    void Value(const JOStream& v) { Object(v); }

    template <class T>
    void Array(const std::vector<T>& values) {
        Raw("[", 1);
        bool first = true;
        for (const auto& v : values) {
            if (!first) Raw(",", 1);
            first = false;
            if constexpr (std::is_same_v<T, bool>) Bool(v);
            else Value(v);
        }
        Raw("]", 1);
    }
};

}  // namespace

namespace detail {

TextRef writerText(const JOStream& writer) {
    JOStream::Impl* impl = getImpl(writer);
    std::size_t n = impl ? impl->CompactSize() : 2;
    TextRef t(SharedText::Create(n));
    if (!t) return t;
    if (impl) impl->WriteCompact(t.Data());
    else std::memcpy(t.Data(), "{}", 2);
    return t;
}

}  // namespace detail

// ---- construction ----------------------------------------------------------

JOStream::JOStream() : impl_(new Impl) {}

JOStream::JOStream(const JIStream& reader) : impl_(new Impl) { reader.Fill(*this); }

JOStream::JOStream(const JOStream& other) : impl_(other.impl_ ? new Impl(*other.impl_) : new Impl) {}

JOStream::JOStream(JOStream&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

JOStream& JOStream::operator=(const JOStream& other) {
    if (this != &other) {
        Impl* copy = other.impl_ ? new Impl(*other.impl_) : new Impl;
        delete impl_;
        impl_ = copy;
    }
    return *this;
}

JOStream& JOStream::operator=(JOStream&& other) noexcept {
    if (this != &other) {
        delete impl_;
        impl_ = std::exchange(other.impl_, nullptr);
    }
    return *this;
}

JOStream::~JOStream() { delete impl_; }

JOStream::Impl& JOStream::I() {
    if (!impl_) impl_ = new Impl;
    return *impl_;
}

// ---- adding ----------------------------------------------------------------

QZ::StringView JOStream::KeyOf(const ZULUnicodeString& key) { return utf8(key); }

namespace {

// Writes the value with write(Out&) after the key, then commits the entry.
template <class W>
void put(JOStream::Impl& impl, const QZ::StringView& key, W&& write) {
    std::size_t keyOff = impl.PutKey(key.Data(), key.Size());
    std::size_t valueOff = impl.ArenaSize();
    Out out{impl};
    write(out);
    impl.Commit(keyOff, key.Size(), valueOff);
}

}  // namespace

void JOStream::PutString(const QZ::StringView& key, const QZ::StringView& value) {
    put(I(), key, [&](Out& o) { o.String(value.Data(), value.Size()); });
}
void JOStream::PutBool(const QZ::StringView& key, bool value) {
    put(I(), key, [&](Out& o) { o.Bool(value); });
}
void JOStream::PutSigned(const QZ::StringView& key, long long value) {
    put(I(), key, [&](Out& o) { o.Signed(value); });
}
void JOStream::PutUnsigned(const QZ::StringView& key, unsigned long long value) {
    put(I(), key, [&](Out& o) { o.Unsigned(value); });
}
void JOStream::PutDouble(const QZ::StringView& key, double value) {
    put(I(), key, [&](Out& o) { o.Double(value); });
}
void JOStream::PutBinary(const QZ::StringView& key, const QZ::Binary& value) {
    put(I(), key, [&](Out& o) { o.Base64(value); });
}
void JOStream::PutObject(const QZ::StringView& key, const JOStream& value) {
    put(I(), key, [&](Out& o) { o.Object(value); });
}
void JOStream::PutNull(const QZ::StringView& key) {
    put(I(), key, [&](Out& o) { o.Raw("null", 4); });
}
void JOStream::DeleteKey(const QZ::StringView& key) {
    if (impl_) impl_->Delete(key.Data(), key.Size());
}

template <class T>
void JOStream::PutArray(const QZ::StringView& key, const std::vector<T>& values) {
    put(I(), key, [&](Out& o) { o.Array(values); });
}

template void JOStream::PutArray(const QZ::StringView&, const std::vector<bool>&);
template void JOStream::PutArray(const QZ::StringView&, const std::vector<signed char>&);
template void JOStream::PutArray(const QZ::StringView&, const std::vector<unsigned char>&);
template void JOStream::PutArray(const QZ::StringView&, const std::vector<short>&);
template void JOStream::PutArray(const QZ::StringView&, const std::vector<unsigned short>&);
template void JOStream::PutArray(const QZ::StringView&, const std::vector<int>&);
template void JOStream::PutArray(const QZ::StringView&, const std::vector<unsigned int>&);
template void JOStream::PutArray(const QZ::StringView&, const std::vector<long>&);
template void JOStream::PutArray(const QZ::StringView&, const std::vector<unsigned long>&);
template void JOStream::PutArray(const QZ::StringView&, const std::vector<long long>&);
template void JOStream::PutArray(const QZ::StringView&, const std::vector<unsigned long long>&);
template void JOStream::PutArray(const QZ::StringView&, const std::vector<float>&);
template void JOStream::PutArray(const QZ::StringView&, const std::vector<double>&);
template void JOStream::PutArray(const QZ::StringView&, const std::vector<ZULUnicodeString>&);
template void JOStream::PutArray(const QZ::StringView&, const std::vector<std::string>&);
template void JOStream::PutArray(const QZ::StringView&, const std::vector<QZ::StringView>&);
template void JOStream::PutArray(const QZ::StringView&, const std::vector<JOStream>&);
template void JOStream::PutArray(const QZ::StringView&, const std::vector<QZ::Binary>&);

void JOStream::AddRawString(const ZULUnicodeString& key, const ZULUnicodeString& text) {
    AddRawObject(utf8(key), utf8(text));
}

void JOStream::AddRawObject(const QZ::StringView& key, const QZ::StringView& text) {
    Impl& impl = I();
    std::size_t keyOff = impl.PutKey(key.Data(), key.Size());
    std::size_t valueOff = impl.ArenaSize();
    Out{impl}.RawValue(text.Data(), text.Size());
    impl.Commit(keyOff, key.Size(), valueOff);
}

// ---- output ----------------------------------------------------------------

std::string JOStream::ToString() const {
    if (!impl_) return "{}";
    std::string s;
    s.resize(impl_->CompactSize());
    impl_->WriteCompact(s.data());
    return s;
}

ZULUnicodeString JOStream::Stringify() const {
    std::string s = ToString();
    return ZULUnicodeString(s.data(), s.size());
}

QZ::Message JOStream::ToMessage() const {
    std::size_t n = 0;
    char* bytes = ToBuffer(n);
    if (!bytes) return QZ::Message(QZ::StringView(""));
    auto* block = new QZ::BinaryImpl(bytes, QZ::deallocateArrayChar, false);
    return QZ::Message(QZ::Binary(block, n));
}

char* JOStream::ToBuffer(std::size_t& n) const {
    n = impl_ ? impl_->CompactSize() : 2;
    char* out = QZ::allocateArrayChar(n + 1);
    if (!out) {
        n = 0;
        return nullptr;
    }
    if (impl_) impl_->WriteCompact(out);
    else std::memcpy(out, "{}", 2);
    out[n] = '\0';
    return out;
}

std::string JOStream::PrettyStringifyToStd(bool finalNewline) const {
    QZ::BinaryWriter out(0);
    {
        PrettyPrintVisitor visitor(out, 0);
        JIStream reader(*this);
        reader.ApplyRaw(visitor, nullptr);
    }
    if (finalNewline) out.WriteChar('\n');
    return out.CreateStdString();
}

ZULUnicodeString JOStream::PrettyStringify(bool finalNewline) const {
    std::string s = PrettyStringifyToStd(finalNewline);
    return ZULUnicodeString(s.data(), s.size());
}

bool JOStream::WriteFile(const char* path) const {
    std::size_t n = 0;
    char* bytes = ToBuffer(n);
    if (!bytes) return false;
    return QZ::writeFile(path, QZ::Binary(bytes, n, QZ::deallocateArrayChar));
}

bool JOStream::WriteFile(const ZULUnicodeString& path) const { return WriteFile(static_cast<const char*>(path)); }

bool JOStream::WritePrettyFile(const char* path) const { return QZ::writeFile(path, PrettyStringify(false)); }

bool JOStream::WritePrettyFile(const ZULUnicodeString& path) const {
    return WritePrettyFile(static_cast<const char*>(path));
}

// ---- single values ---------------------------------------------------------

namespace {

template <class V>
QZ::Binary stored(const V& v) {
    JOStream::Impl impl;
    Out{impl}.Value(v);
    return QZ::toBinary(impl.ArenaEnd() - impl.ArenaSize(), impl.ArenaSize());
}

QZ::Binary quoted(const char* p, std::size_t n) {
    std::string s;
    s.reserve(n + 2);
    s.push_back('"');
    s.append(p, n);
    s.push_back('"');
    return QZ::toBinary(s.data(), s.size());
}

}  // namespace

QZ::Binary valueToBinary(bool v) { return stored(v); }
QZ::Binary valueToBinary(int v) { return stored(v); }
QZ::Binary valueToBinary(unsigned int v) { return stored(v); }
QZ::Binary valueToBinary(long v) { return stored(v); }
QZ::Binary valueToBinary(unsigned long v) { return stored(v); }
QZ::Binary valueToBinary(long long v) { return stored(v); }
QZ::Binary valueToBinary(unsigned long long v) { return stored(v); }
QZ::Binary valueToBinary(double v) { return stored(v); }
QZ::Binary valueToBinary(const char* v) { return v ? quoted(v, std::strlen(v)) : quoted("", 0); }
QZ::Binary valueToBinary(const QZ::StringView& v) { return quoted(v.Data(), v.Size()); }
QZ::Binary valueToBinary(const ZULUnicodeString& v) {
    QZ::StringView s = utf8(v);
    return quoted(s.Data(), s.Size());
}
QZ::Binary valueToBinary(const std::string& v) { return quoted(v.data(), v.size()); }
QZ::Binary valueToBinary(const JOStream& v) { return QZ::toBinary(v.ToString().c_str()); }

}  // namespace JSON

/*
 * Turns an added value into its final JSON text at once and assembles these texts into strings,
 * buffers, messages or files on demand. An addition runs through put, or the same steps in
 * AddRawObject: the key's bytes go into the arena of the writer's Impl, an Out appends the value's
 * text behind them, and Commit records where both lie. Compact output asks CompactSize for the
 * length and lets WriteCompact fill a buffer of exactly that size, while indented output reads the
 * writer back through a JIStream. A moved-from writer has no Impl: additions create one, and
 * compact output gives {}.
 */
#include "foundation/json/QZJOStream.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJIStreamImpl.h"
#include "foundation/json/QZJOStreamImpl.h"
#include "foundation/json/QZJParser.h"
#include "foundation/json/QZJsonBuffer.h"
#include "foundation/json/QZJsonEscape.h"
#include "foundation/json/QZJsonText.h"
#include "foundation/json/QZPrettyPrintVisitor.h"
#include "foundation/platform/QZPlatform.h"

namespace JSON {

using detail::SharedText;
using detail::TextRef;

// ---- value texts -----------------------------------------------------------

namespace {

using detail::utf8;

// Writers of one value's final text at the arena's end.
struct Out {
    // Append may move the arena to a larger buffer, so a pointer it returned is good only until
    // the next Append.
    JOStream::Impl& impl;

    void Raw(const char* p, std::size_t n) {
        char* d = impl.Append(n);
        // An empty text may come with a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (n) std::memcpy(d, p, n);
    }
    void String(const char* p, std::size_t n) {
        // With nothing to escape, one scan is enough and the bytes are copied between the quotes:
        // hi takes Append(4). Otherwise the escaped size is computed first, because the arena
        // space must be exact before escapeTo writes into it.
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
    // The size and the writing pass must see the same bytes, since nothing here trims the space
    // afterwards.
    void RawValue(const char* p, std::size_t n) {
        char* d = impl.Append(detail::escapedValueSize(p, n));
        detail::escapeValueTo(d, p, n);
    }
    void Signed(long long v) {
        // The longest results, -9223372036854775808 and 18446744073709551615, have 20 characters,
        // so 21 bytes are enough for both integer forms. Shrink then gives back the unused tail:
        // 42 keeps 2 bytes and returns 19. It must directly follow the formatting, as it sets the
        // arena's end.
        char* d = impl.Append(21);
        impl.Shrink(d + detail::formatSigned(v, d));
    }
    void Unsigned(unsigned long long v) {
        char* d = impl.Append(21);
        impl.Shrink(d + detail::formatUnsigned(v, d));
    }
    void Double(double v) {
        // A double with 17 significant digits needs at most 24 characters: sign, digits, point and
        // an exponent such as e+308. Shrink drops the rest of the 32.
        char* d = impl.Append(32);
        impl.Shrink(d + detail::formatDouble(v, d));
    }
    void Bool(bool v) { v ? Raw("true", 4) : Raw("false", 5); }
    void Base64(const QZ::Binary& b) {
        std::string s = b.ToBase64();
        String(s.data(), s.size());
    }
    void Object(const JOStream& w) {
        // A moved-from writer has no Impl and counts as an empty object.
        JOStream::Impl* o = getImpl(w);
        if (!o) {
            Raw("{}", 2);
            return;
        }
        // At this point the new key is in the arena but has no entry yet, so the text taken is the
        // object as it was before this addition. Adding {"a":1} to itself under b gives
        // {"a":1,"b":{"a":1}}.
        if (o == &impl) {
            // A writer added to itself: take its text first.
            std::string s = w.ToString();
            Raw(s.data(), s.size());
            return;
        }
        // The nested text is written straight into this arena without a temporary string. It is a
        // snapshot: later changes to the nested writer don't reach it.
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
    // Character types are written as numbers, so a signed char holding 'A' gives 65.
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

    // The pieces are appended one after another and become a single value when put commits after
    // the closing bracket. The elements 1 and 2 give [1,2]; an empty vector gives [].
    template <class T>
    void Array(const std::vector<T>& values) {
        Raw("[", 1);
        bool first = true;
        for (const auto& v : values) {
            if (!first) Raw(",", 1);
            first = false;
            // Iterating a vector<bool> can yield a proxy object instead of a bool; calling Bool
            // directly converts it without choosing among the Value overloads.
            if constexpr (std::is_same_v<T, bool>) Bool(v);
            else Value(v);
        }
        Raw("]", 1);
    }
};

}  // namespace

namespace detail {

// Gives the compact text as a shared block of exactly its size. If the block can't be created, the
// empty reference is returned and callers must test for it.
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

// Copying a moved-from writer gives a usable empty one, so the copy has an Impl in either case.
JOStream::JOStream(const JOStream& other) : impl_(other.impl_ ? new Impl(*other.impl_) : new Impl) {}

JOStream::JOStream(JOStream&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

JOStream& JOStream::operator=(const JOStream& other) {
    if (this != &other) {
        // The copy is made before the old Impl is deleted, so a failed allocation leaves this
        // writer unchanged.
        Impl* copy = other.impl_ ? new Impl(*other.impl_) : new Impl;
        delete impl_;
        impl_ = copy;
    }
    return *this;
}

// Leaves the source without an Impl instead of allocating a new one, which could throw. The self
// check keeps the writer from deleting the Impl it is about to take.
JOStream& JOStream::operator=(JOStream&& other) noexcept {
    if (this != &other) {
        delete impl_;
        impl_ = std::exchange(other.impl_, nullptr);
    }
    return *this;
}

JOStream::~JOStream() { delete impl_; }

// Additions go through here so that a moved-from writer can be filled again.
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
    // PutKey comes first because it may reclaim the arena and renumber offsets; none may be held
    // before it. The key and value are kept as offsets, since Append can move the buffer. Commit
    // takes everything from valueOff to the arena's end as the value, so write must leave only the
    // value's text there. In a new writer, key id with value 7 gives keyOff 0, valueOff 2 and a
    // value size of 1. If write throws, no entry refers to the bytes.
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
    // Without an Impl there is nothing to delete, so none is created.
    if (impl_) impl_->Delete(key.Data(), key.Size());
}

template <class T>
void JOStream::PutArray(const QZ::StringView& key, const std::vector<T>& values) {
    put(I(), key, [&](Out& o) { o.Array(values); });
}

// PutArray is defined only in this source file while the header's Add template calls it from
// elsewhere. An element type needs an instantiation here, or its callers fail to link.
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
    // Same order as in put: key, value offset, value text, commit.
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
    // n excludes the final NUL, so the message holds only the JSON text. The block is given the
    // deallocator that matches ToBuffer's allocation.
    char* bytes = ToBuffer(n);
    if (!bytes) return QZ::Message(QZ::StringView(""));
    auto* block = new QZ::BinaryImpl(bytes, QZ::deallocateArrayChar, false);
    return QZ::Message(QZ::Binary(block, n));
}

char* JOStream::ToBuffer(std::size_t& n) const {
    n = impl_ ? impl_->CompactSize() : 2;
    // The extra byte is for the NUL, which WriteCompact doesn't write. On failure n becomes 0, so
    // the length never describes a missing buffer.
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
        // The inner scope ends the reader and visitor before the final newline is added to out.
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

// The file gets the indented text without a newline at its end.
bool JOStream::WritePrettyFile(const char* path) const { return QZ::writeFile(path, PrettyStringify(false)); }

bool JOStream::WritePrettyFile(const ZULUnicodeString& path) const {
    return WritePrettyFile(static_cast<const char*>(path));
}

// ---- single values ---------------------------------------------------------

namespace {

template <class V>
QZ::Binary stored(const V& v) {
    // No key is put into this temporary arena, so the value starts at offset 0 and ArenaEnd() -
    // ArenaSize() is its first byte. For true, 4 bytes are returned.
    JOStream::Impl impl;
    Out{impl}.Value(v);
    return QZ::toBinary(impl.ArenaEnd() - impl.ArenaSize(), impl.ArenaSize());
}

// Leaves the inside unescaped, unlike Out::String. Impl::Add escapes such a value when it is
// stored under a key, so escaping it here would do it twice.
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
// A null pointer gives the two quotes of an empty string, and strlen is not called on it.
QZ::Binary valueToBinary(const char* v) { return v ? quoted(v, std::strlen(v)) : quoted("", 0); }
QZ::Binary valueToBinary(const QZ::StringView& v) { return quoted(v.Data(), v.Size()); }
QZ::Binary valueToBinary(const ZULUnicodeString& v) {
    QZ::StringView s = utf8(v);
    return quoted(s.Data(), s.Size());
}
QZ::Binary valueToBinary(const std::string& v) { return quoted(v.data(), v.size()); }
// An object gets no quotes around it, and strings within it are already escaped, unlike a single
// string value.
QZ::Binary valueToBinary(const JOStream& v) { return QZ::toBinary(v.ToString().c_str()); }

}  // namespace JSON

// The ZULUnicodeString forms of the string view, binary writer and reader and
// message conversions.  Text is carried as UTF-8 everywhere inside.
#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "zulsys/ZULUnicodeString.h"

#include <cstring>

namespace QZ {

namespace {

// Measuring pass: the null buffer makes ConvertToUTF8 report only the byte count, by which callers
// size the buffer for a second, writing pass.
size_t utf8Length(const ZULUnicodeString& s) {
    size_t n = 0;
    s.ConvertToUTF8(nullptr, &n);
    return n;
}

// With n = 0 the pointer is not touched, so a null view gives an empty string.
ZULUnicodeString fromUtf8(const char* p, size_t n) {
    ZULUnicodeString s;
    if (n) s.BuildFromUTF8(p, n);
    return s;
}

}  // namespace

ZULUnicodeString StringView::ToUnicode() const { return fromUtf8(data_, size_); }

HRESULT BinaryWriter::WriteStringImpl(const ZULUnicodeString& s) {
    size_t n = utf8Length(s);
    if (n > UINT32_MAX || !Grow(n + 4)) return E_OUTOFMEMORY;
    // Goes in as the room available and comes back as the bytes produced. The text is placed 4
    // bytes ahead and the count filled in afterwards: "abc" puts 3 in the prefix and advances
    // length_ by 7.
    size_t written = n;
    if (n) s.ConvertToUTF8(buffer_ + length_ + 4, &written);
    uint32_t count = static_cast<uint32_t>(written);
    std::memcpy(buffer_ + length_, &count, 4);
    length_ += written + 4;
    return S_OK;
}

// No element count is written, so a reader must know it, as ReadStrings does through its count
// argument. Strings written before a failure stay in the output.
HRESULT BinaryWriter::WriteStrings(const std::vector<ZULUnicodeString>& strings) {
    for (const ZULUnicodeString& s : strings) {
        if (FAILED(WriteStringImpl(s))) return E_OUTOFMEMORY;
    }
    return S_OK;
}

ZULUnicodeString BinaryWriter::CreateString() {
    std::string bytes = CreateStdString();
    return fromUtf8(bytes.data(), bytes.size());
}

Binary BinaryWriter::FromString(const ZULUnicodeString& s) {
    BinaryWriter w(utf8Length(s) + 4);
    w.WriteStringImpl(s);
    return w.CreateBinary(true);
}

HRESULT BinaryReader::ReadString(ZULUnicodeString& out) {
    const char* p;
    uint32_t n;
    HRESULT rc = GetStringBody(p, n);
    // On failure p and n are not used and out keeps its old value.
    if (SUCCEEDED(rc)) out = fromUtf8(p, n);
    return rc;
}

HRESULT BinaryReader::ReadStrings(size_t count, std::vector<ZULUnicodeString>& out) { return GetStrings(count, out); }

Binary toBinary(const ZULUnicodeString& s) {
    size_t n = utf8Length(s);
    char* copy = n ? new char[n] : nullptr;
    if (n) s.ConvertToUTF8(copy, &n);
    // deallocateArrayChar pairs with the new char[] above; empty text has no array and so gets a
    // default Deleter.
    auto* block = new BinaryImpl(copy, copy ? Deleter(deallocateArrayChar) : Deleter(), false);
    return Binary(block, n);
}

std::string toStd(const ZULUnicodeString& s) {
    size_t n = utf8Length(s);
    std::string out(n, '\0');
    if (n) s.ConvertToUTF8(out.data(), &n);
    out.resize(n);
    return out;
}

ZULUnicodeString toString(const Binary& b) {
    if (b.GetSize() == 0) return ZULUnicodeString();
    if (!b.IsSliced()) return fromUtf8(static_cast<const char*>(b.GetData()), b.GetSize());
    // Joined before decoding, because a multi-byte character may straddle two slices. The joined
    // bytes must outlive the conversion.
    BinarySlice joined(b);
    return fromUtf8(static_cast<const char*>(joined.GetData()), joined.GetSize());
}

ZULUnicodeString toString(const std::string& s) { return fromUtf8(s.data(), s.size()); }

Message::Message(const ZULUnicodeString& s) : Binary(toBinary(s)) {}

ZULUnicodeString Message::AsString() const { return toString(static_cast<const Binary&>(*this)); }

}  // namespace QZ

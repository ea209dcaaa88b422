// Reader of JSON objects: validates one object text once, keeps the raw text
// of each top-level value, and converts a value only when it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"
#include "zulsys/ZULUnicodeString.h"

namespace JSON {

class JOStream;
class JVisitor;

// Reading never fails value by value: an absent key or a value of another kind
// reads as 0, false, an empty text, an empty reader or an empty vector.
// Properties are kept in the unsigned byte order of their keys.
//
// Threads: a reader is used by one thread at a time (array reads add kept
// buffers, even through const).  Copies share their buffers (counted
// atomically) and may be used on different threads.
class JIStream {
public:
    class Impl;

    JIStream();
    JIStream(const JOStream& writer);  // NOLINT: readers are built from writers freely
    JIStream(const JIStream& other);
    JIStream(JIStream&& other) noexcept;
    JIStream& operator=(const JIStream& other);
    JIStream& operator=(JIStream&& other) noexcept;
    ~JIStream();

    // Each parse replaces the whole content; false (and an empty reader) when
    // the text is not exactly one JSON object, or holds a repeated key while
    // acceptDuplicates is false.  With true, the last occurrence of a key wins.
    bool Parse(const QZ::StringView& text, bool acceptDuplicates);
    bool Parse(const char* text, bool acceptDuplicates);
    bool Parse(const ZULUnicodeString& text, bool acceptDuplicates);
    // No copy: the caller's text must outlive the reader and its copies.
    bool ParseView(const QZ::StringView& text, bool acceptDuplicates);
    // False, reader unchanged, when the file cannot be read.
    bool ParseFile(const char* path, bool acceptDuplicates);
    // Simple XML converted to JSON (XMLParser); false, reader unchanged, when
    // the conversion fails.
    bool ParseXML(const QZ::StringView& text);
    bool ParseXML(const ZULUnicodeString& text);
    // A JSON array of objects; empty when the text is not one, or when any
    // element is not an object.
    static std::vector<JIStream> ParseJSONArray(const QZ::StringView& text);

    bool Empty() const;
    std::size_t GetPropertiesCount() const;
    // Adds every property to the writer in key order, as raw text.
    void Fill(JOStream& writer) const;

    // Visitor walks (QZJVisitor.h): typed and raw.
    bool Apply(JVisitor& visitor, QZ::StringView* failedKey) const;
    bool ApplyRaw(JVisitor& visitor, QZ::StringView* failedKey) const;

    // Keyed operations: NUL-terminated byte keys, Unicode keys (their UTF-8
    // bytes), and byte views.
#define QZ_JIS_KEYED(RET, NAME, CONST)          \
    RET NAME(const char* key) CONST;             \
    RET NAME(const ZULUnicodeString& key) CONST; \
    RET NAME(const QZ::StringView& key) CONST;

    QZ_JIS_KEYED(bool, Exist, const)
    QZ_JIS_KEYED(void, Delete, )
    QZ_JIS_KEYED(bool, IsNullValue, const)
    QZ_JIS_KEYED(bool, ReadBoolean, const)
    QZ_JIS_KEYED(std::int8_t, ReadInt8, const)
    QZ_JIS_KEYED(std::uint8_t, ReadUint8, const)
    QZ_JIS_KEYED(std::int16_t, ReadInt16, const)
    QZ_JIS_KEYED(std::uint16_t, ReadUint16, const)
    QZ_JIS_KEYED(int, ReadInteger, const)
    QZ_JIS_KEYED(std::int32_t, ReadInt32, const)
    QZ_JIS_KEYED(unsigned, ReadUnsigned, const)
    QZ_JIS_KEYED(std::uint32_t, ReadUint32, const)
    QZ_JIS_KEYED(std::int64_t, ReadInt64, const)
    QZ_JIS_KEYED(std::uint64_t, ReadUint64, const)
    QZ_JIS_KEYED(float, ReadFloat, const)
    QZ_JIS_KEYED(double, ReadDouble, const)
    QZ_JIS_KEYED(QZ::StringView, ReadStringView, const)
    QZ_JIS_KEYED(ZULUnicodeString, ReadString, const)
    QZ_JIS_KEYED(QZ::Binary, ReadBinary, const)
    QZ_JIS_KEYED(JIStream, ReadObject, const)
    QZ_JIS_KEYED(QZ::StringView, ReadRawObject, const)
    QZ_JIS_KEYED(ZULUnicodeString, ReadRawString, const)

    QZ_JIS_KEYED(std::vector<bool>, ReadBooleans, const)
    QZ_JIS_KEYED(std::vector<std::int8_t>, ReadInt8s, const)
    QZ_JIS_KEYED(std::vector<std::uint8_t>, ReadUint8s, const)
    QZ_JIS_KEYED(std::vector<std::int16_t>, ReadInt16s, const)
    QZ_JIS_KEYED(std::vector<std::uint16_t>, ReadUint16s, const)
    QZ_JIS_KEYED(std::vector<std::int32_t>, ReadInt32s, const)
    QZ_JIS_KEYED(std::vector<int>, ReadIntegers, const)
    QZ_JIS_KEYED(std::vector<std::uint32_t>, ReadUint32s, const)
    QZ_JIS_KEYED(std::vector<std::int64_t>, ReadInt64s, const)
    QZ_JIS_KEYED(std::vector<std::uint64_t>, ReadUint64s, const)
    QZ_JIS_KEYED(std::vector<float>, ReadFloats, const)
    QZ_JIS_KEYED(std::vector<double>, ReadDoubles, const)
    QZ_JIS_KEYED(std::vector<QZ::StringView>, ReadStringViews, const)
    QZ_JIS_KEYED(std::vector<ZULUnicodeString>, ReadStrings, const)
    QZ_JIS_KEYED(std::vector<QZ::Binary>, ReadBinaries, const)
    QZ_JIS_KEYED(std::vector<JIStream>, ReadObjects, const)
#undef QZ_JIS_KEYED

    friend Impl* getImpl(const JIStream& r) { return r.impl_; }

private:
    QZ::StringView Find(const QZ::StringView& key) const;

    Impl* impl_;  // null only after a move
};

}  // namespace JSON

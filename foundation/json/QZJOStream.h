// Writer of JSON objects: a map from key to the ready text of its value,
// written out compact with the keys in unsigned byte order, each key once
// (the value last added wins).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "zulsys/ZULUnicodeString.h"

namespace JSON {

class JIStream;
class JOStream;

namespace detail {
class TextRef;
TextRef writerText(const JOStream& writer);
}  // namespace detail

// Value texts: integers in decimal; floating point as "%.17g" in the "C"
// locale (NaN and infinities as null); strings quoted and escaped; byte
// buffers as Base64 strings; nested writers as their compact text.
//
// Threads: a writer is built and read by one thread at a time; copies are
// independent.
class JOStream {
public:
    class Impl;

    JOStream();
    JOStream(const JIStream& reader);  // NOLINT: writers are built from readers freely
    JOStream(const JOStream& other);
    JOStream(JOStream&& other) noexcept;
    JOStream& operator=(const JOStream& other);
    JOStream& operator=(JOStream&& other) noexcept;
    ~JOStream();

    // Every addition inserts the key or replaces its value; none fails.
    // Keys are NUL-terminated byte strings or Unicode strings (their UTF-8).
#define QZ_JOS_ADD(KEY)                                                                                     \
    void Add(KEY key, const char* value) { PutString(KeyOf(key), QZ::StringView(value)); }                 \
    void Add(KEY key, const ZULUnicodeString& value) { PutString(KeyOf(key), KeyOf(value)); }              \
    void Add(KEY key, bool value) { PutBool(KeyOf(key), value); }                                          \
    void Add(KEY key, signed char value) { PutSigned(KeyOf(key), value); }                                 \
    void Add(KEY key, unsigned char value) { PutSigned(KeyOf(key), value); }                               \
    void Add(KEY key, short value) { PutSigned(KeyOf(key), value); }                                       \
    void Add(KEY key, unsigned short value) { PutSigned(KeyOf(key), value); }                              \
    void Add(KEY key, int value) { PutSigned(KeyOf(key), value); }                                         \
    void Add(KEY key, unsigned int value) { PutUnsigned(KeyOf(key), value); }                              \
    void Add(KEY key, long value) { PutSigned(KeyOf(key), value); }                                        \
    void Add(KEY key, unsigned long value) { PutUnsigned(KeyOf(key), value); }                             \
    void Add(KEY key, long long value) { PutSigned(KeyOf(key), value); }                                   \
    void Add(KEY key, unsigned long long value) { PutUnsigned(KeyOf(key), value); }                        \
    void Add(KEY key, float value) { PutDouble(KeyOf(key), static_cast<double>(value)); }                  \
    void Add(KEY key, double value) { PutDouble(KeyOf(key), value); }                                      \
    void Add(KEY key, const QZ::Binary& value) { PutBinary(KeyOf(key), value); }                           \
    void Add(KEY key, const JOStream& value) { PutObject(KeyOf(key), value); }                             \
    template <class T>                                                                                      \
    void Add(KEY key, const std::vector<T>& values) {                                                       \
        PutArray(KeyOf(key), values);                                                                       \
    }                                                                                                       \
    void AddNullValue(KEY key) { PutNull(KeyOf(key)); }                                                    \
    void Delete(KEY key) { DeleteKey(KeyOf(key)); }

    QZ_JOS_ADD(const char*)
    QZ_JOS_ADD(const ZULUnicodeString&)
#undef QZ_JOS_ADD

    void Add(const char* key, const QZ::StringView& value) { PutString(KeyOf(key), value); }
    // Raw additions are not checked: a text beginning with a quote has its
    // inside escaped on output, any other text is written as it is.
    void AddRawString(const ZULUnicodeString& key, const ZULUnicodeString& text);
    void AddRawObject(const QZ::StringView& key, const QZ::StringView& text);

    // Compact text.
    std::string ToString() const;
    ZULUnicodeString Stringify() const;
    QZ::Message ToMessage() const;
    // The compact text and a NUL, as an array freed with
    // QZ::deallocateArrayChar; n is the length without the NUL.
    char* ToBuffer(std::size_t& n) const;
    // Indented text (one property per line, two more spaces per level).
    ZULUnicodeString PrettyStringify(bool finalNewline) const;
    std::string PrettyStringifyToStd(bool finalNewline) const;
    bool WriteFile(const char* path) const;
    bool WriteFile(const ZULUnicodeString& path) const;
    bool WritePrettyFile(const char* path) const;
    bool WritePrettyFile(const ZULUnicodeString& path) const;

    friend Impl* getImpl(const JOStream& w) { return w.impl_; }

private:
    friend detail::TextRef detail::writerText(const JOStream& writer);
    Impl& I();

    static QZ::StringView KeyOf(const char* key) { return QZ::StringView(key); }
    static QZ::StringView KeyOf(const ZULUnicodeString& key);
    void PutString(const QZ::StringView& key, const QZ::StringView& value);
    void PutBool(const QZ::StringView& key, bool value);
    void PutSigned(const QZ::StringView& key, long long value);
    void PutUnsigned(const QZ::StringView& key, unsigned long long value);
    void PutDouble(const QZ::StringView& key, double value);
    void PutBinary(const QZ::StringView& key, const QZ::Binary& value);
    void PutObject(const QZ::StringView& key, const JOStream& value);
    void PutNull(const QZ::StringView& key);
    void DeleteKey(const QZ::StringView& key);
    // Arrays of bool, the integer and floating types, ZULUnicodeString,
    // std::string, QZ::StringView, JOStream and QZ::Binary.
    template <class T>
    void PutArray(const QZ::StringView& key, const std::vector<T>& values);

    Impl* impl_;  // null only after a move
};

// The stored text of one value (strings unescaped between their quotes).
QZ::Binary valueToBinary(bool v);
QZ::Binary valueToBinary(int v);
QZ::Binary valueToBinary(unsigned int v);
QZ::Binary valueToBinary(long v);
QZ::Binary valueToBinary(unsigned long v);
QZ::Binary valueToBinary(long long v);
QZ::Binary valueToBinary(unsigned long long v);
QZ::Binary valueToBinary(double v);
QZ::Binary valueToBinary(const char* v);
QZ::Binary valueToBinary(const QZ::StringView& v);
QZ::Binary valueToBinary(const ZULUnicodeString& v);
QZ::Binary valueToBinary(const std::string& v);
QZ::Binary valueToBinary(const JOStream& v);

}  // namespace JSON

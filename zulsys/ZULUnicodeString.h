// Unicode text type of the system library: an owned UTF-8 byte string.
//
// Characters are stored as UTF-8.  A `ZULUnicodeChar` is one storage unit (one
// byte of the UTF-8 form): `operator[]` and `Resize` work in those units, so a
// caller can fill a string byte by byte.  `GetLengthInChar` counts Unicode
// characters (code points), which for non-ASCII text is less than the byte
// count given by `ConvertToUTF8(nullptr, &n)`.
//
// The bytes handed to the constructors and to `BuildFromUTF8` are kept exactly
// as given (nothing is lost or replaced); `BuildFromUTF8` answers whether they
// were well-formed UTF-8.
//
// A string is a plain value: one thread at a time, copies are independent.
#pragma once

#include <cstddef>
#include <string>

using ZULUnicodeChar = char;

class ZULUnicodeString {
public:
    ZULUnicodeString() = default;
    // NUL-terminated UTF-8 bytes; a null pointer gives the empty string.
    ZULUnicodeString(const char* text);  // NOLINT(google-explicit-constructor): used as a text literal
    // `length` bytes of UTF-8 (NULs included); a null pointer gives the empty string.
    ZULUnicodeString(const char* bytes, std::size_t length);

    ZULUnicodeString(const ZULUnicodeString&) = default;
    ZULUnicodeString(ZULUnicodeString&&) noexcept = default;
    ZULUnicodeString& operator=(const ZULUnicodeString&) = default;
    ZULUnicodeString& operator=(ZULUnicodeString&&) noexcept = default;
    ZULUnicodeString& operator=(const char* text);
    ~ZULUnicodeString() = default;

    // Empties the string.
    void Reset();
    // Replaces the content by `length` bytes of UTF-8.  Answers false when the
    // bytes are not well-formed UTF-8 (they are kept as given all the same).
    bool BuildFromUTF8(const char* bytes, std::size_t length);
    // With a null `out`: sets *length to the byte count of the UTF-8 form (no
    // terminator) and answers true.  With a buffer: copies min(*length, byte
    // count) bytes, sets *length to the count copied and answers true when the
    // whole text fitted.  A null `length` answers false.
    bool ConvertToUTF8(char* out, std::size_t* length) const;

    // Number of Unicode characters (code points).
    std::size_t GetLengthInChar() const;
    bool IsEmpty() const { return bytes_.empty(); }
    // Upper-cases in place (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic
    // letters) and returns this string.
    ZULUnicodeString& ToUpper();

    // 8-bit forms: the NUL-terminated UTF-8 bytes, valid until the string is
    // next modified or destroyed.
    const char* CastToCharPtr() const { return bytes_.c_str(); }
    const char* ConvertToChar() const { return bytes_.c_str(); }
    operator const char*() const { return bytes_.c_str(); }  // NOLINT(google-explicit-constructor)

    ZULUnicodeString& Append(const ZULUnicodeString& other);
    ZULUnicodeString& Append(const char* text);
    ZULUnicodeString& Append(const char* bytes, std::size_t length);
    ZULUnicodeString& Append(ZULUnicodeChar c);

    // Resizes to `units` storage units; new units are NUL.  A negative size empties.
    void Resize(int units);
    // Storage unit i (0 <= i < byte count).
    ZULUnicodeChar& operator[](std::size_t i) { return bytes_[i]; }
    ZULUnicodeChar operator[](std::size_t i) const { return bytes_[i]; }

    // Byte order of the UTF-8 forms, which is also code-point order.
    friend bool operator<(const ZULUnicodeString& a, const ZULUnicodeString& b) {
        return a.bytes_ < b.bytes_;
    }
    friend bool operator==(const ZULUnicodeString& a, const ZULUnicodeString& b) {
        return a.bytes_ == b.bytes_;
    }
    friend bool operator!=(const ZULUnicodeString& a, const ZULUnicodeString& b) {
        return !(a == b);
    }
    friend bool operator==(const ZULUnicodeString& a, const char* b) {
        return a.bytes_ == (b ? b : "");
    }
    friend bool operator!=(const ZULUnicodeString& a, const char* b) { return !(a == b); }

private:
    std::string bytes_;  // UTF-8 form
};

// The payload of every send and receive call: a byte buffer that is either a
// JSON text or binary data, and the text conversions used at the edges.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"

class ZULUnicodeString;

namespace QZ {

// A buffer owning a copy of the n bytes in one allocation, text unless
// binary is set (n = 0 gives an empty buffer).
Binary toBinary(const char* p, size_t n, bool binary = false);
Binary toBinary(const char* s);
Binary toBinary(const ZULUnicodeString& s);
std::string toStd(const ZULUnicodeString& s);
ZULUnicodeString toString(const Binary& b);
ZULUnicodeString toString(const std::string& s);

class Message : public Binary {
public:
    Message() noexcept = default;
    Message(const Binary& b) : Binary(b) {}
    Message(Binary&& b) noexcept : Binary(std::move(b)) {}
    Message(const ZULUnicodeString& s);
    Message(const char* s) : Binary(toBinary(s)) {}
    Message(const StringView& s) : Binary(toBinary(s.Data(), s.Size())) {}
    Message(const std::string& s) : Binary(toBinary(s.data(), s.size())) {}

    Binary AsBinary() const { return *this; }
    ZULUnicodeString AsString() const;
    bool IsBinary() const noexcept { return isBinary(*this); }
    bool IsString() const noexcept { return !isBinary(*this); }
};

}  // namespace QZ

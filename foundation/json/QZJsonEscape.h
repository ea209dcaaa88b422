// JSON string escapes: bytes to the inside of a JSON string and back.  Both
// directions work on UTF-8 bytes and leave bytes of 0x80 and above untouched.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"
#include "zulsys/ZULUnicodeString.h"

namespace QZ {
class BinaryWriter;
}

namespace JSON {

// Plain mode: every byte goes through the escape table (\b \t \n \f \r \" \\,
// other controls as \u00XX with lower-case hexadecimal digits).
std::string Escape(const QZ::StringView& text);
void Escape(const QZ::StringView& text, ZULUnicodeString& out);
// valueMode: text is the stored JSON text of one value; only the inside of a
// string (a text beginning with a quote) is escaped, anything else is copied.
void Escape(const QZ::StringView& text, QZ::BinaryWriter& out, bool valueMode);
void Escape(const QZ::Binary& text, QZ::BinaryWriter& out, bool valueMode);

// Resolves every backslash escape; \uXXXX gives the code point's UTF-8 form
// (surrogate halves are not paired).  Never reads past the input; a cut
// escape at the end of the input is dropped.
std::string Unescape(const QZ::StringView& text);
// out needs room for text.Size() bytes (unescaping never lengthens); n is set
// to the number of bytes written.
void Unescape(const QZ::StringView& text, char* out, std::size_t& n);
void Unescape(const QZ::StringView& text, ZULUnicodeString& out);

namespace detail {

// Size of the plain-mode escape of [p, p+n).
std::size_t escapedSize(const char* p, std::size_t n);
// Writes the plain-mode escape of [p, p+n) at out (room for escapedSize);
// returns the end of what was written.
char* escapeTo(char* out, const char* p, std::size_t n);
// Value mode, as above.
std::size_t escapedValueSize(const char* p, std::size_t n);
char* escapeValueTo(char* out, const char* p, std::size_t n);
// Unescapes [p, p+n) at out (room for n bytes); returns the end written.
char* unescapeTo(char* out, const char* p, std::size_t n);

}  // namespace detail

}  // namespace JSON

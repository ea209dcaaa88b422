// JSON grammar of the system: a cursor that validates one value, records the
// members of a top-level object or array, and converts the text of one value
// to a typed result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/binary/QZStringView.h"

class ZULUnicodeString;

namespace JSON {

class JIStream;

// Result of the null test of Read<JNullValue>.
struct JNullValue {
    bool value = false;
};

// Grammar: RFC 8259 JSON, except that numbers may carry leading zeros (007),
// begin with a point (.5), end with a point (5., 1.e5), or repeat a fraction
// after a leading point (.5.5); strings take any byte but quote and backslash
// as it is (control bytes and invalid UTF-8 included).  Nesting has no limit:
// validation runs without recursion.
//
// Cursor convention: after a value has been parsed the position is on its
// last byte.  A cursor borrows its text and belongs to the thread that made it.
class JParser {
public:
    struct Element {
        std::uint64_t start = 0;  // offset of the first byte
        std::uint64_t end = 0;    // offset of the last byte (inclusive)
        bool hasEscape = false;   // a string holding a backslash escape
    };
    struct Pair {
        Element key;    // from opening to closing quote
        Element value;
    };

    explicit JParser(const QZ::StringView& text)
        : text_(text.Data()), length_(text.Size()), position_(0) {}

    char CurrentChar() const { return position_ < length_ ? text_[position_] : '\0'; }
    std::uint64_t Position() const { return position_; }
    // Moves past the current byte and whitespace; false at the end.
    bool AdvanceToNextToken();

    // Validates one value starting at the position.  hasEscape is only ever
    // set (by a string holding an escape), never cleared.
    bool Parse(bool& hasEscape);
    bool ParseString(bool& hasEscape);
    bool ParseNumber();
    bool ParseKeyword(const char* keyword);
    bool ParseInteger();
    // Position on the opening bracket / brace; null: validate only.
    bool ParseArray(std::vector<Element>* elements);
    bool ParseObject(std::vector<Pair>* pairs);

    // Top-level forms: whitespace, one array / object whose members are
    // recorded in text order, whitespace, end of text.
    bool ParseArray(std::vector<Element>& elements);
    bool ParseObject(std::vector<Pair>& pairs);

    // Converts the cursor's whole text (the position plays no part); sets
    // error on the failures of the target type, never clears it.
    template <class T>
    T Read(bool& error) const;

private:
    const char* text_;
    std::uint64_t length_;
    std::uint64_t position_;
};

template <> JNullValue JParser::Read<JNullValue>(bool&) const;
template <> bool JParser::Read<bool>(bool&) const;
template <> signed char JParser::Read<signed char>(bool&) const;
template <> unsigned char JParser::Read<unsigned char>(bool&) const;
template <> char JParser::Read<char>(bool&) const;
template <> short JParser::Read<short>(bool&) const;
template <> unsigned short JParser::Read<unsigned short>(bool&) const;
template <> int JParser::Read<int>(bool&) const;
template <> unsigned int JParser::Read<unsigned int>(bool&) const;
template <> long JParser::Read<long>(bool&) const;
template <> unsigned long JParser::Read<unsigned long>(bool&) const;
template <> long long JParser::Read<long long>(bool&) const;
template <> unsigned long long JParser::Read<unsigned long long>(bool&) const;
template <> double JParser::Read<double>(bool&) const;
template <> float JParser::Read<float>(bool&) const;
template <> QZ::StringView JParser::Read<QZ::StringView>(bool&) const;
template <> ZULUnicodeString JParser::Read<ZULUnicodeString>(bool&) const;
template <> JIStream JParser::Read<JIStream>(bool&) const;

namespace detail {

// A raw value read as T; a malformed value reads as what Read gives for it.
template <class T>
T convert(const QZ::StringView& raw) {
    bool error = false;
    return JParser(raw).Read<T>(error);
}

// UTF-8 bytes of a Unicode string (its storage is UTF-8 already).
QZ::StringView utf8(const ZULUnicodeString& s);

// Fast paths shared with the reader.  Each takes p on the value's first byte
// and leaves it on the last byte; false on a malformed value.
bool scanValue(const char*& p, const char* end, bool& hasEscape);
bool scanString(const char*& p, const char* end, bool& hasEscape);

// Walks a top-level object text: whitespace, {, members, }, whitespace.  Calls
// onPair(keyStart, keyEnd, keyEsc, valStart, valEnd, valEsc) with inclusive
// byte pointers for each member in text order.  False when the text is not
// exactly one object.
template <class OnPair>
bool walkObject(const char* text, std::size_t n, OnPair&& onPair);
// The same for a top-level array: onElement(start, end, esc).
template <class OnElement>
bool walkArray(const char* text, std::size_t n, OnElement&& onElement);

}  // namespace detail

}  // namespace JSON

#include "foundation/json/QZJParser.inl"

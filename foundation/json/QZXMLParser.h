// Converts the simple XML of service answers (nested elements with text) to
// compact JSON object text: each element becomes one member whose value is an
// object of its children, its text as a string, or the empty string.
#pragma once

#include <cstdint>

#include "foundation/binary/QZStringView.h"

namespace QZ {
class BinaryWriter;
}

namespace JSON {

// Attributes are dropped, comments and processing instructions skipped,
// entity references copied as they are.  Element names and texts are escaped,
// so no document can break the JSON or add members of its own.  Members keep
// document order; repeated elements give repeated keys.  Nesting deeper than
// kMaxDepth levels is refused.  A cursor borrows its text.
class XMLParser {
public:
    static constexpr int kMaxDepth = 256;

    explicit XMLParser(const QZ::StringView& text)
        : text_(text.Data()), length_(text.Size()), position_(0) {}

    // Converts the whole document; false when it is not accepted (whatever was
    // written by then is for the caller to discard).
    bool ToJson(QZ::BinaryWriter& out);
    // Converts one run of sibling elements starting at the position.
    bool ParseObject(QZ::BinaryWriter& out);
    // Moves past whitespace, comments and processing instructions.
    void SkipSpaces();
    char CurrentChar() const { return position_ < length_ ? text_[position_] : '\0'; }
    // Position just after "<": the element name (up to a space, slash or
    // ">"); the position moves past the next ">".  Empty when the name is
    // empty or the tag is not closed before the end of the text.
    QZ::StringView ExtractTag();
    // Text up to the next "<" without trailing whitespace; then SkipSpaces and
    // one byte further.
    QZ::StringView ExtractValue();

private:
    bool ParseObject(QZ::BinaryWriter& out, int depth);
    bool StartsWith(const char* s, std::size_t n) const;
    // Moves just past the next occurrence of s; false (no move) when none.
    bool SkipPast(const char* s, std::size_t n);

    const char* text_;
    std::uint64_t length_;
    std::uint64_t position_;
};

}  // namespace JSON

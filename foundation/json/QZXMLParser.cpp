/*
 * Converts XML to JSON in one forward pass, writing output while a single cursor, position_, moves
 * through the borrowed text. ParseObject handles a run of siblings and calls itself for children,
 * while the Extract methods return views into the text and advance the cursor. The steps depend on
 * exactly where each one leaves it. For example, <a><b>1</b><c/></a> becomes
 * {"a":{"b":"1","c":""}}.
 */
#include "foundation/json/QZXMLParser.h"

#include <cstring>

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/json/QZJsonEscape.h"
#include "foundation/json/QZJsonText.h"

namespace JSON {

bool XMLParser::StartsWith(const char* s, std::size_t n) const {
    return length_ - position_ >= n && std::memcmp(text_ + position_, s, n) == 0;
}

// Jumps with memchr to each candidate first byte and compares the whole of s there. The remaining
// length is checked again after each jump, so memcmp stays inside the text. s must not be empty.
bool XMLParser::SkipPast(const char* s, std::size_t n) {
    const char* begin = text_ + position_;
    const char* end = text_ + length_;
    for (const char* p = begin; static_cast<std::size_t>(end - p) >= n; ++p) {
        p = static_cast<const char*>(std::memchr(p, s[0], static_cast<std::size_t>(end - p)));
        if (!p || static_cast<std::size_t>(end - p) < n) return false;
        if (std::memcmp(p, s, n) == 0) {
            position_ = static_cast<std::uint64_t>(p + n - text_);
            return true;
        }
    }
    return false;
}

void XMLParser::SkipSpaces() {
    while (position_ < length_) {
        char c = text_[position_];
        if (detail::isSpace(c)) {
            ++position_;
        } else if (StartsWith("<!--", 4)) {
            std::uint64_t at = position_;
            position_ += 4;
            // Without a terminator the cursor goes back to the "<", so the unclosed comment is not
            // taken for skipped space.
            if (!SkipPast("-->", 3)) {
                position_ = at;
                return;
            }
        } else if (StartsWith("<?", 2)) {
            std::uint64_t at = position_;
            position_ += 2;
            if (!SkipPast("?>", 2)) {
                position_ = at;
                return;
            }
        } else {
            return;
        }
    }
}

QZ::StringView XMLParser::ExtractTag() {
    std::uint64_t start = position_;
    std::uint64_t p = start;
    while (p < length_ && text_[p] != ' ' && text_[p] != '/' && text_[p] != '>') ++p;
    // The cursor has not moved yet, so a failed call leaves it at the start of the name.
    if (p >= length_ || p == start) return QZ::StringView();
    QZ::StringView name(text_ + start, static_cast<std::size_t>(p - start));
    const void* close = std::memchr(text_ + p, '>', static_cast<std::size_t>(length_ - p));
    if (!close) return QZ::StringView();
    position_ = static_cast<std::uint64_t>(static_cast<const char*>(close) - text_) + 1;
    return name;
}

// The caller has already skipped leading whitespace. With "hi </a>" the result is "hi" and the
// cursor ends on the "/", which is what ParseObject checks next.
QZ::StringView XMLParser::ExtractValue() {
    std::uint64_t start = position_;
    const void* lt = std::memchr(text_ + start, '<', static_cast<std::size_t>(length_ - start));
    std::uint64_t stop = lt ? static_cast<std::uint64_t>(static_cast<const char*>(lt) - text_) : length_;
    std::uint64_t end = stop;
    while (end > start && detail::isSpace(text_[end - 1])) --end;
    position_ = stop;
    SkipSpaces();
    if (position_ < length_) ++position_;
    return QZ::StringView(text_ + start, static_cast<std::size_t>(end - start));
}

bool XMLParser::ParseObject(QZ::BinaryWriter& out) { return ParseObject(out, 0); }

bool XMLParser::ParseObject(QZ::BinaryWriter& out, int depth) {
    // The outermost run has depth 0, so depth 256 is still parsed and 257 refused, which bounds
    // the recursion.
    if (depth > kMaxDepth) return false;
    bool first = true;
    for (;;) {
        if (position_ >= length_) {
            // The opening brace is written only once a name is known, so a run without elements
            // can still become an empty string. This is how <a></a> gets its value.
            if (first) return out.WriteBytes("\"\"", 2);
            break;
        }
        if (CurrentChar() != '<') {
            if (first) return out.WriteBytes("\"\"", 2);
            break;
        }
        ++position_;
        if (CurrentChar() == '/') {
            if (first) return out.WriteBytes("\"\"", 2);
            break;
        }
        QZ::StringView name = ExtractTag();
        if (!name.Size()) return false;
        out.WriteBytes(first ? "{\"" : ",\"", 2);
        Escape(name, out, false);
        out.WriteBytes("\":", 2);
        // ExtractTag left the cursor just past ">", so two bytes back is the byte before it, also
        // when attributes follow the name.
        if (text_[position_ - 2] == '/') {
            out.WriteBytes("\"\"", 2);  // <name/>: closes itself
        } else {
            SkipSpaces();
            if (CurrentChar() == '<') {
                if (!ParseObject(out, depth + 1)) return false;
            } else {
                QZ::StringView value = ExtractValue();
                out.WriteBytes("\"", 1);
                Escape(value, out, false);
                out.WriteBytes("\"", 1);
            }
            // Both branches stop after the "<" of the next tag, so a closing tag shows its "/"
            // here. Text directly followed by a child element, as in <a>x<b/></a>, fails at this
            // check.
            if (CurrentChar() != '/') return false;
            ++position_;
            QZ::StringView closing = ExtractTag();
            if (!closing.Size() || !(closing == name)) return false;
        }
        SkipSpaces();
        first = false;
        if (position_ >= length_) break;
    }
    return out.WriteBytes("}", 1);
}

bool XMLParser::ToJson(QZ::BinaryWriter& out) {
    SkipSpaces();
    if (!ParseObject(out)) return false;
    // Only the end of the text or a zero byte may follow the top-level run; a stray closing tag
    // stops at its "/" and is refused.
    return position_ >= length_ || text_[position_] == '\0';
}

}  // namespace JSON

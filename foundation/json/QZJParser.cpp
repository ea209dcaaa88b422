/*
 * Validates JSON text by moving a byte cursor over it, and turns the text of a single value into a
 * C++ type. The scanning methods copy the position into a local pointer, hand it to the detail
 * scanners and store it back only on success. Without a vector to fill, ParseArray and ParseObject
 * use scanContainer, which keeps nesting in a BitStack instead of on the call stack. Read ignores
 * the position and starts at the first byte, so recorded offsets are read by building a new
 * JParser on just that value.
 */
#include "foundation/json/QZJParser.h"

#include "foundation/json/QZJIStream.h"
#include "zulsys/ZULUnicodeString.h"

namespace JSON {

namespace detail {

namespace {

// One bit per open container (1: object, 0: array); 512 levels in place,
// deeper nesting spills to the heap.
class BitStack {
public:
    // The words start uninitialised, so a push writes the bit either way; clearing it for an array
    // also wipes what a popped object left there. Depth 70 lands in word 1 (70 >> 6), bit 6 (70 &
    // 63).
    void Push(bool object) {
        std::size_t w = depth_ >> 6;
        std::uint64_t* words = Words(w);
        std::uint64_t bit = std::uint64_t(1) << (depth_ & 63);
        if (object) words[w] |= bit;
        else words[w] &= ~bit;
        ++depth_;
    }
    void Pop() { --depth_; }
    bool Empty() const { return depth_ == 0; }
    // Needs an open container: at depth 0 the index would wrap round. Once heap_ holds anything it
    // is the live copy and inline_ is stale.
    bool TopIsObject() const {
        std::size_t i = depth_ - 1;
        const std::uint64_t* words = heap_.empty() ? inline_ : heap_.data();
        return (words[i >> 6] >> (i & 63)) & 1;
    }

private:
    std::uint64_t* Words(std::size_t w) {
        if (heap_.empty()) {
            if (w < kInline) return inline_;
            // At depth 512 a push asks for word 8, the first past inline_: the eight words are
            // copied here, then the resize adds the ninth. Popping back below 512 stays on the
            // heap.
            heap_.assign(inline_, inline_ + kInline);
        }
        if (w >= heap_.size()) heap_.resize(w + 1);
        return heap_.data();
    }
    static constexpr std::size_t kInline = 8;
    std::uint64_t inline_[kInline];
    std::vector<std::uint64_t> heap_;
    std::size_t depth_ = 0;
};

}  // namespace

// Each pass of the loop opens one container; nested ones are opened by the next pass, so scanValue
// gets no bracket or brace from here. On success p is on the outermost closing byte. Escapes found
// inside are not reported to the caller, as dummy swallows the flag.
bool scanContainer(const char*& p, const char* end) {
    BitStack stack;
    bool dummy = false;
    // p is on an opening bracket or brace.
    for (;;) {
        // Open the container at p.
        bool object = *p == '{';
        stack.Push(object);
        p = skipSpaces(p + 1, end);
        if (p >= end) return false;
        // An empty container is closed here, before the member step. A comma jumps past this test,
        // so {"a":1,} fails at the brace, where a key's quote is required.
        if (*p == (object ? '}' : ']')) {
            stack.Pop();
            goto afterValue;
        }
    member:
        if (stack.TopIsObject()) {
            if (*p != '"') return false;
            if (!scanString(p, end, dummy)) return false;
            p = skipSpaces(p + 1, end);
            if (p >= end || *p != ':') return false;
            p = skipSpaces(p + 1, end);
            if (p >= end) return false;
        }
        if (*p == '{' || *p == '[') continue;  // descend
        if (!scanValue(p, end, dummy)) return false;
    afterValue:
        // p is on the last byte of a complete value.
        if (stack.Empty()) return true;
        p = skipSpaces(p + 1, end);
        if (p >= end) return false;
        if (*p == ',') {
            p = skipSpaces(p + 1, end);
            if (p >= end) return false;
            goto member;
        }
        // The closing byte must fit the innermost open container, so [1} fails. Once popped, the
        // container is itself a finished value of its parent, hence the jump back to afterValue.
        if (*p == (stack.TopIsObject() ? '}' : ']')) {
            stack.Pop();
            goto afterValue;
        }
        return false;
    }
}

// The view owns nothing: it is usable only while s lives unchanged.
QZ::StringView utf8(const ZULUnicodeString& s) {
    std::size_t n = 0;
    s.ConvertToUTF8(nullptr, &n);
    return QZ::StringView(s.CastToCharPtr(), n);
}

}  // namespace detail

using detail::skipSpaces;

// Counts on the position being on the last byte of the previous token. In "[ 1 ]" it goes from 0
// to 2; at the end it becomes length_, where CurrentChar gives '\0'.
bool JParser::AdvanceToNextToken() {
    if (position_ >= length_) return false;
    const char* p = skipSpaces(text_ + position_ + 1, text_ + length_);
    position_ = static_cast<std::uint64_t>(p - text_);
    return position_ < length_;
}

// A failed scan leaves the position alone, so another form can be tried at the same place.
bool JParser::Parse(bool& hasEscape) {
    const char* p = text_ + position_;
    if (position_ >= length_) return false;
    bool ok = detail::scanValue(p, text_ + length_, hasEscape);
    if (ok) position_ = static_cast<std::uint64_t>(p - text_);
    return ok;
}

bool JParser::ParseString(bool& hasEscape) {
    if (CurrentChar() != '"') return false;
    const char* p = text_ + position_;
    if (!detail::scanString(p, text_ + length_, hasEscape)) return false;
    position_ = static_cast<std::uint64_t>(p - text_);
    return true;
}

bool JParser::ParseNumber() {
    if (position_ >= length_) return false;
    const char* p = text_ + position_;
    if (!detail::scanNumber(p, text_ + length_)) return false;
    position_ = static_cast<std::uint64_t>(p - text_);
    return true;
}

bool JParser::ParseKeyword(const char* keyword) {
    if (position_ >= length_) return false;
    const char* p = text_ + position_;
    if (!detail::scanKeyword(p, text_ + length_, keyword, std::strlen(keyword))) return false;
    position_ = static_cast<std::uint64_t>(p - text_);
    return true;
}

// Takes plain digits, no sign, and stops one past the last one: on "42," from 0 the position ends
// at 2, on the comma.
bool JParser::ParseInteger() {
    std::uint64_t start = position_;
    while (position_ < length_ && detail::isDigit(text_[position_])) ++position_;
    return position_ > start;
}

// Members are appended to what the vector already holds. On failure the position is unchanged, but
// members recorded before the bad byte stay in the vector.
bool JParser::ParseArray(std::vector<Element>* elements) {
    if (CurrentChar() != '[') return false;
    if (!elements) {
        const char* p = text_ + position_;
        if (!detail::scanContainer(p, text_ + length_)) return false;
        position_ = static_cast<std::uint64_t>(p - text_);
        return true;
    }
    // Recording form: the members are the sub-range from the bracket on.
    const char* p = text_ + position_;
    const char* end = text_ + length_;
    p = skipSpaces(p + 1, end);
    if (p >= end) return false;
    if (*p != ']') {
        for (;;) {
            const char* vs = p;
            bool esc = false;
            if (!detail::scanValue(p, end, esc)) return false;
            // Offsets count from the start of the text, both ends inclusive: "[1, 22]" records 1
            // to 1 and 4 to 5, and the position ends at 6.
            elements->push_back({static_cast<std::uint64_t>(vs - text_), static_cast<std::uint64_t>(p - text_), esc});
            p = skipSpaces(p + 1, end);
            if (p >= end) return false;
            if (*p == ',') {
                p = skipSpaces(p + 1, end);
                if (p >= end) return false;
                continue;
            }
            if (*p == ']') break;
            return false;
        }
    }
    position_ = static_cast<std::uint64_t>(p - text_);
    return true;
}

// Works as ParseArray does, with a key and colon before each value. Repeated keys are not looked
// for: each occurrence gets its own pair.
bool JParser::ParseObject(std::vector<Pair>* pairs) {
    if (CurrentChar() != '{') return false;
    if (!pairs) {
        const char* p = text_ + position_;
        if (!detail::scanContainer(p, text_ + length_)) return false;
        position_ = static_cast<std::uint64_t>(p - text_);
        return true;
    }
    const char* p = text_ + position_;
    const char* end = text_ + length_;
    p = skipSpaces(p + 1, end);
    if (p >= end) return false;
    if (*p != '}') {
        for (;;) {
            if (*p != '"') return false;
            const char* ks = p;
            bool kesc = false;
            if (!detail::scanString(p, end, kesc)) return false;
            const char* ke = p;
            p = skipSpaces(p + 1, end);
            if (p >= end || *p != ':') return false;
            p = skipSpaces(p + 1, end);
            if (p >= end) return false;
            const char* vs = p;
            bool vesc = false;
            if (!detail::scanValue(p, end, vesc)) return false;
            // For {"a":1} the key is 1 to 3, quotes included, and the value 5 to 5.
            pairs->push_back({{static_cast<std::uint64_t>(ks - text_), static_cast<std::uint64_t>(ke - text_), kesc},
                              {static_cast<std::uint64_t>(vs - text_), static_cast<std::uint64_t>(p - text_), vesc}});
            p = skipSpaces(p + 1, end);
            if (p >= end) return false;
            if (*p == ',') {
                p = skipSpaces(p + 1, end);
                if (p >= end) return false;
                continue;
            }
            if (*p == '}') break;
            return false;
        }
    }
    position_ = static_cast<std::uint64_t>(p - text_);
    return true;
}

// The position moves past leading whitespace even when the parse then fails. Trailing text also
// gives false, though by then the members are recorded and the position is on the closing bracket.
bool JParser::ParseArray(std::vector<Element>& elements) {
    const char* end = text_ + length_;
    const char* p = skipSpaces(text_ + position_, end);
    position_ = static_cast<std::uint64_t>(p - text_);
    if (!ParseArray(&elements)) return false;
    return skipSpaces(text_ + position_ + 1, end) == end;
}

bool JParser::ParseObject(std::vector<Pair>& pairs) {
    const char* end = text_ + length_;
    const char* p = skipSpaces(text_ + position_, end);
    position_ = static_cast<std::uint64_t>(p - text_);
    if (!ParseObject(&pairs)) return false;
    return skipSpaces(text_ + position_ + 1, end) == end;
}

// ---- typed conversions -----------------------------------------------------

template <>
JNullValue JParser::Read<JNullValue>(bool&) const {
    // Looks at the first byte alone and leaves error untouched, so the text should already be
    // validated.
    return JNullValue{length_ > 0 && text_[0] == 'n'};
}

template <>
bool JParser::Read<bool>(bool&) const {
    return length_ > 0 && text_[0] == 't';
}

// The error flag is not used. char, signed char and unsigned char are three distinct types in C++,
// so each needs its own specialization; all of them read a number, not a character.
#define QZ_JSON_READ_INTEGER(T)                                          \
    template <>                                                          \
    T JParser::Read<T>(bool&) const {                                    \
        return detail::parseInteger<T>(text_, static_cast<std::size_t>(length_)); \
    }
QZ_JSON_READ_INTEGER(signed char)
QZ_JSON_READ_INTEGER(unsigned char)
QZ_JSON_READ_INTEGER(char)
QZ_JSON_READ_INTEGER(short)
QZ_JSON_READ_INTEGER(unsigned short)
QZ_JSON_READ_INTEGER(int)
QZ_JSON_READ_INTEGER(unsigned int)
QZ_JSON_READ_INTEGER(long)
QZ_JSON_READ_INTEGER(unsigned long)
QZ_JSON_READ_INTEGER(long long)
QZ_JSON_READ_INTEGER(unsigned long long)
#undef QZ_JSON_READ_INTEGER

template <>
double JParser::Read<double>(bool&) const {
    return detail::parseDouble(text_, static_cast<std::size_t>(length_));
}

template <>
float JParser::Read<float>(bool&) const {
    return static_cast<float>(detail::parseDouble(text_, static_cast<std::size_t>(length_)));
}

// Strips the quotes but leaves escapes as written, and borrows the cursor's text. The last byte is
// taken to be the closing quote without a check. A lone quote gives an empty view, since length_ -
// 2 would wrap round.
template <>
QZ::StringView JParser::Read<QZ::StringView>(bool& error) const {
    if (length_ == 0 || text_[0] != '"') {
        error = true;
        return QZ::StringView();
    }
    if (length_ < 2) return QZ::StringView();
    return QZ::StringView(text_ + 1, static_cast<std::size_t>(length_ - 2));
}

template <>
ZULUnicodeString JParser::Read<ZULUnicodeString>(bool& error) const {
    QZ::StringView v = Read<QZ::StringView>(error);
    return v.Size() ? ZULUnicodeString(v.Data(), v.Size()) : ZULUnicodeString();
}

// Passing true accepts repeated keys. The stream is returned even when error is set, so callers
// must test the flag.
template <>
JIStream JParser::Read<JIStream>(bool& error) const {
    JIStream r;
    if (!r.Parse(QZ::StringView(text_, static_cast<std::size_t>(length_)), true)) error = true;
    return r;
}

}  // namespace JSON

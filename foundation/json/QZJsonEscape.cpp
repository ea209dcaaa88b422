/*
 * Escapes text for use inside JSON strings and turns escapes back into bytes. Two routes share
 * findEscapable and escapeOne: callers with their own buffer size it with escapedSize and fill it
 * with escapeTo, while the Escape overloads feed a growing output through escapeChunks. Value mode
 * takes a whole raw value, keeps the outer quotes of a string and passes other values through
 * unchanged. Unescaping goes through unescapeTo, whose output is never longer than its input, so a
 * buffer of the input's size is enough.
 */
#include "foundation/json/QZJsonEscape.h"

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/json/QZJsonText.h"

namespace JSON {

namespace detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Output of one escaped byte: 2 bytes, or 6 for \u00XX; 0 when none needed.
inline std::size_t escapeOne(unsigned char c, char* out) {
    char e;
    switch (c) {
    case '\b': e = 'b'; break;
    case '\t': e = 't'; break;
    case '\n': e = 'n'; break;
    case '\f': e = 'f'; break;
    case '\r': e = 'r'; break;
    case '"': e = '"'; break;
    case '\\': e = '\\'; break;
    default:
        out[0] = '\\';
        out[1] = 'u';
        out[2] = '0';
        out[3] = '0';
        out[4] = kHex[c >> 4];
        out[5] = kHex[c & 15];
        return 6;
    }
    out[0] = '\\';
    out[1] = e;
    return 2;
}

// Must agree with escapeOne case by case; a difference would make escapedSize wrong and escapeTo
// overrun the buffer sized by it.
inline std::size_t escapeLength(unsigned char c) {
    switch (c) {
    case '\b': case '\t': case '\n': case '\f': case '\r': case '"': case '\\':
        return 2;
    default:
        return 6;
    }
}

// Walks [p, p+n) in chunks: runs without escapes as they are, each escape on
// its own.  sink(const char*, size_t).
template <class Sink>
void escapeChunks(const char* p, std::size_t n, Sink&& sink) {
    const char* end = p + n;
    while (p < end) {
        const char* q = findEscapable(p, end);
        if (q > p) sink(p, static_cast<std::size_t>(q - p));
        // Leaves before *q is read, since end is not a readable byte.
        if (q == end) break;
        char buf[6];
        // Arguments are evaluated before the call, so buf is filled when the sink gets it. It is
        // reused for later escapes, so the sink must copy the bytes.
        sink(buf, escapeOne(static_cast<unsigned char>(*q), buf));
        p = q + 1;
    }
}

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Value mode splits a quoted text into its quotes and inside.
inline bool isQuotedValue(const char* p, std::size_t n) { return n > 2 && p[0] == '"'; }

}  // namespace

std::size_t escapedSize(const char* p, std::size_t n) {
    const char* end = p + n;
    std::size_t size = n;
    for (;;) {
        p = findEscapable(p, end);
        if (p == end) return size;
        // The byte itself is already counted in n, so only the growth is added: a quote adds 1 and
        // byte 0x01 adds 5, making a four-byte text with one of each 10 bytes long.
        size += escapeLength(static_cast<unsigned char>(*p)) - 1;
        ++p;
    }
}

// Returns one past the last byte written and adds no terminator. The ranges must not overlap: the
// output can outgrow the input and overwrite bytes not yet read.
char* escapeTo(char* out, const char* p, std::size_t n) {
    const char* end = p + n;
    for (;;) {
        const char* q = findEscapable(p, end);
        std::size_t run = static_cast<std::size_t>(q - p);
        if (run) {
            std::memcpy(out, p, run);
            out += run;
        }
        if (q == end) return out;
        out += escapeOne(static_cast<unsigned char>(*q), out);
        p = q + 1;
    }
}

std::size_t escapedValueSize(const char* p, std::size_t n) {
    if (!isQuotedValue(p, n)) return n;
    // The 2 stands for the outer quotes, which are kept unescaped. A value of five bytes, "a"b",
    // needs 6.
    return 2 + escapedSize(p + 1, n - 2);
}

char* escapeValueTo(char* out, const char* p, std::size_t n) {
    if (!isQuotedValue(p, n)) {
        if (n) std::memcpy(out, p, n);
        return out + n;
    }
    *out++ = p[0];
    out = escapeTo(out, p + 1, n - 2);
    *out++ = p[n - 1];
    return out;
}

char* unescapeTo(char* out, const char* p, std::size_t n) {
    const char* end = p + n;
    while (p < end) {
        const char* q = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
        if (!q) q = end;
        std::size_t run = static_cast<std::size_t>(q - p);
        if (run) {
            // memmove lets out and p be the same buffer: writing never overtakes reading, as
            // two-byte escapes shrink to one byte and a six-byte code to at most three.
            std::memmove(out, p, run);
            out += run;
        }
        if (q == end) break;
        if (end - q < 2) break;  // a final lone backslash is dropped
        char c = q[1];
        p = q + 2;
        switch (c) {
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'u': {
            // Four hexadecimal digits; a cut or malformed code is dropped
            // (the parser never lets one through).
            if (end - p < 4) return out;
            int h0 = hexValue(p[0]), h1 = hexValue(p[1]), h2 = hexValue(p[2]), h3 = hexValue(p[3]);
            // The digits are consumed before they are checked, so a malformed code disappears
            // whole instead of leaving its four characters in the output.
            p += 4;
            // hexValue gives -1 for a bad digit, and OR keeps its sign bit, so one test covers all
            // four. The break leaves only the switch; the loop goes on.
            if ((h0 | h1 | h2 | h3) < 0) break;
            unsigned cp = static_cast<unsigned>(h0 << 12 | h1 << 8 | h2 << 4 | h3);
            if (cp < 0x80) {
                *out++ = static_cast<char>(cp);
            } else if (cp < 0x800) {
                *out++ = static_cast<char>(0xC0 | (cp >> 6));
                *out++ = static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                *out++ = static_cast<char>(0xE0 | (cp >> 12));
                *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (cp & 0x3F));
            }
            break;
        }
        default:
            *out++ = c;  // quote, backslash, slash, and anything else as itself
            break;
        }
    }
    return out;
}

}  // namespace detail

std::string Escape(const QZ::StringView& text) {
    std::string out;
    // A lower bound only: each escape makes the result longer than the input.
    out.reserve(text.Size());
    detail::escapeChunks(text.Data(), text.Size(), [&](const char* p, std::size_t n) { out.append(p, n); });
    return out;
}

// Appends to what out already holds, unlike the Unescape overload for this type, which replaces
// it.
void Escape(const QZ::StringView& text, ZULUnicodeString& out) {
    detail::escapeChunks(text.Data(), text.Size(), [&](const char* p, std::size_t n) { out.Append(p, n); });
}

void Escape(const QZ::StringView& text, QZ::BinaryWriter& out, bool valueMode) {
    const char* p = text.Data();
    std::size_t n = text.Size();
    auto sink = [&](const char* c, std::size_t k) { out.WriteBytes(c, k); };
    if (!valueMode) {
        detail::escapeChunks(p, n, sink);
        return;
    }
    // The same test as isQuotedValue, negated; the two must stay in step for both routes to give
    // equal bytes.
    if (n <= 2 || p[0] != '"') {
        if (n) sink(p, n);
        return;
    }
    sink(p, 1);
    detail::escapeChunks(p + 1, n - 2, sink);
    sink(p + n - 1, 1);
}

void Escape(const QZ::Binary& text, QZ::BinaryWriter& out, bool valueMode) {
    if (!text.GetSize()) return;
    // The view passed on borrows from this slice, which therefore has to live until the call
    // returns.
    QZ::BinarySlice joined(text);
    Escape(QZ::StringView(static_cast<const char*>(joined.GetData()), text.GetSize()), out, valueMode);
}

std::string Unescape(const QZ::StringView& text) {
    std::string out;
    // Sized for the longest possible result, then cut to what was written: the four bytes a\nb
    // become three.
    out.resize(text.Size());
    char* end = detail::unescapeTo(out.data(), text.Data(), text.Size());
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

// n is output only and not read as a capacity: out must hold text.Size() bytes. No terminator is
// written.
void Unescape(const QZ::StringView& text, char* out, std::size_t& n) {
    n = 0;
    if (!text.Size()) return;
    n = static_cast<std::size_t>(detail::unescapeTo(out, text.Data(), text.Size()) - out);
}

void Unescape(const QZ::StringView& text, ZULUnicodeString& out) {
    // Unescaping into a separate string before the reset keeps the result right even when text
    // views out's own bytes.
    std::string s = Unescape(text);
    out.Reset();
    if (!s.empty()) out.Append(s.data(), s.size());
}

}  // namespace JSON

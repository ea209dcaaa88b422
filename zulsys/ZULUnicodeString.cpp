/*
 * Keeps text as UTF-8 bytes in bytes_, with checking, length counting and upper-casing done by
 * hand on those bytes. Only BuildFromUTF8 checks the encoding, and it stores the bytes either way,
 * so the other methods must cope with ill-formed text. Null pointers count as empty text.
 */
#include "zulsys/ZULUnicodeString.h"

#include <cstring>

namespace {

// True when [p, p + n) is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isWellFormedUtf8(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        // Bounds for the second byte, narrowed below for four lead bytes: E0 and F0 would
        // otherwise admit overlong forms, ED surrogates and F4 values above U+10FFFF.
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        // C0 and C1 are left out because they could only start overlong forms of ASCII.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // The sequence needs extra + 1 bytes: with 2 bytes left and extra = 2 it is cut short.
        if (n - i <= extra) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

// Upper-case partner of a code point, or the code point itself.
char32_t upperOf(char32_t c) {
    if (c >= U'a' && c <= U'z') return c - 0x20;
    if (c < 0x80) return c;
    if (c == 0xB5) return 0x39C;                                  // micro sign
    // 0xF7 is the division sign; subtracting 0x20 would turn it into the multiplication sign.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;   // Latin-1
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {                               // Latin Extended-A
        if (c == 0x131) return U'I';
        if (c == 0x17F) return U'S';
        // Pairs in this block are neighbours, but which one is lower case varies: 0x101 goes to
        // 0x100, whereas 0x13A goes to 0x139.
        const bool evenIsLower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        // Has to come before the parity rule, which would turn 0x149 into 0x148.
        if (c == 0x138 || c == 0x149) return c;
        if (evenIsLower) return (c % 2 == 0) ? c - 1 : c;
        return (c % 2 == 1) ? c - 1 : c;
    }
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;  // Greek
    // The usual offset would give 0x3A2, which is not a letter, so the final form shares the
    // capital of the ordinary sigma.
    if (c == 0x3C2) return 0x3A3;                                 // final sigma
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;                // Cyrillic
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

// Writes at most three bytes, so c must be below 0x10000.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

ZULUnicodeString::ZULUnicodeString(const char* text) {
    if (text) bytes_.assign(text);
}

// Takes exactly length bytes, so NUL bytes inside the text are kept.
ZULUnicodeString::ZULUnicodeString(const char* bytes, std::size_t length) {
    if (bytes) bytes_.assign(bytes, length);
}

ZULUnicodeString& ZULUnicodeString::operator=(const char* text) {
    if (text) {
        bytes_.assign(text);
    } else {
        bytes_.clear();
    }
    return *this;
}

void ZULUnicodeString::Reset() { bytes_.clear(); }

// False means the bytes are not well-formed UTF-8, yet they are stored all the same.
bool ZULUnicodeString::BuildFromUTF8(const char* bytes, std::size_t length) {
    if (!bytes || length == 0) {
        bytes_.clear();
        return true;
    }
    bytes_.assign(bytes, length);
    return isWellFormedUtf8(reinterpret_cast<const unsigned char*>(bytes), length);
}

// With a null out it only reports the size needed. Otherwise *length is the room on entry and the
// count copied on return, without a NUL: 6 bytes into room for 4 gives 4 and false, and the cut
// may fall inside a character.
bool ZULUnicodeString::ConvertToUTF8(char* out, std::size_t* length) const {
    if (!length) return false;
    if (!out) {
        *length = bytes_.size();
        return true;
    }
    const std::size_t n = *length < bytes_.size() ? *length : bytes_.size();
    if (n) std::memcpy(out, bytes_.data(), n);
    *length = n;
    return n == bytes_.size();
}

std::size_t ZULUnicodeString::GetLengthInChar() const {
    // Every byte that is not a continuation byte starts a character.
    std::size_t count = 0;
    for (const char ch : bytes_) {
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
    }
    // The bytes C3 A9 count as one character, since A9 is a continuation byte.
    return count;
}

ZULUnicodeString& ZULUnicodeString::ToUpper() {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data());
    const std::size_t n = bytes_.size();
    std::size_t i = 0;
    // Fast path: pure ASCII needs no re-encoding.
    while (i < n && p[i] < 0x80) {
        if (p[i] >= 'a' && p[i] <= 'z') bytes_[i] = static_cast<char>(p[i] - 0x20);
        ++i;
    }
    if (i == n) return *this;

    // The prefix is already upper-cased in place. The rest goes to a second string because a
    // partner may differ in length: the two bytes of 0x131 become the single byte "I".
    std::string out(bytes_, 0, i);
    out.reserve(n + 4);
    while (i < n) {
        const unsigned char c = p[i];
        // Only well-formed 1-, 2- and 3-byte sequences are decoded; anything
        // else is copied as it is.
        if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
            // C3 A9 decodes to (3 << 6) | 0x29 = 0xE9, whose partner 0xC9 is written as C3 89.
            const char32_t cp = (char32_t(c & 0x1F) << 6) | (p[i + 1] & 0x3F);
            appendUtf8(out, upperOf(cp));
            i += 2;
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c));
            ++i;
        } else {
            // Copying a single byte and moving on by one keeps ill-formed input intact and always
            // advances.
            out.push_back(static_cast<char>(c));
            ++i;
        }
    }
    bytes_.swap(out);
    return *this;
}

ZULUnicodeString& ZULUnicodeString::Append(const ZULUnicodeString& other) {
    bytes_.append(other.bytes_);
    return *this;
}

ZULUnicodeString& ZULUnicodeString::Append(const char* text) {
    if (text) bytes_.append(text);
    return *this;
}

ZULUnicodeString& ZULUnicodeString::Append(const char* bytes, std::size_t length) {
    if (bytes) bytes_.append(bytes, length);
    return *this;
}

// Adds a single unit without checking that the text stays well-formed.
ZULUnicodeString& ZULUnicodeString::Append(ZULUnicodeChar c) {
    bytes_.push_back(c);
    return *this;
}

// Counts bytes, not characters, so shrinking may split a character. Growing fills with NUL bytes,
// and a negative count empties the string.
void ZULUnicodeString::Resize(int units) {
    bytes_.resize(units > 0 ? static_cast<std::size_t>(units) : 0);
}

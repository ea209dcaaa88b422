/*
 * Finds a string member in one forward pass over the text, as a small recursive-descent parser.
 * All methods share the cursor p_: each consumes what it recognises, and a false result from
 * String, Hex4 or Skip ends the whole search. Find walks the top-level object, reads matching
 * string values with String and passes over everything else with Skip. The cursor is never
 * rewound, so a reader serves for one Find.
 */
#include "zulsys/ZULJsonMember.h"

#include <cstring>

namespace {

// Nesting allowed inside skipped values.
constexpr int kMaxDepth = 64;

// Returns -1 for a character that is not a hex digit, which Hex4 turns into failure.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes as UTF-8 with one to four bytes: 0x20AC becomes E2 82 AC. Surrogates must be combined or
// refused by the caller.
void appendCodePoint(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// The result is collected aside and swapped into value only after the closing brace and the end of
// the text are confirmed, so value is untouched on failure.
bool ZULJsonMember::Find(const char* key, std::string& value) {
    if (!p_ || !key) return false;
    bool found = false;
    std::string result;
    Ws();
    if (!Eat('{')) return false;
    Ws();
    if (!Eat('}')) {
        for (;;) {
            std::string name;
            Ws();
            if (!String(name)) return false;
            Ws();
            if (!Eat(':')) return false;
            Ws();
            if (p_ < end_ && *p_ == '"' && name == key) {
                std::string v;
                if (!String(v)) return false;
                result.swap(v);
                found = true;
            } else if (!Skip(0)) {
                return false;
            }
            Ws();
            // Another member must follow a comma, so {"a":1,} fails when String meets the brace.
            if (Eat(',')) continue;
            if (Eat('}')) break;
            return false;
        }
    }
    Ws();
    if (p_ != end_ || !found) return false;
    value.swap(result);
    return true;
}

void ZULJsonMember::Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}

// Leaves the cursor in place when the character differs, so callers can try one character after
// another.
bool ZULJsonMember::Eat(char c) {
    if (p_ < end_ && *p_ == c) {
        ++p_;
        return true;
    }
    return false;
}

// Takes exactly four digits, the first being the highest: "00e9" gives 14 * 16 + 9 = 233.
bool ZULJsonMember::Hex4(unsigned& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hexValue(*p_++);
        if (h < 0) return false;
        v = v * 16 + static_cast<unsigned>(h);
    }
    return true;
}

// Appends to out without clearing it, so callers pass an empty string. Bytes from 0x80 up are
// copied unchanged.
bool ZULJsonMember::String(std::string& out) {
    if (!Eat('"')) return false;
    while (p_ < end_) {
        const char c = *p_++;
        if (c == '"') return true;
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (p_ >= end_) return false;
        switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            unsigned cp;
            if (!Hex4(cp)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                unsigned lo;
                if (!(Eat('\\') && Eat('u') && Hex4(lo)) || lo < 0xDC00 || lo > 0xDFFF) return false;
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return false;  // lone low surrogate
            }
            appendCodePoint(out, cp);
            break;
        }
        default: return false;
        }
    }
    return false;
}

bool ZULJsonMember::Skip(int depth) {
    // The depth limit bounds the recursion, and so the stack, on deeply nested input.
    if (depth > kMaxDepth || p_ >= end_) return false;
    if (*p_ == '"') {
        std::string ignored;
        return String(ignored);
    }
    if (*p_ == '{' || *p_ == '[') {
        const bool object = *p_ == '{';
        const char close = object ? '}' : ']';
        ++p_;
        Ws();
        if (Eat(close)) return true;
        for (;;) {
            Ws();
            if (object) {
                std::string ignored;
                // Names in skipped objects are parsed too, so a bad escape there fails the whole
                // text.
                if (!String(ignored)) return false;
                Ws();
                if (!Eat(':')) return false;
                Ws();
            }
            if (!Skip(depth + 1)) return false;
            Ws();
            if (Eat(',')) continue;
            return Eat(close);
        }
    }
    // A number or a literal: a run of the characters they are made of.
    const char* start = p_;
    while (p_ < end_ && *p_ != '\0' && std::strchr("+-.0123456789eEtrufalsn", *p_)) ++p_;
    // The loop tests for NUL itself because strchr would find the terminator of its list. An empty
    // run, as at the bracket that ends [1,], is a failure.
    return p_ > start;
}

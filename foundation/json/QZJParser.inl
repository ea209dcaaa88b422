// Inline scanning core of JParser (included by QZJParser.h).
#pragma once

#include "foundation/json/QZJsonText.h"

namespace JSON::detail {

inline bool isHex(char c) {
    return static_cast<unsigned char>(c - '0') < 10 || static_cast<unsigned char>((c | 0x20) - 'a') < 6;
}

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// p on the opening quote; on success p is on the closing quote.
inline bool scanString(const char*& p, const char* end, bool& hasEscape) {
    const char* q = p + 1;
    for (;;) {
        q = findQuoteOrBackslash(q, end);
        if (q >= end) return false;
        if (*q == '"') {
            p = q;
            return true;
        }
        // Backslash escape.
        hasEscape = true;
        if (end - q < 2) return false;
        switch (q[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            q += 2;
            break;
        case 'u':
            if (end - q < 6 || !isHex(q[2]) || !isHex(q[3]) || !isHex(q[4]) || !isHex(q[5])) return false;
            q += 6;
            break;
        default:
            return false;
        }
    }
}

// p on the first byte; on success p is on the last byte of the number.
inline bool scanNumber(const char*& p, const char* end) {
    const char* q = p;
    if (q < end && (*q == '-' || *q == '.')) ++q;
    if (q >= end || !isDigit(*q)) return false;
    while (q < end && isDigit(*q)) ++q;
    if (q < end && *q == '.') {
        ++q;
        while (q < end && isDigit(*q)) ++q;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        if (q >= end || !isDigit(*q)) return false;
        while (q < end && isDigit(*q)) ++q;
    }
    p = q - 1;
    return true;
}

inline bool scanKeyword(const char*& p, const char* end, const char* kw, std::size_t n) {
    if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, kw, n) != 0) return false;
    p += n - 1;
    return true;
}

// Validates a nested array or object without recursion; p on its opening
// bracket or brace, left on the closing one.
bool scanContainer(const char*& p, const char* end);

inline bool scanValue(const char*& p, const char* end, bool& hasEscape) {
    if (p >= end) return false;
    switch (*p) {
    case '"':
        return scanString(p, end, hasEscape);
    case '-': case '.': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        return scanNumber(p, end);
    case '[': case '{':
        return scanContainer(p, end);
    case 't':
        return scanKeyword(p, end, "true", 4);
    case 'f':
        return scanKeyword(p, end, "false", 5);
    case 'n':
        return scanKeyword(p, end, "null", 4);
    default:
        return false;
    }
}

template <class OnPair>
bool walkObject(const char* text, std::size_t n, OnPair&& onPair) {
    const char* p = text;
    const char* end = text + n;
    p = skipSpaces(p, end);
    if (p >= end || *p != '{') return false;
    p = skipSpaces(p + 1, end);
    if (p >= end) return false;
    if (*p != '}') {
        for (;;) {
            if (*p != '"') return false;
            const char* ks = p;
            bool kesc = false;
            if (!scanString(p, end, kesc)) return false;
            const char* ke = p;
            p = skipSpaces(p + 1, end);
            if (p >= end || *p != ':') return false;
            p = skipSpaces(p + 1, end);
            if (p >= end) return false;
            const char* vs = p;
            bool vesc = false;
            if (!scanValue(p, end, vesc)) return false;
            onPair(ks, ke, kesc, vs, p, vesc);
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
    return skipSpaces(p + 1, end) == end;
}

template <class OnElement>
bool walkArray(const char* text, std::size_t n, OnElement&& onElement) {
    const char* p = text;
    const char* end = text + n;
    p = skipSpaces(p, end);
    if (p >= end || *p != '[') return false;
    p = skipSpaces(p + 1, end);
    if (p >= end) return false;
    if (*p != ']') {
        for (;;) {
            const char* vs = p;
            bool esc = false;
            if (!scanValue(p, end, esc)) return false;
            onElement(vs, p, esc);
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
    return skipSpaces(p + 1, end) == end;
}

}  // namespace JSON::detail

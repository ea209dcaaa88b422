// Minimal JSON reader of the system library: finds one string member of a
// top-level object.  Enough for the identity service's small answers
// ({"lt": "..."}, {"access_token": "..."}), without the framework's JSON library.
#pragma once

#include <cstddef>
#include <string>

class ZULJsonMember {
public:
    // Reads [text, text + length); the text must outlive the reader.
    ZULJsonMember(const char* text, std::size_t length) : p_(text), end_(text ? text + length : text) {}

    // The string value of `key` in the top-level object, unescaped to UTF-8
    // (the last one when the key repeats).  False when the text is not one
    // well-formed object (trailing blanks allowed) or holds no such string.
    bool Find(const char* key, std::string& value);

private:
    void Ws();
    bool Eat(char c);
    bool Hex4(unsigned& v);
    bool String(std::string& out);
    bool Skip(int depth);

    const char* p_;    // cursor
    const char* end_;  // end of the text
};

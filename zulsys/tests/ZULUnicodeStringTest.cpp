/*
 * Checks ZULUnicodeString as a container of UTF-8 bytes: building it, reading it back, changing it
 * and ordering it. Storage, indexing and resizing work in bytes, while GetLengthInChar counts
 * characters, and several tests depend on that difference. Malformed input is reported by
 * BuildFromUTF8 but still stored unchanged. Most byte comparisons go through utf8Of, which keeps
 * embedded NULs that a C string comparison would cut off.
 */
#include "zulsys/ZULUnicodeString.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Reads the string in two calls: with a null buffer ConvertToUTF8 only reports the byte count in
// n, then the second call takes n as the capacity and sets it to the bytes written.
std::string utf8Of(const ZULUnicodeString& s) {
    std::size_t n = 0;
    EXPECT_TRUE(s.ConvertToUTF8(nullptr, &n));
    std::string out(n, '\0');
    EXPECT_TRUE(s.ConvertToUTF8(out.data(), &n));
    EXPECT_EQ(n, out.size());
    return out;
}

}  // namespace

TEST(ZULUnicodeString, ConstructionForms) {
    EXPECT_TRUE(ZULUnicodeString().IsEmpty());
    EXPECT_TRUE(ZULUnicodeString(static_cast<const char*>(nullptr)).IsEmpty());
    EXPECT_TRUE(ZULUnicodeString(nullptr, 5).IsEmpty());
    EXPECT_EQ(utf8Of(ZULUnicodeString("abc")), "abc");
    // The (bytes, length) form keeps embedded NULs and stops at the length.
    EXPECT_EQ(utf8Of(ZULUnicodeString("a\0bcd", 3)), std::string("a\0b", 3));

    ZULUnicodeString s;
    s = "x\xc3\xa9";
    EXPECT_STREQ(s.CastToCharPtr(), "x\xc3\xa9");
    EXPECT_STREQ(s.ConvertToChar(), "x\xc3\xa9");
    EXPECT_STREQ(static_cast<const char*>(s), "x\xc3\xa9");
    s = static_cast<const char*>(nullptr);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_STREQ(s.CastToCharPtr(), "");
}

TEST(ZULUnicodeString, Utf8RoundTripAndValidity) {
    struct Case {
        std::string bytes;
        bool wellFormed;
        // Each expected count equals the number of bytes that are not continuation bytes (0x80 to
        // 0xBF). For example, 41 E9 42 gives 3, while the truncated E2 82 gives 1.
        std::size_t chars;
    } cases[] = {
        {"", true, 0},
        {"plain", true, 5},
        {"\xc3\xa9t\xc3\xa9", true, 3},                  // été
        {"\xe2\x82\xac", true, 1},                       // euro sign
        {"\xf0\x9f\x98\x80", true, 1},                   // emoji, 4 bytes
        {std::string("a\0b", 3), true, 3},
        {"\x41\xe9\x42", false, 3},                      // Latin-1 byte
        {"\xc0\xaf", false, 1},                          // overlong '/'
        {"\xed\xa0\x80", false, 1},                      // surrogate
        {"\xf4\x90\x80\x80", false, 1},                  // above U+10FFFF
        {"\xe2\x82", false, 1},                          // truncated
    };
    for (const auto& c : cases) {
        ZULUnicodeString s("stale");
        s.Reset();
        EXPECT_EQ(s.BuildFromUTF8(c.bytes.data(), c.bytes.size()), c.wellFormed) << c.bytes;
        // Bytes are kept exactly, well-formed or not.
        EXPECT_EQ(utf8Of(s), c.bytes);
        EXPECT_EQ(s.GetLengthInChar(), c.chars) << c.bytes;
    }
}

TEST(ZULUnicodeString, ConvertToUTF8IntoShortBufferFailsWithoutOverrun) {
    ZULUnicodeString s("abcdef");
    char buf[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
    std::size_t n = 3;
    EXPECT_FALSE(s.ConvertToUTF8(buf, &n));
    // With room for 3 of the 6 bytes, the call fails but still copies "abc" and leaves n at 3. The
    // '#' in the fourth place shows that nothing was written past the capacity.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::string(buf, 4), "abc#");
    EXPECT_FALSE(s.ConvertToUTF8(buf, nullptr));
}

TEST(ZULUnicodeString, ToUpper) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"embedded", "EMBEDDED"},
        {"MiXeD 123_-", "MIXED 123_-"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},        // été -> ÉTÉ
        {"\xc3\xbf", "\xc5\xb8"},                          // ÿ -> Ÿ
        {"\xc5\x82\xc4\x87", "\xc5\x81\xc4\x86"},          // łć -> ŁĆ
        {"\xce\xb1\xcf\x89", "\xce\x91\xce\xa9"},          // αω -> ΑΩ
        {"\xd0\xb6\xd1\x91", "\xd0\x96\xd0\x81"},          // жё -> ЖЁ
        {"\xe2\x82\xac" "a", "\xe2\x82\xac" "A"},          // 3-byte kept
        {"\xff" "a", "\xff" "A"},                          // invalid byte kept
    };
    for (const auto& c : cases) {
        ZULUnicodeString s(c.in);
        EXPECT_STREQ(s.ToUpper().CastToCharPtr(), c.out) << c.in;
    }
}

TEST(ZULUnicodeString, ByteIndexingResizeAndAppend) {
    // Fill by storage unit the way an unescaper does: size up, assign, size down.
    ZULUnicodeString s;
    s.Resize(8);
    const std::string produced = "h\xc3\xa9";
    for (std::size_t i = 0; i < produced.size(); ++i) s[i] = produced[i];
    // Shrinking from 8 to 3 drops the unused tail, which would otherwise count as content in the
    // comparison below. The three bytes left make two characters.
    s.Resize(static_cast<int>(produced.size()));
    EXPECT_EQ(utf8Of(s), produced);
    EXPECT_EQ(s.GetLengthInChar(), 2u);
    // Index 1 is the lead byte of the two-byte é, not a whole character. The cast matters where
    // char is signed, since 0xC3 would then compare as -61.
    EXPECT_EQ(static_cast<unsigned char>(s[1]), 0xC3);
    // A negative size empties the string.
    s.Resize(-1);
    EXPECT_TRUE(s.IsEmpty());

    ZULUnicodeString a("ab");
    // Append returns the string itself, so calls can be chained. The length argument takes only
    // "gh" from "ghij", and the null pointer on the next line adds nothing.
    a.Append(ZULUnicodeString("cd")).Append("ef").Append("ghij", 2).Append('!');
    a.Append(static_cast<const char*>(nullptr));
    EXPECT_EQ(a, "abcdefgh!");
    EXPECT_NE(a, "abc");
}

TEST(ZULUnicodeString, OrdersAsMapKeys) {
    std::map<ZULUnicodeString, int> m;
    m[ZULUnicodeString("b")] = 2;
    m[ZULUnicodeString("\xc3\xa9")] = 3;
    m[ZULUnicodeString("a")] = 1;
    m[ZULUnicodeString("a")] = 4;  // same key
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.emplace_back(k.CastToCharPtr());
    // Keys sort by unsigned byte value: é starts with 0xC3 and so follows "b", whereas signed
    // comparison would put it first. Four assignments leave three keys because "a" is stored
    // twice.
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "\xc3\xa9"}));
    EXPECT_EQ(m[ZULUnicodeString("a")], 4);
    EXPECT_TRUE(ZULUnicodeString("a") == ZULUnicodeString("a"));
    EXPECT_TRUE(ZULUnicodeString("") == nullptr);
}

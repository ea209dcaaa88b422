/*
 * Fixes how a non-owning view of bytes behaves at its edges: null and empty input, embedded zero
 * bytes, ordering, cuts past the end and number parsing. Lengths decide everything, so a zero byte
 * is ordinary content, and oversized cuts are clamped instead of failing.
 */
#include "foundation/binary/QZStringView.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

using QZ::StringView;

TEST(StringView, ConstructionAndEmptyForms) {
    // A null pointer forces size 0 whatever length is given, while a real pointer with length 0 is
    // kept. Both equal the default view, since equality looks at content and not at addresses.
    StringView nullWithSize(nullptr, 5);
    EXPECT_EQ(nullWithSize.Size(), 0u);
    EXPECT_EQ(nullWithSize.Data(), nullptr);
    StringView zero("abc", 0);
    EXPECT_EQ(zero.Size(), 0u);
    EXPECT_NE(zero.Data(), nullptr);
    EXPECT_EQ(nullWithSize, StringView());
    EXPECT_EQ(zero, StringView());
    EXPECT_EQ(StringView(static_cast<const char*>(nullptr)).Size(), 0u);
    std::string s("a\0b", 3);
    StringView v(s);
    EXPECT_EQ(v.Size(), 3u);
    EXPECT_EQ(v.ToString(), s);
    EXPECT_EQ(v.ToStd(), std::string_view(s));
}

TEST(StringView, EqualityAndOrder) {
    std::string a = "abc", b = "abc";
    EXPECT_EQ(StringView(a), StringView(b));
    EXPECT_NE(StringView("ab"), StringView("abc"));
    // Bytes compare as unsigned: as signed char, 0x80 would be negative and sort before 0x7f. A
    // prefix sorts before the longer text.
    struct Case {
        StringView left, right;
        bool less;
    } cases[] = {
        {StringView(), StringView("a"), true},
        {StringView("a"), StringView(), false},
        {StringView("ab"), StringView("abc"), true},
        {StringView("abd"), StringView("abc"), false},
        {StringView("abc"), StringView("abd"), true},
        {StringView("\x7f"), StringView("\x80"), true},
        {StringView("\x80"), StringView("\x7f"), false},
        {StringView("abc"), StringView("abc"), false},
        {StringView(), StringView(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.left < c.right, c.less) << c.left << " < " << c.right;
}

TEST(StringView, PrefixSuffixAndSub) {
    StringView hello("hello");
    EXPECT_TRUE(hello.StartsWith(StringView()));
    EXPECT_TRUE(hello.EndsWith(StringView()));
    EXPECT_TRUE(hello.StartsWith("he"));
    EXPECT_FALSE(hello.StartsWith("hello!"));
    EXPECT_TRUE(hello.EndsWith("llo"));
    EXPECT_FALSE(hello.EndsWith("xllo"));
    EXPECT_FALSE(StringView().StartsWith("a"));
    EXPECT_TRUE(StringView().StartsWith(StringView()));

    // The count is clamped to what remains: from offset 2 of five bytes, 10 becomes 3. An offset
    // equal to the size gives an empty view.
    EXPECT_EQ(hello.Sub(2, 10), StringView("llo"));
    EXPECT_EQ(hello.Sub(5, 1).Size(), 0u);
    EXPECT_EQ(hello.Sub(1, 3), StringView("ell"));
    EXPECT_EQ(StringView().Sub(0, 3).Size(), 0u);

    const char* text = "abc";
    StringView v(text, 3);
    // Removing too much stops at the end, so Data is text + 3; removing a suffix never moves the
    // start.
    v.RemovePrefix(10);
    EXPECT_EQ(v.Size(), 0u);
    EXPECT_EQ(v.Data(), text + 3);
    StringView w(text, 3);
    w.RemoveSuffix(10);
    EXPECT_EQ(w.Size(), 0u);
    EXPECT_EQ(w.Data(), text);
    StringView x(text, 3);
    x.RemovePrefix(1);
    x.RemoveSuffix(1);
    EXPECT_EQ(x, StringView("b"));
}

TEST(StringView, StreamsRawBytes) {
    std::ostringstream os;
    os << StringView("a\0b", 3) << StringView();
    EXPECT_EQ(os.str(), std::string("a\0b", 3));
}

TEST(StringView, DecimalNumbersOfThirtyTwoBits) {
    // 0 is also the answer for invalid or too large input, so the caller can't tell it from a real
    // "0". The limit is on the value, not the digits: eleven digits with leading zeros still give
    // 1.
    const struct {
        const char* text;
        std::uint32_t value;
    } cases[] = {
        {"0", 0},         {"7", 7},           {"0042", 42},        {"4294967295", 4294967295u},
        {"4294967296", 0}, {"99999999999", 0}, {"", 0},             {"-1", 0},
        {"1 ", 0},        {"+5", 0},          {"12a", 0},          {"00000000001", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(QZ::StringView(c.text).ToDecimal32(), c.value) << '"' << c.text << '"';
}

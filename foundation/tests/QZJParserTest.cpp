// JSON grammar, typed conversions and string escapes.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJParser.h"
#include "foundation/json/QZJsonEscape.h"
#include "foundation/tests/QZCommaLocale.h"

using JSON::JParser;

namespace {

// Checks grammar only: the recorded pairs are thrown away. The text must be one complete object,
// with nothing but whitespace around it.
bool validObject(const std::string& text) {
    std::vector<JParser::Pair> pairs;
    return JParser(QZ::StringView(text)).ParseObject(pairs);
}

// Converts the whole text as one value of type T. The error flag is optional because many tests
// look only at the fallback value. A view result can refer to the characters of text, so it has to
// be used before the argument goes away.
template <class T>
T read(const std::string& text, bool* errorOut = nullptr) {
    bool error = false;
    T v = JParser(QZ::StringView(text)).Read<T>(error);
    if (errorOut) *errorOut = error;
    return v;
}

}  // namespace

TEST(JParser, TopLevelObjects) {
    // The table fixes what the grammar accepts beyond strict JSON: .5, 5., .5.5 and 007 pass as
    // numbers, and raw line breaks or a lone 0xFF byte pass inside strings. The limits are fixed
    // too: a digit must follow a minus sign, an exponent needs digits, and trailing commas fail.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"{}", true}, {"{ }", true}, {" {} ", true}, {"\t\r\n{}\n", true}, {"", false}, {"   ", false},
        {"{} x", false}, {"[]", false}, {"{", false}, {"}", false},
        {"{\"a\":1,}", false}, {"{,}", false}, {"{\"a\":}", false}, {"{\"o\":{\"a\":}}", false},
        {"{\"a\":truex}", false}, {"{\"a\":tru}", false}, {"{\"a\":null}", true}, {"{\"a\":nul", false},
        {"{\"a\":[1,]}", false}, {"{\"a\":[,1]}", false}, {"{\"a\":[1 2]}", false}, {"{\"a\" 1}", false},
        {"{a:1}", false}, {"{'a':1}", false}, {"{\"a\":1}}", false}, {"{\"a\":[}", false},
        {"{\"a\":\"x\\y\"}", false}, {"{\"a\":\"\\u12G4\"}", false}, {"{\"a\":\"\\u12\"}", false},
        {"{\"a\":\"\\u00e9\\n\\/\\\\\\\"\"}", true}, {"{\"a\":\"line\nfeed\"}", true},
        {"{\"a\":\"\xff\"}", true}, {"{\"a\":\"unterminated}", false}, {"{\"a\":\"x\\", false},
        {"{\"a\":.5}", true}, {"{\"a\":5.}", true}, {"{\"a\":.5.5}", true}, {"{\"a\":007}", true},
        {"{\"a\":-.5}", false}, {"{\"a\":+1}", false}, {"{\"a\":1e}", false}, {"{\"a\":1e+}", false},
        {"{\"a\":1E+2}", true}, {"{\"a\":-}", false}, {"{\"a\":1.e5}", true}, {"{\"a\":--1}", false},
        {"{\"a\":[[[{\"b\":[true,false,null,{}]}]]]}", true}, {"{\"a\":[[[{\"b\":[true,false,null,{]}]]]}", false},
        {"{\"a\":{\"b\":{\"c\":[]}},\"d\":[{},[]]}", true}, {"{\"a\":NaN}", false}, {"{\"a\":Infinity}", false},
    };
    for (const Case& c : cases) EXPECT_EQ(validObject(c.text), c.valid) << c.text;
}

TEST(JParser, RecordsMembersAndEscapeFlags) {
    std::string text = R"( {"a" : 1 , "b\n":"x\"y", "c":[1,{"d":"\t"}] } )";
    std::vector<JParser::Pair> pairs;
    ASSERT_TRUE(JParser(QZ::StringView(text)).ParseObject(pairs));
    ASSERT_EQ(pairs.size(), 3u);
    // Start and end are both inclusive, hence the + 1. The key "a" with its quotes occupies
    // positions 2 to 4, three characters, and the value 1 has start and end both at 8.
    auto sub = [&](const JParser::Element& e) { return text.substr(e.start, e.end - e.start + 1); };
    EXPECT_EQ(sub(pairs[0].key), "\"a\"");
    EXPECT_EQ(sub(pairs[0].value), "1");
    EXPECT_FALSE(pairs[0].key.hasEscape);
    // In the raw literal \n is a backslash and a letter, so this key really contains an escape.
    // Keys and values carry separate flags.
    EXPECT_TRUE(pairs[1].key.hasEscape);
    EXPECT_TRUE(pairs[1].value.hasEscape);
    EXPECT_EQ(sub(pairs[2].value), R"([1,{"d":"\t"}])");
    EXPECT_FALSE(pairs[2].value.hasEscape);  // nested values never raise the flag

    std::vector<JParser::Element> elements;
    // Blanks around the elements are not part of their ranges, and a nested array is recorded as
    // one element with its brackets.
    std::string arr = "[ 1, \"two\" ,[3] ]";
    ASSERT_TRUE(JParser(QZ::StringView(arr)).ParseArray(elements));
    ASSERT_EQ(elements.size(), 3u);
    auto subArr = [&](const JParser::Element& e) { return arr.substr(e.start, e.end - e.start + 1); };
    EXPECT_EQ(subArr(elements[1]), "\"two\"");
    EXPECT_EQ(subArr(elements[2]), "[3]");
    elements.clear();
    EXPECT_TRUE(JParser(QZ::StringView("[]")).ParseArray(elements));
    // ParseArray refuses an object, just as ParseObject refuses an array.
    EXPECT_FALSE(JParser(QZ::StringView("{}")).ParseArray(elements));
}

TEST(JParser, CursorSteps) {
    JParser p(QZ::StringView("\"ab\"  , 12e3x"));
    bool esc = false;
    // Parsing a value leaves the cursor on its last character, not behind it, so the caller
    // advances before looking for a separator. That step also skips blanks: from the quote at 3 it
    // lands on the comma at 6.
    ASSERT_TRUE(p.Parse(esc));
    EXPECT_EQ(p.Position(), 3u);  // on the closing quote
    ASSERT_TRUE(p.AdvanceToNextToken());
    EXPECT_EQ(p.CurrentChar(), ',');
    ASSERT_TRUE(p.AdvanceToNextToken());
    // The number starts at position 8 and includes its exponent, so the cursor stops on the '3' at
    // 11 and the next step finds 'x'.
    ASSERT_TRUE(p.ParseNumber());
    EXPECT_EQ(p.CurrentChar(), '3');
    EXPECT_TRUE(p.AdvanceToNextToken());
    EXPECT_EQ(p.CurrentChar(), 'x');
    // Advancing past the last character returns false, and the current character then reads as
    // zero.
    EXPECT_FALSE(p.AdvanceToNextToken());
    EXPECT_EQ(p.CurrentChar(), '\0');

    JParser digits(QZ::StringView("123a"));
    // ParseInteger differs from the steps above: it stops behind the last digit, here on the 'a'.
    EXPECT_TRUE(digits.ParseInteger());
    EXPECT_EQ(digits.Position(), 3u);  // after the digits
}

TEST(JParser, DeepNestingDoesNotExhaustTheStack) {
    // A parser that called itself for each bracket would need 200000 nested calls here; nesting
    // must not cost stack.
    std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    EXPECT_TRUE(validObject(deep));
    // One closing bracket is missing, so the brace meets an array that is still open. Depth has to
    // be tracked exactly, even this far down.
    std::string broken = "{\"a\":" + std::string(200000, '[') + std::string(199999, ']') + "}";
    EXPECT_FALSE(validObject(broken));
    std::string objects;
    // The same for objects, where each level also has a key to parse.
    for (int i = 0; i < 100000; ++i) objects += "{\"k\":";
    objects += "1" + std::string(100000, '}');
    EXPECT_TRUE(validObject(objects));
}

TEST(JParser, IntegerConversions) {
    EXPECT_EQ(read<int>("2147483647"), 2147483647);
    EXPECT_EQ(read<int>("-2147483648"), std::numeric_limits<int>::min());
    // A value out of range gives 0; it is neither clamped nor wrapped. The limits on both sides
    // are tested with their nearest neighbours outside.
    EXPECT_EQ(read<int>("2147483648"), 0);
    EXPECT_EQ(read<int>("-2147483649"), 0);
    // Narrow types are checked against their own range, so 256 does not wrap to 0 by truncation
    // alone: -1 would give 255 that way, and it too gives 0.
    EXPECT_EQ(read<unsigned char>("255"), 255);
    EXPECT_EQ(read<unsigned char>("256"), 0);
    EXPECT_EQ(read<unsigned char>("-1"), 0);
    EXPECT_EQ(read<signed char>("-128"), -128);
    EXPECT_EQ(read<signed char>("128"), 0);
    EXPECT_EQ(read<unsigned long long>("18446744073709551615"), std::numeric_limits<unsigned long long>::max());
    EXPECT_EQ(read<unsigned long long>("18446744073709551616"), 0u);
    EXPECT_EQ(read<long long>("-9223372036854775808"), std::numeric_limits<long long>::min());
    EXPECT_EQ(read<long long>("9223372036854775808"), 0);
    // Integer reading stops at the first character that is not a digit, so 12.7 gives 12 and 1e3
    // gives 1, not 1000.
    EXPECT_EQ(read<int>("12.7"), 12);
    EXPECT_EQ(read<int>("1e3"), 1);
    EXPECT_EQ(read<int>("007"), 7);
    // There are more digits here than any 64-bit value has, but the range is judged by value, so
    // leading zeros do no harm.
    EXPECT_EQ(read<int>("000000000000000000000000042"), 42);
    // From here the text does not start with digits, optionally after a minus, so there is nothing
    // to convert and the result is 0.
    EXPECT_EQ(read<int>(".5"), 0);
    EXPECT_EQ(read<int>("+1"), 0);
    EXPECT_EQ(read<int>(" 1"), 0);
    EXPECT_EQ(read<int>("\"12\""), 0);
    EXPECT_EQ(read<int>("-"), 0);
    EXPECT_EQ(read<int>(""), 0);
    EXPECT_EQ(read<unsigned>("-0"), 0u);
}

TEST(JParser, FloatingConversions) {
    EXPECT_DOUBLE_EQ(read<double>("12.7"), 12.7);
    EXPECT_DOUBLE_EQ(read<double>(".5"), 0.5);
    EXPECT_DOUBLE_EQ(read<double>("5."), 5.0);
    EXPECT_DOUBLE_EQ(read<double>("1E+2"), 100.0);
    EXPECT_DOUBLE_EQ(read<double>("-2.5e-3"), -0.0025);
    // Unlike integers, floating-point text must be consumed to its end. The grammar accepts .5.5
    // as a number, but its conversion stops at the second point and gives 0.
    EXPECT_EQ(read<double>(".5.5"), 0.0);  // not consumed as a whole
    EXPECT_EQ(read<double>("12x"), 0.0);
    EXPECT_EQ(read<double>("\"1\""), 0.0);
    EXPECT_EQ(read<double>("true"), 0.0);
    EXPECT_EQ(read<double>(""), 0.0);
    // Too large a magnitude gives an infinity with the sign of the text, too small a one gives
    // zero.
    EXPECT_EQ(read<double>("1e400"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(read<double>("-1e400"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(read<double>("1e-400"), 0.0);
    // Compared exactly, because the result must be the very double the compiler picks for 0.1.
    EXPECT_EQ(read<double>("0.1"), 0.1);  // correctly rounded
    EXPECT_FLOAT_EQ(read<float>("0.1"), 0.1f);
}

TEST(JParser, FloatingConversionIgnoresTheProcessLocale) {
    QZ::testing::CommaLocale comma;
    QZ_NEED_COMMA_LOCALE(comma);
    // strtod follows the locale and reads the comma as a decimal point, which proves that the
    // checks below run under the condition they are meant for.
    ASSERT_EQ(std::strtod("2,5", nullptr), 2.5);  // the locale is in force
    EXPECT_DOUBLE_EQ(read<double>("2.5"), 2.5);
    // The comma ends the number after the 2, the rest is left over, and so the result is 0.
    EXPECT_EQ(read<double>("2,5"), 0.0);
    EXPECT_FLOAT_EQ(read<float>("0.75"), 0.75f);
}

TEST(JParser, OtherConversions) {
    bool error = false;
    EXPECT_TRUE(read<bool>("true"));
    EXPECT_FALSE(read<bool>("false"));
    // There is no coercion between types: the quotes make this a string, not a boolean.
    EXPECT_FALSE(read<bool>("\"true\""));
    EXPECT_TRUE(read<JSON::JNullValue>("null").value);
    EXPECT_FALSE(read<JSON::JNullValue>("0").value);

    // An empty string and a failed conversion both give a view of size 0; only the error flag
    // tells them apart.
    QZ::StringView v = read<QZ::StringView>("\"\"", &error);
    EXPECT_EQ(v.Size(), 0u);
    EXPECT_FALSE(error);
    v = read<QZ::StringView>("123", &error);
    EXPECT_TRUE(error);
    EXPECT_EQ(v.Size(), 0u);
    EXPECT_EQ(read<QZ::StringView>("\"abc\"").ToString(), "abc");
    EXPECT_EQ(std::string(read<ZULUnicodeString>("\"h\xc3\xa9\"").CastToCharPtr()), "h\xc3\xa9");

    JSON::JIStream r = read<JSON::JIStream>("{\"a\":1}", &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(r.ReadInteger("a"), 1);
    // The reader held an object before; a failed conversion gives an empty reader, and the
    // assignment drops the old content.
    r = read<JSON::JIStream>("[1]", &error);
    EXPECT_TRUE(error);
    EXPECT_TRUE(r.Empty());
}

// ---- escapes ---------------------------------------------------------------

TEST(JsonEscape, PlainMode) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\"b", "a\\\"b"}, {"\t", "\\t"}, {"\b\f\n\r", "\\b\\f\\n\\r"}, {"\\", "\\\\"},
        {std::string(1, '\x0b'), "\\u000b"}, {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"},
        {"\x01\x10", "\\u0001\\u0010"}, {"/\x7f\xc3\xa9", "/\x7f\xc3\xa9"}, {"", ""},
        {"a long run without anything to escape", "a long run without anything to escape"},
        {"0123456789abcde\"", "0123456789abcde\\\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JSON::Escape(QZ::StringView(c.in)), c.out) << c.in;
        // The form with an output argument appends, so the text already in the string must survive
        // in front.
        ZULUnicodeString u("pre");
        JSON::Escape(QZ::StringView(c.in), u);
        EXPECT_EQ(std::string(u.CastToCharPtr(), 3 + c.out.size()), "pre" + c.out);
    }
}

TEST(JsonEscape, Unescape) {
    // Hex digits may be of either case. A lone surrogate is not rejected but encoded like any
    // other code point: D83D becomes ED A0 BD. An incomplete escape at the end is dropped with its
    // digits.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\\u0041", "A"}, {"\\u00e9", "\xc3\xa9"}, {"\\u00E9", "\xc3\xa9"}, {"\\u20AC", "\xe2\x82\xac"},
        {"\\/", "/"}, {"\\\\", "\\"}, {"plain", "plain"}, {"\\\"q\\\"", "\"q\""},
        {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"}, {"\\ud83d", "\xed\xa0\xbd"},
        // Cut escapes at the end never read past the input.
        {"ab\\", "ab"}, {"ab\\u12", "ab"}, {"\\u00", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JSON::Unescape(QZ::StringView(c.in)), c.out) << c.in;
        ZULUnicodeString u;
        JSON::Unescape(QZ::StringView(c.in), u);
        EXPECT_EQ(std::string(u.CastToCharPtr()), c.out.c_str());
    }
    // The caller provides the buffer. Six bytes match the length of the input, which is enough,
    // since unescaping never makes text longer. The odd start value of n shows that the call sets
    // it.
    char buf[6];
    std::size_t n = 99;
    JSON::Unescape(QZ::StringView("\\u0041"), buf, n);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(buf[0], 'A');
}

TEST(JsonEscape, RoundTripOfEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Doubling the text puts 0xFF directly before the zero byte and gives every byte a second
    // position. Most of these bytes are not valid UTF-8 in this order and must still come back
    // unchanged.
    all += all;
    EXPECT_EQ(JSON::Unescape(QZ::StringView(JSON::Escape(QZ::StringView(all)))), all);
}

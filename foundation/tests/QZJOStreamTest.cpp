// JSON writer and its indented form.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/json/QZJOStreamImpl.h"
#include "foundation/json/QZPrettyPrintVisitor.h"
#include "foundation/tests/QZCommaLocale.h"

using JSON::JOStream;

// Members are kept by key: adding an existing key replaces its value, and the output order follows
// the keys rather than the order of the calls.
TEST(JOStream, CompactOutputOrderAndReplacement) {
    JOStream w;
    EXPECT_EQ(w.ToString(), "{}");
    w.Add("k", 1);
    w.Add("k", 2);
    EXPECT_EQ(w.ToString(), "{\"k\":2}");
    JOStream order;
    // Keys compare byte by byte: 'B' is 0x42, '_' is 0x5F and 'a' is 0x61, while "a" comes before
    // "ab" because it is a prefix of it.
    for (const char* k : {"a", "_", "ab", "B"}) order.Add(k, true);
    EXPECT_EQ(order.ToString(), R"({"B":true,"_":true,"a":true,"ab":true})");
    // Deleting a key that is not there changes nothing; only "_" disappears from the next text.
    order.Delete("missing");
    order.Delete("_");
    EXPECT_EQ(order.ToString(), R"({"B":true,"a":true,"ab":true})");
    // Keys sort by their own bytes, even when escaping changes them.
    JOStream esc;
    // Raw newline (0x0A) sorts before raw backslash (0x5C). Sorting the escaped forms would turn
    // them round, since after the shared backslash 'n' is 0x6E and the second backslash 0x5C. The
    // two-byte key starts with 0xC3 and comes last, so bytes compare as unsigned.
    esc.Add("\\", 1);
    esc.Add("\n", 2);
    esc.Add("\xc3\xa9", 3);
    EXPECT_EQ(esc.ToString(), "{\"\\n\":2,\"\\\\\":1,\"\xc3\xa9\":3}");
}

TEST(JOStream, ValueTexts) {
    // The generic parameter keeps the argument's exact type, so each call reaches the Add overload
    // for that type. A fresh writer per call leaves one member in the text.
    auto one = [](auto v) {
        JOStream w;
        w.Add("v", v);
        return w.ToString();
    };
    // Seventeen significant digits identify any double, so 0.1 shows its binary rounding, while
    // 3.0 and 30.5 are exact and stay short.
    EXPECT_EQ(one(0.1), R"({"v":0.10000000000000001})");
    EXPECT_EQ(one(3.0), R"({"v":3})");
    EXPECT_EQ(one(1e100), R"({"v":1e+100})");
    EXPECT_EQ(one(-0.0), R"({"v":-0})");
    // The float is widened to double before it is formatted, so the digits are those of the
    // nearest float to 0.1.
    EXPECT_EQ(one(0.1f), R"({"v":0.10000000149011612})");
    EXPECT_EQ(one(30.5), R"({"v":30.5})");
    // Plain notation lasts as long as the number fits in 17 digits: 1e16 has exactly 17, 1e17
    // would need 18 and switches to an exponent.
    EXPECT_EQ(one(1e16), R"({"v":10000000000000000})");
    EXPECT_EQ(one(1e17), R"({"v":1e+17})");
    EXPECT_EQ(one(-123456.0), R"({"v":-123456})");
    EXPECT_EQ(one(5e-324), R"({"v":4.9406564584124654e-324})");
    // JSON has no notation for NaN or the infinities, so all three become null.
    EXPECT_EQ(one(std::nan("")), R"({"v":null})");
    EXPECT_EQ(one(std::numeric_limits<double>::infinity()), R"({"v":null})");
    EXPECT_EQ(one(-std::numeric_limits<double>::infinity()), R"({"v":null})");
    // The narrow character types are written as numbers, not as characters.
    EXPECT_EQ(one(static_cast<unsigned char>(200)), R"({"v":200})");
    EXPECT_EQ(one(static_cast<signed char>(-5)), R"({"v":-5})");
    // The extremes of each width matter: a signed minimum has no positive counterpart in its own
    // type, and the largest unsigned 64-bit value would lose digits if it went through a double.
    EXPECT_EQ(one(std::numeric_limits<int>::min()), R"({"v":-2147483648})");
    EXPECT_EQ(one(std::numeric_limits<long long>::min()), R"({"v":-9223372036854775808})");
    EXPECT_EQ(one(std::numeric_limits<unsigned long long>::max()), R"({"v":18446744073709551615})");
    EXPECT_EQ(one(std::numeric_limits<unsigned>::max()), R"({"v":4294967295})");
    EXPECT_EQ(one(std::size_t(7)), R"({"v":7})");
    EXPECT_EQ(one(false), R"({"v":false})");
    EXPECT_EQ(one("a\"b"), R"({"v":"a\"b"})");
    // A null char pointer becomes an empty string, not null; null has its own call, AddNullValue.
    EXPECT_EQ(one(static_cast<const char*>(nullptr)), R"({"v":""})");
    EXPECT_EQ(one(ZULUnicodeString("t\n")), R"({"v":"t\n"})");
    // Binary data is written as Base64: three bytes give four characters, so no padding appears.
    EXPECT_EQ(one(QZ::Binary("abc", 3, nullptr)), R"({"v":"YWJj"})");
    JOStream w;
    w.Add("s", QZ::StringView("x\ty", 3));
    w.AddNullValue("n");
    EXPECT_EQ(w.ToString(), R"({"n":null,"s":"x\ty"})");
}

// Replaced and deleted values do not pile up: what a writer holds follows the
// object it currently has, whichever way its values were replaced.
TEST(JOStream, MemoryFollowsTheLiveObject) {
    // Nothing in this value needs escaping, so bigText, the same characters in quotes, is exactly
    // what the output shows.
    const std::string big(1000, 'x');
    const std::string bigText = "\"" + big + "\"";
    JOStream inner;
    inner.Add("v", big.c_str());
    // Each case repeats its step with the iteration number. An empty text skips the exact
    // comparison, but the size and read-back checks still apply.
    struct Case {
        const char* what;
        std::function<void(JOStream&, int)> step;
        std::string text;  // the object at the end
    } cases[] = {
        {"one key replaced", [&](JOStream& w, int) { w.Add("k", big.c_str()); },
         R"({"k":)" + bigText + R"(,"keep":1})"},
        {"two keys in turn", [&](JOStream& w, int i) { w.Add(i % 2 ? "a" : "b", big.c_str()); },
         R"({"a":)" + bigText + R"(,"b":)" + bigText + R"(,"keep":1})"},
        {"added and deleted", [&](JOStream& w, int) { w.Add("k", big.c_str()); w.Delete("k"); },
         R"({"keep":1})"},
        {"keys coming and going", [&](JOStream& w, int i) {
             // Step i adds key i % 50 and deletes the key added 25 steps earlier. After the last
             // step, 19999, the keys 25 to 49 are left beside "keep".
             w.Add(std::to_string(i % 50).c_str(), big.c_str());
             w.Delete(std::to_string((i + 25) % 50).c_str());
         }, ""},
        {"nested writer and raw text", [&](JOStream& w, int i) {
             // The last step is odd, so the nested writer is what remains under "o". Raw text must
             // bring its own quotes, hence bigText here and not big.
             if (i % 2) w.Add("o", inner);
             else w.AddRawObject("o", QZ::StringView(bigText));
         }, R"({"keep":1,"o":{"v":)" + bigText + "}}"},
    };
    for (const Case& c : cases) {
        JOStream w;
        w.Add("keep", 1);
        for (int i = 0; i < 20000; ++i) c.step(w, i);
        // The smallest result is {"keep":1}, 10 bytes, which allows 8 * 10 + 8192 = 8272 bytes
        // held. The constant leaves room for buffers that do not shrink with the text.
        const std::string text = w.ToString();
        if (!c.text.empty()) {
            EXPECT_EQ(text, c.text) << c.what;
        }
        // At most a few times the live text (20 MB were held before).
        EXPECT_LE(getImpl(w)->Footprint(), 8 * text.size() + 8192) << c.what << ": " << text.size();
        // Reclaiming space must not damage live values, so the text still has to parse and a copy
        // has to print the same.
        JSON::JIStream back;
        EXPECT_TRUE(back.Parse(QZ::StringView(text), false)) << c.what;
        JOStream copy(w);
        EXPECT_EQ(copy.ToString(), text) << c.what;
    }
}

TEST(JOStream, NumbersIgnoreTheProcessLocale) {
    QZ::testing::CommaLocale comma;
    QZ_NEED_COMMA_LOCALE(comma);
    char printed[16];
    // Without this check the test could pass in a locale that prints a point anyway. A comma in
    // the output would do real harm: 1.25 in an array would read as two elements, 1 and 25.
    std::snprintf(printed, sizeof printed, "%g", 2.5);
    ASSERT_STREQ(printed, "2,5");  // the locale is in force
    JOStream w;
    w.Add("v", 2.5);
    w.Add("f", 0.5f);
    w.Add("a", std::vector<double>{1.25});
    EXPECT_EQ(w.ToString(), R"({"a":[1.25],"f":0.5,"v":2.5})");
}

TEST(JOStream, NestedArraysAndRaw) {
    JOStream inner;
    inner.Add("x", 1);
    JOStream w;
    w.Add("o", inner);
    w.Add("v", std::vector<std::string>{"q\"", "b"});
    w.Add("e", std::vector<int>{});
    w.Add("b", std::vector<bool>{true, false});
    // NaN inside an array also becomes null, so the element count and the later positions stay as
    // they were.
    w.Add("d", std::vector<double>{0.5, std::nan("")});
    w.Add("bin", std::vector<QZ::Binary>{QZ::Binary("abc", 3, nullptr)});
    w.Add("objs", std::vector<JOStream>{inner, JOStream()});
    // Raw values keep their own spacing, as in "[1, 2]", but a raw string is still escaped on
    // output: the line break in the next one comes out as \n.
    w.AddRawObject("r", "[1, 2]");
    w.AddRawObject("rs", "\"a\nb\"");
    EXPECT_EQ(w.ToString(),
              R"({"b":[true,false],"bin":["YWJj"],"d":[0.5,null],"e":[],"o":{"x":1},"objs":[{"x":1},{}],)"
              R"("r":[1, 2],"rs":"a\nb","v":["q\"","b"]})");
    // Source and target are the same writer, so its contents must be taken before "self" is
    // stored. The nested object starts with "b", the first key of the outer one.
    w.Add("self", w);
    EXPECT_NE(w.ToString().find(R"("self":{"b":)"), std::string::npos);
}

TEST(JOStream, BuffersMessagesCopiesAndMoves) {
    JOStream empty;
    std::size_t n = 0;
    // The caller owns the returned buffer and gives it back with deallocateArrayChar. The reported
    // length, 2, leaves out the terminating zero; comparing three bytes below shows that the zero
    // is there.
    char* buf = empty.ToBuffer(n);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(std::string(buf, 3), std::string("{}\0", 3));
    QZ::deallocateArrayChar(buf);

    JOStream w;
    w.Add("_", "id?");
    QZ::Message m = w.ToMessage();
    EXPECT_TRUE(m.IsString());
    EXPECT_TRUE(m.IsEqual("{\"_\":\"id?\"}", 11));

    JOStream copy(w);
    // Changing the copy must not show in the writer it was made from.
    copy.Add("x", 1);
    EXPECT_EQ(w.ToString(), "{\"_\":\"id?\"}");
    JOStream moved(std::move(copy));
    EXPECT_EQ(moved.ToString(), "{\"_\":\"id?\",\"x\":1}");
    copy = w;  // a moved-from writer may be assigned again
    EXPECT_EQ(copy.ToString(), w.ToString());
    EXPECT_EQ(std::string(w.Stringify().CastToCharPtr()), w.ToString());

    // Many additions grow past the writer's first buffers.
    JOStream big;
    // Each member takes about 62 bytes, so the whole text is around 30 KB. The count and the last
    // value read back show that growing lost nothing.
    for (int i = 0; i < 500; ++i) big.Add(("key" + std::to_string(i)).c_str(), std::string(50, 'x').c_str());
    JSON::JIStream back(big);
    EXPECT_EQ(back.GetPropertiesCount(), 500u);
    EXPECT_EQ(back.ReadStringView("key499").Size(), 50u);
}

TEST(JOStream, ValueToBinary) {
    // The length comes from GetSize, so the helper does not depend on a terminating zero.
    auto text = [](const QZ::Binary& b) {
        return std::string(static_cast<const char*>(b.GetData()), b.GetSize());
    };
    EXPECT_EQ(text(JSON::valueToBinary(true)), "true");
    EXPECT_EQ(text(JSON::valueToBinary(-3)), "-3");
    EXPECT_EQ(text(JSON::valueToBinary(0.25)), "0.25");
    // A string value is held between plain quotes, five bytes here; escaping is left to the moment
    // the object is written.
    EXPECT_EQ(text(JSON::valueToBinary("a\"b")), "\"a\"b\"");  // kept unescaped
    EXPECT_EQ(text(JSON::valueToBinary(std::string("s"))), "\"s\"");
    JOStream w;
    w.Add("k", "v");
    EXPECT_EQ(text(JSON::valueToBinary(w)), "{\"k\":\"v\"}");
}

// ---- indented form ---------------------------------------------------------

TEST(PrettyPrint, Layout) {
    JOStream empty;
    // An object without members stays on one line. The flag only decides whether a final newline
    // follows.
    EXPECT_EQ(empty.PrettyStringifyToStd(false), "{}");
    EXPECT_EQ(empty.PrettyStringifyToStd(true), "{}\n");

    JOStream one;
    one.Add("a", 1);
    EXPECT_EQ(one.PrettyStringifyToStd(false), "{\n  \"a\": 1\n}");

    JOStream inner;
    inner.Add("x", 1);
    JOStream w;
    w.Add("b", "q\"");
    w.Add("o", inner);
    w.Add("v", std::vector<int>{1, 2});
    w.Add("e", std::vector<int>{});
    w.Add("l", std::vector<JOStream>{inner});
    // The raw array gets one line per element, but its elements keep their compact text. The list
    // of writers under "l" is indented all the way down.
    w.AddRawObject("m", "[[1,2],{\"y\":2}]");
    EXPECT_EQ(w.PrettyStringifyToStd(true),
              "{\n"
              "  \"b\": \"q\\\"\",\n"
              "  \"e\": [],\n"
              "  \"l\": [\n"
              "    {\n"
              "      \"x\": 1\n"
              "    }\n"
              "  ],\n"
              "  \"m\": [\n"
              "    [1,2],\n"
              "    {\"y\":2}\n"
              "  ],\n"
              "  \"o\": {\n"
              "    \"x\": 1\n"
              "  },\n"
              "  \"v\": [\n"
              "    1,\n"
              "    2\n"
              "  ]\n"
              "}\n");
    EXPECT_EQ(std::string(w.PrettyStringify(false).CastToCharPtr()), w.PrettyStringifyToStd(false));
    // The indented text reads back to the same values.
    JSON::JIStream back;
    ASSERT_TRUE(back.Parse(QZ::StringView(w.PrettyStringifyToStd(true)), true));
    EXPECT_EQ(back.ReadStringView("b").ToString(), "q\"");
    EXPECT_EQ(back.ReadObject("o").ReadInteger("x"), 1);
    EXPECT_EQ(back.ReadIntegers("v"), (std::vector<int>{1, 2}));
    EXPECT_EQ(back.ReadObjects("l").size(), 1u);
}

TEST(PrettyPrint, VisitorAtAnIndentation) {
    QZ::BinaryWriter out(0);
    {
        // The starting indentation applies to the lines after the first: the opening brace stands
        // where the caller already is, the member at 4 + 2 = 6 spaces and the closing brace at 4.
        JSON::PrettyPrintVisitor v(out, 4);
        JSON::JIStream r;
        ASSERT_TRUE(r.Parse("{\"k\":\"v\"}", true));
        r.ApplyRaw(v, nullptr);
    }
    EXPECT_EQ(out.CreateStdString(), "{\n      \"k\": \"v\"\n    }");
}

// The reader takes any nesting; the printer indents the first levels and
// writes what lies deeper in compact form, without running out of stack.
TEST(PrettyPrint, DeepNestingKeepsEveryValue) {
    constexpr int kLevels = 50000;
    constexpr int kMax = JSON::PrettyPrintVisitor::kMaxDepth;
    // The second shape opens an object and an array per step, so it nests twice as deep as the
    // first and makes the two kinds alternate.
    struct Case {
        const char* open;
        const char* close;
        std::string start;  // the first lines
    } cases[] = {
        {"{\"a\":", "}", "{\n  \"a\": {\n    \"a\": {\n      \"a\": {"},
        {"{\"a\":[", "]}", "{\n  \"a\": [\n    {\n      \"a\": [\n        {\n"},
    };
    for (const Case& c : cases) {
        std::string text;
        for (int i = 0; i < kLevels; ++i) text += c.open;
        // The innermost value is distinct, so anything cut off at the bottom would show in the
        // comparison with the squeezed text.
        text += "{\"z\":\"end\"}";
        for (int i = 0; i < kLevels; ++i) text += c.close;
        JSON::JIStream r;
        ASSERT_TRUE(r.Parse(QZ::StringView(text), true));
        const JOStream w(r);
        const std::string pretty = w.PrettyStringifyToStd(true);
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // prefix test. The message is cut to 80 characters because the text is huge.
        EXPECT_EQ(pretty.rfind(c.start, 0), 0u) << pretty.substr(0, 80);
        // Indented down to the bound, one line per level and bracket at most.
        EXPECT_LT(std::count(pretty.begin(), pretty.end(), '\n'), 5 * (kMax + 2));
        // The input has no blanks or line breaks, not even inside strings, so removing them from
        // the indented text must give the input back exactly.
        std::string squeezed;
        for (char ch : pretty)
            if (ch != ' ' && ch != '\n') squeezed += ch;
        EXPECT_EQ(squeezed, text);
        JSON::JIStream back;
        EXPECT_TRUE(back.Parse(QZ::StringView(pretty), true));
    }
}

TEST(JOStream, FilesRoundTrip) {
    std::string dir = testing::TempDir();
    std::string compact = dir + "/qz_json_compact.json";
    std::string pretty = dir + "/qz_json_pretty.json";
    JOStream w;
    // The quote in the value makes both files depend on escaping when written and unescaping when
    // read.
    w.Add("name", "n\"1");
    w.Add("list", std::vector<int>{1, 2});
    ASSERT_TRUE(w.WriteFile(compact.c_str()));
    ASSERT_TRUE(w.WritePrettyFile(ZULUnicodeString(pretty.c_str())));
    for (const std::string& path : {compact, pretty}) {
        JSON::JIStream r;
        ASSERT_TRUE(r.ParseFile(path.c_str(), true)) << path;
        EXPECT_EQ(r.ReadStringView("name").ToString(), "n\"1");
        EXPECT_EQ(r.ReadIntegers("list"), (std::vector<int>{1, 2}));
    }
    // A path that cannot be opened is reported through the return value.
    EXPECT_FALSE(w.WriteFile("/nonexistent/dir/x.json"));
    std::remove(compact.c_str());
    std::remove(pretty.c_str());
}

TEST(JOStream, ImplementationForFrameworkCode) {
    JOStream w;
    JSON::JOStream::Impl* impl = getImpl(w);
    // An empty object already counts its two braces.
    EXPECT_EQ(impl->Size(), 2u);
    impl->Add(QZ::toBinary("k"), QZ::toBinary("\"a\"b\""));  // stored strings are unescaped
    impl->Add(QZ::toBinary("n"), QZ::toBinary("1"));
    // The size has to cover the escaped text, not just the stored bytes: the quote inside the
    // value gains a backslash, which makes 18 characters in all.
    std::size_t estimate = impl->Size();
    EXPECT_GE(estimate, std::string(R"({"k":"a\"b","n":1})").size());
    impl->Delete(QZ::toBinary("n"));
    EXPECT_EQ(impl->Size(), estimate);  // the estimate never falls
    QZ::BinaryWriter out(0);
    // Fill does the escaping, so the stored a"b appears here with its backslash.
    impl->Fill(out);
    EXPECT_EQ(out.CreateStdString(), R"({"k":"a\"b"})");
    JSON::JIStream r(w);
    JOStream fromReader = r;  // writers are built from readers implicitly
    EXPECT_EQ(fromReader.ToString(), w.ToString());
}

// Doubles are written exactly as "%.17g" in the "C" locale writes them, on
// every path of the formatter (whole numbers, short exact decimals, others).
TEST(JOStream, DoublesMatchPrintfG17) {
    // A fixed seed repeats the same random sequence, so a failure can be reproduced.
    std::mt19937_64 rng(12345);
    // Chosen by hand for the edges: exact short fractions, whole numbers near 2^53 and beyond,
    // small exponents, and the smallest and largest magnitudes. 9007199254740993 has no double of
    // its own and is stored as 9007199254740992.
    std::vector<double> values = {30.5, 0.25, 0.0625, 2048.75, 1e15 + 0.5, 9007199254740993.0, 1e22, 1.25e-7,
                                  -0.1, 5e-324, 1.7976931348623157e308, 123456.789, 1e-5, 0.00012};
    for (int i = 0; i < 100000; ++i) {
        std::uint64_t bits = rng();
        double v;
        // Random bit patterns reach every exponent, including subnormals and NaN. Copying the
        // bytes is the defined way to reinterpret them.
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
        // Random bits seldom give everyday decimals, so these are added: whole numbers from
        // -1000000000 to 1000000000, divided by 1 up to 10^11.
        values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2000000001) - 1000000000) /
                         std::pow(10.0, static_cast<int>(rng() % 12)));
    }
    for (double v : values) {
        // printf has its own words for NaN and the infinities, while the writer uses null, so they
        // cannot be compared.
        if (!std::isfinite(v)) continue;
        char expected[64];
        // snprintf takes its decimal point from the process locale, so this comparison needs the
        // "C" locale to be in force. The longest result is 24 characters, well within the buffer.
        std::snprintf(expected, sizeof expected, "%.17g", v);
        QZ::Binary stored = JSON::valueToBinary(v);
        std::string text(static_cast<const char*>(stored.GetData()), stored.GetSize());
        ASSERT_EQ(text, expected) << v;
    }
}

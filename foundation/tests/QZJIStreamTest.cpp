// JSON reader: parsing, keyed reads, array reads, ownership of the texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"

using JSON::JIStream;

namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
// parse the test goes on with the reader as it was left. Repeated keys are accepted.
JIStream parse(const std::string& text) {
    JIStream r;
    EXPECT_TRUE(r.Parse(QZ::StringView(text), true)) << text;
    return r;
}

}  // namespace

TEST(JIStream, DuplicateKeys) {
    JIStream r;
    // The second argument says whether repeated keys are allowed. With true the last value wins
    // and the key counts once; with false the whole text is refused and the reader ends up empty.
    ASSERT_TRUE(r.Parse("{\"a\":1,\"b\":0,\"a\":2}", true));
    EXPECT_EQ(r.GetPropertiesCount(), 2u);
    EXPECT_EQ(r.ReadInteger("a"), 2);
    EXPECT_FALSE(r.Parse("{\"a\":1,\"a\":2}", false));
    EXPECT_TRUE(r.Empty());
    // Keys compare after unescaping: "k\u0041" repeats "kA".
    ASSERT_TRUE(r.Parse("{\"kA\":1,\"k\\u0041\":2}", true));
    EXPECT_EQ(r.GetPropertiesCount(), 1u);
    EXPECT_EQ(r.ReadInteger("kA"), 2);
    EXPECT_FALSE(r.Parse("{\"kA\":1,\"k\\u0041\":2}", false));
    // Many keys take the sorting path for large objects.
    std::string big = "{";
    // The keys k0 to k49 each come twice, so k7 gets 7 and later 57. Together with z that makes 51
    // properties, and a sort that lost the order of equal keys could return 7.
    for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i % 50) + "\":" + std::to_string(i) + ",";
    big += "\"z\":0}";
    ASSERT_TRUE(r.Parse(QZ::StringView(big), true));
    EXPECT_EQ(r.GetPropertiesCount(), 51u);
    EXPECT_EQ(r.ReadInteger("k7"), 57);
    EXPECT_FALSE(r.Parse(QZ::StringView(big), false));
}

TEST(JIStream, FailedParsesAndFiles) {
    JIStream r = parse("{\"a\":1}");
    // Text after the closing brace fails the parse, and the earlier content is lost, in contrast
    // to the unreadable file below.
    EXPECT_FALSE(r.Parse("{\"a\":1} x", true));
    EXPECT_TRUE(r.Empty());
    EXPECT_FALSE(r.Parse(static_cast<const char*>(nullptr), true));

    r = parse("{\"a\":1}");
    EXPECT_FALSE(r.ParseFile("/nonexistent/dir/settings.json", true));
    EXPECT_EQ(r.ReadInteger("a"), 1);  // an unreadable file leaves the reader as it was
}

TEST(JIStream, EscapedStringsAreStoredUnescaped) {
    JIStream r = parse(R"({"k":"x\"y","n\u0041":"\u00e9","plain":"p"})");
    EXPECT_EQ(r.ReadStringView("k").ToString(), "x\"y");
    // The raw form puts quotes around the already unescaped text, so a value with an inner quote
    // is not valid JSON any more and should not be parsed again as it is.
    EXPECT_EQ(r.ReadRawObject("k").ToString(), "\"x\"y\"");
    EXPECT_TRUE(r.Exist("nA"));
    EXPECT_EQ(r.ReadStringView("nA").ToString(), "\xc3\xa9");
    EXPECT_EQ(r.ReadRawObject("plain").ToString(), "\"p\"");
    EXPECT_EQ(std::string(r.ReadString("plain").CastToCharPtr()), "p");
    EXPECT_EQ(std::string(r.ReadRawString("plain").CastToCharPtr()), "\"p\"");
}

TEST(JIStream, ScalarReads) {
    JIStream r = parse(R"({"f":12.7,"e":1e3,"s":"12","big":300,"neg":-1,"wide":2147483648,"z":007,
                          "t":true,"fa":false,"nul":null,"str":123})");
    // Integer reads take the leading digits and stop at a point or exponent: 12.7 gives 12 and 1e3
    // gives 1, while the floating reads use the whole number.
    EXPECT_EQ(r.ReadInteger("f"), 12);
    EXPECT_DOUBLE_EQ(r.ReadDouble("f"), 12.7);
    EXPECT_FLOAT_EQ(r.ReadFloat("f"), 12.7f);
    EXPECT_EQ(r.ReadInteger("e"), 1);
    EXPECT_DOUBLE_EQ(r.ReadDouble("e"), 1000);
    EXPECT_EQ(r.ReadInteger("s"), 0);
    EXPECT_EQ(r.ReadDouble("s"), 0);
    // A value outside the target type reads as 0 and is not wrapped: 300 would otherwise become 44
    // in eight bits. The same holds for -1 read as unsigned and for 2147483648, one above the
    // largest int.
    EXPECT_EQ(r.ReadUint8("big"), 0);
    EXPECT_EQ(r.ReadInt16("big"), 300);
    EXPECT_EQ(r.ReadUint16("big"), 300);
    EXPECT_EQ(r.ReadInt8("neg"), -1);
    EXPECT_EQ(r.ReadUnsigned("neg"), 0u);
    EXPECT_EQ(r.ReadUint32("neg"), 0u);
    EXPECT_EQ(r.ReadInteger("wide"), 0);
    EXPECT_EQ(r.ReadInt32("wide"), 0);
    EXPECT_EQ(r.ReadUint32("wide"), 2147483648u);
    EXPECT_EQ(r.ReadInt64("wide"), 2147483648LL);
    EXPECT_EQ(r.ReadUint64("wide"), 2147483648ULL);
    // Leading zeros are accepted and the number stays decimal.
    EXPECT_EQ(r.ReadInteger("z"), 7);
    EXPECT_TRUE(r.ReadBoolean("t"));
    EXPECT_FALSE(r.ReadBoolean("fa"));
    EXPECT_FALSE(r.ReadBoolean("str"));
    EXPECT_TRUE(r.IsNullValue("nul"));
    EXPECT_FALSE(r.IsNullValue("t"));
    // A missing key is not a null value, so telling absent, null and set apart takes both
    // IsNullValue and Exist.
    EXPECT_FALSE(r.IsNullValue("absent"));
    EXPECT_TRUE(r.Exist("nul"));
    // A number is not turned into text; only the raw read returns its digits.
    EXPECT_EQ(r.ReadStringView("str").Size(), 0u);
    EXPECT_TRUE(r.ReadString("str").IsEmpty());
    EXPECT_EQ(r.ReadRawObject("str").ToString(), "123");
    EXPECT_EQ(r.ReadInteger("absent"), 0);
    EXPECT_EQ(r.ReadRawObject("absent").Size(), 0u);
    EXPECT_TRUE(r.ReadObject("t").Empty());
    // Unicode keys are looked up by their UTF-8 bytes.
    EXPECT_EQ(r.ReadInteger(ZULUnicodeString("big")), 300);
}

TEST(JIStream, ArrayReads) {
    JIStream r = parse(R"({"a":[1,"x",true],"e":[],"n":null,"s":["a","b\"c"],
                          "o":[{"x":1},{"x":2}],"bad":[{"x":1},2],"d":[0.5,-1e2],
                          "b":["YWJj",""],"num":5})");
    // Number and boolean arrays keep their length and put 0 or false where an element has another
    // type, so positions still match the source. String and object arrays instead come back empty
    // as soon as one element does not fit.
    EXPECT_EQ(r.ReadIntegers("a"), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(r.ReadBooleans("a"), (std::vector<bool>{false, false, true}));
    EXPECT_TRUE(r.ReadStringViews("a").empty());
    EXPECT_TRUE(r.ReadObjects("a").empty());
    // An empty array, null, a plain number and a missing key all give an empty vector; the result
    // alone does not tell them apart.
    for (const char* key : {"e", "n", "num", "absent"}) {
        EXPECT_TRUE(r.ReadIntegers(key).empty()) << key;
        EXPECT_TRUE(r.ReadStringViews(key).empty()) << key;
        EXPECT_TRUE(r.ReadObjects(key).empty()) << key;
        EXPECT_TRUE(r.ReadDoubles(key).empty()) << key;
    }
    EXPECT_TRUE(r.IsNullValue("n"));
    EXPECT_FALSE(r.IsNullValue("e"));

    std::vector<QZ::StringView> s = r.ReadStringViews("s");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].ToString(), "a");
    EXPECT_EQ(s[1].ToString(), "b\"c");
    std::vector<ZULUnicodeString> u = r.ReadStrings("s");
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(std::string(u[1].CastToCharPtr()), "b\"c");

    std::vector<JIStream> o = r.ReadObjects("o");
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[1].ReadInteger("x"), 2);
    EXPECT_TRUE(r.ReadObjects("bad").empty());
    EXPECT_EQ(r.ReadDoubles("d"), (std::vector<double>{0.5, -100}));
    EXPECT_EQ(r.ReadFloats("d"), (std::vector<float>{0.5f, -100.0f}));
    EXPECT_EQ(r.ReadInt64s("d"), (std::vector<std::int64_t>{0, -1})  /* digits of -1e2 */);
    // The digits -1 do not fit an unsigned byte, so the second element is 0 as well.
    EXPECT_EQ(r.ReadUint8s("d"), (std::vector<std::uint8_t>{0, 0}));

    // The strings are Base64: "YWJj" decodes to the three bytes abc, and an empty string to an
    // empty binary that keeps its place in the array.
    std::vector<QZ::Binary> b = r.ReadBinaries("b");
    ASSERT_EQ(b.size(), 2u);
    EXPECT_TRUE(b[0].IsEqual("abc", 3));
    EXPECT_EQ(b[1].GetSize(), 0u);
}

TEST(JIStream, ViewsOutliveReadsAndNestedReadersOwnTheirText) {
    std::vector<QZ::StringView> views;
    JIStream nested;
    {
        JIStream outer = parse(R"({"o":{"x":1,"s":"q\"q"},"l":["\u0041","b"]})");
        nested = outer.ReadObject("o");
        EXPECT_EQ(outer.ReadRawObject("o").ToString(), R"({"x":1,"s":"q\"q"})");
        JIStream copy(outer);
        // The escaped element becomes "A", which does not occur in the source text, so its view
        // needs a buffer kept by the reader. The views must still hold after the assignment and
        // the second read below.
        views = copy.ReadStringViews("l");
        outer = copy;  // the copy's kept buffers are shared
        ASSERT_EQ(views.size(), 2u);
        EXPECT_EQ(views[0].ToString(), "A");
        EXPECT_EQ(outer.ReadStringViews("l")[0].ToString(), "A");
    }
    // The outer reader and its copy are gone here, so the nested reader must hold its own text,
    // including the unescaped string.
    EXPECT_EQ(nested.ReadInteger("x"), 1);
    EXPECT_EQ(nested.ReadStringView("s").ToString(), "q\"q");
}

TEST(JIStream, ParseViewBorrowsAndCopiesShare) {
    std::string text = R"({"b":"two","a":1})";
    JIStream r;
    ASSERT_TRUE(r.ParseView(QZ::StringView(text), true));
    // The value starts after the six characters {"b":" of the source. Since the view points into
    // that text, it must live as long as readers that borrow it.
    EXPECT_EQ(r.ReadStringView("b").Data(), text.data() + 6);  // no copy
    JIStream c = r;
    // Copies share their content until one changes; the deletion has to give this reader its own
    // map first, or the key would vanish from c too.
    r.Delete("a");
    EXPECT_FALSE(r.Exist("a"));
    EXPECT_EQ(r.GetPropertiesCount(), 1u);
    EXPECT_EQ(c.ReadInteger("a"), 1);  // the copy keeps its map
    r.Delete("missing");
    EXPECT_EQ(r.GetPropertiesCount(), 1u);

    // Parsing a view of the reader's own value replaces it safely.
    JIStream self = parse(R"({"o":{"k":"v"}})");
    ASSERT_TRUE(self.ParseView(self.ReadRawObject("o"), true));
    EXPECT_EQ(self.ReadStringView("k").ToString(), "v");
}

TEST(JIStream, MovesAndSelfAssignment) {
    JIStream a = parse(R"({"a":1})");
    JIStream b(std::move(a));
    EXPECT_EQ(b.ReadInteger("a"), 1);
    a = parse(R"({"c":3})");  // a moved-from reader may be assigned again
    EXPECT_EQ(a.ReadInteger("c"), 3);
    JIStream& alias = a;
    // Through the alias this is a self-assignment; releasing the old content before taking the new
    // would lose the value.
    a = alias;
    EXPECT_EQ(a.ReadInteger("c"), 3);
}

TEST(JIStream, ParseJSONArray) {
    std::vector<JIStream> v = JIStream::ParseJSONArray(QZ::StringView(R"([{"a":1}, {"b":2}])"));
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].ReadInteger("b"), 2);
    // One element that is no object discards the whole list. An empty array gives the same empty
    // result as malformed text, so callers cannot tell these cases apart by it.
    EXPECT_TRUE(JIStream::ParseJSONArray(QZ::StringView(R"([{"a":1},2])")).empty());
    EXPECT_TRUE(JIStream::ParseJSONArray(QZ::StringView("[]")).empty());
    EXPECT_TRUE(JIStream::ParseJSONArray(QZ::StringView("[{}")).empty());
}

TEST(JIStream, FromWriterAndFill) {
    JSON::JOStream w;
    w.Add("s", "a\"b");
    w.Add("n", 5);
    JIStream r(w);
    EXPECT_EQ(r.ReadStringView("s").ToString(), "a\"b");
    EXPECT_EQ(r.ReadInteger("n"), 5);
    JSON::JOStream back(r);
    // The keys come out in sorted order and not in the order they were added, and the quote that
    // was stored unescaped is escaped again.
    EXPECT_EQ(back.ToString(), R"({"n":5,"s":"a\"b"})");
}

TEST(JIStream, ParseXmlKeepsTheReaderOnRejectedInput) {
    JIStream r = parse(R"({"keep":1})");
    // The tags do not match, so the input is refused before the reader's content is replaced.
    EXPECT_FALSE(r.ParseXML(QZ::StringView("<a>1</b>")));
    EXPECT_EQ(r.ReadInteger("keep"), 1);
    ASSERT_TRUE(r.ParseXML(QZ::StringView("<a><b>1</b><b>2</b></a>")));
    // Repeated elements become repeated keys, of which the last wins, and their content is kept as
    // text and not as a number.
    EXPECT_EQ(r.ReadObject("a").ReadStringView("b").ToString(), "2");
    EXPECT_FALSE(r.ParseXML(ZULUnicodeString("")));  // converts to "" which is no object
    // Here the refusal comes from the JSON parse after the conversion, and like other failed
    // parses it empties the reader.
    EXPECT_TRUE(r.Empty());
}

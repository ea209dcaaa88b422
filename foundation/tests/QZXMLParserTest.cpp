// Simple XML to JSON text.
#include <gtest/gtest.h>

#include <string>

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZXMLParser.h"

namespace {

// The JSON text, or "FAIL".
std::string convert(const std::string& xml) {
    QZ::BinaryWriter out(0);
    JSON::XMLParser parser{QZ::StringView(xml)};
    // Whatever was written before a failure is dropped, so a case sees either the full text or
    // FAIL.
    if (!parser.ToJson(out)) return "FAIL";
    return out.CreateStdString();
}

}  // namespace

// Attributes, comments and the declaration vanish, surrounding white space is trimmed, and
// entities stay undecoded. Repeated elements become repeated keys, and several top-level elements
// share one object. Text beside child elements, text after the last element, mismatched or
// unclosed tags and empty names make the conversion fail.
TEST(XMLParser, Conversions) {
    struct Case {
        std::string xml, json;
    } cases[] = {
        {"<a/>", R"({"a":""})"},
        {"<a></a>", R"({"a":""})"},
        {"<a>   </a>", R"({"a":""})"},
        {"<a x=\"1\">v</a>", R"({"a":"v"})"},
        {"<a>  v w \n</a>", R"({"a":"v w"})"},
        {"<a><b>1</b><b>2</b></a>", R"({"a":{"b":"1","b":"2"}})"},
        {"<?xml version=\"1.0\"?><!-- c --><a>1</a>", R"({"a":"1"})"},
        {"<a>1</a>  \n", R"({"a":"1"})"},
        {"<a>1</a><b/>", R"({"a":"1","b":""})"},
        {"<a>t<!-- c --></a>", R"({"a":"t"})"},
        {"<a>&amp;</a>", R"({"a":"&amp;"})"},
        {"<a>say \"hi\" \\ now</a>", R"({"a":"say \"hi\" \\ now"})"},
        {"", R"("")"},
        {"<a>1</a>x", "FAIL"},
        {"<a>text<b>1</b></a>", "FAIL"},
        {"<a>1</b>", "FAIL"},
        {"<a>1", "FAIL"},
        {"<a><b>1</b>", "FAIL"},
        {"<>1</>", "FAIL"},
        {"<a", "FAIL"},
        {"<a x='1'", "FAIL"},
        {"<!-- never closed", "FAIL"},
    };
    for (const Case& c : cases) EXPECT_EQ(convert(c.xml), c.json) << c.xml;
}

TEST(XMLParser, ServiceTicketAnswer) {
    std::string xml =
        "<cas:serviceResponse xmlns:cas='http://www.yale.edu/tp/cas'>\n"
        "    <cas:authenticationSuccess>\n"
        "        <cas:user>u1</cas:user>\n"
        "        <cas:attributes>\n"
        "            <cas:userId>42</cas:userId>\n"
        "        </cas:attributes>\n"
        "    </cas:authenticationSuccess>\n"
        "</cas:serviceResponse>\n";
    // The line breaks and indentation between the elements count as nothing; taken as text, they
    // would make each parent fail as mixed content.
    EXPECT_EQ(convert(xml),
              R"({"cas:serviceResponse":{"cas:authenticationSuccess":{"cas:user":"u1",)"
              R"("cas:attributes":{"cas:userId":"42"}}}})");
    JSON::JIStream r;
    // Takes the same XML through the stream reader, whose members are then read by element name,
    // prefix included.
    ASSERT_TRUE(r.ParseXML(QZ::StringView(xml)));
    EXPECT_EQ(r.ReadObject("cas:serviceResponse").ReadObject("cas:authenticationSuccess").ReadStringView("cas:user").ToString(),
              "u1");
}

// Element names are escaped: a name holding quotes cannot close the key and
// add members of its own, nor break the JSON text.
TEST(XMLParser, ElementNamesCannotInjectMembers) {
    std::string xml = "<a\",\"admin\":\"true>x</a\",\"admin\":\"true>";
    std::string json = convert(xml);
    ASSERT_NE(json, "FAIL");
    JSON::JIStream r;
    ASSERT_TRUE(r.Parse(QZ::StringView(json), true)) << json;
    // The whole odd name is one key, so the object has a single member and no "admin".
    EXPECT_EQ(r.GetPropertiesCount(), 1u);
    EXPECT_FALSE(r.Exist("admin"));
    EXPECT_EQ(r.ReadStringView("a\",\"admin\":\"true").ToString(), "x");

    // The name ends in a backslash, which unescaped would swallow the quote that closes the key.
    std::string broken = convert("<a\\>x</a\\>");
    ASSERT_TRUE(r.Parse(QZ::StringView(broken), true)) << broken;
    EXPECT_EQ(r.ReadStringView("a\\").ToString(), "x");
}

TEST(XMLParser, DeepNestingIsRefused) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    // The tags are never closed, so failure is due in any case; what matters is that the call
    // returns instead of exhausting the stack.
    EXPECT_EQ(convert(deep), "FAIL");
    std::string ok;
    for (int i = 0; i < 100; ++i) ok += "<a>";
    ok += "1";
    for (int i = 0; i < 100; ++i) ok += "</a>";
    // A hundred balanced levels must still convert, so a depth limit may not lie below that.
    EXPECT_NE(convert(ok), "FAIL");
}

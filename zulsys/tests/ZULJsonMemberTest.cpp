/*
 * Runs a table of JSON texts through ZULJsonMember::Find, asking for "lt" and checking both the
 * result and the output string. A match has to be a top-level string member of an object that is
 * well formed to its end, so trailing text after a good member still fails the lookup.
 */
#include "zulsys/ZULJsonMember.h"

#include <gtest/gtest.h>

#include <string>

TEST(ZULJsonMember, FindsOneStringMember) {
    struct Case {
        std::string text;
        bool found;
        // Rows that expect no match hold "kept", the preset that a failed Find must leave in
        // place.
        std::string value;
    } cases[] = {
        {R"({"lt": "LT-1-cas"})", true, "LT-1-cas"},
        {" \r\n{\"a\":1,\"lt\":\"x\"}\n", true, "x"},
        {R"({"a": {"lt": "inner"}, "b": [1, "lt", {"c": null}], "lt": "outer"})", true, "outer"},
        {R"({"lt": "first", "lt": "last"})", true, "last"},       // the last one wins
        {R"({"lt": "a\"b\\c\/d\n\u00e9\ud83d\ude00"})", true, "a\"b\\c/d\n\xc3\xa9\xf0\x9f\x98\x80"},
        {R"({"lt": 5})", false, "kept"},                          // not a string
        {R"({"other": "x"})", false, "kept"},
        {R"({})", false, "kept"},
        {R"({"lt": "x"} trailing)", false, "kept"},
        {R"({"lt": "x")", false, "kept"},
        {R"({"lt" "x"})", false, "kept"},
        {R"(["lt", "x"])", false, "kept"},
        {R"({"lt": "\ud83d"})", false, "kept"},                   // lone surrogate
        {R"({"lt": "\x"})", false, "kept"},
        {"{\"lt\": \"a\x01\"}", false, "kept"},                   // raw control character
        {std::string("{\"a\": ") + std::string(100, '[') + std::string(100, ']') + ", \"lt\": \"x\"}", false, "kept"},
        {"", false, "kept"},
    };
    for (const auto& c : cases) {
        std::string value = "kept";
        EXPECT_EQ(ZULJsonMember(c.text.data(), c.text.size()).Find("lt", value), c.found) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    std::string value;
    // A null pointer with length 0 counts as not found, like the empty text above.
    EXPECT_FALSE(ZULJsonMember(nullptr, 0).Find("lt", value));
}

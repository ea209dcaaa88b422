// Visitor walks over a JSON reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJVisitor.h"

using JSON::JIStream;

namespace {

// Records every call as "slot:key=value".
class Recorder : public JSON::JVisitor {
public:
    // The first argument names the key whose visit is answered with false, the second is the
    // answer of EndOfFile. The base class gets true as its own answer.
    explicit Recorder(std::string refuse = "", bool endAnswer = true)
        : JVisitor(true), refuse_(std::move(refuse)), endAnswer_(endAnswer) {}
    std::vector<std::string> calls;
    bool ended = false;

    bool VisitNullValue(const QZ::StringView& key) override { return Log("null", key, ""); }
    bool Visit(const QZ::StringView& key, const QZ::StringView& v) override { return Log("str", key, v.ToString()); }
    bool Visit(const QZ::StringView& key, bool v) override { return Log("bool", key, v ? "1" : "0"); }
    // A nested object is recorded by its member count; its members do not show up as calls of
    // their own.
    bool Visit(const QZ::StringView& key, const JIStream& v) override {
        return Log("obj", key, std::to_string(v.GetPropertiesCount()));
    }
    // std::to_string prints six decimals, so 1 is recorded as 1.000000.
    bool Visit(const QZ::StringView& key, double v) override { return Log("num", key, std::to_string(v)); }
    bool Visit(const QZ::StringView& key, const std::vector<QZ::StringView>& v) override {
        std::string s;
        for (const auto& e : v) s += e.ToString() + ";";
        return Log("strs", key, s);
    }
    bool Visit(const QZ::StringView& key, const std::vector<bool>& v) override {
        return Log("bools", key, std::to_string(v.size()));
    }
    bool Visit(const QZ::StringView& key, const std::vector<JIStream>& v) override {
        return Log("objs", key, std::to_string(v.size()));
    }
    bool Visit(const QZ::StringView& key, const std::vector<double>& v) override {
        std::string s;
        for (double d : v) s += std::to_string(d) + ";";
        return Log("nums", key, s);
    }
    bool EndOfFile() override {
        ended = true;
        return endAnswer_;
    }

private:
    // The call is recorded before the answer is formed, so a refused key still appears in the
    // list.
    bool Log(const char* slot, const QZ::StringView& key, const std::string& v) {
        calls.push_back(std::string(slot) + ":" + key.ToString() + "=" + v);
        return key.ToString() != refuse_;
    }
    std::string refuse_;
    bool endAnswer_;
};

JIStream parse(const char* text) {
    // A function that returns a value cannot use the ASSERT macros, so a parse failure is reported
    // and the walk goes on.
    JIStream r;
    EXPECT_TRUE(r.Parse(text, true)) << text;
    return r;
}

}  // namespace

TEST(JVisitor, TypedWalk) {
    // Calls come in key order. For these arrays the first element selects the slot, and a later
    // element of another type empties the vector: "m" gives no strings and "o" no objects. Arrays
    // starting with an array or null, "aa" and "an", cause no call at all. The empty array arrives
    // as numbers, and .5.5 converts to 0.
    JIStream r = parse(R"({"b":1,"a":"x\"","$schema":"s","n":null,"e":[],"m":["a",1],"aa":[[1],[2]],
                          "an":[null,1],"o":[{"a":1},2],"d":.5.5,"t":true,"ob":{"k":1,"l":2},
                          "bs":[true,false],"ss":["p","q"],"os":[{},{}]})");
    Recorder v;
    EXPECT_TRUE(r.Apply(v, nullptr));
    EXPECT_TRUE(v.ended);
    std::vector<std::string> expected = {
        "str:$schema=s",    "str:a=x\"",         "num:b=1.000000", "bools:bs=2",      "num:d=0.000000",
        "nums:e=",          "strs:m=",           "null:n=",        "objs:o=0",        "obj:ob=2",
        "objs:os=2",        "strs:ss=p;q;",      "bool:t=1",
    };
    EXPECT_EQ(v.calls, expected);
}

TEST(JVisitor, RawWalk) {
    // The raw walk delivers values as text: strings keep their quotes but have their escapes
    // decoded, 1e3 stays as written and null is the text null. Mixed and nested arrays arrive as
    // element texts, while an array starting with an object still goes to the object slot.
    JIStream r = parse(R"({"n":null,"e":[],"m":["a\"",1],"aa":[[1],{"x":1}],"o":[{"a":1},2],"s":"x\"","d":1e3})");
    Recorder v;
    EXPECT_TRUE(r.ApplyRaw(v, nullptr));
    std::vector<std::string> expected = {
        "strs:aa=[1];{\"x\":1};", "str:d=1e3", "strs:e=", "strs:m=\"a\"\";1;", "str:n=null", "objs:o=0",
        "str:s=\"x\"\"",
    };
    EXPECT_EQ(v.calls, expected);
}

TEST(JVisitor, StoppingAndSchema) {
    JIStream r = parse(R"({"b":1,"a":2,"$schema":"s"})");
    QZ::StringView failed("unchanged");
    // Refusing "$schema" neither stops the walk nor reports a key, so all three members are
    // visited.
    Recorder schema("$schema");
    EXPECT_TRUE(r.Apply(schema, &failed));
    EXPECT_EQ(failed.ToString(), "unchanged");
    EXPECT_EQ(schema.calls.size(), 3u);

    // Key order is "$schema", "a", "b", so the refusal comes at the second call, and EndOfFile is
    // not reached.
    Recorder refuseA("a");
    EXPECT_FALSE(r.Apply(refuseA, &failed));
    EXPECT_EQ(failed.ToString(), "a");
    EXPECT_EQ(refuseA.calls.size(), 2u);  // b is never visited
    EXPECT_FALSE(refuseA.ended);

    Recorder endFalse("", false);
    // The view still holds "a" from the refusal above. When EndOfFile is what answers false, no
    // key is to blame and the view must stay as it is.
    failed = QZ::StringView("unchanged");
    EXPECT_FALSE(r.ApplyRaw(endFalse, &failed));
    EXPECT_EQ(failed.ToString(), "unchanged");

    Recorder empty;
    // A reader without members still ends with EndOfFile.
    EXPECT_TRUE(JIStream().Apply(empty, nullptr));
    EXPECT_TRUE(empty.ended);
    EXPECT_TRUE(empty.calls.empty());
}

TEST(JVisitor, BaseDefaultsForwardToUnicodeForms) {
    // With nothing overridden, the answer given to the constructor is what the default methods
    // return.
    struct Base : JSON::JVisitor {
        explicit Base(bool d) : JVisitor(d) {}
    };
    JIStream r = parse(R"({"a":1})");
    QZ::StringView failed;
    Base stop(false);
    EXPECT_FALSE(r.Apply(stop, &failed));
    EXPECT_EQ(failed.ToString(), "a");
    Base pass(true);
    EXPECT_TRUE(r.Apply(pass, nullptr));

    struct Unicode : JSON::JVisitor {
        // The default answer is false, so the walk can only succeed if both members reach the
        // overrides below.
        Unicode() : JVisitor(false) {}
        std::vector<std::string> seen;
        using JVisitor::Visit;
        // An override hides the other Visit overloads of the base by name; the using-declaration
        // keeps them visible.
        bool Visit(const ZULUnicodeString& key, const ZULUnicodeString& value) override {
            seen.push_back(std::string(key.CastToCharPtr()) + "=" + value.CastToCharPtr());
            return true;
        }
        bool Visit(const ZULUnicodeString& key, const std::vector<ZULUnicodeString>& values) override {
            seen.push_back(std::string(key.CastToCharPtr()) + "#" + std::to_string(values.size()));
            return true;
        }
    } u;
    JIStream s = parse(R"({"k":"v\u00e9","l":["x","y"]})");
    EXPECT_TRUE(s.Apply(u, nullptr));
    EXPECT_EQ(u.seen, (std::vector<std::string>{"k=v\xc3\xa9", "l#2"}));
}

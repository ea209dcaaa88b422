// Abstract visitor of the properties of a JSON::JIStream: one operation per
// kind of value, each answering whether the walk goes on.
#pragma once

#include <vector>

#include "foundation/binary/QZStringView.h"
#include "foundation/json/QZJIStream.h"
#include "zulsys/ZULUnicodeString.h"

namespace JSON {

// The view forms forward to the Unicode forms, which give the default answer
// given to the constructor: a visitor built with false stops the walk at the
// first property it does not handle, one built with true passes it over.
// A false answer for the key "$schema" never stops a walk.
class JVisitor {
public:
    explicit JVisitor(bool defaultAnswer) : defaultAnswer_(defaultAnswer) {}
    virtual ~JVisitor() = 0;

    virtual bool VisitNullValue(const QZ::StringView& key);
    virtual bool Visit(const QZ::StringView& key, const QZ::StringView& value);
    virtual bool Visit(const QZ::StringView& key, bool value);
    virtual bool Visit(const QZ::StringView& key, const JIStream& value);
    virtual bool Visit(const QZ::StringView& key, double value);
    virtual bool Visit(const QZ::StringView& key, const std::vector<QZ::StringView>& values);
    virtual bool Visit(const QZ::StringView& key, const std::vector<bool>& values);
    virtual bool Visit(const QZ::StringView& key, const std::vector<JIStream>& values);
    virtual bool Visit(const QZ::StringView& key, const std::vector<double>& values);
    virtual bool VisitNullValue(const ZULUnicodeString& key);
    virtual bool Visit(const ZULUnicodeString& key, const ZULUnicodeString& value);
    virtual bool Visit(const ZULUnicodeString& key, bool value);
    virtual bool Visit(const ZULUnicodeString& key, const JIStream& value);
    virtual bool Visit(const ZULUnicodeString& key, double value);
    virtual bool Visit(const ZULUnicodeString& key, const std::vector<ZULUnicodeString>& values);
    virtual bool Visit(const ZULUnicodeString& key, const std::vector<bool>& values);
    virtual bool Visit(const ZULUnicodeString& key, const std::vector<JIStream>& values);
    virtual bool Visit(const ZULUnicodeString& key, const std::vector<double>& values);
    virtual bool EndOfFile();

protected:
    bool DefaultAnswer() const { return defaultAnswer_; }

private:
    bool defaultAnswer_;
};

}  // namespace JSON

/*
 * Hands the properties of a parsed JSON object one by one to a visitor, choosing the overload from
 * the first byte of each raw value. Apply and ApplyRaw differ only in that choice; both run
 * through walk, which does the iteration, the stopping rule and the closing EndOfFile call. A view
 * overload that is not overridden converts its key, and any strings, and calls the Unicode
 * overload, which gives the default answer. A visitor can thus override at either level, and
 * overriding a view form cuts off the Unicode form behind it.
 */
#include "foundation/json/QZJVisitor.h"

#include "foundation/json/QZJIStreamImpl.h"
#include "foundation/json/QZJParser.h"

namespace JSON {

namespace {

// An empty view takes the default constructor, so its data pointer is not passed on.
ZULUnicodeString uni(const QZ::StringView& v) {
    return v.Size() ? ZULUnicodeString(v.Data(), v.Size()) : ZULUnicodeString();
}

}  // namespace

// The destructor is pure virtual yet needs a body, because every derived destructor calls it.
JVisitor::~JVisitor() = default;

bool JVisitor::VisitNullValue(const QZ::StringView& key) { return VisitNullValue(uni(key)); }
bool JVisitor::Visit(const QZ::StringView& key, const QZ::StringView& value) { return Visit(uni(key), uni(value)); }
bool JVisitor::Visit(const QZ::StringView& key, bool value) { return Visit(uni(key), value); }
bool JVisitor::Visit(const QZ::StringView& key, const JIStream& value) { return Visit(uni(key), value); }
bool JVisitor::Visit(const QZ::StringView& key, double value) { return Visit(uni(key), value); }
// The converted strings are temporaries that die when the call returns, so an override must copy
// what it wants to keep.
bool JVisitor::Visit(const QZ::StringView& key, const std::vector<QZ::StringView>& values) {
    std::vector<ZULUnicodeString> converted;
    converted.reserve(values.size());
    for (const QZ::StringView& v : values) converted.push_back(uni(v));
    return Visit(uni(key), converted);
}
bool JVisitor::Visit(const QZ::StringView& key, const std::vector<bool>& values) { return Visit(uni(key), values); }
bool JVisitor::Visit(const QZ::StringView& key, const std::vector<JIStream>& values) { return Visit(uni(key), values); }
bool JVisitor::Visit(const QZ::StringView& key, const std::vector<double>& values) { return Visit(uni(key), values); }
// These Unicode forms end the forwarding chain: the walk goes on or stops as the constructor
// argument said.
bool JVisitor::VisitNullValue(const ZULUnicodeString&) { return defaultAnswer_; }
bool JVisitor::Visit(const ZULUnicodeString&, const ZULUnicodeString&) { return defaultAnswer_; }
bool JVisitor::Visit(const ZULUnicodeString&, bool) { return defaultAnswer_; }
bool JVisitor::Visit(const ZULUnicodeString&, const JIStream&) { return defaultAnswer_; }
bool JVisitor::Visit(const ZULUnicodeString&, double) { return defaultAnswer_; }
bool JVisitor::Visit(const ZULUnicodeString&, const std::vector<ZULUnicodeString>&) { return defaultAnswer_; }
bool JVisitor::Visit(const ZULUnicodeString&, const std::vector<bool>&) { return defaultAnswer_; }
bool JVisitor::Visit(const ZULUnicodeString&, const std::vector<JIStream>&) { return defaultAnswer_; }
bool JVisitor::Visit(const ZULUnicodeString&, const std::vector<double>&) { return defaultAnswer_; }
// Its answer becomes the result of a walk that was not stopped; an override can still fail the
// whole walk here.
bool JVisitor::EndOfFile() { return true; }

// ---- walks -----------------------------------------------------------------

namespace {

using Entry = JIStream::Impl::Entry;

// The point is included because the grammar allows numbers such as .5.
bool isNumberStart(char c) { return c == '-' || c == '.' || (c >= '0' && c <= '9'); }

// First byte of the first element of a raw array ("]" for an empty one).
char firstElementByte(const QZ::StringView& raw) {
    // Skips the opening bracket unchecked, so raw must begin with one.
    const char* p = detail::skipSpaces(raw.Data() + 1, raw.Data() + raw.Size());
    return p < raw.Data() + raw.Size() ? *p : '\0';
}

using detail::convert;

// Runs visit(key, raw) over the properties in key order; stops on a false
// answer outside "$schema" and names the key.
template <class F>
bool walk(const JIStream& reader, QZ::StringView* failedKey, JVisitor& visitor, F&& visit) {
    // Without an impl there are no properties to visit, and the result is that of EndOfFile alone.
    JIStream::Impl* impl = getImpl(reader);
    if (impl) {
        // The walk may add kept buffers (array reads) but never changes the
        // map, so iterating over it is safe.
        for (const Entry& e : *impl) {
            QZ::StringView key(e.key, e.keySize);
            QZ::StringView raw(e.value, e.valueSize);
            // The visitor is called for "$schema" too; only its false answer is ignored. failedKey
            // gets a view of the entry's own key bytes, not a copy, and is left untouched when
            // EndOfFile is what fails.
            if (!visit(key, raw) && !(key == QZ::StringView("$schema", 7))) {
                if (failedKey) *failedKey = key;
                return false;
            }
        }
    }
    return visitor.EndOfFile();
}

}  // namespace

bool JIStream::Apply(JVisitor& visitor, QZ::StringView* failedKey) const {
    return walk(*this, failedKey, visitor, [&](const QZ::StringView& key, const QZ::StringView& raw) -> bool {
        char c = raw.Size() ? raw.Data()[0] : '\0';
        // The view still holds its escapes: quotes are stripped here, but nothing is unescaped.
        if (c == '"') return visitor.Visit(key, convert<QZ::StringView>(raw));
        if (isNumberStart(c)) return visitor.Visit(key, convert<double>(raw));
        if (c == 't' || c == 'f') return visitor.Visit(key, c == 't');
        if (c == 'n') return visitor.VisitNullValue(key);
        if (c == '{') return visitor.Visit(key, ReadObject(key));
        if (c == '[') {
            // The first element alone picks the overload: [1,"a"] is read as doubles. An empty
            // array has no element to judge by and also goes to the double form.
            char f = firstElementByte(raw);
            if (f == '"') return visitor.Visit(key, ReadStringViews(key));
            if (isNumberStart(f) || f == ']') return visitor.Visit(key, ReadDoubles(key));
            if (f == 't' || f == 'f') return visitor.Visit(key, ReadBooleans(key));
            if (f == '{') return visitor.Visit(key, ReadObjects(key));
            return true;  // arrays of arrays, or led by null: passed over
        }
        return true;
    });
}

// Scalars reach the string overload as raw text: "a" arrives with its quotes, three bytes long,
// and null arrives as text, not through VisitNullValue. Arrays not led by an object, empty ones
// included, go to the string list overload.
bool JIStream::ApplyRaw(JVisitor& visitor, QZ::StringView* failedKey) const {
    return walk(*this, failedKey, visitor, [&](const QZ::StringView& key, const QZ::StringView& raw) -> bool {
        char c = raw.Size() ? raw.Data()[0] : '\0';
        if (c == '{') return visitor.Visit(key, ReadObject(key));
        if (c == '[') {
            if (firstElementByte(raw) == '{') return visitor.Visit(key, ReadObjects(key));
            std::vector<QZ::StringView> elements;
            // Dereferencing is sound because walk calls this lambda only when the impl is not
            // null.
            detail::arrayElements(*getImpl(*this), raw, elements, false);
            return visitor.Visit(key, elements);
        }
        return visitor.Visit(key, raw);
    });
}

}  // namespace JSON

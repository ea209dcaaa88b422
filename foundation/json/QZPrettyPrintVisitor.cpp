/*
 * Prints a JSON object in indented form, writing straight to the output as members are visited.
 * Each Visit overload writes the separator and key, then hands the value to the matching AddValue
 * or AddArray. A nested object gets a visitor of its own on the same output, so its braces come
 * from that visitor's construction and destruction, and indentation and key count stay separate
 * per object.
 */
#include "foundation/json/QZPrettyPrintVisitor.h"

#include <string>

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/json/QZJsonEscape.h"

namespace JSON {

PrettyPrintVisitor::PrettyPrintVisitor(QZ::BinaryWriter& out, int indentation)
    : PrettyPrintVisitor(out, indentation, 0) {}

PrettyPrintVisitor::PrettyPrintVisitor(QZ::BinaryWriter& out, int indentation, int depth)
    : JVisitor(true), out_(out), indentation_(indentation), depth_(depth) {
    Write("{", 1);
}

// An object without keys closes at once as {}; otherwise the brace goes on a line of its own at
// the object's column.
PrettyPrintVisitor::~PrettyPrintVisitor() {
    if (keyCount_ > 0) {
        Write("\n", 1);
        Tab(indentation_);
    }
    Write("}", 1);
}

void PrettyPrintVisitor::Write(const char* p, std::size_t n) { out_.WriteBytes(p, n); }

// Writes runs of at most 32 spaces: n = 40 gives 32, then 8. Zero or a negative n writes nothing.
void PrettyPrintVisitor::Tab(int n) {
    static const char spaces[] = "                                ";
    while (n > 0) {
        int k = n < 32 ? n : 32;
        Write(spaces, static_cast<std::size_t>(k));
        n -= k;
    }
}

void PrettyPrintVisitor::AddKey(const QZ::StringView& key) {
    // The separator goes before a key, not after a value, so no comma trails the last member.
    if (keyCount_ > 0) Write(",", 1);
    Write("\n", 1);
    Tab(indentation_ + 2);
    Write("\"", 1);
    Escape(key, out_, false);
    Write("\": ", 3);
    ++keyCount_;
}

// In value mode a stored string brings its own quotes, so none are added here, unlike for keys.
void PrettyPrintVisitor::AddValue(const QZ::StringView& raw) { Escape(raw, out_, true); }

void PrettyPrintVisitor::AddValue(const JIStream& object) { AddObject(object, indentation_ + 2); }

void PrettyPrintVisitor::AddObject(const JIStream& object, int indentation) {
    if (depth_ >= kMaxDepth) {
        const std::string compact = JOStream(object).ToString();
        Write(compact.data(), compact.size());
        return;
    }
    // The opening brace lands where the output stands, after the key or the element's spaces.
    // Leaving this scope writes the closing brace, before the caller goes on.
    PrettyPrintVisitor nested(out_, indentation, depth_ + 1);
    object.ApplyRaw(nested, nullptr);
}

void PrettyPrintVisitor::AddArray(const std::vector<QZ::StringView>& raws) {
    Write("[", 1);
    if (raws.empty()) {
        Write("]", 1);
        return;
    }
    // Moves the array one level in: from indentation_ 0 the key is at column 2, the elements at 4
    // and the closing bracket at 2. It must be undone before returning, since later keys take
    // their column from the same field.
    indentation_ += 2;
    bool first = true;
    for (const QZ::StringView& raw : raws) {
        Write(first ? "\n" : ",\n", first ? 1 : 2);
        first = false;
        Tab(indentation_ + 2);
        AddValue(raw);
    }
    Write("\n", 1);
    Tab(indentation_);
    indentation_ -= 2;
    Write("]", 1);
}

void PrettyPrintVisitor::AddArray(const std::vector<JIStream>& objects) {
    Write("[", 1);
    if (objects.empty()) {
        Write("]", 1);
        return;
    }
    indentation_ += 2;
    bool first = true;
    for (const JIStream& object : objects) {
        Write(first ? "\n" : ",\n", first ? 1 : 2);
        first = false;
        Tab(indentation_ + 2);
        // Passing the element's own column makes its closing brace line up with its opening one.
        AddObject(object, indentation_ + 2);
    }
    Write("\n", 1);
    Tab(indentation_);
    indentation_ -= 2;
    Write("]", 1);
}

bool PrettyPrintVisitor::Visit(const QZ::StringView& key, const QZ::StringView& raw) {
    AddKey(key);
    AddValue(raw);
    return true;
}

bool PrettyPrintVisitor::Visit(const QZ::StringView& key, const JIStream& object) {
    AddKey(key);
    AddValue(object);
    return true;
}

bool PrettyPrintVisitor::Visit(const QZ::StringView& key, const std::vector<QZ::StringView>& raws) {
    AddKey(key);
    AddArray(raws);
    return true;
}

bool PrettyPrintVisitor::Visit(const QZ::StringView& key, const std::vector<JIStream>& objects) {
    AddKey(key);
    AddArray(objects);
    return true;
}

}  // namespace JSON

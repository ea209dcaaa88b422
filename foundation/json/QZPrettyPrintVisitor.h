// Visitor of the raw walk that writes the indented form of a JSON object: one
// property per line, two more spaces per level of nesting, ": " after keys.
#pragma once

#include <vector>

#include "foundation/binary/QZStringView.h"
#include "foundation/json/QZJVisitor.h"

namespace QZ {
class BinaryWriter;
}

namespace JSON {

// Construction writes "{"; destruction closes the object.  Walk a reader with
// ApplyRaw between the two.  Each nested object is printed by a visitor of its
// own, one stack frame per level; objects more than kMaxDepth levels below
// this visitor are written in their compact form instead, since the reader
// accepts any nesting.
class PrettyPrintVisitor : public JVisitor {
public:
    static constexpr int kMaxDepth = 256;

    PrettyPrintVisitor(QZ::BinaryWriter& out, int indentation);
    ~PrettyPrintVisitor() override;

    using JVisitor::Visit;
    bool Visit(const QZ::StringView& key, const QZ::StringView& raw) override;
    bool Visit(const QZ::StringView& key, const JIStream& object) override;
    bool Visit(const QZ::StringView& key, const std::vector<QZ::StringView>& raws) override;
    bool Visit(const QZ::StringView& key, const std::vector<JIStream>& objects) override;

    void AddKey(const QZ::StringView& key);
    void AddValue(const QZ::StringView& raw);
    void AddValue(const JIStream& object);
    void AddArray(const std::vector<QZ::StringView>& raws);
    void AddArray(const std::vector<JIStream>& objects);
    void Tab(int n);

private:
    PrettyPrintVisitor(QZ::BinaryWriter& out, int indentation, int depth);
    void Write(const char* p, std::size_t n);
    // Prints an object value whose closing brace stands at `indentation`.
    void AddObject(const JIStream& object, int indentation);

    QZ::BinaryWriter& out_;
    int indentation_;  // column of the closing brace; keys stand 2 further in
    int depth_;        // levels of visitors above this one
    int keyCount_ = 0;
};

}  // namespace JSON

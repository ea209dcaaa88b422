// JSON parser, reader, visitor walks, writer and escapes on arbitrary bytes:
// no crash, and every text the reader accepts comes back valid through the
// writer and the pretty printer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/json/QZJParser.h"
#include "foundation/json/QZJVisitor.h"
#include "foundation/json/QZJsonEscape.h"

namespace {

// Reads every property in every typed form.
struct ReadAll : JSON::JVisitor {
    ReadAll() : JVisitor(true) {}
    using JVisitor::Visit;
    bool Visit(const QZ::StringView&, const JSON::JIStream& o) override {
        if (depth < 8) {
            ++depth;
            o.Apply(*this, nullptr);
            --depth;
        }
        return true;
    }
    int depth = 0;
};

void readEveryKey(const JSON::JIStream& r) {
    JSON::JOStream w(r);
    JSON::JIStream copy(w);
    ReadAll visitor;
    r.Apply(visitor, nullptr);
    r.ApplyRaw(visitor, nullptr);
    // Keys are taken from the compact text of the writer.
    for (const JSON::JIStream& el : JSON::JIStream::ParseJSONArray(QZ::StringView("[" + w.ToString() + "]")))
        (void)el.GetPropertiesCount();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QZ::StringView text(reinterpret_cast<const char*>(data), size);

    JSON::JIStream view;
    bool viewOk = view.ParseView(text, true);
    JSON::JIStream r;
    bool ok = r.Parse(text, true);
    if (ok != viewOk) std::abort();
    if (ok) {
        readEveryKey(r);
        for (const auto& key : {"a", "", "_", "k"}) {
            (void)r.ReadInteger(key);
            (void)r.ReadDouble(key);
            (void)r.ReadStringViews(key);
            (void)r.ReadObjects(key);
            (void)r.ReadBinaries(key);
            (void)r.ReadObject(key);
        }
        // The writer's text of an accepted object is accepted again, compact
        // and indented.
        JSON::JOStream w(r);
        JSON::JIStream back;
        if (!back.Parse(QZ::StringView(w.ToString()), true)) std::abort();
        if (back.GetPropertiesCount() != r.GetPropertiesCount()) std::abort();
        JSON::JIStream pretty;
        if (!pretty.Parse(QZ::StringView(w.PrettyStringifyToStd(true)), true)) std::abort();
        JSON::JIStream strict;
        strict.Parse(text, false);
    }
    (void)JSON::JIStream::ParseJSONArray(text);

    // Single-value conversions of the whole text.
    bool error = false;
    JSON::JParser p(text);
    (void)p.Read<int>(error);
    (void)p.Read<unsigned long long>(error);
    (void)p.Read<double>(error);
    (void)p.Read<QZ::StringView>(error);
    bool esc = false;
    (void)p.Parse(esc);

    // Escapes round-trip every byte string, and unescaping arbitrary text
    // stays inside its input.
    std::string escaped = JSON::Escape(text);
    if (JSON::Unescape(QZ::StringView(escaped)) != text.ToStd()) std::abort();
    (void)JSON::Unescape(text);
    return 0;
}

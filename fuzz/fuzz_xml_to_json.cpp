// XML to JSON on arbitrary bytes: no crash, no deep recursion, and whatever is
// accepted is one JSON object (or the empty string for an empty document), so
// no document can break or extend the JSON it turns into.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZXMLParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QZ::StringView text(reinterpret_cast<const char*>(data), size);
    QZ::BinaryWriter out(0);
    JSON::XMLParser parser(text);
    if (parser.ToJson(out)) {
        std::string json = out.CreateStdString();
        JSON::JIStream r;
        if (json != "\"\"" && !r.Parse(QZ::StringView(json), true)) std::abort();
    }
    JSON::JIStream r;
    (void)r.ParseXML(text);
    return 0;
}

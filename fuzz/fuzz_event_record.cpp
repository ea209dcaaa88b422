// Event records arrive from other processes: arbitrary bytes go through the
// whole record-to-line path, and through one event's decoder chosen by the
// first byte.  Nothing may be read past the record, and a line that comes
// out is one line: a single line feed, at its end, and no other control byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/logging/QZEventCatalogue.h"
#include "loggernode/QZEventLine.h"
#include "loggernode/QZTracepoints.h"

namespace {

// An exact-size copy, so that the sanitizer sees any read past the end.
QZ::Binary copyOf(const uint8_t* data, size_t size) {
  if (size == 0) return QZ::Binary();
  char* copy = QZ::allocateArrayChar(size);
  std::memcpy(copy, data, size);
  return QZ::Binary(copy, size, QZ::deallocateArrayChar);
}

void checkOneLine(const std::string& text, bool endsWithLineFeed) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool last = i + 1 == text.size();
    if (c < 0x20 && !(endsWithLineFeed && last && c == '\n')) std::abort();
  }
  if (endsWithLineFeed && (text.empty() || text.back() != '\n')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::string line;
    const HRESULT rc = QZ::EventLine::FromRecord(copyOf(data, size), line);
    if (rc == S_OK) {
      checkOneLine(line, true);
    } else if (!line.empty()) {
      std::abort();  // a refused record leaves no output
    }
  }
  if (size >= 1) {
    const QZ::EventInfo& info = QZ::kEventCatalogue[data[0] % QZ::kEventCount];
    QZ::Binary arguments = copyOf(data + 1, size - 1);
    QZ::BinaryReader reader(arguments);
    std::string fields;
    if (QZ::Tracepoints::AppendFields(info, reader, fields)) {
      checkOneLine(fields, false);
      if (reader.Tell() > arguments.GetSize()) std::abort();
    } else if (!fields.empty()) {
      std::abort();
    }
  }
  return 0;
}

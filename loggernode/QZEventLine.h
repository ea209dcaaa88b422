// The text line that a logger node writes for one event record:
//
//   timestamp = <UTC time, 9 fraction digits>, trace:hostname = <host>,
//   trace:domain = qzloggernode, loglevel = <level word>, name = <provider>:<event>,
//   stream.packet.context = { packet_seq_num = <n>, cpu_id = <n> },
//   stream.event.context = { procname = <name>, vpid = <n>, vtid = <n> },
//   event.fields = { <fields> }
//
// on one line ending with a line feed.  The texts come from other processes:
// each is cut at its first NUL byte and its control bytes (below 0x20) are
// written as escapes (\n, \t, ..., \u001b), so a record can never start a
// second line; printable bytes, UTF-8 included, are written as they came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"
#include "loggernode/QZEventRecord.h"

namespace QZ {

class EventLine {
 public:
  // Length of a timestamp text: "2026-12-15 09:35:59.123456000".
  static constexpr std::size_t kTimestampSize = 29;

  // "TRACE_CRIT (2)", "TRACE_ERR (3)", "TRACE_WARNING (4)", "TRACE_INFO (6)",
  // "TRACE_DEBUG (14)"; any other level "TRACE_UNKNOWN (0)".
  static const char* LevelWord(int32_t level) noexcept;

  // Writes the UTC time of `nanoseconds` since the epoch as "%F %T" with nine
  // fraction digits (kTimestampSize bytes); returns the end.
  static char* WriteTimestamp(char* out, uint64_t nanoseconds) noexcept;

  // Exact length of the line of `header` with the decoded `fields` text, so
  // that a caller can format it in place into a buffer of its own.
  static std::size_t Size(const EventRecordHeader& header, const StringView& fields) noexcept;
  // A length no line of these texts can exceed (every text byte escaped in
  // its longest form), found without reading the texts: a caller with that
  // much room formats in place without measuring first.
  static std::size_t MaxSize(const EventRecordHeader& header, const StringView& fields) noexcept;
  // Writes exactly Size(header, fields) bytes at `out`; returns the end.
  static char* Write(char* out, const EventRecordHeader& header, const StringView& fields) noexcept;
  // Appends the line to `out`.
  static void Append(std::string& out, const EventRecordHeader& header, const StringView& fields);

  // Appends `text` cut at its first NUL byte with its control bytes escaped
  // as in a line; for texts from other processes shown elsewhere (console).
  static void AppendText(std::string& out, const StringView& text);

  // A whole record to its line, appended to `out`: S_OK; S_FALSE for an
  // empty payload (the flush handshake, no line); E_FAIL, `out` unchanged,
  // for a record that is cut, damaged or of no known event.  No level filter.
  static HRESULT FromRecord(const Binary& record, std::string& out);

 private:
  // "%F %T" of a time in whole seconds since the epoch (19 bytes).
  static void writeDateTime(char* out, uint64_t seconds) noexcept;
};

}  // namespace QZ

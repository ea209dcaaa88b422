#include "loggernode/QZEventLine.h"

#include <fmt/format.h>

#include <cstring>

#include "foundation/binary/QZBinaryReader.h"
#include "loggernode/QZTracepoints.h"

namespace QZ {

namespace {

// The first byte below 0x20 in [p, end), or end.  Eight bytes at a time:
// texts are long and control bytes rare.
const char* findControl(const char* p, const char* end) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  for (;;) {
    while (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      if (((x - kOnes * 0x20) & ~x & (kOnes * 0x80)) != 0) break;  // some byte < 0x20
      p += 8;
    }
    const char* stop = end - p >= 8 ? p + 8 : end;
    for (; p < stop; ++p)
      if (static_cast<unsigned char>(*p) < 0x20) return p;
    if (p == end) return end;
  }
}

// The two-character escape of a control byte, or 0 for the \u00XX form.
char shortEscape(unsigned char c) noexcept {
  switch (c) {
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

// Walks a header text: plain runs go to run(p, n), control bytes to
// control(c); the text ends at its first NUL byte.
template <class Run, class Control>
void walkText(const StringView& s, Run&& run, Control&& control) {
  const char* p = s.Data();
  const char* end = p + s.Size();
  while (p < end) {
    const char* q = findControl(p, end);
    run(p, static_cast<std::size_t>(q - p));
    if (q == end || *q == '\0') return;
    control(static_cast<unsigned char>(*q));
    p = q + 1;
  }
}

// Measures the line.
struct Counter {
  std::size_t n = 0;
  void Put(const char*, std::size_t size) noexcept { n += size; }
  void Put(const char* literal) noexcept { n += std::strlen(literal); }
  void PutChar(char) noexcept { ++n; }
  void PutInt(int32_t v) noexcept { n += fmt::format_int(v).size(); }
  void PutTimestamp(uint64_t) noexcept { n += EventLine::kTimestampSize; }
  void PutText(const StringView& s) noexcept {
    walkText(
        s, [this](const char*, std::size_t size) { n += size; },
        [this](unsigned char c) { n += shortEscape(c) ? 2 : 6; });
  }
};

// Writes the line at a position that has room for it.
struct Writer {
  char* at;
  void Put(const char* p, std::size_t size) noexcept {
    if (size) std::memcpy(at, p, size);
    at += size;
  }
  void Put(const char* literal) noexcept { Put(literal, std::strlen(literal)); }
  void PutChar(char c) noexcept { *at++ = c; }
  void PutInt(int32_t v) noexcept {
    const fmt::format_int f(v);
    Put(f.data(), f.size());
  }
  void PutTimestamp(uint64_t ns) noexcept { at = EventLine::WriteTimestamp(at, ns); }
  void PutText(const StringView& s) noexcept {
    walkText(
        s, [this](const char* p, std::size_t size) { Put(p, size); },
        [this](unsigned char c) {
          static const char kHex[] = "0123456789abcdef";
          *at++ = '\\';
          if (char e = shortEscape(c)) {
            *at++ = e;
          } else {
            *at++ = 'u';
            *at++ = '0';
            *at++ = '0';
            *at++ = kHex[c >> 4];
            *at++ = kHex[c & 0xF];
          }
        });
  }
};

template <class Out>
void emitLine(Out& o, const EventRecordHeader& h, const StringView& fields) {
  o.Put("timestamp = ");
  o.PutTimestamp(h.timestamp);
  o.Put(", trace:hostname = ");
  o.PutText(h.hostname);
  o.Put(", trace:domain = qzloggernode, loglevel = ");
  o.Put(EventLine::LevelWord(h.level));
  o.Put(", name = ");
  o.PutText(h.provider);
  o.PutChar(':');
  o.PutText(h.event);
  o.Put(", stream.packet.context = { packet_seq_num = ");
  o.PutInt(h.packetSeqNum);
  o.Put(", cpu_id = ");
  o.PutInt(h.cpuId);
  o.Put(" }, stream.event.context = { procname = ");
  o.PutText(h.procname);
  o.Put(", vpid = ");
  o.PutInt(h.vpid);
  o.Put(", vtid = ");
  o.PutInt(h.vtid);
  o.Put(" }, event.fields = { ");
  o.PutText(fields);
  o.Put(" }\n");
}

void put2(char* p, unsigned v) noexcept {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Counts the bytes of a line besides its texts and numbers: its literal
// parts, the timestamp and the level word.
struct LiteralCounter {
  std::size_t n = 0;
  void Put(const char*, std::size_t size) noexcept { n += size; }
  void Put(const char* literal) noexcept { n += std::strlen(literal); }
  void PutChar(char) noexcept { ++n; }
  void PutInt(int32_t) noexcept {}
  void PutTimestamp(uint64_t) noexcept { n += EventLine::kTimestampSize; }
  void PutText(const StringView&) noexcept {}
};

}  // namespace

const char* EventLine::LevelWord(int32_t level) noexcept {
  switch (level) {
    case 2: return "TRACE_CRIT (2)";
    case 3: return "TRACE_ERR (3)";
    case 4: return "TRACE_WARNING (4)";
    case 6: return "TRACE_INFO (6)";
    case 14: return "TRACE_DEBUG (14)";
    default: return "TRACE_UNKNOWN (0)";
  }
}

char* EventLine::WriteTimestamp(char* out, uint64_t nanoseconds) noexcept {
  const uint64_t seconds = nanoseconds / 1000000000u;
  uint32_t fraction = static_cast<uint32_t>(nanoseconds % 1000000000u);
  // The date and time change once a second while records come by the
  // thousand: each thread keeps the text of the last second it wrote.
  struct Second {
    uint64_t seconds = ~uint64_t{0};
    char text[19];
  };
  thread_local Second last;  // this thread only
  if (seconds != last.seconds) {
    writeDateTime(last.text, seconds);
    last.seconds = seconds;
  }
  std::memcpy(out, last.text, sizeof last.text);
  out[19] = '.';
  for (int i = 28; i >= 20; --i) {
    out[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return out + kTimestampSize;
}

void EventLine::writeDateTime(char* out, uint64_t seconds) noexcept {
  const uint64_t days = seconds / 86400u;
  const unsigned secondOfDay = static_cast<unsigned>(seconds % 86400u);
  // Civil date of a day count since 1970-01-01 (proleptic Gregorian).
  const uint64_t z = days + 719468u;
  const uint64_t era = z / 146097u;
  const unsigned doe = static_cast<unsigned>(z - era * 146097u);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const unsigned year = static_cast<unsigned>(yoe + era * 400 + (month <= 2 ? 1 : 0));  // at most 2554

  put2(out, year / 100);
  put2(out + 2, year % 100);
  out[4] = '-';
  put2(out + 5, month);
  out[7] = '-';
  put2(out + 8, day);
  out[10] = ' ';
  put2(out + 11, secondOfDay / 3600);
  out[13] = ':';
  put2(out + 14, secondOfDay / 60 % 60);
  out[16] = ':';
  put2(out + 17, secondOfDay % 60);
}

std::size_t EventLine::Size(const EventRecordHeader& header, const StringView& fields) noexcept {
  Counter c;
  emitLine(c, header, fields);
  return c.n;
}

std::size_t EventLine::MaxSize(const EventRecordHeader& header, const StringView& fields) noexcept {
  constexpr std::size_t kIntBytes = 11;  // "-2147483648"
  constexpr std::size_t kEscape = 6;     // "\u001b"
  // Level 0 has the longest level word, "TRACE_UNKNOWN (0)".
  static const std::size_t kLiterals = [] {
    LiteralCounter c;
    emitLine(c, EventRecordHeader(), StringView());
    return c.n;
  }();
  const std::size_t texts = header.hostname.Size() + header.provider.Size() + header.event.Size() +
                            header.procname.Size() + fields.Size();
  return kLiterals + 4 * kIntBytes + kEscape * texts;
}

char* EventLine::Write(char* out, const EventRecordHeader& header, const StringView& fields) noexcept {
  Writer w{out};
  emitLine(w, header, fields);
  return w.at;
}

void EventLine::Append(std::string& out, const EventRecordHeader& header, const StringView& fields) {
  const std::size_t at = out.size();
  out.resize(at + Size(header, fields));
  Write(out.data() + at, header, fields);
}

void EventLine::AppendText(std::string& out, const StringView& text) {
  Counter c;
  c.PutText(text);
  const std::size_t at = out.size();
  out.resize(at + c.n);
  Writer w{out.data() + at};
  w.PutText(text);
}

HRESULT EventLine::FromRecord(const Binary& record, std::string& out) {
  if (record.GetSize() == 0) return S_FALSE;
  BinaryReader reader(record);
  EventRecordHeader header;
  if (FAILED(EventRecord::ReadHeader(reader, header))) return E_FAIL;
  const EventInfo* info = Tracepoints::FindEvent(header.provider, header.event);
  if (!info) return E_FAIL;
  // Per thread, so that a steady stream of records allocates nothing here.
  thread_local std::string fields;
  fields.clear();
  if (!Tracepoints::AppendFields(*info, reader, fields)) return E_FAIL;
  Append(out, header, StringView(fields));
  return S_OK;
}

}  // namespace QZ

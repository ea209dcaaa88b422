/*
 * Turns the binary arguments of an event record into the text of its log line, driven by the
 * event's catalogue row. On first use the tables cut each row's line text at its "{}" places and
 * index the rows by key. AppendFields then reads all the fields and weaves them between those
 * pieces. GetStringFromBinaryEvent finds the row by name, while each generated ReadString_
 * function has its slot fixed; both return an empty string when decoding fails.
 */
#include "loggernode/QZTracepoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "foundation/json/QZJsonEscape.h"

namespace QZ::Tracepoints {

namespace {

// ---- decoder names, checked against the catalogue ---------------------------

constexpr char upperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// Written out by hand because the standard tolower is not constexpr and could not run inside the
// static_assert below.
constexpr char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Matches the words of `text` at `name`; advances `name` past them.
constexpr bool matchWords(const char* text, const char*& name) {
  bool wordStart = true;
  for (; *text; ++text) {
    if (*text == '_') {
      wordStart = true;
      continue;
    }
    // A name that ends too early is caught here: its closing zero differs from any character of
    // text, so nothing past it is read. "rnwv_qz" matches "RnwvQz".
    if (*name != (wordStart ? upperChar(*text) : lowerChar(*text))) return false;
    ++name;
    wordStart = false;
  }
  return true;
}

// The order of the tests matters, since each one moves name forward for the next; the last demands
// that no characters are left over.
constexpr bool followsNamingRule(const EventInfo& info, const char* name) {
  return matchWords(info.provider, name) && *name++ == '_' && matchWords(info.event, name) && *name == '\0';
}

// Makes one compile-time check per decoder, so a misspelt name or a wrong slot number stops the
// build.
#define QZ_X(slot, name) \
  static_assert(followsNamingRule(kEventCatalogue[slot], #name), "decoder name of slot " #slot);
QZ_TRACEPOINT_DECODERS(QZ_X)
#undef QZ_X
#define QZ_X(slot, name) +1
static_assert(0 QZ_TRACEPOINT_DECODERS(QZ_X) == kEventCount, "one decoder per slot");
#undef QZ_X

// ---- line layouts -------------------------------------------------------------

constexpr std::size_t kMaxFields = 12;

// The line text of one event cut at its "{}" places: segment i comes before
// the i-th written field, the last one after the last field.
struct Layout {
  // One more than the fields, because n places cut a line into n + 1 pieces.
  std::array<std::string_view, kMaxFields + 1> segments{};
  std::size_t fields = 0;        // written fields (a byte range and its length count once)
  std::size_t literalBytes = 0;  // sum of the segments' sizes
};

struct Tables {
  std::array<Layout, kEventCount> layouts;
  DecoderMap decoders;
  std::unordered_map<std::string_view, const EventInfo*> events;  // same keys
  std::size_t longestKey = 0;

  Tables() {
    for (const EventInfo& info : kEventCatalogue) {
      Layout& l = layouts[static_cast<std::size_t>(info.slot)];
      const char* line = info.line;
      const char* start = line;
      std::size_t k = 0;
      for (const char* p = line; *p; ++p) {
        // Only an adjacent pair of braces is a place; a brace followed by anything else stays
        // literal. The line "x={},y={}" gives the segments "x=", ",y=" and an empty one, with
        // fields = 2.
        if (p[0] == '{' && p[1] == '}') {
          l.segments[k++] = std::string_view(start, static_cast<std::size_t>(p - start));
          start = p + 2;
          ++p;
        }
      }
      l.segments[k] = std::string_view(start);
      l.fields = k;
      for (std::size_t i = 0; i <= k; ++i) l.literalBytes += l.segments[i].size();
      longestKey = std::max(longestKey, std::strlen(info.key));
      events.emplace(std::string_view(info.key), &info);
    }
#define QZ_X(slot, name) decoders.emplace(std::string_view(kEventCatalogue[slot].key), &ReadString_##name);
    QZ_TRACEPOINT_DECODERS(QZ_X)
#undef QZ_X
  }
};

const Tables& tables() {
  // A function-local static is built once even when threads race, and is ready for callers that
  // run during static initialisation.
  static const Tables t;
  return t;
}

// One argument as read from the record.
struct Value {
  // Tells which member holds the value: text for Text, Flag and Bytes, otherwise the union member
  // of that type. Reading another member would be undefined.
  EventFieldType type;
  StringView text;
  union {
    int32_t i32;
    uint32_t u32;
    uint64_t u64;
    double f64;
    float f32;
  };
};

// Whether a text holds a byte that JSON escaping changes: below 0x20, a
// double quote or a backslash.  Eight bytes at a time.
bool needsEscape(const char* p, std::size_t n) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = kOnes * 0x80;
  // Non-zero exactly when some byte of y is zero; the XOR below turns each byte equal to the
  // wanted character into zero.
  auto hasZero = [](uint64_t y) { return ((y - kOnes) & ~y & kHigh) != 0; };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    // memcpy because the text may start at any address. Byte order does not matter, as the test
    // only asks whether some byte matches.
    std::memcpy(&x, p + i, 8);
    // The first term finds bytes below 0x20: 0x0A minus 0x20 wraps to 0xEA, whose high bit is set.
    // The ~x drops bytes from 0x80 up, so UTF-8 text does not count as needing an escape.
    if (((x - kOnes * 0x20) & ~x & kHigh) != 0 || hasZero(x ^ (kOnes * '"')) || hasZero(x ^ (kOnes * '\\')))
      return true;
  }
  for (; i < n; ++i) {
    // Where plain char is signed, a byte such as 0xC3 would be negative and pass for a control
    // character.
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') return true;
  }
  return false;
}

// Appends the JSON escape of a text.
void appendEscaped(std::string& out, const StringView& text) {
  if (!needsEscape(text.Data(), text.Size())) {
    out.append(text.Data(), text.Size());
    return;
  }
  const std::size_t at = out.size();
  // The size is worked out first so that the escape is written straight into out, without a
  // temporary string.
  const std::size_t n = JSON::detail::escapedSize(text.Data(), text.Size());
  out.resize(at + n);
  JSON::detail::escapeTo(out.data() + at, text.Data(), text.Size());
}

template <class T>
void appendNumber(std::string& out, T v) {
  const fmt::format_int f(v);
  out.append(f.data(), f.size());
}

}  // namespace

const DecoderMap& DecoderTable() { return tables().decoders; }
const DecoderMap& readStringMap_ = DecoderTable();

const EventInfo* FindEvent(const StringView& provider, const StringView& event) noexcept {
  const Tables& t = tables();
  const std::size_t n = provider.Size() + 1 + event.Size();
  // Rejects names longer than every key before anything is copied.
  if (n > t.longestKey) return nullptr;
  char key[256];
  static_assert(sizeof key > 64, "room for every key of the catalogue");
  if (n > sizeof key) return nullptr;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (provider.Size()) std::memcpy(key, provider.Data(), provider.Size());
  key[provider.Size()] = ':';
  if (event.Size()) std::memcpy(key + provider.Size() + 1, event.Data(), event.Size());
  auto it = t.events.find(std::string_view(key, n));
  return it == t.events.end() ? nullptr : it->second;
}

std::string GetStringFromBinaryEvent(const StringView& provider, const StringView& event, BinaryReader& reader) {
  const EventInfo* info = FindEvent(provider, event);
  std::string out;
  if (info) AppendFields(*info, reader, out);
  return out;
}

bool AppendFields(const EventInfo& info, BinaryReader& reader, std::string& out) {
  const Layout& layout = tables().layouts[static_cast<std::size_t>(info.slot)];
  // All fields are read into this array before anything is appended, which is how a failed read
  // leaves out untouched.
  Value values[kMaxFields];
  std::size_t count = 0;
  std::size_t estimate = layout.literalBytes;
  for (std::size_t i = 0; i < info.fieldCount; ++i) {
    const EventFieldType type = info.fields[i].type;
    if (type == EventFieldType::Length) continue;  // travels inside its byte range
    if (count == kMaxFields) return false;
    Value& v = values[count++];
    v.type = type;
    HRESULT rc = S_OK;
    switch (type) {
      case EventFieldType::Text:
      case EventFieldType::Flag:
      case EventFieldType::Bytes:
        rc = reader.ReadStringView(v.text);
        estimate += v.text.Size();
        break;
      case EventFieldType::Int32:
        rc = reader.ReadInt32(v.i32);
        break;
      case EventFieldType::UInt32:
        rc = reader.ReadUint32(v.u32);
        break;
      case EventFieldType::UInt64:
        rc = reader.ReadUint64(v.u64);
        break;
      case EventFieldType::Double:
        rc = reader.ReadDouble(v.f64);
        break;
      case EventFieldType::Float:
        rc = reader.ReadFloat(v.f32);
        break;
      case EventFieldType::Length:
        break;
    }
    if (FAILED(rc)) return false;
    // Only sizes the reserve below: if escapes make the text longer, the string grows again and
    // nothing is lost.
    estimate += 24;
  }
  // The loop below takes segment i + 1 after value i, so the two counts must agree.
  if (count != layout.fields) return false;  // catalogue row and line text disagree

  out.reserve(out.size() + estimate);
  out.append(layout.segments[0]);
  for (std::size_t i = 0; i < count; ++i) {
    const Value& v = values[i];
    switch (v.type) {
      case EventFieldType::Text:
      case EventFieldType::Flag:
      case EventFieldType::Bytes:
        appendEscaped(out, v.text);
        break;
      case EventFieldType::Int32:
        appendNumber(out, v.i32);
        break;
      case EventFieldType::UInt32:
        appendNumber(out, v.u32);
        break;
      case EventFieldType::UInt64:
        appendNumber(out, v.u64);
        break;
      case EventFieldType::Double:
        fmt::format_to(std::back_inserter(out), "{}", v.f64);
        break;
      case EventFieldType::Float:
        // Formatted as a float, not widened to double, so 0.1f prints as 0.1 and not as
        // 0.10000000149011612.
        fmt::format_to(std::back_inserter(out), "{}", v.f32);
        break;
      case EventFieldType::Length:
        break;
    }
    out.append(layout.segments[i + 1]);
  }
  return true;
}

// The result of AppendFields can be ignored because out starts empty and stays so on failure.
#define QZ_X(slot, name)                                 \
  std::string ReadString_##name(BinaryReader& reader) { \
    std::string out;                                     \
    AppendFields(kEventCatalogue[slot], reader, out);    \
    return out;                                          \
  }
QZ_TRACEPOINT_DECODERS(QZ_X)
#undef QZ_X

}  // namespace QZ::Tracepoints

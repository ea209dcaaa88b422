#include "loggernode/QZEventEncoder.h"

#include <cstring>

namespace QZ {

namespace {

// The wire form of each argument, measured once: a text (pointer, length) or
// a fixed-width number (width), or nothing (the Length of a byte range).
struct Measured {
  const char* data = nullptr;
  std::size_t size = 0;   // bytes of a text
  std::size_t width = 0;  // 0 for a text, else bytes of the number
  bool skip = false;
};

constexpr std::size_t kNoRecord = 0;

// Fills m[0..count) and returns the bytes of the arguments, or kNoRecord.
std::size_t measure(const EventInfo& info, const EventArgument* args, std::size_t count, Measured* m) noexcept {
  if (count != info.fieldCount || count > EventEncoder::kMaxArguments) return kNoRecord;
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    switch (info.fields[i].type) {
      case EventFieldType::Text:
        m[i].data = args[i].text;
        m[i].size = args[i].text ? std::strlen(args[i].text) : 0;
        break;
      case EventFieldType::Flag:
        m[i].data = args[i].flag ? "async" : "sync";
        m[i].size = args[i].flag ? 5 : 4;
        break;
      case EventFieldType::Bytes: {
        const bool hasLength = i + 1 < count && info.fields[i + 1].type == EventFieldType::Length;
        if (!hasLength) return kNoRecord;
        const uint64_t n = args[i + 1].u64;
        m[i].data = args[i].text;
        if (args[i].text) {
          if (n > UINT32_MAX) return kNoRecord;
          m[i].size = static_cast<std::size_t>(n);
        }
        break;
      }
      case EventFieldType::Length:
        m[i].skip = true;
        continue;
      case EventFieldType::Int32:
      case EventFieldType::UInt32:
      case EventFieldType::Float:
        m[i].width = 4;
        break;
      case EventFieldType::UInt64:
      case EventFieldType::Double:
        m[i].width = 8;
        break;
    }
    if (m[i].width == 0 && m[i].size > UINT32_MAX) return kNoRecord;
    total += m[i].width ? m[i].width : 4 + m[i].size;
  }
  return total;
}

}  // namespace

std::size_t EventEncoder::RecordSize(const EventRecordOrigin& origin, const EventInfo& info,
                                     const EventArgument* args, std::size_t count) noexcept {
  Measured m[kMaxArguments];
  const std::size_t body = measure(info, args, count, m);
  if (body == kNoRecord) return 0;
  return origin.HeaderSize(StringView(info.provider), StringView(info.event)) + body;
}

Binary EventEncoder::Encode(const EventRecordOrigin& origin, const EventInfo& info, const EventArgument* args,
                            std::size_t count) {
  Measured m[kMaxArguments];
  const std::size_t body = measure(info, args, count, m);
  if (body == kNoRecord) return Binary();
  const StringView provider(info.provider);
  const StringView event(info.event);

  BinaryWriter writer(origin.HeaderSize(provider, event) + body);
  if (!origin.WriteHeader(writer, info.level, provider, event)) return Binary();
  for (std::size_t i = 0; i < count; ++i) {
    if (m[i].skip) continue;
    bool ok = true;
    switch (info.fields[i].type) {
      case EventFieldType::Text:
      case EventFieldType::Flag:
      case EventFieldType::Bytes:
        ok = SUCCEEDED(writer.WriteString(StringView(m[i].data, m[i].size)));
        break;
      case EventFieldType::Int32:
        ok = writer.WriteInt32(args[i].i32);
        break;
      case EventFieldType::UInt32:
        ok = writer.WriteUint32(args[i].u32);
        break;
      case EventFieldType::Float:
        ok = writer.WriteFloat(args[i].f32);
        break;
      case EventFieldType::UInt64:
        ok = writer.WriteUint64(args[i].u64);
        break;
      case EventFieldType::Double:
        ok = writer.WriteDouble(args[i].f64);
        break;
      case EventFieldType::Length:
        break;
    }
    if (!ok) return Binary();
  }
  return writer.CreateBinary(true);
}

}  // namespace QZ

#include "loggernode/QZEventRecord.h"

#include <utility>

#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"

namespace QZ {

HRESULT EventRecord::ReadLeading(BinaryReader& reader, EventRecordHeader& header) {
  if (FAILED(reader.ReadUint64(header.timestamp))) return E_FAIL;
  if (FAILED(reader.ReadStringView(header.hostname))) return E_FAIL;
  if (FAILED(reader.ReadInt32(header.level))) return E_FAIL;
  return S_OK;
}

HRESULT EventRecord::ReadProvider(BinaryReader& reader, EventRecordHeader& header) {
  return FAILED(reader.ReadStringView(header.provider)) ? E_FAIL : S_OK;
}

HRESULT EventRecord::ReadTrailing(BinaryReader& reader, EventRecordHeader& header) {
  if (FAILED(reader.ReadStringView(header.event))) return E_FAIL;
  if (FAILED(reader.ReadInt32(header.packetSeqNum))) return E_FAIL;
  if (FAILED(reader.ReadInt32(header.cpuId))) return E_FAIL;
  if (FAILED(reader.ReadStringView(header.procname))) return E_FAIL;
  if (FAILED(reader.ReadInt32(header.vpid))) return E_FAIL;
  if (FAILED(reader.ReadInt32(header.vtid))) return E_FAIL;
  return S_OK;
}

HRESULT EventRecord::ReadHeader(BinaryReader& reader, EventRecordHeader& header) {
  if (FAILED(ReadLeading(reader, header))) return E_FAIL;
  if (FAILED(ReadProvider(reader, header))) return E_FAIL;
  return ReadTrailing(reader, header);
}

EventRecordOrigin::EventRecordOrigin(std::string hostname, std::string procname, int32_t pid)
    : hostname_(std::move(hostname)), procname_(std::move(procname)), pid_(pid) {}

bool EventRecordOrigin::WriteHeader(BinaryWriter& writer, LogLevel level, const StringView& provider,
                                    const StringView& event) const {
  const uint64_t timestamp = static_cast<uint64_t>(getCurrentTimeInUs()) * 1000u;
  const uint8_t seq = counter_.fetch_add(1, std::memory_order_relaxed);
  return writer.WriteUint64(timestamp) && SUCCEEDED(writer.WriteString(StringView(hostname_))) &&
         writer.WriteInt32(static_cast<int32_t>(level)) && SUCCEEDED(writer.WriteString(provider)) &&
         SUCCEEDED(writer.WriteString(event)) && writer.WriteInt32(static_cast<int32_t>(seq)) &&
         writer.WriteInt32(getCPUid()) && SUCCEEDED(writer.WriteString(StringView(procname_))) &&
         writer.WriteInt32(pid_) && writer.WriteInt32(getTid());
}

}  // namespace QZ

#include "loggernode/QZEventRecord.h"

#include <pthread.h>

#include <utility>

#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"

namespace QZ {

namespace {

// getTid and getCPUid give one and the same per-thread value through a system
// call, which costs more than the rest of a record together.  Each thread
// asks once and keeps the answer; a fork gives the child's thread a new id,
// so the cached value is tagged with the fork generation of the process.
std::atomic<unsigned> forkGeneration{0};

void countFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct ThreadIds {
  unsigned generation = ~0u;
  int32_t tid = 0;
  int32_t cpu = 0;
};

const ThreadIds& threadIds() {
  static const int registered = ::pthread_atfork(nullptr, nullptr, countFork);
  (void)registered;
  thread_local ThreadIds ids;  // this thread only
  const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
  if (ids.generation != generation) {
    ids.tid = getTid();
    ids.cpu = getCPUid();
    ids.generation = generation;
  }
  return ids;
}

}  // namespace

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
  const ThreadIds& ids = threadIds();
  return writer.WriteUint64(timestamp) && SUCCEEDED(writer.WriteString(StringView(hostname_))) &&
         writer.WriteInt32(static_cast<int32_t>(level)) && SUCCEEDED(writer.WriteString(provider)) &&
         SUCCEEDED(writer.WriteString(event)) && writer.WriteInt32(static_cast<int32_t>(seq)) &&
         writer.WriteInt32(ids.cpu) && SUCCEEDED(writer.WriteString(StringView(procname_))) &&
         writer.WriteInt32(pid_) && writer.WriteInt32(ids.tid);
}

}  // namespace QZ

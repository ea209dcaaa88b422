// The event record: the binary message in which a process sends one event to
// a logger node.  A fixed header (time, host, level, provider, event, counters,
// process) followed by the event's own arguments, little-endian, packed, texts
// as a uint32 byte count and the bytes.  This file owns the header; the
// arguments are written by QZ::EventEncoder and read by the decoders of
// QZ::Tracepoints, both driven by the event catalogue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/logging/QZLogProvider.h"

namespace QZ {

// The header of one record as read back.  The texts are views into the
// record, valid while the record lives.
struct EventRecordHeader {
  uint64_t timestamp = 0;  // nanoseconds since 1970-01-01 00:00 UTC
  StringView hostname;
  int32_t level = 0;  // a QZ::LogLevel value as sent (not checked)
  StringView provider;
  StringView event;
  int32_t packetSeqNum = 0;
  int32_t cpuId = 0;
  StringView procname;
  int32_t vpid = 0;
  int32_t vtid = 0;
};

class EventRecord {
 public:
  // Bytes of the header without its four texts: the timestamp, four byte
  // counts and five int32 fields.
  static constexpr std::size_t kFixedHeaderSize = 44;

  // Reading, in the order of the fields, so that a logger node can drop a
  // record by level before reading the rest.  Each step reads whole fields
  // or fails with E_FAIL; a text whose byte count runs past the end of the
  // record fails too, so a cut or damaged record is refused instead of being
  // read with its fields shifted.
  // Fields 1-3: timestamp, host name, level.
  static HRESULT ReadLeading(BinaryReader& reader, EventRecordHeader& header);
  // Field 4: the provider.
  static HRESULT ReadProvider(BinaryReader& reader, EventRecordHeader& header);
  // Fields 5-10: event, packet_seq_num, cpu_id, procname, vpid, vtid.
  static HRESULT ReadTrailing(BinaryReader& reader, EventRecordHeader& header);
  // The three steps at once; the reader then stands on the first argument.
  static HRESULT ReadHeader(BinaryReader& reader, EventRecordHeader& header);
};

// The sending side of the header: what a process fixes once (host name,
// process name, pid) and the per-sender record counter.  The event sink owns
// one and writes every record's header through it.
//
// Threads: WriteHeader may be called from any thread at once; the texts are
// set at construction and never change; the counter is atomic.
class EventRecordOrigin {
 public:
  EventRecordOrigin(std::string hostname, std::string procname, int32_t pid);

  // Size of a header for this origin and the given provider and event names.
  std::size_t HeaderSize(const StringView& provider, const StringView& event) const noexcept {
    return EventRecord::kFixedHeaderSize + hostname_.size() + procname_.size() + provider.Size() + event.Size();
  }
  // Appends header fields 1 to 10: the wall-clock time in microseconds times
  // 1000, the host name, the level, provider and event, the next value of the
  // one-byte counter (0..255, then 0 again), the CPU and thread of the caller,
  // the process name and pid.  False when the writer could not get room.
  bool WriteHeader(BinaryWriter& writer, LogLevel level, const StringView& provider, const StringView& event) const;

  const std::string& Hostname() const noexcept { return hostname_; }
  const std::string& Procname() const noexcept { return procname_; }
  int32_t Pid() const noexcept { return pid_; }

 private:
  const std::string hostname_;
  const std::string procname_;
  const int32_t pid_;
  mutable std::atomic<uint8_t> counter_{0};  // any thread, one atomic step per record
};

}  // namespace QZ

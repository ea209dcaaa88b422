// The logger node "qz.local.logger": receives event records from event
// sinks, drops those above its level, and appends one text line per record
// to the buffered log file of the record's provider.  Buffers are written
// out on a timer, on a text message (sync), line by line when the flush
// period is 0 or less, and when the node is destroyed; a buffer that fills
// up is written by a writer thread while the compute thread goes on with
// the file's other buffer.  Records arrive in runs (Engine::SetInputRuns).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "loggernode/QZEventRecord.h"
#include "loggernode/QZLogFileSet.h"
#include "loggernode/QZLoggerNodeSettings.h"
#include "runtime/node/QZNode.h"

namespace QZ {

class LoggerNode : public Node {
 public:
  // While the records waiting for the compute thread hold kInputHigh bytes
  // or more, the node reads no more from its peers (their sockets and rings
  // fill up and hold the senders back) until it has worked the queue down
  // to kInputLow: memory stays bounded while senders outrun the disk, and
  // nothing is dropped.
  static constexpr std::size_t kInputHigh = std::size_t(16) << 20;
  static constexpr std::size_t kInputLow = std::size_t(4) << 20;

  explicit LoggerNode(const LoggerNodeSettings& settings);
  LoggerNode(const NodeSettings& nodeSettings, LogLevel level, double flushFrequency, int32_t bufferSize,
             const std::map<std::string, std::vector<std::string>>& events);
  // Writes out every buffer and closes the files.
  ~LoggerNode() override;

  // A record, the flush handshake (empty: S_OK, nothing written) or a
  // damaged record (E_FAIL).
  int OnBinary(const Binary& message, Channel& channel) override;
  // Any text: writes out every buffer.  S_OK.
  int OnText(const StringView& message, Channel& channel) override;

  // Stores the line of one record in the buffer of file `index`.
  virtual void Log(int index, const EventRecordHeader& header, const StringView& fields);

  void Flush(int index) { files_.Flush(index); }
  void FlushAll() { files_.FlushAll(); }
  // The flush timer: writes out every buffer, then comes again after the
  // flush period unless the node is stopped.
  void FlushCallback();

  const LogFileSet& Files() const { return files_; }

  // "[<UTC time>] [<level>] - <message>" on the standard error stream.
  static void LogToCerr(std::string_view level, std::string_view message);

 private:
  void scheduleFlush();

  const double flushFrequency_;
  LogFileSet files_;  // compute thread (owner's thread before start and after stop)
};

}  // namespace QZ

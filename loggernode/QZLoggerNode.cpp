#include "loggernode/QZLoggerNode.h"

#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/tracing/QZTraceContext.h"
#include "loggernode/QZLoggerConsole.h"
#include "runtime/node/QZNodeImpl.h"

namespace QZ {

namespace {
// The id of the flush timer among the node's delayed callables: far above
// the ids that counters hand out.
constexpr std::uint64_t kFlushTimerId = 0x4C4F47464C555348ull;  // "LOGFLUSH"
}  // namespace

LoggerNode::LoggerNode(const LoggerNodeSettings& settings)
    : LoggerNode(settings.ToNodeSettings(), settings.logLevel, settings.flushFrequency, settings.bufferSize,
                 settings.events) {}

LoggerNode::LoggerNode(const NodeSettings& nodeSettings, LogLevel level, double flushFrequency, int32_t bufferSize,
                       const std::map<std::string, std::vector<std::string>>& events)
    : Node(*new NodeImpl("qz.local.logger", nodeSettings, true)),
      flushFrequency_(flushFrequency),
      files_(level, bufferSize, events) {
  files_.WriteInBackground();  // formatting goes on while full buffers reach the disk
  Engine& engine = getImpl(*this)->GetEngine();
  engine.SetInputBound(kInputHigh, kInputLow);
  engine.SetInputRuns(true);  // records come many and small
  engine.SetSharedRunBodies(true);  // a record is formatted and dropped by its handler
  if (flushFrequency_ > 0) scheduleFlush();
}

LoggerNode::~LoggerNode() { files_.FlushAll(); }

void LoggerNode::scheduleFlush() {
  NodeImpl* impl = getImpl(*this);
  impl->AddDelayedCallable(kFlushTimerId, [this] { FlushCallback(); });
  JSON::JOStream message;
  message.Add("_", "callback");
  message.Add("cbId", static_cast<unsigned long long>(kFlushTimerId));
  impl->GetEngine().GetDelayedEvents().Add(kFlushTimerId, message, getCurrentTime() + flushFrequency_, TraceContext());
}

void LoggerNode::FlushCallback() {
  files_.FlushAll();
  if (!IsStopped()) scheduleFlush();  // the period counts from the end of this run
}

int LoggerNode::OnBinary(const Binary& message, Channel&) {
  EventRecordHeader header;
  int index = -1;
  StringView fields;
  const HRESULT rc = files_.Decode(message, header, index, fields);
  if (rc != S_OK) return rc == S_FALSE ? S_OK : rc;
  Log(index, header, fields);
  if (flushFrequency_ <= 0) files_.Flush(index);
  return S_OK;
}

int LoggerNode::OnText(const StringView&, Channel&) {
  files_.FlushAll();
  return S_OK;
}

void LoggerNode::Log(int index, const EventRecordHeader& header, const StringView& fields) {
  files_.Log(index, header, fields);
}

void LoggerNode::LogToCerr(std::string_view level, std::string_view message) { LoggerConsole::Write(level, message); }

}  // namespace QZ

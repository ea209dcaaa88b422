/*
 * Raises one start and one end event for a launched child process. The constructor stores its
 * arguments and sends the start from them; End sends the end with the same trace id and pid, and
 * the destructor calls End(0) for a span still open. Both events pass through static functions
 * that check the log switch.
 */
#include "foundation/tracing/QZProcessTrace.h"

#include "foundation/logging/QZLog.h"
#include "foundation/logging/QZLoggerLib.h"

namespace QZ {

ProcessTrace::ProcessTrace(const TraceContext& parent, std::string executable, int childPid,
                           std::string redirectFile, int flags, int isBoxed)
    : trace_(parent),
      executable_(std::move(executable)),
      childPid_(childPid),
      redirectFile_(std::move(redirectFile)),
      flags_(flags),
      isBoxed_(isBoxed) {
  // Reads the members, because the string parameters have already been moved from.
  processTraceStart(GetCurrentTraceId().data(), GetParentTraceId().data(), trace_.GetPreviousTraceId().data(),
                    executable_.c_str(), childPid_, redirectFile_.c_str(), flags_, isBoxed_);
}

ProcessTrace::ProcessTrace(std::string executable, int childPid, std::string redirectFile, int flags, int isBoxed)
    : ProcessTrace(TraceContext::none, std::move(executable), childPid, std::move(redirectFile), flags, isBoxed) {}

ProcessTrace::~ProcessTrace() { End(0); }

void ProcessTrace::End(int rc) {
  if (trace_.IsEnded()) return;
  // Marked even while logging is off, so an unlogged End still uses up the only one.
  trace_.SetEnded();
  processTraceEnd(GetCurrentTraceId().data(), rc, childPid_);
}

void ProcessTrace::processTraceStart(const char* traceId, const char* parentTraceId, const char* previousTraceId,
                                     const char* executable, int childPid, const char* redirectFile, int flags,
                                     int isBoxed) {
  if (logOff()) return;
  LoggerLib::processTraceStart(traceId, parentTraceId, previousTraceId, executable, childPid, redirectFile, flags,
                               isBoxed);
}

void ProcessTrace::processTraceEnd(const char* traceId, int rc, int childPid) {
  if (logOff()) return;
  LoggerLib::processTraceEnd(traceId, rc, childPid);
}

}  // namespace QZ

// The trace span of one launched child process.
#pragma once

#include <string>

#include "foundation/tracing/QZInternalTrace.h"

namespace QZ {

// Used by one thread at a time.
class ProcessTrace {
 public:
  ProcessTrace(const TraceContext& parent, std::string executable, int childPid, std::string redirectFile, int flags,
               int isBoxed);
  ProcessTrace(std::string executable, int childPid, std::string redirectFile, int flags, int isBoxed);
  // Raises the end with rc 0 unless ended.
  ~ProcessTrace();
  ProcessTrace(const ProcessTrace&) = delete;
  ProcessTrace& operator=(const ProcessTrace&) = delete;

  // The first call raises the end (with the child's pid); later calls do nothing.
  void End(int rc);

  const TraceContext& GetTraceContext() const { return trace_.GetTraceContext(); }
  operator TraceContext() const { return trace_.GetTraceContext(); }  // NOLINT
  const TraceId& GetCurrentTraceId() const { return trace_.GetCurrentTraceId(); }
  const TraceId& GetParentTraceId() const { return trace_.GetParentTraceId(); }

  // The process trace-span events; each returns at once when logging is off.
  static void processTraceStart(const char* traceId, const char* parentTraceId, const char* previousTraceId,
                                const char* executable, int childPid, const char* redirectFile, int flags,
                                int isBoxed);
  static void processTraceEnd(const char* traceId, int rc, int childPid);

 private:
  InternalTrace trace_;
  std::string executable_;
  int childPid_;
  std::string redirectFile_;
  int flags_;
  int isBoxed_;
};

}  // namespace QZ

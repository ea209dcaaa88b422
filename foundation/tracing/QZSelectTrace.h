// The trace span of one node selection in the hypervisor.
#pragma once

#include <string>

#include "foundation/tracing/QZInternalTrace.h"

namespace QZ {

// Used by one thread at a time; the hypervisor shares it through shared
// pointers, so it ends when its last holder drops it.
class SelectTrace {
 public:
  SelectTrace(const TraceContext& parent, std::string poolName, std::string uniqueName);
  SelectTrace(std::string poolName, std::string uniqueName);
  // Raises the end with rc 0 unless ended.
  ~SelectTrace();
  SelectTrace(const SelectTrace&) = delete;
  SelectTrace& operator=(const SelectTrace&) = delete;

  void SelectPending();
  void SelectResolved(const char* hypervisorId, int index);
  void SelectUnresolved(const char* reason);
  // Framework events marked with this span's trace id as their parent.
  void SelectRefused(const char* hypervisorId, const char* reason);
  void SelectAccepted(const char* hypervisorId);
  // The first call raises the end; later calls do nothing.
  void End(int rc = 0);

  const TraceContext& GetTraceContext() const { return trace_.GetTraceContext(); }
  operator TraceContext() const { return trace_.GetTraceContext(); }  // NOLINT
  const TraceId& GetCurrentTraceId() const { return trace_.GetCurrentTraceId(); }
  const TraceId& GetParentTraceId() const { return trace_.GetParentTraceId(); }

  // The selection trace-span events; each returns at once when logging is off.
  static void selectTraceStart(const char* traceId, const char* parentTraceId, const char* previousTraceId,
                               const char* poolName, const char* uniqueName);
  static void selectTraceInfoResolved(const char* traceId, const char* poolName, const char* uniqueName,
                                      const char* hypervisorId, int index);
  static void selectTraceInfoPending(const char* traceId, const char* poolName, const char* uniqueName);
  static void selectTraceWarning(const char* traceId, const char* poolName, const char* uniqueName,
                                 const char* reason);
  static void selectTraceEnd(const char* traceId, int rc);

 private:
  InternalTrace trace_;
  std::string poolName_;
  std::string uniqueName_;
};

}  // namespace QZ

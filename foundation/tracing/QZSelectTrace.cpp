/*
 * Reports the course of one selection as a start event, any number of progress events and a single
 * end. Every event carries the span's trace id; all but the end also carry the pool and unique
 * names stored at construction. Most go through the static functions to the logger library, while
 * refusals and acceptances go through Log with the whole context. The destructor ends a span still
 * open with rc 0.
 */
#include "foundation/tracing/QZSelectTrace.h"

#include "foundation/logging/QZLog.h"
#include "foundation/logging/QZLoggerLib.h"

namespace QZ {

SelectTrace::SelectTrace(const TraceContext& parent, std::string poolName, std::string uniqueName)
    : trace_(parent), poolName_(std::move(poolName)), uniqueName_(std::move(uniqueName)) {
  // The parameters have been moved from, so the names are read from the members.
  selectTraceStart(GetCurrentTraceId().data(), GetParentTraceId().data(), trace_.GetPreviousTraceId().data(),
                   poolName_.c_str(), uniqueName_.c_str());
}

SelectTrace::SelectTrace(std::string poolName, std::string uniqueName)
    : SelectTrace(TraceContext::none, std::move(poolName), std::move(uniqueName)) {}

SelectTrace::~SelectTrace() { End(0); }

void SelectTrace::SelectPending() {
  selectTraceInfoPending(GetCurrentTraceId().data(), poolName_.c_str(), uniqueName_.c_str());
}

void SelectTrace::SelectResolved(const char* hypervisorId, int index) {
  selectTraceInfoResolved(GetCurrentTraceId().data(), poolName_.c_str(), uniqueName_.c_str(), hypervisorId, index);
}

void SelectTrace::SelectUnresolved(const char* reason) {
  // Raised as a warning, and the span stays open: a later attempt may still resolve.
  selectTraceWarning(GetCurrentTraceId().data(), poolName_.c_str(), uniqueName_.c_str(), reason);
}

void SelectTrace::SelectRefused(const char* hypervisorId, const char* reason) {
  // This path skips the static functions, so it has to check the log switch itself.
  if (logOff()) return;
  // A null id or reason is sent as empty text.
  Log::SelectRefused(GetTraceContext(), poolName_, uniqueName_, hypervisorId ? hypervisorId : "",
                     reason ? reason : "");
}

void SelectTrace::SelectAccepted(const char* hypervisorId) {
  if (logOff()) return;
  Log::SelectAccepted(GetTraceContext(), poolName_, uniqueName_, hypervisorId ? hypervisorId : "");
}

void SelectTrace::End(int rc) {
  if (trace_.IsEnded()) return;
  // Set before the event and whatever the log switch says, so the destructor's End(0) cannot
  // follow an explicit End.
  trace_.SetEnded();
  selectTraceEnd(GetCurrentTraceId().data(), rc);
}

void SelectTrace::selectTraceStart(const char* traceId, const char* parentTraceId, const char* previousTraceId,
                                   const char* poolName, const char* uniqueName) {
  // The switch is read at each event, not once per span: logging turned on halfway gives an end
  // without a start.
  if (logOff()) return;
  LoggerLib::selectTraceStart(traceId, parentTraceId, previousTraceId, poolName, uniqueName);
}

void SelectTrace::selectTraceInfoResolved(const char* traceId, const char* poolName, const char* uniqueName,
                                          const char* hypervisorId, int index) {
  if (logOff()) return;
  LoggerLib::selectTraceInfoResolved(traceId, poolName, uniqueName, hypervisorId, index);
}

void SelectTrace::selectTraceInfoPending(const char* traceId, const char* poolName, const char* uniqueName) {
  if (logOff()) return;
  LoggerLib::selectTraceInfoPending(traceId, poolName, uniqueName);
}

void SelectTrace::selectTraceWarning(const char* traceId, const char* poolName, const char* uniqueName,
                                     const char* reason) {
  if (logOff()) return;
  LoggerLib::selectTraceWarning(traceId, poolName, uniqueName, reason);
}

void SelectTrace::selectTraceEnd(const char* traceId, int rc) {
  if (logOff()) return;
  LoggerLib::selectTraceEnd(traceId, rc);
}

}  // namespace QZ

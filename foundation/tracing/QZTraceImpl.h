// A user trace span: a timed unit of work under a provider and event name of
// the caller's choosing, announcing its start and end as events.  Also the
// typed calls that raise the user trace-span events.
#pragma once

#include <memory>

#include "foundation/tracing/QZInternalTrace.h"

namespace JSON {
class JOStream;
}

namespace QZ {

class TraceImpl {
 public:
  // Opens the span (raises its start).  `provider` and `eventName` are kept as
  // pointers: they must outlive the span (string literals in practice).
  TraceImpl(const char* provider, const char* eventName, const TraceContext& parent, const TraceId& previous,
            bool async);
  TraceImpl(const char* provider, const char* eventName, const JSON::JOStream& tags, const TraceContext& parent,
            const TraceId& previous, bool async);
  // Raises the end with rc 0 unless the span has ended.
  ~TraceImpl();
  TraceImpl(const TraceImpl&) = delete;
  TraceImpl& operator=(const TraceImpl&) = delete;

  // Span events; the given event name replaces the span's own in them.
  void Critical(const char* eventName, const char* message);
  void Critical(const char* eventName, const char* message, const JSON::JOStream& tags);
  void Error(const char* eventName, const char* message);
  void Error(const char* eventName, const char* message, const JSON::JOStream& tags);
  void Warning(const char* eventName, const char* message);
  void Warning(const char* eventName, const char* message, const JSON::JOStream& tags);
  void Info(const char* eventName, const char* message);
  void Info(const char* eventName, const char* message, const JSON::JOStream& tags);
  void Debug(const char* eventName, const char* message);
  void Debug(const char* eventName, const char* message, const JSON::JOStream& tags);

  // A span under this one (its parent id is this span's trace id).
  std::unique_ptr<TraceImpl> Child(const char* provider, const char* eventName, bool async) const;
  std::unique_ptr<TraceImpl> Child(const char* provider, const char* eventName, const JSON::JOStream& tags,
                                   bool async) const;
  // The span that follows this one: previous id = this span's trace id, no
  // parent, the async flag of this span.  Does not end this span.
  std::unique_ptr<TraceImpl> Next(const char* provider, const char* eventName) const;
  std::unique_ptr<TraceImpl> Next(const char* provider, const char* eventName, const JSON::JOStream& tags) const;

  // Raises the end (again on every call) and marks the span ended.
  void End();
  void End(int rc);
  void End(int rc, const JSON::JOStream& tags);

  const TraceContext& GetTraceContext() const { return trace_.GetTraceContext(); }
  operator TraceContext() const { return trace_.GetTraceContext(); }  // NOLINT
  const TraceId& GetCurrentTraceId() const { return trace_.GetCurrentTraceId(); }
  const TraceId& GetParentTraceId() const { return trace_.GetParentTraceId(); }
  const TraceId& GetPreviousTraceId() const { return trace_.GetPreviousTraceId(); }
  bool IsAsync() const { return async_; }

  // The user trace-span events; each returns at once when logging is off.
  // The forms without tags pass "".
  static void start(const char* provider, const char* eventName, bool async, const char* traceId,
                    const char* parentTraceId, const char* previousTraceId);
  static void start(const char* provider, const char* eventName, bool async, const char* traceId,
                    const char* parentTraceId, const char* previousTraceId, const JSON::JOStream& tags);
  static void critical(const char* provider, const char* eventName, const char* traceId, const char* message);
  static void critical(const char* provider, const char* eventName, const char* traceId, const char* message,
                       const JSON::JOStream& tags);
  static void error(const char* provider, const char* eventName, const char* traceId, const char* message);
  static void error(const char* provider, const char* eventName, const char* traceId, const char* message,
                    const JSON::JOStream& tags);
  static void warning(const char* provider, const char* eventName, const char* traceId, const char* message);
  static void warning(const char* provider, const char* eventName, const char* traceId, const char* message,
                      const JSON::JOStream& tags);
  static void info(const char* provider, const char* eventName, const char* traceId, const char* message);
  static void info(const char* provider, const char* eventName, const char* traceId, const char* message,
                   const JSON::JOStream& tags);
  static void debug(const char* provider, const char* eventName, const char* traceId, const char* message);
  static void debug(const char* provider, const char* eventName, const char* traceId, const char* message,
                    const JSON::JOStream& tags);
  // rc 0 raises trace_end_v2, any other rc trace_endW_v2.
  static void end(const char* provider, const char* eventName, bool async, const char* traceId, int rc);
  static void end(const char* provider, const char* eventName, bool async, const char* traceId, int rc,
                  const JSON::JOStream& tags);

 private:
  void raiseStart(const char* tags);
  void raiseEnd(int rc, const char* tags);

  InternalTrace trace_;
  const char* provider_;
  const char* eventName_;
  bool async_;
};

}  // namespace QZ

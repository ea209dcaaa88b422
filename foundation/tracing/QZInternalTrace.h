// The core of every trace span: the span's own new trace context, the id of
// the span it runs under (parent) and of the span it follows (previous).
#pragma once

#include "foundation/tracing/QZTraceContext.h"

namespace QZ {

// Used by one thread at a time.
class InternalTrace {
 public:
  // A new context (verbose flag copied from `parent`), parent id = the trace
  // id of `parent` (empty for no context), previous id as given.
  explicit InternalTrace(const TraceContext& parent);
  InternalTrace(const TraceContext& parent, const TraceId& previous);

  const TraceContext& GetTraceContext() const { return context_; }
  operator TraceContext() const { return context_; }  // NOLINT: a span passes as its context
  const TraceId& GetCurrentTraceId() const { return TraceContextImpl::GetTraceId(context_); }
  const TraceId& GetParentTraceId() const { return parent_; }
  const TraceId& GetPreviousTraceId() const { return previous_; }

  bool IsEnded() const { return ended_; }
  void SetEnded() { ended_ = true; }

 private:
  TraceContext context_;
  TraceId parent_;
  TraceId previous_;
  bool ended_ = false;
};

}  // namespace QZ

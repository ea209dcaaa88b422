/*
 * Builds a span's core: a new context inheriting only the parent's verbose flag, plus the parent
 * and previous ids.
 */
#include "foundation/tracing/QZInternalTrace.h"

namespace QZ {

InternalTrace::InternalTrace(const TraceContext& parent) : InternalTrace(parent, TraceId::empty) {}

InternalTrace::InternalTrace(const TraceContext& parent, const TraceId& previous)
    : context_(TraceContextImpl::GetVerboseMode(parent)),
      parent_(TraceContextImpl::GetTraceId(parent)),
      previous_(previous) {}

}  // namespace QZ

// Options of one send (wait limit, interruption, trace context) and of one emission (trace context).
#pragma once

#include <cstdint>

#include "foundation/tracing/QZTraceContext.h"
#include "runtime/engine/QZInterruption.h"

namespace QZ {

// Value type; copies share the interruption and the trace context.
class SendOptions {
 public:
  SendOptions() : SendOptions(-1) {}
  explicit SendOptions(std::int32_t timeoutMs, const Interruption& interruption = Interruption::none,
                       const TraceContext& traceContext = TraceContext::none)
      : timeout(timeoutMs), interruption(interruption), traceContext(traceContext) {}

  // Milliseconds a waiting send waits; negative (normally -1) means no wait.
  // Plain sends require a negative value.
  std::int32_t timeout;
  // Interruption::none: the send cannot be interrupted.
  Interruption interruption;
  TraceContext traceContext;

  bool HasTimeout() const { return timeout >= 0; }
  bool IsInterruptible() const { return interruption != Interruption::none; }
};

// Value type: the trace context that travels with every message of one emission.
class EmitOptions {
 public:
  EmitOptions() = default;
  explicit EmitOptions(const TraceContext& traceContext) : traceContext(traceContext) {}

  TraceContext traceContext = TraceContext::none;
};

}  // namespace QZ

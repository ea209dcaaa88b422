// Options of one send or publication: time-out of a waiting send, the
// interruption that may stop the request, and the trace context it carries.
#pragma once

#include <cstdint>

#include "foundation/tracing/QZTraceContext.h"
#include "runtime/engine/QZInterruption.h"

namespace QZ {

// A plain value; copies share the interruption and the trace context.
class SendOptions {
 public:
  SendOptions() = default;
  explicit SendOptions(std::int32_t timeout, const Interruption& interruption = Interruption::none,
                       const TraceContext& trace = TraceContext::none)
      : timeout(timeout), interruption(interruption), traceContext(trace) {}

  // Milliseconds a waiting send waits; negative for plain sends.
  std::int32_t timeout = -1;
  Interruption interruption = Interruption::none;
  TraceContext traceContext = TraceContext::none;
};

// The same options for publications to subscribers.
class EmitOptions : public SendOptions {
 public:
  using SendOptions::SendOptions;
  EmitOptions() = default;
};

}  // namespace QZ

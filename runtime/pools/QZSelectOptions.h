// Options of one selection of a peer node: what to ask for, on whose behalf
// (the credentials of a user the node acts for) and the trace to carry.
#pragma once

#include <utility>

#include "foundation/tracing/QZTraceContext.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/pools/QZCriterion.h"

namespace QZ {

// A plain value; copies are deep for the criterion (same unique id).
class SelectOptions {
 public:
  SelectOptions() = default;
  explicit SelectOptions(Criterion criterion, ChannelInfos onBehalf = ChannelInfos::none,
                         TraceContext trace = TraceContext::none)
      : criterion(std::move(criterion)), onBehalf(std::move(onBehalf)), traceContext(std::move(trace)) {}

  Criterion criterion;
  ChannelInfos onBehalf{ChannelInfos::none};  // empty: the node selects for itself
  TraceContext traceContext = TraceContext::none;
};

}  // namespace QZ

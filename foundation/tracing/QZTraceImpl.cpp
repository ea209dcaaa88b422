/*
 * Raises the start, message and end events of user trace spans through LoggerLib. A span object
 * raises its start while being constructed and its end from End or, failing that, from the
 * destructor; trace_ holds its ids and the ended mark that keeps the destructor quiet after End.
 * The static calls take the ids as arguments and keep no state, and the span's message methods go
 * through them. Logging is checked before tags are turned into text, so a disabled log costs
 * little.
 */
#include "foundation/tracing/QZTraceImpl.h"

#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLog.h"
#include "foundation/logging/QZLoggerLib.h"

namespace QZ {

TraceImpl::TraceImpl(const char* provider, const char* eventName, const TraceContext& parent,
                     const TraceId& previous, bool async)
    : trace_(parent, previous), provider_(provider), eventName_(eventName), async_(async) {
  raiseStart(nullptr);
}

TraceImpl::TraceImpl(const char* provider, const char* eventName, const JSON::JOStream& tags,
                     const TraceContext& parent, const TraceId& previous, bool async)
    : trace_(parent, previous), provider_(provider), eventName_(eventName), async_(async) {
  // Checked here as well as in raiseStart so that the tags are not rendered for nothing. trace_ is
  // already built, so children and followers can link to this span even with logging off.
  if (logOff()) return;
  // The temporary text lives until the end of the full expression, so the pointer is valid
  // throughout the call.
  raiseStart(TagsText(tags).c_str());
}

TraceImpl::~TraceImpl() {
  if (trace_.IsEnded()) return;
  // Destructors are noexcept by default, so an exception leaving this one would terminate the
  // program.
  try {
    raiseEnd(0, nullptr);
  } catch (...) {
    // An end that cannot be raised is lost; nothing escapes a destructor.
  }
}

namespace {

// The one place that picks the event by result, shared by spans and the static end calls: rc 0
// goes out as a normal end, while 5 or -1 goes out as a warning end carrying that rc.
void emitEnd(const char* provider, const char* eventName, bool async, const char* traceId, int rc, const char* tags) {
  if (rc == 0) LoggerLib::usrTraceEnd_v2(provider, eventName, async, traceId, 0, tags);
  else LoggerLib::usrTraceEndWarning_v2(provider, eventName, async, traceId, rc, tags);
}

}  // namespace

void TraceImpl::raiseStart(const char* tags) {
  if (logOff()) return;
  LoggerLib::usrTraceStart(provider_, eventName_, async_, GetCurrentTraceId().data(), GetParentTraceId().data(),
                           GetPreviousTraceId().data(), tags ? tags : "");
}

void TraceImpl::raiseEnd(int rc, const char* tags) {
  // Marked before anything can return or throw, so the destructor does not raise another end when
  // logging is off or the emitter fails. The mark is not tested here, which is why a repeated End
  // raises a repeated event.
  trace_.SetEnded();
  if (logOff()) return;
  emitEnd(provider_, eventName_, async_, GetCurrentTraceId().data(), rc, tags ? tags : "");
}

// Defines both overloads of one level: QZ_TRACE_LEVEL(Info, info) makes Info with and without
// tags, each forwarding to the static info with the span's provider and trace id. The logging
// check is left to the static call.
#define QZ_TRACE_LEVEL(Member, member)                                                              \
  void TraceImpl::Member(const char* eventName, const char* message) {                              \
    member(provider_, eventName, GetCurrentTraceId().data(), message);                              \
  }                                                                                                 \
  void TraceImpl::Member(const char* eventName, const char* message, const JSON::JOStream& tags) {  \
    member(provider_, eventName, GetCurrentTraceId().data(), message, tags);                        \
  }
QZ_TRACE_LEVEL(Critical, critical)
QZ_TRACE_LEVEL(Error, error)
QZ_TRACE_LEVEL(Warning, warning)
QZ_TRACE_LEVEL(Info, info)
QZ_TRACE_LEVEL(Debug, debug)
#undef QZ_TRACE_LEVEL

std::unique_ptr<TraceImpl> TraceImpl::Child(const char* provider, const char* eventName, bool async) const {
  // The parent link is this span's context, and the previous id is empty because a child follows
  // no sibling.
  return std::make_unique<TraceImpl>(provider, eventName, GetTraceContext(), TraceId::empty, async);
}

std::unique_ptr<TraceImpl> TraceImpl::Child(const char* provider, const char* eventName, const JSON::JOStream& tags,
                                            bool async) const {
  return std::make_unique<TraceImpl>(provider, eventName, tags, GetTraceContext(), TraceId::empty, async);
}

// Constructing the follower raises its start at once, so a caller who wants the end of this span
// to come first must call End before this, as Trace::Next does.
std::unique_ptr<TraceImpl> TraceImpl::Next(const char* provider, const char* eventName) const {
  return std::make_unique<TraceImpl>(provider, eventName, TraceContext::none, GetCurrentTraceId(), async_);
}

std::unique_ptr<TraceImpl> TraceImpl::Next(const char* provider, const char* eventName,
                                           const JSON::JOStream& tags) const {
  return std::make_unique<TraceImpl>(provider, eventName, tags, TraceContext::none, GetCurrentTraceId(), async_);
}

void TraceImpl::End() { raiseEnd(0, nullptr); }
void TraceImpl::End(int rc) { raiseEnd(rc, nullptr); }
void TraceImpl::End(int rc, const JSON::JOStream& tags) {
  // Returning early avoids rendering the tags but also bypasses raiseEnd, so the mark is set here.
  // Without it, logging switched on later would let the destructor raise an end with rc 0 in place
  // of the caller's rc.
  if (logOff()) {
    trace_.SetEnded();
    return;
  }
  raiseEnd(rc, TagsText(tags).c_str());
}

// No span object stands behind this start, so no end follows by itself; the caller raises it with
// the static end and the same trace id.
void TraceImpl::start(const char* provider, const char* eventName, bool async, const char* traceId,
                      const char* parentTraceId, const char* previousTraceId) {
  if (logOff()) return;
  LoggerLib::usrTraceStart(provider, eventName, async, traceId, parentTraceId, previousTraceId, "");
}

void TraceImpl::start(const char* provider, const char* eventName, bool async, const char* traceId,
                      const char* parentTraceId, const char* previousTraceId, const JSON::JOStream& tags) {
  if (logOff()) return;
  LoggerLib::usrTraceStart(provider, eventName, async, traceId, parentTraceId, previousTraceId,
                           TagsText(tags).c_str());
}

// Defines the static pair for one level, with member as the method name and emitter as the
// LoggerLib function. The form with tags checks logging first, so TagsText runs only when the
// event will be passed on.
#define QZ_TRACE_EVENT(member, emitter)                                                                   \
  void TraceImpl::member(const char* provider, const char* eventName, const char* traceId,                \
                         const char* message) {                                                           \
    if (logOff()) return;                                                                                 \
    LoggerLib::emitter(provider, eventName, traceId, message, "");                                        \
  }                                                                                                       \
  void TraceImpl::member(const char* provider, const char* eventName, const char* traceId,                \
                         const char* message, const JSON::JOStream& tags) {                               \
    if (logOff()) return;                                                                                 \
    LoggerLib::emitter(provider, eventName, traceId, message, TagsText(tags).c_str());                    \
  }
QZ_TRACE_EVENT(critical, usrTraceCritical)
QZ_TRACE_EVENT(error, usrTraceError)
QZ_TRACE_EVENT(warning, usrTraceWarning)
QZ_TRACE_EVENT(info, usrTraceInfo)
QZ_TRACE_EVENT(debug, usrTraceDebug)
#undef QZ_TRACE_EVENT

void TraceImpl::end(const char* provider, const char* eventName, bool async, const char* traceId, int rc) {
  if (logOff()) return;
  emitEnd(provider, eventName, async, traceId, rc, "");
}

// Uses emitEnd like the span's own end, so both choose between normal and warning ends by the same
// rule.
void TraceImpl::end(const char* provider, const char* eventName, bool async, const char* traceId, int rc,
                    const JSON::JOStream& tags) {
  if (logOff()) return;
  emitEnd(provider, eventName, async, traceId, rc, TagsText(tags).c_str());
}

}  // namespace QZ

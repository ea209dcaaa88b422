/*
 * Makes and replaces the TraceImpl a handle owns. Building a TraceImpl raises a span's start, and
 * destroying one that has not ended raises its end, so the order in which this code creates and
 * drops them is the order of the events. A Next call ends the current span, has that same span
 * build its follower, and then swaps the follower in.
 */
#include "foundation/tracing/QZTrace.h"

namespace QZ {

Trace::Trace(const char* provider, const char* eventName, bool async)
    : impl_(std::make_unique<TraceImpl>(provider, eventName, TraceContext::none, TraceId::empty, async)) {}

Trace::Trace(const char* provider, const char* eventName, const JSON::JOStream& tags, bool async)
    : impl_(std::make_unique<TraceImpl>(provider, eventName, tags, TraceContext::none, TraceId::empty, async)) {}

Trace& Trace::operator=(Trace&& other) noexcept {
  if (this != &other) {
    // Without the self check above, a self-move would destroy the span here and leave the handle
    // empty.
    impl_.reset();  // ends the span held before
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Trace::~Trace() = default;

// The async flag is the caller's and defaults to false; it is not taken from this span, whereas
// Next carries it over.
Trace Trace::Child(const char* provider, const char* eventName, bool async) const {
  return Trace(impl_->Child(provider, eventName, async));
}

Trace Trace::Child(const char* provider, const char* eventName, const JSON::JOStream& tags, bool async) const {
  return Trace(impl_->Child(provider, eventName, tags, async));
}

Trace Trace::Child(const TraceContext& parent, const char* provider, const char* eventName, bool async) {
  return Trace(std::make_unique<TraceImpl>(provider, eventName, parent, TraceId::empty, async));
}

Trace Trace::Child(const TraceContext& parent, const char* provider, const char* eventName,
                   const JSON::JOStream& tags, bool async) {
  return Trace(std::make_unique<TraceImpl>(provider, eventName, tags, parent, TraceId::empty, async));
}

// The old span is destroyed here, but its end has already been raised, so its destructor adds no
// second one. If building the follower throws, this is not reached and the handle keeps the ended
// span.
void Trace::replaceBy(std::unique_ptr<TraceImpl> next) { impl_ = std::move(next); }

void Trace::Next(const char* provider, const char* eventName) { Next(provider, eventName, 0); }

void Trace::Next(const char* provider, const char* eventName, int rc) {
  impl_->End(rc);
  // The ended span must still exist at this point, since its trace id becomes the follower's
  // previous id.
  replaceBy(impl_->Next(provider, eventName));
}

void Trace::Next(const char* provider, const char* eventName, int rc, const JSON::JOStream& endTags) {
  impl_->End(rc, endTags);
  replaceBy(impl_->Next(provider, eventName));
}

void Trace::Next(const char* provider, const char* eventName, const JSON::JOStream& startTags) {
  Next(provider, eventName, startTags, 0);
}

void Trace::Next(const char* provider, const char* eventName, const JSON::JOStream& startTags, int rc) {
  impl_->End(rc);
  replaceBy(impl_->Next(provider, eventName, startTags));
}

void Trace::Next(const char* provider, const char* eventName, const JSON::JOStream& startTags, int rc,
                 const JSON::JOStream& endTags) {
  impl_->End(rc, endTags);
  replaceBy(impl_->Next(provider, eventName, startTags));
}

}  // namespace QZ

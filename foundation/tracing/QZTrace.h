// A user trace span as callers hold it: a move-only owning handle on one
// TraceImpl.  Destroying or reassigning it ends the span it holds.
#pragma once

#include <memory>

#include "foundation/tracing/QZTraceImpl.h"

namespace QZ {

// Used by one thread at a time; a moved-from Trace may only be destroyed or
// assigned to.
class Trace {
 public:
  // A root span: no parent, no previous span.
  Trace(const char* provider, const char* eventName, bool async = false);
  Trace(const char* provider, const char* eventName, const JSON::JOStream& tags, bool async = false);
  explicit Trace(std::unique_ptr<TraceImpl> impl) : impl_(std::move(impl)) {}
  Trace(Trace&&) noexcept = default;
  Trace& operator=(Trace&& other) noexcept;
  ~Trace();

  void Critical(const char* eventName, const char* message) { impl_->Critical(eventName, message); }
  void Critical(const char* eventName, const char* message, const JSON::JOStream& tags) {
    impl_->Critical(eventName, message, tags);
  }
  void Error(const char* eventName, const char* message) { impl_->Error(eventName, message); }
  void Error(const char* eventName, const char* message, const JSON::JOStream& tags) {
    impl_->Error(eventName, message, tags);
  }
  void Warning(const char* eventName, const char* message) { impl_->Warning(eventName, message); }
  void Warning(const char* eventName, const char* message, const JSON::JOStream& tags) {
    impl_->Warning(eventName, message, tags);
  }
  void Info(const char* eventName, const char* message) { impl_->Info(eventName, message); }
  void Info(const char* eventName, const char* message, const JSON::JOStream& tags) {
    impl_->Info(eventName, message, tags);
  }
  void Debug(const char* eventName, const char* message) { impl_->Debug(eventName, message); }
  void Debug(const char* eventName, const char* message, const JSON::JOStream& tags) {
    impl_->Debug(eventName, message, tags);
  }

  // A span under this one.
  Trace Child(const char* provider, const char* eventName, bool async = false) const;
  Trace Child(const char* provider, const char* eventName, const JSON::JOStream& tags, bool async = false) const;
  // A span under `parent`; a root span when `parent` is no trace context.
  static Trace Child(const TraceContext& parent, const char* provider, const char* eventName, bool async = false);
  static Trace Child(const TraceContext& parent, const char* provider, const char* eventName,
                     const JSON::JOStream& tags, bool async = false);

  // Ends this span (rc 0 when not given, end tags when given) and replaces it
  // in this handle by the span that follows it (start tags when given).
  void Next(const char* provider, const char* eventName);
  void Next(const char* provider, const char* eventName, int rc);
  void Next(const char* provider, const char* eventName, int rc, const JSON::JOStream& endTags);
  void Next(const char* provider, const char* eventName, const JSON::JOStream& startTags);
  void Next(const char* provider, const char* eventName, const JSON::JOStream& startTags, int rc);
  void Next(const char* provider, const char* eventName, const JSON::JOStream& startTags, int rc,
            const JSON::JOStream& endTags);

  void End() { impl_->End(); }
  void End(int rc) { impl_->End(rc); }
  void End(int rc, const JSON::JOStream& tags) { impl_->End(rc, tags); }

  const TraceContext& GetTraceContext() const { return impl_->GetTraceContext(); }
  operator TraceContext() const { return impl_->GetTraceContext(); }  // NOLINT
  const TraceId& GetCurrentTraceId() const { return impl_->GetCurrentTraceId(); }
  const TraceId& GetParentTraceId() const { return impl_->GetParentTraceId(); }

 private:
  void replaceBy(std::unique_ptr<TraceImpl> next);

  std::unique_ptr<TraceImpl> impl_;
};

}  // namespace QZ

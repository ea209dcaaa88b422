// Trace context: a shared handle on a trace id and a verbose flag, carried
// with calls and messages.  Null means no trace context.  Wire form: uint32
// length, then a compact JSON object {"qz":"<25-byte id>"} with "v":true when
// verbose; length 0 for no trace context.
#pragma once

#include <memory>

#include "foundation/tracing/QZTraceId.h"

namespace QZ {

class BinaryReader;
class BinaryWriter;
class TraceContext;

// The verbose flag is a plain field: setting it while other threads read the
// same context is not synchronised.  Everything else is immutable.
class TraceContextImpl {
public:
    TraceContextImpl(const TraceId& id, bool verbose) : traceId_(id), verbose_(verbose) {}

    static TraceContext CreateTraceContext(const TraceId& id, bool verbose);

    const TraceId& GetTraceId() const { return traceId_; }
    bool GetVerboseMode() const { return verbose_; }
    void SetVerboseMode(bool verbose) { verbose_ = verbose; }

    // The context's trace id, or the empty one for no trace context.
    static const TraceId& GetTraceId(const TraceContext& context);
    // The 25 characters as a NUL-terminated text; empty for no trace context.
    static const char* GetData(const TraceContext& context);
    static bool GetVerboseMode(const TraceContext& context);

    friend bool operator==(const TraceContextImpl& a, const TraceContextImpl& b) { return a.traceId_ == b.traceId_; }
    friend bool operator!=(const TraceContextImpl& a, const TraceContextImpl& b) { return !(a == b); }

    // Appends the wire form; a writer that cannot grow gets nothing.
    void Write(BinaryWriter& out) const;
    static void Write(BinaryWriter& out, const TraceContext& context);
    // One wire form: no trace context when the input runs short; a context
    // with the empty trace id when the text is not a JSON object.  The result
    // shares nothing with any other context.
    static TraceContext Read(BinaryReader& in);

private:
    TraceId traceId_;
    bool verbose_;
};

// Copies share the implementation (and so see one verbose flag); any thread.
class TraceContext {
public:
    // A new context with a freshly generated trace id.
    TraceContext() : TraceContext(false) {}
    explicit TraceContext(bool verbose);
    TraceContext(std::shared_ptr<TraceContextImpl> impl) : impl_(std::move(impl)) {}  // NOLINT: adoption
    constexpr TraceContext(std::nullptr_t) noexcept {}  // NOLINT: no trace context

    explicit operator bool() const noexcept { return impl_ != nullptr; }

    void SetVerboseMode(bool verbose) {
        if (impl_) impl_->SetVerboseMode(verbose);
    }

    friend bool operator==(const TraceContext& a, const TraceContext& b) {
        if (!a.impl_ || !b.impl_) return !a.impl_ && !b.impl_;
        return a.impl_->GetTraceId() == b.impl_->GetTraceId();
    }
    friend bool operator!=(const TraceContext& a, const TraceContext& b) { return !(a == b); }

    friend const std::shared_ptr<TraceContextImpl>& getImpl(const TraceContext& c) noexcept { return c.impl_; }

    static const TraceContext none;

private:
    std::shared_ptr<TraceContextImpl> impl_;
};

}  // namespace QZ

// Trace id: a shared, immutable generated identifier tying together the
// events raised on behalf of one request.  Null is the empty trace id, whose
// identifier is 26 zero bytes.
#pragma once

#include "foundation/binary/QZStringView.h"
#include "foundation/ids/QZCuid.h"

namespace QZ {

// Copies share one Cuid through an atomic count; any thread.
class TraceId {
public:
    struct generate {};  // tag: TraceId(TraceId::generate{})

    constexpr TraceId() noexcept = default;
    explicit TraceId(generate);
    // The first min(size, 25) bytes of text over 26 zero bytes; the bytes are
    // not checked.
    explicit TraceId(const StringView& text);
    TraceId(const TraceId& o) noexcept : shared_(o.shared_) {
        if (shared_) shared_->AddRef();
    }
    TraceId(TraceId&& o) noexcept : shared_(o.shared_) { o.shared_ = nullptr; }
    TraceId& operator=(const TraceId& o) noexcept {
        TraceId tmp(o);
        std::swap(shared_, tmp.shared_);
        return *this;
    }
    TraceId& operator=(TraceId&& o) noexcept {
        TraceId tmp(std::move(o));
        std::swap(shared_, tmp.shared_);
        return *this;
    }
    ~TraceId() {
        if (shared_) shared_->Release();
    }

    const Cuid& GetId() const noexcept { return shared_ ? shared_->Get() : Cuid::empty; }
    StringView GetStringView() const noexcept { return StringView(GetId().c_str(), 25); }
    // The 26 bytes, usable as a NUL-terminated text (empty for the empty id).
    const char* data() const noexcept { return GetId().c_str(); }
    bool IsNull() const noexcept { return shared_ == nullptr; }

    friend bool operator==(const TraceId& a, const TraceId& b) noexcept {
        return a.shared_ == b.shared_ || a.GetId() == b.GetId();
    }
    friend bool operator!=(const TraceId& a, const TraceId& b) noexcept { return !(a == b); }

    static const TraceId empty;

private:
    SharedCuid* shared_ = nullptr;
};

}  // namespace QZ

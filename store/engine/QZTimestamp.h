// One version of a store, pinned while a handle on it lives.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/QZResult.h"
#include "store/engine/QZTimestampValue.h"

namespace QZ {

class BinaryWriter;
class StoreImpl;

// Shared by copies of a Timestamp handle; the count is atomic, the value is
// set once by its maker (or by the slave's answer before the handle is used).
class TimestampImpl {
public:
    TimestampImpl() = default;
    // With a store: takes a store reference and pins the version (the caller
    // holds the store's write lock).
    TimestampImpl(const TimestampValue& value, StoreImpl* store);
    // Bound to the store, nothing pinned: a slave write fills it later.
    explicit TimestampImpl(StoreImpl& store);
    TimestampImpl(const TimestampImpl&) = delete;
    TimestampImpl& operator=(const TimestampImpl&) = delete;

    void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    // Unpins and lets go of the store; the value becomes invalid.
    void Reset();
    const TimestampValue& GetValue() const { return value_; }
    void SetValue(const TimestampValue& value) { value_ = value; }
    bool BelongTo(const StoreImpl& store) const { return store_ == &store; }
    StoreImpl* GetStore() const { return store_; }
    HRESULT Write(BinaryWriter& writer) const;

private:
    ~TimestampImpl();
    std::atomic<std::int32_t> refs_{1};
    TimestampValue value_;
    StoreImpl* store_ = nullptr;
};

// Copyable handle; copies share one implementation.
class Timestamp {
public:
    Timestamp() : impl_(new TimestampImpl()) {}
    explicit Timestamp(TimestampImpl& impl) : impl_(&impl) { impl_->AddRef(); }
    Timestamp(const Timestamp& o) : impl_(o.impl_) { impl_->AddRef(); }
    Timestamp& operator=(const Timestamp& o) {
        if (impl_ != o.impl_) {
            o.impl_->AddRef();
            impl_->Release();
            impl_ = o.impl_;
        }
        return *this;
    }
    ~Timestamp() { impl_->Release(); }

    // Takes over the caller's reference on impl.
    static Timestamp Adopt(TimestampImpl* impl) { return Timestamp(impl, 0); }
    bool IsValid() const { return impl_->GetValue().IsValid(); }

private:
    Timestamp(TimestampImpl* impl, int) : impl_(impl) {}
    friend TimestampImpl* getImpl(const Timestamp& t);
    TimestampImpl* impl_;
};

inline TimestampImpl* getImpl(const Timestamp& t) { return t.impl_; }

}  // namespace QZ

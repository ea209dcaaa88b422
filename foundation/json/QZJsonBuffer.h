// Shared, immutable-once-written byte buffer of the JSON library: one heap
// block holding an atomic reference count, the size and the bytes.  Internal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

namespace JSON::detail {

class SharedText {
public:
    // A buffer of n bytes (uninitialised), reference count 1; null when memory
    // is exhausted.
    static SharedText* Create(std::size_t n) {
        void* mem = ::operator new(sizeof(SharedText) + n + 1, std::nothrow);
        if (!mem) return nullptr;
        SharedText* t = new (mem) SharedText(n);
        t->Data()[n] = '\0';
        return t;
    }
    static SharedText* Copy(const char* p, std::size_t n) {
        SharedText* t = Create(n);
        if (t && n) std::memcpy(t->Data(), p, n);
        return t;
    }
    char* Data() { return reinterpret_cast<char*>(this + 1); }
    std::size_t Size() const { return size_; }
    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            this->~SharedText();
            ::operator delete(this);
        }
    }

private:
    explicit SharedText(std::size_t n) : refs_(1), size_(n) {}
    std::atomic<int> refs_;
    std::size_t size_;
};

// Owning reference on a SharedText.
class TextRef {
public:
    TextRef() = default;
    explicit TextRef(SharedText* adopt) : p_(adopt) {}
    TextRef(const TextRef& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    TextRef(TextRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    TextRef& operator=(const TextRef& o) {
        if (o.p_) o.p_->AddRef();
        if (p_) p_->Release();
        p_ = o.p_;
        return *this;
    }
    TextRef& operator=(TextRef&& o) noexcept {
        if (this != &o) {
            if (p_) p_->Release();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~TextRef() {
        if (p_) p_->Release();
    }
    void Reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    SharedText* Get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    char* Data() const { return p_->Data(); }
    std::size_t Size() const { return p_->Size(); }

private:
    SharedText* p_ = nullptr;
};

}  // namespace JSON::detail

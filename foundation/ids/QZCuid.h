// Generated identifier: 25 characters and a NUL -- "c", 8 base-36 digits of
// milliseconds on the framework clock, a 4-digit process counter, a 4-digit
// host fingerprint and an 8-digit random block.  Made without any
// coordination between processes.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string_view>

#include "foundation/binary/QZStringView.h"

namespace QZ {

// Writes a new identifier into p[0..25], NUL included.  Lock-free after the
// first call on a thread.
void generateCUID(char* p) noexcept;
std::array<char, 26> generateCUID() noexcept;

class Cuid {
public:
    // Tag selecting generation: Cuid(Cuid::generate()).
    struct generate {};

    constexpr Cuid() noexcept : bytes_{} {}
    explicit Cuid(generate) noexcept : bytes_{} { generateCUID(bytes_.data()); }
    // Exactly 25 bytes are taken as they are; any other length gives undefined.
    explicit Cuid(const StringView& text) noexcept;
    explicit constexpr Cuid(const std::array<char, 26>& bytes) noexcept : bytes_(bytes) {}

    StringView GetStringView() const noexcept { return StringView(bytes_.data(), 25); }
    const char* c_str() const noexcept { return bytes_.data(); }
    const std::array<char, 26>& Bytes() const noexcept { return bytes_; }

    friend bool operator==(const Cuid& a, const Cuid& b) noexcept { return a.bytes_ == b.bytes_; }
    friend bool operator<(const Cuid& a, const Cuid& b) noexcept {
        return std::memcmp(a.bytes_.data(), b.bytes_.data(), 26) < 0;
    }

    static const Cuid empty;      // 26 zero bytes
    static const Cuid undefined;  // "cUndefCuidUndefCuidUndefC"

private:
    std::array<char, 26> bytes_;
};

// Shared, immutable identifier behind NodeUid (and other handles naming one
// object by a Cuid): an atomic reference count and the Cuid.
class SharedCuid {
public:
    explicit SharedCuid(const Cuid& id) noexcept : id_(id) {}
    const Cuid& Get() const noexcept { return id_; }
    void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

private:
    std::atomic<int32_t> refs_{1};
    const Cuid id_;
};

}  // namespace QZ

template <>
struct std::hash<QZ::Cuid> {
    size_t operator()(const QZ::Cuid& id) const noexcept { return std::hash<std::string_view>()(id.GetStringView().ToStd()); }
};

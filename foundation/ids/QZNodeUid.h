// Shared immutable identifier of a node.  Null stands for the undefined node
// uid "cUndefNodeUidUndefNodeUid".
#pragma once

#include <compare>
#include <cstddef>
#include <functional>

#include "foundation/ids/QZCuid.h"

namespace QZ {

// Copies share one Cuid through an atomic count; any thread.
class NodeUid {
public:
    // A freshly generated identifier (not the null one).
    NodeUid() : shared_(new SharedCuid(Cuid(Cuid::generate()))) {}
    constexpr NodeUid(std::nullptr_t) noexcept {}
    explicit NodeUid(const Cuid& id) : shared_(new SharedCuid(id)) {}
    NodeUid(const NodeUid& o) noexcept : shared_(o.shared_) {
        if (shared_) shared_->AddRef();
    }
    NodeUid(NodeUid&& o) noexcept : shared_(o.shared_) { o.shared_ = nullptr; }
    NodeUid& operator=(const NodeUid& o) noexcept {
        NodeUid tmp(o);
        std::swap(shared_, tmp.shared_);
        return *this;
    }
    NodeUid& operator=(NodeUid&& o) noexcept {
        NodeUid tmp(std::move(o));
        std::swap(shared_, tmp.shared_);
        return *this;
    }
    ~NodeUid() {
        if (shared_) shared_->Release();
    }

    const Cuid& GetUid() const noexcept { return shared_ ? shared_->Get() : undefinedUid; }
    StringView GetStringView() const noexcept { return GetUid().GetStringView(); }
    bool IsNull() const noexcept { return shared_ == nullptr; }

    friend bool operator==(const NodeUid& a, const NodeUid& b) noexcept {
        return a.shared_ == b.shared_ || a.GetUid() == b.GetUid();
    }
    // Byte order of the 26 bytes, compared as signed characters.
    friend std::strong_ordering operator<=>(const NodeUid& a, const NodeUid& b) noexcept;

    static const NodeUid undefined;  // null
    static const Cuid undefinedUid;  // "cUndefNodeUidUndefNodeUid"

private:
    SharedCuid* shared_ = nullptr;
};

}  // namespace QZ

template <>
struct std::hash<QZ::NodeUid> {
    size_t operator()(const QZ::NodeUid& id) const noexcept { return std::hash<QZ::Cuid>()(id.GetUid()); }
};

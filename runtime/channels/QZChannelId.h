// Comparable, hashable identity of one connection as seen from one engine:
// the engine, the peer's client id and the connection's channel uid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/channels/QZChannelUid.h"

namespace QZ {

class Engine;
class NodeId;

// Immutable once built; any thread.  The channel uid takes no part in
// comparisons or hashing.
class ChannelIdImpl {
 public:
  ChannelIdImpl(Engine* engine, std::uint64_t id, ChannelUid uid, std::uint64_t serial = 0)
      : engine_(engine), id_(id), channelUid_(std::move(uid)), serial_(serial) {}

  Engine* GetEngine() const { return engine_; }
  std::uint64_t GetId() const { return id_; }
  const ChannelUid& GetChannelUid() const { return channelUid_; }
  StringView GetStringView() const { return channelUid_.GetStringView(); }
  // The serial of the connection record (ClientImpl::GetSerial) this id was
  // made on, 0 when not made on one: it resolves the id to its own
  // connection, whichever other connection claims the same client id.
  std::uint64_t GetSerial() const { return serial_; }

  // Without an engine on either side, equal exactly when both have none.
  friend bool operator==(const ChannelIdImpl& a, const ChannelIdImpl& b) {
    if (!a.engine_ || !b.engine_) return !a.engine_ && !b.engine_;
    return a.engine_ == b.engine_ && a.id_ == b.id_;
  }
  friend bool operator!=(const ChannelIdImpl& a, const ChannelIdImpl& b) { return !(a == b); }
  friend bool operator<(const ChannelIdImpl& a, const ChannelIdImpl& b) {
    if (a.engine_ && a.engine_ == b.engine_) return a.id_ < b.id_;
    return std::less<Engine*>()(a.engine_, b.engine_);
  }

 private:
  Engine* engine_;  // not owned
  std::uint64_t id_;
  ChannelUid channelUid_;
  std::uint64_t serial_;
};

class ChannelId {
 public:
  ChannelId() : impl_(std::make_shared<ChannelIdImpl>(nullptr, 0, ChannelUid::undefined)) {}
  ChannelId(Engine* engine, std::uint64_t id, const ChannelUid& uid, std::uint64_t serial = 0)
      : impl_(std::make_shared<ChannelIdImpl>(engine, id, uid, serial)) {}
  explicit ChannelId(std::shared_ptr<ChannelIdImpl>&& impl) : impl_(std::move(impl)) {}

  Engine* GetEngine() const { return impl_->GetEngine(); }
  std::uint64_t GetId() const { return impl_->GetId(); }
  const ChannelUid& GetChannelUid() const { return impl_->GetChannelUid(); }
  StringView GetStringView() const { return impl_->GetStringView(); }
  std::uint64_t GetSerial() const { return impl_->GetSerial(); }
  const ChannelIdImpl& GetImpl() const { return *impl_; }

  friend bool operator==(const ChannelId& a, const ChannelId& b) { return *a.impl_ == *b.impl_; }
  friend bool operator!=(const ChannelId& a, const ChannelId& b) { return !(a == b); }
  friend bool operator<(const ChannelId& a, const ChannelId& b) { return *a.impl_ < *b.impl_; }
  friend bool operator==(const ChannelId& a, const NodeId& b);
  friend bool operator!=(const ChannelId& a, const NodeId& b) { return !(a == b); }

 private:
  std::shared_ptr<ChannelIdImpl> impl_;
};

}  // namespace QZ

template <>
struct std::hash<QZ::ChannelId> {
  size_t operator()(const QZ::ChannelId& id) const noexcept { return std::hash<std::uint64_t>()(id.GetId()); }
};

// System-wide name of one connection: the node that opened it and the unique
// id of the selection criterion that produced it, with its text form
// "<initiator uid>/<unique id>".
#pragma once

#include <string>

#include "foundation/binary/QZStringView.h"
#include "foundation/ids/QZNodeUid.h"

namespace QZ {

class Criterion;

// A value type; the text is always computed from the two other fields, never
// taken from an input.  Any thread may use its own copy.
class ChannelUid {
 public:
  // Tag selecting a fresh unique id from the process-wide criterion counter.
  struct generate {};

  ChannelUid(const NodeUid& initiator, const Criterion& criterion);
  ChannelUid(NodeUid initiator, int uniqueId);
  ChannelUid(const NodeUid& initiator, generate);
  // Parses "<25-character uid>/<decimal id>"; see the .cpp for the lenient rules.
  explicit ChannelUid(const StringView& text);

  ChannelUid(const ChannelUid&) = default;
  ChannelUid(ChannelUid&&) noexcept = default;
  ChannelUid& operator=(const ChannelUid&) = default;
  ChannelUid& operator=(ChannelUid&&) noexcept = default;

  const NodeUid& GetInitiator() const noexcept { return initiator_; }
  int GetCriterionUniqueId() const noexcept { return uniqueId_; }
  StringView GetStringView() const noexcept { return StringView(text_); }
  // The text form computed anew (also for `undefined`, whose stored text is empty).
  std::string ToString() const;

  // The text takes no part in comparisons.
  friend bool operator==(const ChannelUid& a, const ChannelUid& b) noexcept {
    return a.uniqueId_ == b.uniqueId_ && a.initiator_ == b.initiator_;
  }
  friend bool operator!=(const ChannelUid& a, const ChannelUid& b) noexcept { return !(a == b); }
  // By initiator, then by unique id.
  friend bool operator<(const ChannelUid& a, const ChannelUid& b) noexcept;

  // Undefined initiator, unique id 1234567890 and an empty text.
  static const ChannelUid undefined;
  static constexpr int kUndefinedUniqueId = 1234567890;

 private:
  struct Raw {};
  ChannelUid(Raw, NodeUid initiator, int uniqueId, std::string text) noexcept
      : initiator_(std::move(initiator)), uniqueId_(uniqueId), text_(std::move(text)) {}

  NodeUid initiator_;
  int uniqueId_;
  std::string text_;
};

}  // namespace QZ

template <>
struct std::hash<QZ::ChannelUid> {
  size_t operator()(const QZ::ChannelUid& id) const noexcept {
    return std::hash<QZ::NodeUid>()(id.GetInitiator()) * 31u + static_cast<unsigned>(id.GetCriterionUniqueId());
  }
};

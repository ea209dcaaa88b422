#include "runtime/channels/QZChannelUid.h"

#include <charconv>
#include <compare>

#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"

namespace QZ {

namespace {

constexpr size_t kUidLength = 25;
// 25 uid characters, a separator and at most 10 digits with a sign.
constexpr size_t kMaxTextLength = 36;

std::string uidText(const NodeUid& initiator, int uniqueId) {
  StringView uid = initiator.GetStringView();
  std::string text;
  text.reserve(uid.Size() + 12);
  text.append(uid.Data(), uid.Size());
  text.push_back('/');
  text.append(std::to_string(uniqueId));
  return text;
}

}  // namespace

const ChannelUid ChannelUid::undefined(ChannelUid::Raw{}, NodeUid::undefined, ChannelUid::kUndefinedUniqueId,
                                       std::string());

ChannelUid::ChannelUid(const NodeUid& initiator, const Criterion& criterion)
    : ChannelUid(initiator, Constraint::UniqueId(criterion)) {}

ChannelUid::ChannelUid(NodeUid initiator, int uniqueId)
    : initiator_(std::move(initiator)), uniqueId_(uniqueId), text_(uidText(initiator_, uniqueId_)) {}

ChannelUid::ChannelUid(const NodeUid& initiator, generate)
    : ChannelUid(initiator, CriterionImpl::CreateUniqueId()) {}

// Texts outside 25..36 characters give the undefined initiator.  The 26th
// character (normally "/") is not examined; the id is read like from_chars
// (optional "-", digits, stop at the first other character) and stays
// 1234567890 when no digit is found or it does not fit in 32 bits.
ChannelUid::ChannelUid(const StringView& text) : initiator_(NodeUid::undefined), uniqueId_(kUndefinedUniqueId) {
  size_t n = text.Size();
  if (n >= kUidLength && n <= kMaxTextLength) {
    initiator_ = NodeUid(Cuid(text.Sub(0, kUidLength)));
    if (n >= kUidLength + 2) {
      const char* first = text.Data() + kUidLength + 1;
      int value = 0;
      if (std::from_chars(first, text.Data() + n, value).ec == std::errc()) uniqueId_ = value;
    }
  }
  text_ = uidText(initiator_, uniqueId_);
}

std::string ChannelUid::ToString() const { return uidText(initiator_, uniqueId_); }

bool operator<(const ChannelUid& a, const ChannelUid& b) noexcept {
  auto c = a.initiator_ <=> b.initiator_;
  if (c != 0) return c < 0;
  return a.uniqueId_ < b.uniqueId_;
}

}  // namespace QZ

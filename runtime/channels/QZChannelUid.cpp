#include "runtime/channels/QZChannelUid.h"

#include <charconv>
#include <compare>

namespace QZ {

namespace {

std::string textOf(const NodeUid& initiator, std::int32_t uniqueId) {
    return initiator.GetStringView().ToString() + "/" + std::to_string(uniqueId);
}

}  // namespace

const ChannelUid ChannelUid::undefined{ChannelUid::UndefinedTag{}};

ChannelUid::ChannelUid(UndefinedTag) : initiator_(NodeUid::undefined), uniqueId_(kUndefinedUniqueId) {}

ChannelUid::ChannelUid(NodeUid initiator, std::int32_t uniqueId)
    : initiator_(std::move(initiator)), uniqueId_(uniqueId), text_(textOf(initiator_, uniqueId_)) {}

ChannelUid::ChannelUid(const StringView& text) : initiator_(NodeUid::undefined), uniqueId_(kUndefinedUniqueId) {
    const std::size_t length = text.Size();
    if (length >= 25 && length <= 36) {
        initiator_ = NodeUid(Cuid(text.Sub(0, 25)));
        if (length >= 27) {
            std::int32_t value = 0;
            const char* first = text.Data() + 26;
            const auto [end, error] = std::from_chars(first, text.Data() + length, value);
            if (error == std::errc() && end != first) uniqueId_ = value;
        }
    }
    text_ = textOf(initiator_, uniqueId_);
}

std::string ChannelUid::ToString() const { return textOf(initiator_, uniqueId_); }

bool operator<(const ChannelUid& a, const ChannelUid& b) {
    const std::strong_ordering order = a.initiator_ <=> b.initiator_;
    if (order != 0) return order < 0;
    return a.uniqueId_ < b.uniqueId_;
}

}  // namespace QZ

// Names one connection across the whole system, independently of the engines
// and client ids at either end: the uid of the node that initiated it and the
// unique id of the selection criterion that produced it.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/binary/QZStringView.h"
#include "foundation/ids/QZNodeUid.h"

namespace QZ {

// Immutable value; any thread.  The text "<initiator uid>/<unique id>" is
// computed when the value is built.
class ChannelUid {
public:
    static constexpr std::int32_t kUndefinedUniqueId = 1234567890;
    // The undefined initiator with the undefined unique id, and an empty text.
    static const ChannelUid undefined;

    ChannelUid(NodeUid initiator, std::int32_t uniqueId);
    // Parses "<25-character uid>?<decimal id>": a text of 25 to 36 characters
    // gives the initiator, and from 27 characters on the number after the
    // 26th character (which is not examined) gives the unique id; whatever
    // cannot be read keeps the undefined initiator or unique id.
    explicit ChannelUid(const StringView& text);

    const NodeUid& GetInitiator() const { return initiator_; }
    std::int32_t GetCriterionUniqueId() const { return uniqueId_; }
    StringView GetStringView() const { return StringView(text_); }
    std::string ToString() const;

    // The text takes no part in comparisons.
    friend bool operator==(const ChannelUid& a, const ChannelUid& b) {
        return a.uniqueId_ == b.uniqueId_ && a.initiator_ == b.initiator_;
    }
    friend bool operator!=(const ChannelUid& a, const ChannelUid& b) { return !(a == b); }
    friend bool operator<(const ChannelUid& a, const ChannelUid& b);

private:
    struct UndefinedTag {};
    explicit ChannelUid(UndefinedTag);

    NodeUid initiator_;
    std::int32_t uniqueId_;
    std::string text_;
};

}  // namespace QZ

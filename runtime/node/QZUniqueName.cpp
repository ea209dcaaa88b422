/*
 * Builds, prints and parses the name of a connection, made of a channel uid and an optional peer
 * uid joined by a slash. Parsing relies on the number of slashes alone to tell whether a peer is
 * present.
 */
#include "runtime/node/QZUniqueName.h"

#include <utility>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"

namespace QZ {

UniqueName::UniqueName() : channel_(StringView()) {}

UniqueName::UniqueName(ChannelUid channel, std::optional<NodeUid> peer)
    : channel_(std::move(channel)), peer_(std::move(peer)) {}

UniqueName UniqueName::From(const ChannelUid& channel, const NodeUid& self, const std::optional<NodeUid>& peer) {
    // The initiator is already part of the channel uid, so the side that did not initiate adds
    // itself and ignores the peer argument.
    if (!(channel.GetInitiator() == self)) return UniqueName(channel, self);
    return UniqueName(channel, peer);
}

UniqueName UniqueName::From(const NodeUid& initiator, const Criterion& criterion,
                            const std::optional<NodeUid>& peer) {
    return UniqueName(ChannelUid(initiator, criterion), peer);
}

UniqueName UniqueName::From(const JSON::JIStream& json) { return Parse(json.ReadStringView("uniqueName")); }

UniqueName UniqueName::Parse(const StringView& text) {
    const std::string_view s = text.ToStd();
    const std::size_t last = s.rfind('/');
    if (last == std::string_view::npos) return UniqueName();
    // "a/b" is a channel alone, while "a/b/c" splits into channel "a/b" and peer "c". The test for
    // 0 comes first because last - 1 would wrap around and rfind would find the same slash again.
    if (last == 0 || s.rfind('/', last - 1) == std::string_view::npos) return UniqueName(ChannelUid(text), std::nullopt);
    return UniqueName(ChannelUid(text.Sub(0, last)), NodeUid(Cuid(text.Sub(last + 1, s.size() - last - 1))));
}

// Parse gets the same two parts back only when the channel uid holds exactly one slash and the
// peer none.
std::string UniqueName::ToString(const ChannelUid& channel, const std::optional<NodeUid>& peer) {
    std::string out = channel.GetStringView().ToString();
    if (peer) {
        out += '/';
        out += peer->GetStringView().ToStd();
    }
    return out;
}

void UniqueName::Serialize(JSON::JOStream& json, const ChannelUid& channel, const std::optional<NodeUid>& peer) {
    json.Add("uniqueName", StringView(ToString(channel, peer)));
}

std::optional<NodeUid> UniqueName::GetPeerUid(const NodeUid& self) const {
    if (!(channel_.GetInitiator() == self)) return channel_.GetInitiator();
    return peer_;
}

}  // namespace QZ

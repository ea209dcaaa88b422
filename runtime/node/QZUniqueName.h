// Names one connection between two nodes the same way on both sides and at
// the hypervisor: the connection's channel uid and, when known, the node uid
// of the other party.  Travels under the JSON key "uniqueName".
#pragma once

#include <optional>
#include <string>

#include "runtime/channels/QZChannelUid.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

// Copyable value; any thread.
class UniqueName {
public:
    // The empty unique name: the channel uid of the empty text, no peer.
    UniqueName();
    UniqueName(ChannelUid channel, std::optional<NodeUid> peer);

    // Seen from `self`: the peer is `self` when `self` did not initiate the
    // channel, otherwise the given peer (which may be absent).
    static UniqueName From(const ChannelUid& channel, const NodeUid& self, const std::optional<NodeUid>& peer);
    // The channel uid of the initiator's selection under criterion, and the
    // given peer (which may be absent).
    static UniqueName From(const NodeUid& initiator, const Criterion& criterion, const std::optional<NodeUid>& peer);
    // Parses "uniqueName" (a missing key reads as the empty text): the text
    // after the last of two or more slashes is the peer, the text before it
    // the channel uid; one slash names the channel only; none gives the empty
    // unique name.
    static UniqueName From(const JSON::JIStream& json);
    static UniqueName Parse(const StringView& text);

    // "<channel uid>" or "<channel uid>/<peer uid>".
    static std::string ToString(const ChannelUid& channel, const std::optional<NodeUid>& peer);
    std::string ToString() const { return ToString(channel_, peer_); }
    // The channel uid alone.
    std::string ToStringForTraces() const { return channel_.GetStringView().ToString(); }
    // Adds "uniqueName" with the text form.
    static void Serialize(JSON::JOStream& json, const ChannelUid& channel, const std::optional<NodeUid>& peer);
    void Serialize(JSON::JOStream& json) const { Serialize(json, channel_, peer_); }

    // The other party as seen from `self`: the initiator when it is not
    // `self`, otherwise the stored peer (which may be absent).
    std::optional<NodeUid> GetPeerUid(const NodeUid& self) const;

    const ChannelUid& GetChannelUid() const { return channel_; }
    const std::optional<NodeUid>& GetPeer() const { return peer_; }

private:
    ChannelUid channel_;
    std::optional<NodeUid> peer_;
};

}  // namespace QZ

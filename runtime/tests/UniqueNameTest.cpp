/*
 * Checks that channel and connection names survive the way from ids to text and JSON and back, and
 * that malformed text falls back to undefined values. A channel is written as the initiator's uid,
 * a slash and a number; a connection name adds a slash and the peer's uid when the peer is known.
 * Default-constructed NodeUid values serve as distinct nodes, so expected texts are built from
 * their own strings. The later tests derive one connection's name from each side and from a
 * criterion, and expect the same text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/channels/QZChannelUid.h"
#include "runtime/node/QZUniqueName.h"
#include "runtime/pools/QZCriterion.h"

using QZ::ChannelUid;
using QZ::Cuid;
using QZ::NodeUid;
using QZ::StringView;
using QZ::UniqueName;

namespace {

std::string uidText(const NodeUid& u) { return u.GetStringView().ToString(); }

}  // namespace

TEST(UniqueName, ChannelUidTextAndParsing) {
    const NodeUid u;
    const std::string us = uidText(u);
    const ChannelUid c(u, 42);
    EXPECT_EQ(c.GetStringView().ToString(), us + "/42");
    const ChannelUid back(c.GetStringView());
    EXPECT_TRUE(back == c);
    EXPECT_EQ(back.GetStringView().ToString(), us + "/42");
    EXPECT_EQ(ChannelUid(u, -3).ToString(), us + "/-3");

    struct Case {
        std::string text;
        bool initiator;  // the initiator is u, else undefined
        std::int32_t id;
    };
    // The uid takes the first 25 characters, the next one is skipped whatever it is, and digits
    // are read up to the first other character: "/12abc" gives 12 and "x7" gives 7. With no
    // digits, or a number too large for 32 bits, the id falls back to 1234567890 but the initiator
    // is kept. Text that is too short or longer than 36 characters loses the initiator as well.
    const Case cases[] = {
        {us, true, 1234567890},
        {us + "/12abc", true, 12},
        {us + "x7", true, 7},
        {us + "/", true, 1234567890},
        {us + "/-", true, 1234567890},
        {us + "/9999999999", true, 1234567890},  // 36 characters, does not fit
        {us + "/99999999999", false, 1234567890},  // 37 characters
        {"short/1", false, 1234567890},
        {"", false, 1234567890},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        const ChannelUid parsed{StringView(k.text)};
        EXPECT_TRUE(parsed.GetInitiator() == (k.initiator ? u : NodeUid::undefined));
        EXPECT_EQ(parsed.GetCriterionUniqueId(), k.id);
        // The text is rebuilt from the parsed values and not kept from the input, so "x7" comes
        // back as "/7".
        EXPECT_EQ(parsed.GetStringView().ToString(), uidText(parsed.GetInitiator()) + "/" + std::to_string(k.id));
    }

    EXPECT_EQ(ChannelUid::undefined.GetStringView().Size(), 0u);
    // Braces are needed: with parentheses this would declare a function. The parsed value equals
    // undefined although their texts differ, one being empty and the other spelled out, so
    // equality does not go by text.
    const ChannelUid fromEmpty{StringView()};
    EXPECT_TRUE(ChannelUid::undefined == fromEmpty);
    EXPECT_EQ(fromEmpty.GetStringView().ToString(), "cUndefNodeUidUndefNodeUid/1234567890");

    // Order: initiator first, then unique id.
    const NodeUid a(Cuid(StringView("aaaaaaaaaaaaaaaaaaaaaaaaa")));
    // Fixed uids make the expected order certain, which freshly made ones would not. The initiator
    // decides first: a with id 9 sorts before b with id 1.
    const NodeUid b(Cuid(StringView("bbbbbbbbbbbbbbbbbbbbbbbbb")));
    EXPECT_TRUE(ChannelUid(a, 1) < ChannelUid(a, 2));
    EXPECT_FALSE(ChannelUid(a, 2) < ChannelUid(a, 1));
    EXPECT_TRUE(ChannelUid(a, 9) < ChannelUid(b, 1));
    EXPECT_TRUE(ChannelUid(a, 1) != ChannelUid(b, 1));
}

TEST(UniqueName, TextFormsParsing) {
    const NodeUid a;
    const NodeUid b;
    const std::string as = uidText(a), bs = uidText(b);

    const UniqueName full = UniqueName::Parse(as + "/7/" + bs);
    EXPECT_TRUE(full.GetChannelUid() == ChannelUid(a, 7));
    ASSERT_TRUE(full.GetPeer());
    EXPECT_TRUE(*full.GetPeer() == b);
    EXPECT_EQ(full.ToString(), as + "/7/" + bs);
    // The form for traces leaves out the peer even when it is known.
    EXPECT_EQ(full.ToStringForTraces(), as + "/7");

    const UniqueName channelOnly = UniqueName::Parse(as + "/7");
    EXPECT_TRUE(channelOnly.GetChannelUid() == ChannelUid(a, 7));
    EXPECT_FALSE(channelOnly.GetPeer());
    EXPECT_EQ(channelOnly.ToString(), as + "/7");

    // Stricter than ChannelUid, which accepts any character as separator: without a slash after
    // the uid, the whole name becomes undefined.
    for (const std::string& text : {as + "7", std::string()}) {
        const UniqueName empty = UniqueName::Parse(text);
        EXPECT_TRUE(empty.GetChannelUid() == ChannelUid::undefined);
        EXPECT_FALSE(empty.GetPeer());
    }

    // Through JSON, and a missing key.
    JSON::JOStream out;
    full.Serialize(out);
    EXPECT_EQ(out.ToString(), "{\"uniqueName\":\"" + as + "/7/" + bs + "\"}");
    const UniqueName read = UniqueName::From(JSON::JIStream(out));
    EXPECT_EQ(read.ToString(), full.ToString());
    JSON::JIStream none;
    ASSERT_TRUE(none.Parse("{}", true));
    // A missing key gives the undefined name without a peer, the same result as parsing empty
    // text.
    EXPECT_FALSE(UniqueName::From(none).GetPeer());
    EXPECT_TRUE(UniqueName::From(none).GetChannelUid() == ChannelUid::undefined);
}

TEST(UniqueName, BothSidesNameTheSameConnection) {
    const NodeUid a;  // initiator
    const NodeUid b;  // accepting side
    const ChannelUid channel(a, 7);

    // The second argument is the node on which the name is made. As b is not the initiator, it is
    // itself the other end and completes the name, though no peer is passed.
    const UniqueName onB = UniqueName::From(channel, b, std::nullopt);
    EXPECT_EQ(onB.ToString(), uidText(a) + "/7/" + uidText(b));
    // On the initiator's side the other end must be passed in; until it is known, the name stops
    // after the channel.
    const UniqueName onA = UniqueName::From(channel, a, std::nullopt);
    EXPECT_EQ(onA.ToString(), uidText(a) + "/7");
    const UniqueName onAKnown = UniqueName::From(channel, a, b);
    EXPECT_EQ(onAKnown.ToString(), onB.ToString());

    // GetPeerUid takes one end and returns the other, so asking with a gives b and asking with b
    // gives a. The result is optional and is checked before it is dereferenced.
    ASSERT_TRUE(onB.GetPeerUid(a));
    EXPECT_TRUE(*onB.GetPeerUid(a) == b);
    ASSERT_TRUE(onB.GetPeerUid(b));
    EXPECT_TRUE(*onB.GetPeerUid(b) == a);
    EXPECT_FALSE(onA.GetPeerUid(a));  // the initiator does not know its peer yet

    JSON::JOStream out;
    // This static form writes the same JSON from a channel and a peer, without a UniqueName being
    // built first.
    UniqueName::Serialize(out, channel, std::optional<NodeUid>(b));
    EXPECT_EQ(UniqueName::From(JSON::JIStream(out)).ToString(), onB.ToString());
}

TEST(UniqueName, FromTheInitiatorsSelectionCriterion) {
    const NodeUid a;
    const NodeUid b;
    // The first argument, 7, is the criterion's unique id; together with initiator a it gives the
    // channel a/7.
    const QZ::Criterion criterion(
        std::make_unique<QZ::CriterionImpl>(7, 0, std::string(), std::string(), 0, false, false, 0u, 0u));
    const UniqueName named = UniqueName::From(a, criterion, b);
    EXPECT_EQ(named.ToString(), uidText(a) + "/7/" + uidText(b));
    EXPECT_EQ(named.ToStringForTraces(), uidText(a) + "/7");
    EXPECT_TRUE(named.GetChannelUid() == ChannelUid(a, 7));
    // The peer is taken as given, also when it is absent or the initiator.
    EXPECT_EQ(UniqueName::From(a, criterion, std::nullopt).ToString(), uidText(a) + "/7");
    // Unlike the form that takes a channel, where passing a as the local node added no peer, this
    // one appends a even though it is the initiator.
    EXPECT_EQ(UniqueName::From(a, criterion, a).ToString(), uidText(a) + "/7/" + uidText(a));
}

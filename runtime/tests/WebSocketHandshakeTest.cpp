// The server half of the WebSocket opening handshake.
#include <gtest/gtest.h>

#include <string>

#include "runtime/transport/QZWebSocketHandshake.h"

using namespace QZ;

namespace {

// Ends after its last header line and not with a blank line, so a test can add more headers before
// completing the request.
const std::string kSample =
    "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://example.com\r\nSec-WebSocket-Version: 13\r\n";

// Adds one offer line and the blank line that completes the request.
std::string withExtensions(const std::string& offer) {
    return kSample + "Sec-WebSocket-Extensions: " + offer + "\r\n\r\n";
}

}  // namespace

TEST(WebSocketHandshake, Base64AndSha1) {
    // Padding follows the length modulo 3. For "f", 0x66 is 01100110: the first six bits are 25,
    // "Z", the other two filled up with zeros are 32, "g", and two "=" complete the group.
    EXPECT_EQ(encode64(""), "");
    EXPECT_EQ(encode64("f"), "Zg==");
    EXPECT_EQ(encode64("fo"), "Zm8=");
    EXPECT_EQ(encode64("foo"), "Zm9v");
    EXPECT_EQ(encode64("foobar"), "Zm9vYmFy");
    unsigned char d[20];
    sha1(reinterpret_cast<const unsigned char*>("abc"), 3, d);
    // The length is passed explicitly because a digest may contain zero bytes. Twenty bytes give
    // 28 characters, the last one padding.
    EXPECT_EQ(encode64(std::string_view(reinterpret_cast<char*>(d), 20)), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
}

TEST(WebSocketHandshake, SampleRequestOfTheProtocol) {
    UpgradeAnswer a;
    ASSERT_TRUE(answerUpgradeRequest(kSample + "\r\n", a));
    // The accept value is the base64 of the SHA-1 of the key joined with the protocol's fixed
    // GUID, so this ties the two functions above together. Comparing the whole text also shows
    // that no extension line appears without an offer.
    EXPECT_EQ(a.answer,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    EXPECT_TRUE(a.deflate.name.empty());
    EXPECT_TRUE(a.forwardedHost.empty());
}

TEST(WebSocketHandshake, KeyLookup) {
    // The header name matches in any case, but the server side wants a space after the colon and
    // exactly 24 characters. The client's checkUpgradeAnswer is looser and takes its header
    // without the space.
    struct Case {
        std::string keyLine;
        bool ok;
    } cases[] = {
        {"sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n", true},
        {"Sec-WebSocket-Key:dGhlIHNhbXBsZSBub25jZQ==\r\n", false},   // no space after the colon
        {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=\r\n", false},   // 23 characters
        {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==x\r\n", false},  // 25
        {"", false},
    };
    for (auto& c : cases) {
        UpgradeAnswer a;
        // These requests have no Host, Upgrade or Connection line, so the key line alone decides
        // the result.
        EXPECT_EQ(answerUpgradeRequest("GET / HTTP/1.1\r\n" + c.keyLine + "\r\n", a), c.ok) << c.keyLine;
    }
}

TEST(WebSocketHandshake, ForwardedHost) {
    UpgradeAnswer a;
    ASSERT_TRUE(answerUpgradeRequest(kSample + "X-Forwarded-Host: 10.1.2.3\r\n\r\n", a));
    EXPECT_EQ(a.forwardedHost, "10.1.2.3");
}

TEST(WebSocketHandshake, DeflateOffers) {
    // A window of 0 means that no number was given: client_max_window_bits without a value and
    // server_max_window_bits=x both end there and are not repeated in the answer. When two known
    // extensions are offered, the first one wins. A declined offer gives an empty line but keeps
    // the number it asked for, such as 8 or 20.
    struct Case {
        std::string offer, line;
        int client, server;
        bool serverNoTakeover;
    } cases[] = {
        {"permessage-deflate; client_max_window_bits", "Sec-WebSocket-Extensions: permessage-deflate\r\n", 0, 0, false},
        {"permessage-deflate; server_max_window_bits=10; server_no_context_takeover",
         "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=10; server_no_context_takeover\r\n", 0, 10,
         true},
        {"x-webkit-deflate-frame, permessage-deflate", "Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\n", 0, 0,
         false},
        {"permessage-deflate; client_max_window_bits=12; client_no_context_takeover",
         "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=12; client_no_context_takeover\r\n", 12,
         0, false},
        {"foo-bar", "", 0, 0, false},
        // Windows this side cannot honour decline the offer.
        {"permessage-deflate; server_max_window_bits=8", "", 0, 8, false},
        {"permessage-deflate; server_max_window_bits=20", "", 0, 20, false},
        {"permessage-deflate; client_max_window_bits=7", "", 7, 0, false},
        {"permessage-deflate; server_max_window_bits=x", "Sec-WebSocket-Extensions: permessage-deflate\r\n", 0, 0,
         false},
    };
    for (auto& c : cases) {
        UpgradeAnswer a;
        // The upgrade succeeds even when the offer is declined; the connection then runs without
        // compression.
        ASSERT_TRUE(answerUpgradeRequest(withExtensions(c.offer), a)) << c.offer;
        EXPECT_EQ(deflateAnswerLine(a.deflate), c.line) << c.offer;
        EXPECT_EQ(a.deflate.clientMaxWindowBits, c.client) << c.offer;
        EXPECT_EQ(a.deflate.serverMaxWindowBits, c.server) << c.offer;
        EXPECT_EQ(a.deflate.serverNoContextTakeover, c.serverNoTakeover) << c.offer;
        // An empty line would be found in any text, so the search means something only for
        // accepted offers.
        if (!c.line.empty()) {
            EXPECT_NE(a.answer.find(c.line), std::string::npos);
            // The extension line has to go in before the blank line, or the client would take it
            // for data after the head.
            EXPECT_EQ(a.answer.substr(a.answer.size() - 4), "\r\n\r\n");
        }
    }
}

TEST(WebSocketHandshake, RequestProgress) {
    // Nothing received yet is not a refusal; the caller goes on reading.
    EXPECT_EQ(upgradeRequestState(""), UpgradeRequestState::Incomplete);
    EXPECT_EQ(upgradeRequestState("GET / HTTP/1.1\r\n"), UpgradeRequestState::Incomplete);
    EXPECT_EQ(upgradeRequestState("GET / HTTP/1.1\r\n\r\n"), UpgradeRequestState::Complete);
    // Refused although the request is complete: it does not begin as a GET.
    EXPECT_EQ(upgradeRequestState("POST / HTTP/1.1\r\n\r\n"), UpgradeRequestState::Refused);
    // A wrong first byte is enough to refuse, without waiting for a blank line that may never
    // come.
    EXPECT_EQ(upgradeRequestState("\x16\x03\x01"), UpgradeRequestState::Refused);
    // The text begins with G but is one byte longer than the limit and has no blank line, so it is
    // the size that refuses it. This bounds what a peer can make the server hold.
    EXPECT_EQ(upgradeRequestState("G" + std::string(kMaxUpgradeRequest, 'a')), UpgradeRequestState::Refused);
}

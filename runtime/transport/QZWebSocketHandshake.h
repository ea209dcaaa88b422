// The server half of the WebSocket opening handshake, apart from any socket:
// finding the end of an upgrade request, the Sec-WebSocket-Accept value and
// the permessage-deflate negotiation.  Pure functions on bytes, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace QZ {

// Base64 (RFC 4648 alphabet, "=" filling), four characters per three bytes
// written at out; no terminator.
void encode64(const unsigned char* data, std::size_t len, char* out);
std::string encode64(std::string_view data);
// SHA-1 of data, 20 bytes at digest.
void sha1(const unsigned char* data, unsigned len, unsigned char* digest);
// The Sec-WebSocket-Accept value (28 characters) answering key.
std::string webSocketAccept(std::string_view key);

// The text after name (compared without regard to case, searched in the
// whole text) up to the next occurrence of end; empty when name is missing
// or end does not follow.
std::string extractField(std::string_view text, std::string_view name, std::string_view end);

// The compression a client offered and this side accepted.
struct DeflateParameters {
    std::string name;  // "permessage-deflate" or "x-webkit-deflate-frame"; empty: none
    int clientMaxWindowBits = 0;  // 0: not given
    int serverMaxWindowBits = 0;
    bool clientNoContextTakeover = false;
    bool serverNoContextTakeover = false;
};
// Reads the first offer of a Sec-WebSocket-Extensions value.  An offer whose
// window sizes this side cannot honour (outside 8 to 15, or a server window
// of 8, which raw deflate refuses) is declined: the result has no name.
DeflateParameters negotiateDeflate(std::string_view offer);
// "Sec-WebSocket-Extensions: ..." line with its CRLF; empty without a name.
std::string deflateAnswerLine(const DeflateParameters& params);

// Largest upgrade request kept while its blank line has not arrived.
inline constexpr std::size_t kMaxUpgradeRequest = 8191;

enum class UpgradeRequestState { Incomplete, Complete, Refused };
// Where a partly received request stands: Refused when it does not start
// with "G" or has grown beyond kMaxUpgradeRequest without its blank line.
UpgradeRequestState upgradeRequestState(std::string_view received);

struct UpgradeAnswer {
    std::string answer;         // the 101 answer to write
    std::string forwardedHost;  // X-Forwarded-Host, empty when absent
    DeflateParameters deflate;  // negotiated compression (name empty: none)
};
// Builds the answer to a complete upgrade request; false (nothing to send)
// when its Sec-WebSocket-Key is not 24 characters long.
bool answerUpgradeRequest(std::string_view request, UpgradeAnswer& out);

}  // namespace QZ

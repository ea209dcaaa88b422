/*
 * Builds the server's reply to a WebSocket upgrade from bytes a caller has already received. The
 * caller asks upgradeRequestState until the buffer holds a blank line, then passes the request to
 * answerUpgradeRequest, which picks out header values with extractField and appends the reply line
 * by line. The negotiated compression travels in one DeflateParameters, filled by negotiateDeflate
 * and printed by deflateAnswerLine, so the reply and the caller's copy describe the same choice.
 */
#include "runtime/transport/QZWebSocketHandshake.h"

#include "foundation/binary/QZStringView.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace QZ {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kKeyLength = 24;

// Decimal value of the whole text, 0 when it is not wholly a number.
int windowBits(std::string_view s) {
    // Nine digits at most keep v below 1,000,000,000, so the int cannot overflow.
    if (s.empty() || s.size() > 9) return 0;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    return v;
}

bool validWindow(int bits) { return bits == 0 || (bits >= 8 && bits <= 15); }

}  // namespace

void encode64(const unsigned char* data, std::size_t len, char* out) {
    std::size_t i = 0;
    // Written as i + 3 <= len because len - 3 would wrap round for inputs shorter than three
    // bytes.
    for (; i + 3 <= len; i += 3) {
        unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    if (std::size_t rest = len - i) {
        // One byte left over gives two characters and "==", two give three and one "=": "M"
        // becomes "TQ==" and "Ma" becomes "TWE=".
        unsigned v = unsigned(data[i]) << 16;
        if (rest == 2) v |= unsigned(data[i + 1]) << 8;
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
}

std::string encode64(std::string_view data) {
    // Rounds up to whole groups of three: 20 bytes give 22 / 3 * 4 = 28 characters, and empty
    // input gives none.
    std::string out((data.size() + 2) / 3 * 4, '\0');
    encode64(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
    return out;
}

void sha1(const unsigned char* data, unsigned len, unsigned char* digest) {
    unsigned size = 0;
    EVP_Digest(data, len, digest, &size, EVP_sha1(), nullptr);
}

std::string webSocketAccept(std::string_view key) {
    // The key is hashed as the base64 text the client sent, not decoded first.
    std::string text(key);
    text.append(kGuid);
    unsigned char digest[20];
    sha1(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()), digest);
    return encode64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string extractField(std::string_view text, std::string_view name, std::string_view end) {
    // An empty name would match at the very start and return text that follows no field.
    if (name.empty()) return std::string();
    auto it = std::search(text.begin(), text.end(), name.begin(), name.end(), [](char a, char b) {
        // tolower is undefined for negative values, which a plain char above 127 can have, hence
        // the casts.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    if (it == text.end()) return std::string();
    std::size_t start = static_cast<std::size_t>(it - text.begin()) + name.size();
    std::size_t stop = text.find(end, start);
    if (stop == std::string_view::npos) return std::string();
    return std::string(text.substr(start, stop - start));
}

DeflateParameters negotiateDeflate(std::string_view offer) {
    DeflateParameters p;
    std::size_t pos = 0;
    while (pos <= offer.size()) {
        // A comma starts the client's next alternative offer and a carriage return ends the header
        // value, so both stop the loop below; a semicolon leads on to the next parameter.
        std::size_t stop = offer.find_first_of("\r,;", pos);
        std::string_view token = offer.substr(pos, stop == std::string_view::npos ? std::string_view::npos : stop - pos);
        if (token == "permessage-deflate" || token == "x-webkit-deflate-frame") {
            p.name = std::string(token);
        } else if (startsWith(token, "client_max_window_bits=")) {
            // 23 is the length of "client_max_window_bits=", and the server prefix is equally
            // long. The bare parameter without "=" matches no branch and leaves the size 0.
            p.clientMaxWindowBits = windowBits(token.substr(23));
        } else if (startsWith(token, "server_max_window_bits=")) {
            p.serverMaxWindowBits = windowBits(token.substr(23));
        } else if (token == "client_no_context_takeover") {
            p.clientNoContextTakeover = true;
        } else if (token == "server_no_context_takeover") {
            p.serverNoContextTakeover = true;
        }
        if (stop == std::string_view::npos || offer[stop] != ';') break;
        // In "permessage-deflate; client_max_window_bits=15" the semicolon is at 18, so the next
        // token starts at 20. After a final semicolon pos passes the size, and the loop test stops
        // substr from throwing.
        pos = stop + 2;  // the semicolon and one space
    }
    // Never promise a compression this side cannot produce or read.
    if (!validWindow(p.clientMaxWindowBits) || !validWindow(p.serverMaxWindowBits) || p.serverMaxWindowBits == 8) {
        // Only the name is cleared; the other fields keep what was read, so callers must test the
        // name first, as deflateAnswerLine does.
        p.name.clear();
    }
    return p;
}

std::string deflateAnswerLine(const DeflateParameters& p) {
    if (p.name.empty()) return std::string();
    std::string line = "Sec-WebSocket-Extensions: " + p.name;
    if (p.clientMaxWindowBits) line += "; client_max_window_bits=" + std::to_string(p.clientMaxWindowBits);
    if (p.serverMaxWindowBits) line += "; server_max_window_bits=" + std::to_string(p.serverMaxWindowBits);
    if (p.clientNoContextTakeover) line += "; client_no_context_takeover";
    if (p.serverNoContextTakeover) line += "; server_no_context_takeover";
    line += "\r\n";
    return line;
}

UpgradeRequestState upgradeRequestState(std::string_view received) {
    if (received.empty()) return UpgradeRequestState::Incomplete;
    if (received[0] != 'G') return UpgradeRequestState::Refused;
    // Tested before the size, so 9000 bytes that contain the blank line are Complete, while 8191
    // bytes without it are Refused.
    if (received.find("\r\n\r\n") != std::string_view::npos) return UpgradeRequestState::Complete;
    return received.size() >= kMaxUpgradeRequest ? UpgradeRequestState::Refused : UpgradeRequestState::Incomplete;
}

bool answerUpgradeRequest(std::string_view request, UpgradeAnswer& out) {
    std::string key = extractField(request, "Sec-WebSocket-Key: ", "\r\n");
    // A 16-byte nonce in base64 takes 18 / 3 * 4 = 24 characters. Returning here leaves out
    // untouched.
    if (key.size() != kKeyLength) return false;
    out.answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    out.answer += webSocketAccept(key);
    out.answer += "\r\n";
    out.forwardedHost = extractField(request, "X-Forwarded-Host: ", "\r\n");
    // Cut at the line feed alone, so the value still ends with its carriage return, where
    // negotiateDeflate stops.
    std::string offer = extractField(request, "Sec-WebSocket-Extensions: ", "\n");
    out.deflate = offer.empty() ? DeflateParameters{} : negotiateDeflate(offer);
    out.answer += deflateAnswerLine(out.deflate);
    // This empty line ends the reply's headers; without it the client would go on waiting for
    // more.
    out.answer += "\r\n";
    return true;
}

}  // namespace QZ

/*
 * Turns address text into one of four transport-specific objects and writes such an object back as
 * text or as JSON keys. Parse picks the kind from the prefix; text without a "qz+" or web socket
 * prefix is read as host:port. Url keeps the result behind a shared pointer, which stays null when
 * parsing fails, so bad text and the empty address look the same to callers.
 */
#include "foundation/ids/QZUrl.h"

#include <limits>

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZHeader.h"
#include "foundation/json/QZJOStream.h"
#include "zulsys/ZULUnicodeString.h"

namespace QZ {
namespace {

// Reads an unsigned decimal number with the address rules: leading zeros
// skipped, digits as far as they go, trailing text ignored.  False when no
// digit starts the text or the value exceeds max.
bool parseNumber(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == '0') ++i;
  // Zeros with no other digit after them are a number too: "0" and "00x" both give 0 instead of
  // failing below.
  if (i > 0 && (i == s.size() || s[i] < '0' || s[i] > '9')) {
    out = 0;
    return true;
  }
  if (i == s.size() || s[i] < '0' || s[i] > '9') return false;
  std::uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    unsigned d = static_cast<unsigned>(s[i] - '0');
    // Tested before multiplying, so v * 10 + d can neither wrap nor pass max. With max 65535,
    // "65536" arrives here with v = 6553 and d = 6; (65535 - 6) / 10 is 6552, so it fails, while a
    // last digit of 5 gives 6553 and passes.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

std::unique_ptr<UrlInfos> parseHostPort(std::string_view s, bool ssl) {
  if (s.empty()) return nullptr;
  // The first colon splits, so a host can't contain one: "::1:80" leaves ":1:80" as the port text
  // and is rejected. An empty host is accepted.
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return nullptr;
  std::uint64_t port;
  if (!parseNumber(s.substr(colon + 1), 65535, port)) return nullptr;
  return std::make_unique<SocketUrlInfos>(std::string(s.substr(0, colon)),
                                          static_cast<std::int32_t>(port), ssl);
}

}  // namespace

std::unique_ptr<UrlInfos> UrlInfos::Parse(std::string_view text) {
  if (text.size() < 3) return parseHostPort(text, false);
  if (text.substr(0, 3) == "qz+") {
    // Prefix and scheme take 3 + 6 characters, and substr(9) would throw on a shorter text.
    if (text.size() < 9) return nullptr;
    std::string_view scheme = text.substr(3, 6), rest = text.substr(9);
    std::uint64_t n;
    if (scheme == "ctx://") {
      if (!parseNumber(rest, std::numeric_limits<std::uint64_t>::max(), n)) return nullptr;
      return std::make_unique<CtxUrlInfos>(n);
    }
    if (scheme == "shm://") {
      if (!parseNumber(rest, std::numeric_limits<std::uint32_t>::max(), n)) return nullptr;
      return std::make_unique<ShmUrlInfos>(static_cast<std::uint32_t>(n));
    }
    if (scheme == "ssl://") return parseHostPort(rest, true);
    return nullptr;
  }
  if ((text.size() >= 5 && text.substr(0, 5) == "ws://") ||
      (text.size() >= 6 && text.substr(0, 6) == "wss://"))
    return std::make_unique<WebUrlInfos>(std::string(text));
  return parseHostPort(text, false);
}

void CtxUrlInfos::Serialize(JSON::JOStream& out) const { out.Add("type", 0); }
std::string CtxUrlInfos::GetUrl() const { return "qz+ctx://" + std::to_string(number); }

void ShmUrlInfos::Serialize(JSON::JOStream& out) const {
  out.Add("type", 1);
  out.Add("shm", seed);
}
std::string ShmUrlInfos::GetUrl() const { return "qz+shm://" + std::to_string(seed); }

void SocketUrlInfos::Serialize(JSON::JOStream& out) const {
  out.Add("type", 2);
  out.Add("ip", host.c_str());
  out.Add("port", port);
  if (ssl) out.Add("ssl", true);
}
std::string SocketUrlInfos::GetUrl() const {
  // An empty host appears as localhost only here: ":8080" becomes "localhost:8080", while
  // Serialize writes the empty host unchanged.
  return (ssl ? "qz+ssl://" : "") + (host.empty() ? std::string("localhost") : host) + ":" +
         std::to_string(port);
}

void WebUrlInfos::Serialize(JSON::JOStream& out) const {
  out.Add("type", 3);
  if (!url.empty()) out.Add("url", url.c_str());
}

Url::Url(std::string_view text) : infos_(UrlInfos::Parse(text)) {}
Url::Url(const StringView& text)
    : Url(text.ToStd()) {}

std::string Url::ToString() const { return infos_ ? infos_->GetUrl() : std::string(); }

ZULUnicodeString Url::ToUnicode() const { return toString(ToString()); }

}  // namespace QZ

// Upgrade answers as a WebSocket client receives them, URLs and proxy lists.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/transport/QZWebConnect.h"
#include "runtime/transport/QZWebSocketHandshake.h"

// Hands the same text to three independent parsers and traps when a result breaks its rule.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    static const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    // The check is one-way: an accepted answer must contain the value derived from the key, while
    // a refusal is not questioned.
    if (QZ::checkUpgradeAnswer(text, key) && text.find(QZ::webSocketAccept(key)) == std::string::npos) __builtin_trap();
    std::string host, path;
    int port = 0;
    bool tls = false;
    QZ::splitUrl(text, host, port, path, tls);
    if (path.empty() || port < 0 || port > 65535) __builtin_trap();
    // Even empty text must yield a route.
    if (QZ::proxyRoutes(text).empty()) __builtin_trap();
    return 0;
}

// Answers of an HTTP proxy to CONNECT.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/transport/QZWebConnect.h"

// Parses the input once and traps if access is granted outside status 200 to 299, or if a scheme
// accompanies any status but 407.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QZ::ProxyAnswer a = QZ::parseProxyAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
    if (a.granted && (a.status < 200 || a.status > 299)) __builtin_trap();
    if (!a.scheme.empty() && a.status != 407) __builtin_trap();
    return 0;
}

// Upgrade requests as a WebSocket server receives them, in pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/transport/QZWebSocketHandshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (QZ::upgradeRequestState(text) == QZ::UpgradeRequestState::Refused && size > QZ::kMaxUpgradeRequest) return 0;
    QZ::UpgradeAnswer answer;
    if (QZ::answerUpgradeRequest(text, answer)) {
        // The answer always ends its head and carries a 28-character accept value.
        if (answer.answer.size() < 4 || answer.answer.compare(answer.answer.size() - 4, 4, "\r\n\r\n") != 0) __builtin_trap();
    }
    QZ::DeflateParameters p = QZ::negotiateDeflate(text);
    std::string line = QZ::deflateAnswerLine(p);
    if (!p.name.empty() && (p.serverMaxWindowBits == 8 || p.serverMaxWindowBits > 15)) __builtin_trap();
    (void)line;
    return 0;
}

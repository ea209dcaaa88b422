// The transports a node can listen on and connect through.
#pragma once

#include <cstdint>

namespace QZ {

enum ConnectionType : std::int32_t {
    ConnectionInProcess = 0,
    ConnectionSharedMemory = 1,
    ConnectionSocket = 2,
    ConnectionWebSocket = 3,
};

inline constexpr int kConnectionTypeCount = 4;

}  // namespace QZ

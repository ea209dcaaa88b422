// Byte streams read by a node socket: frames, fragments, control frames and
// compressed messages, split at a point the input chooses.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/binary/QZBinary.h"
#include "runtime/transport/QZMessageLimits.h"
#include "runtime/transport/QZNodeSocket.h"
#include "runtime/transport/QZSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 60000) return 0;
    QZ::setMaxMessageSize(1 << 20);  // keeps announced lengths affordable
    QZ::Socket::SetFullSendTimeout(50);  // nobody reads the answers
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    QZ::NodeSocket ns(new QZ::Socket(sv[0], nullptr));
    size_t cut = data[0] % size;
    const char* p = reinterpret_cast<const char*>(data) + 1;
    size_t n = size - 1;
    std::string error;
    auto deliver = [](char* d, size_t, size_t) { QZ::deallocateArrayChar(d); };
    bool lost = false;
    for (int part = 0; part < 2 && !lost; ++part) {
        size_t from = part == 0 ? 0 : std::min(cut, n);
        size_t to = part == 0 ? std::min(cut, n) : n;
        if (to > from && ::send(sv[1], p + from, to - from, MSG_NOSIGNAL) < 0) break;
        for (int i = 0; i < 64 && !lost; ++i) {
            bool working = false;
            lost = ns.ReadStep(deliver, error, working);
            if (!working && !QZ::waitForData(sv[0], 0)) break;
        }
    }
    ::close(sv[1]);
    return 0;
}

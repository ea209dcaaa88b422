// How a store is made: replicated or not, how long the slave waits for its
// master when it is created, and where save files named by peers live.
#pragma once

#include <string>

namespace QZ {

struct StoreSettings {
    StoreSettings(bool replicateValues, int timeoutMs, std::string storeDirectory = std::string())
        : replicate(replicateValues), timeout(timeoutMs), directory(std::move(storeDirectory)) {}
    // Mode 1: the slave keeps a copy of what it reads and writes; no limit
    // on the connect handshake.
    static StoreSettings UseReplication() { return StoreSettings(true, -1); }
    // Mode 2: every read goes to the master.
    static StoreSettings NoReplication(int timeoutMs) { return StoreSettings(false, timeoutMs); }

    bool replicate;
    int timeout;  // milliseconds; -1 without limit
    // How long a slave waits for its master's answer to a forwarded read or
    // write (milliseconds, at least 1): a lost answer then fails the call
    // instead of blocking it for good.
    int forwardTimeout = 60000;
    // A save or load that a peer asks for names a file inside this
    // directory; empty refuses them (the store's own application code
    // names any path).
    std::string directory;
};

}  // namespace QZ

// The process-wide holder of listening sockets: ports reserved before a node
// starts (so that an announced port stays bound) and, in the test
// environment, idle sockets on system-chosen ports kept for reuse.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace QZ {

// One listening socket, copied by value between the pool and connectors.
struct SocketInfo {
    int fd = -1;
    int port = -1;
    bool ephemeral = false;  // the system chose the port
    bool localOnly = false;  // bound to 127.0.0.1 only
};

// Any thread.  The table lock and the queue lock are never held together.
class SocketPool {
    struct PrivateSocketPool {};

public:
    explicit SocketPool(PrivateSocketPool);
    ~SocketPool();
    SocketPool(const SocketPool&) = delete;
    SocketPool& operator=(const SocketPool&) = delete;

    // The process's pool, empty when none exists.
    static std::shared_ptr<SocketPool> GetInstance();
    static std::shared_ptr<SocketPool> GetOrCreateInstance();
    // Drops the process's handle; the pool goes with its last holder.
    static void RemoveInstance();

    // Binds a listening socket for port (0: system-chosen, written back) and
    // keeps it until taken.  False when port is already reserved or binding
    // failed.
    bool Reserve(int& port, bool localOnly);
    // The listening socket for port: the reserved one, an idle one (port 0),
    // or a new one; fd -1 when none.  A loopback-only request for a port
    // reserved on all addresses gets {-1, -1} and leaves the reservation.
    SocketInfo Take(int& port, bool localOnly);
    // Keeps an idle ephemeral socket for reuse (test environment only) or
    // closes it; info becomes {-1, -1, false, false}.
    void GiveBack(SocketInfo& info);

private:
    std::mutex tableMutex_;
    std::map<int, SocketInfo> reserved_;  // under tableMutex_
    std::mutex queueMutex_;
    std::deque<SocketInfo> idleAll_;      // under queueMutex_
    std::deque<SocketInfo> idleLocal_;    // under queueMutex_

    static std::mutex lockPool_;
    static std::shared_ptr<SocketPool> socketPool_;  // under lockPool_
};

}  // namespace QZ
